#include "app/sql_action.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "app/wmmanage.h"
#include "tests/test_util.h"
#include "weblib/files.h"

namespace velmora {
namespace {

weblib::Request PagingRequest(const std::string& method, const std::string& rows, bool in_query) {
  weblib::Request request(weblib::CgiEnvironment(), method, "/manage/SQL/read");
  (in_query ? request.mutable_query_fields() : request.mutable_content_fields()).Add("rows", rows);
  return request;
}

TEST(SQLPagingTest, StartAndLimitFromRows) {
  struct Case {
    std::string rows;
    int64_t start;
    int64_t limit;
  } cases[] = {
      {R"({"start":10,"limit":5})", 10, 5},
      {R"({"start":"10","limit":"5"})", 10, 5},   // strings holding decimal integers
      {R"([{"start":3,"limit":2}, {"start":9}])", 3, 2},  // the first element of an array counts
      {R"({"limit":7})", 0, 7},
      {R"({"start":"x","limit":2.5})", 0, 0},    // not integers: left at 0
      {R"({"start":null,"limit":true})", 0, 0},
      {"[]", 0, 0},
      {"[5]", 0, 0},
      {"{}", 0, 0},
      {"  ", 0, 0},  // blank: no paging
  };
  for (const auto& c : cases) {
    SQLPaging p = ReadSQLPaging(PagingRequest("POST", c.rows, false));
    EXPECT_EQ(p.start, c.start) << c.rows;
    EXPECT_EQ(p.limit, c.limit) << c.rows;
  }
}

TEST(SQLPagingTest, GetReadsTheQueryStringAndPostTheBody) {
  const std::string rows = R"({"start":4,"limit":2})";
  EXPECT_EQ(ReadSQLPaging(PagingRequest("GET", rows, true)).limit, 2);
  EXPECT_EQ(ReadSQLPaging(PagingRequest("GET", rows, false)).limit, 0);
  EXPECT_EQ(ReadSQLPaging(PagingRequest("POST", rows, false)).limit, 2);
  EXPECT_EQ(ReadSQLPaging(PagingRequest("POST", rows, true)).limit, 0);
}

TEST(SQLPagingTest, RowsThatAreNeitherObjectNorArrayAreRefused) {
  struct Case {
    std::string rows;
    std::string message;
  } cases[] = {
      {"5", "Post ROWS data has wrong value type. Expected array or object, got : integer."},
      {R"("text")", "Post ROWS data has wrong value type. Expected array or object, got : string."},
      {"null", "Post ROWS data has wrong value type. Expected array or object, got : null."},
  };
  for (const auto& c : cases) {
    try {
      ReadSQLPaging(PagingRequest("POST", c.rows, false));
      ADD_FAILURE() << c.rows << " accepted";
    } catch (const ESQLDataError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Text that is not JSON carries the reader's message.
  EXPECT_THROW(ReadSQLPaging(PagingRequest("POST", "{start:", false)), ESQLDataError);
}

TEST(SQLReplyTest, ErrorReplies) {
  EXPECT_EQ(SQLDataErrorReply("a \"b\""), R"({ "success" : false, "message" : "a \"b\"" })");
  EXPECT_EQ(SQLActionErrorReply("x/y"), R"({ "success" : "false", "errors" : { "message" : "x\/y" } })");
}

// The program must serve its other actions without the client library, and the SQL action must
// say what is missing. The library's name is a parameter so this runs on a machine that has it.
TEST(SQLActionTest, MissingClientLibraryGivesTheActionErrorReply) {
  testutil::ScopedTempDir dir;
  ModuleEnvironment env;
  env.config_file = dir.Sub("none.cfg");
  env.executable_path = dir.Sub("velmora.cgi");
  env.sql_client_library = "libvelmora-no-such-client.so.2";
  TVelmoraModule module(env);

  weblib::Request request(weblib::CgiEnvironment(), "POST", "/SQL/read");
  request.mutable_content_fields().Add("databasepath", "x.fdb");
  request.mutable_content_fields().Add("SQL", "SELECT 1 FROM RDB$DATABASE");
  const std::string out_path = dir.Sub("out");
  {
    weblib::UniqueFd out = weblib::OpenFile(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    weblib::Response response(out.get());
    module.HandleRequest(request, response);
  }
  const std::string reply = testutil::ReadFile(out_path);
  EXPECT_NE(reply.find("Content-Type: text/json\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{ \"success\" : \"false\", \"errors\" : { \"message\" : \"Cannot load the Firebird "
                       "client library \\\"libvelmora-no-such-client.so.2\\\": "),
            std::string::npos)
      << reply;
}

// velmora must start on a machine without libfbclient: it may not be among the needed libraries.
TEST(SQLActionTest, ProgramDoesNotLinkTheClientLibrary) {
  std::string out;
  ASSERT_EQ(testutil::RunProgram({"/usr/bin/readelf", "-d", VELMORA_CGI_PATH}, "", &out), 0) << out;
  EXPECT_NE(out.find("(NEEDED)"), std::string::npos) << out;
  EXPECT_EQ(out.find("fbclient"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora
