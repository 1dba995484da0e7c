// The whole program as a web server runs it: module and action selection and the error page.
#include <gtest/gtest.h>

#include "tests/test_util.h"

using testutil::CgiCall;
using testutil::RunCgi;

namespace {

// Extracts the message the same way as in the other tests, but a page without the marker yields a
// fixed text.
std::string ErrorMessage(const testutil::CgiReply& r) {
  size_t b = r.body.find("<li>Error:  <b>");
  if (b == std::string::npos) return "<no error page>";
  b += 15;
  return r.body.substr(b, r.body.find("</b>", b) - b);
}

}  // namespace

// Every selection error is a 500 with reason EWebModuleError, while the program itself exits with
// 0. Module names are HTML-escaped in the message, a %FF byte passes through raw, and a %00 cuts
// the message, so the closing quote is lost.
TEST(RoutingTest, ErrorPagesOfModuleAndActionSelection) {
  struct Case {
    std::string path;
    std::string query;
    std::string message;
  } cases[] = {
      {"/manage", "", "Invalid action name and no default action"},
      {"/manage/", "", "Invalid action name and no default action"},
      {"/manage/none", "", "Invalid action name and no default action"},
      {"", "", "No action name and no default action"},
      {"/admin/Files", "", "Could not determine HTTP module for request \"admin\""},
      {"/Files", "Module=other", "Could not determine HTTP module for request \"other\""},
      {"/<script>x/Files", "", "Could not determine HTTP module for request \"&lt;script&gt;x\""},
      {"/Files", "Module=a%FFb", "Could not determine HTTP module for request \"a\xff" "b\""},
      // An error message is a C string: a NUL byte ends it, and nothing after it reaches the page.
      {"/Files", "Module=a%00b", "Could not determine HTTP module for request \"a"},
  };
  for (const auto& c : cases) {
    CgiCall call;
    call.path_info = c.path;
    call.query = c.query;
    auto r = RunCgi(call);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.code, 500) << c.path;
    EXPECT_EQ(r.reason, "Application error EWebModuleError") << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    EXPECT_EQ(ErrorMessage(r), c.message) << c.path;
    // No raw script tag from the module name may reach the page.
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  }
}

TEST(RoutingTest, ErrorPageLayout) {
  CgiCall call;
  call.path_info = "/manage/none";
  call.env["SERVER_ADMIN"] = "admin@example.org";
  auto r = RunCgi(call);
  // rfind at position 0 checks that the body starts with the page header and the message.
  EXPECT_EQ(r.body.rfind("<html><head><title>: Module Error</title></head>\n\n<body>\n"
                         "<center><hr><h1>: ERROR</h1><hr></center><br><br>\n"
                         "The application encountered the following error:<br>\n<ul>\n"
                         "<li>Error:  <b>Invalid action name and no default action</b>\n<li> Stack trace:<br>\n",
                         0),
            0u)
      << r.body;
  // SERVER_ADMIN from the environment appears as the mailto link in the footer.
  EXPECT_NE(r.body.find("</ul><hr>\n<h5><p><i>Notify: webmaster: <a href=\"mailto:admin@example.org\">"
                        "admin@example.org</a></i></p></h5>\n</body></html>\n"),
            std::string::npos)
      << r.body;
  // Content-Length must match the body exactly.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

TEST(RoutingTest, ActionNamesMatchWithoutLetterCase) {
  // Module and action names match without letter case: whatever the action answers, it is not a
  // module or action selection error.
  for (const char* path : {"/manage/Files", "/MANAGE/files", "/Files", "/manage/diskstats/x"}) {
    CgiCall call;
    call.path_info = path;
    auto r = RunCgi(call);
    // An unhandled request is left out of the check; any other 500 must not be a module or action
    // selection error.
    if (r.code == 500 && ErrorMessage(r) != "Web request was not handled by actions.") {
      EXPECT_EQ(ErrorMessage(r).find("action name"), std::string::npos) << path;
      EXPECT_EQ(ErrorMessage(r).find("HTTP module"), std::string::npos) << path;
    }
  }
}

// PUT and DELETE are refused before any action runs.
TEST(RoutingTest, RequestMethodRefusals) {
  struct Case {
    std::string method;
    std::string message;
  } cases[] = {{"PUT", "Invalid REQUEST_METHOD passed from server."},
               {"DELETE", "Invalid REQUEST_METHOD passed from server."}};
  for (const auto& c : cases) {
    CgiCall call;
    call.method = c.method;
    call.path_info = "/manage/Files";
    auto r = RunCgi(call);
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(ErrorMessage(r), c.message);
  }
}

// Each case fails body parsing and is reported with reason ECGIError rather than EWebModuleError:
// a multipart body without its closing boundary, a multipart type without a boundary, and a
// negative or non-numeric Content-Length.
TEST(RoutingTest, MalformedBodiesGetTheErrorPage) {
  struct Case {
    std::string content_type;
    std::string body;
    std::optional<std::string> length;
  } cases[] = {
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxx", {}},
      {"multipart/form-data", "--b--\r\n", {}},
      {"application/x-www-form-urlencoded", "a=b", std::string("-5")},
      {"application/x-www-form-urlencoded", "a=b", std::string("ten")},
  };
  for (const auto& c : cases) {
    CgiCall call;
    call.method = "POST";
    call.path_info = "/manage/Upload";
    call.content_type = c.content_type;
    call.body = c.body;
    call.content_length = c.length;
    auto r = RunCgi(call);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.code, 500) << c.content_type;
    EXPECT_EQ(r.reason, "Application error ECGIError");
  }
}

// A directory given as the configuration file fails with EInOutError, and the message names the
// path.
TEST(RoutingTest, UnreadableConfigurationGivesTheErrorPage) {
  testutil::ScopedTempDir dir;
  CgiCall call;
  call.path_info = "/manage/Files";
  call.config_file = dir.path();  // a directory cannot be read as a file
  auto r = RunCgi(call);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.reason, "Application error EInOutError");
  EXPECT_NE(r.body.find("Unable to open file \"" + dir.path() + "\""), std::string::npos);
}
