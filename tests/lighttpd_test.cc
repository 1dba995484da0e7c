// The program behind a real web server.
#include <gtest/gtest.h>

#include "tests/lighttpd_server.h"

TEST(LighttpdTest, ErrorPageForAnInvalidAction) {
  REQUIRE_LIGHTTPD();
  testutil::LighttpdServer server("/nonexistent/velmora.cfg");
  std::string body;
  ASSERT_EQ(testutil::Curl({"--write-out", "", server.Url("/manage/none")}, &body), 0);
  EXPECT_NE(body.find("<li>Error:  <b>Invalid action name and no default action</b>"), std::string::npos) << body;

  std::string headers;
  ASSERT_EQ(testutil::Curl({"--head", server.Url("/admin/Files")}, &headers), 0);
  // The web server writes its own reason phrase; the status code is the program's.
  EXPECT_EQ(headers.rfind("HTTP/1.1 500 ", 0), 0u) << headers;
  EXPECT_NE(headers.find("Content-Type: text/html"), std::string::npos) << headers;
}
