// The RPC action through the whole program: the API description, the router and the backup list
// methods against real files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/test_util.h"
#include "weblib/json.h"

using testutil::CgiCall;
using testutil::CgiReply;
using testutil::RunCgi;

namespace {

// Every path in ApiDescriptionByteForByte must serve exactly this text. Any change in member
// order, spacing or the escaping of slashes fails the test. Each of the five methods declares len
// 1.
const char kApiDescription[] =
    "FPWeb.Velmora = { \"url\" : \"server\\/velmora.cgi\\/manage\\/RPC\\/router\", \"type\" : \"remoting\", "
    "\"actions\" : { \"VelmoraModule\" : [{ \"name\" : \"SetBackupList\", \"len\" : 1 }, "
    "{ \"name\" : \"GetBackupList\", \"len\" : 1 }, { \"name\" : \"GetDatabaseInfo\", \"len\" : 1 }, "
    "{ \"name\" : \"RemoveFromBackupList\", \"len\" : 1 }, { \"name\" : \"AddToBackupList\", \"len\" : 1 }] } };";

// A configuration whose backup list lives in a fresh directory.
class RpcTest : public ::testing::Test {
 protected:
  // Only the lists directory is created, so each test starts with the backup list file missing.
  // The configuration points BackupFileList at that future path.
  void SetUp() override {
    list_ = dir_.Sub("lists/backuplist.txt");
    testutil::MakeDirs(dir_.Sub("lists"));
    testutil::WriteFile(dir_.Sub("velmora.cfg"), "[Global]\nBackupFileList=" + list_ + "\n");
  }

  // Sends the body as a JSON POST to the router, using this test's configuration. run_as stays
  // empty unless a test passes a uid/gid pair, as the unprivileged tests do with 65534.
  CgiReply Post(const std::string& body, std::optional<std::pair<unsigned, unsigned>> run_as = {}) {
    CgiCall call;
    call.method = "POST";
    call.path_info = "/manage/RPC/router";
    call.content_type = "application/json";
    call.body = body;
    call.config_file = dir_.Sub("velmora.cfg");
    call.run_as = run_as;
    return RunCgi(call);
  }

  // The reply body of one call with tid 1.
  std::string Call(const std::string& method, const std::string& data) {
    // The data text is spliced in unquoted, so it must already be JSON: Call("AddToBackupList",
    // R"(["a.fdb"])") sends
    // {"action":"VelmoraModule","method":"AddToBackupList","data":["a.fdb"],"tid":1}.
    CgiReply r = Post(R"({"action":"VelmoraModule","method":")" + method + R"(","data":)" + data + R"(,"tid":1})");
    // Calls that fail also come back with status 200. The outcome is carried only in the body.
    EXPECT_EQ(r.code, 200);
    return r.body;
  }

  // A successful answer lists its members as result, error, tid, jsonrpc, type, action, method.
  // The tid is fixed at 1 to match Call.
  static std::string Success(const std::string& method, const std::string& result) {
    return "{ \"result\" : " + result + ", \"error\" : null, \"tid\" : 1, \"jsonrpc\" : \"2.0\", \"type\" : \"rpc\", " +
           "\"action\" : \"VelmoraModule\", \"method\" : \"" + method + "\" }";
  }
  // A failure answer has another member order and no action or method. The tid is inserted as raw
  // JSON text, so callers can pass "null" or a quoted string.
  static std::string Failure(int code, const std::string& json_message, const std::string& tid = "1") {
    return "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : " + std::to_string(code) + ", \"message\" : " +
           json_message + " }, \"tid\" : " + tid + ", \"type\" : \"rpc\" }";
  }

  // The fixture is built once per test, so each test gets its own directory and list.
  testutil::ScopedTempDir dir_;
  std::string list_;
};

TEST_F(RpcTest, ApiDescriptionByteForByte) {
  // The paths differ in letter case and in a trailing segment. All of them must yield the
  // description when requested without a POST body.
  for (const char* path : {"/manage/RPC", "/manage/rpc", "/manage/RPC/api", "/manage/RPC/Router"}) {
    CgiCall call;
    call.path_info = path;
    CgiReply r = RunCgi(call);
    EXPECT_EQ(r.code, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/html") << path;
    // Content-Length must equal the actual body size.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << path;
    EXPECT_EQ(r.body, kApiDescription) << path;
  }
}

TEST_F(RpcTest, BatchWithMixedOutcomesAnswersInOrder) {
  // Five calls: an add, a remove with empty data, an add without tid (a notification), a call
  // without a method, and a call whose action and method are written in other letter cases with a
  // string tid.
  CgiReply r = Post(R"([
    {"action":"VelmoraModule","method":"AddToBackupList","data":["a.fdb"],"tid":1},
    {"action":"VelmoraModule","method":"RemoveFromBackupList","data":[],"tid":2},
    {"action":"VelmoraModule","method":"AddToBackupList","data":["b.fdb"]},
    {"action":"VelmoraModule","data":["c.fdb"],"tid":4},
    {"action":"velmoramodule","method":"getBACKUPlist","data":[true],"tid":"five"}])");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  // Four answers for five calls. The notification that succeeded gets none, and the string tid
  // "five" comes back unchanged.
  EXPECT_EQ(r.body,
            "[" + Success("AddToBackupList", "true") + ", " +
                Failure(-32603, "\"Missing parameter: the call's \\\"data\\\" has no first element\"", "2") + ", " +
                Failure(-32600, "\"Cannot determine method: No \\\"method\\\" property found in request.\"", "4") +
                ", { \"result\" : \"a.fdb\\nb.fdb\\n\", \"error\" : null, \"tid\" : \"five\", \"jsonrpc\" : \"2.0\", "
                "\"type\" : \"rpc\", \"action\" : \"velmoramodule\", \"method\" : \"getBACKUPlist\" }]");
  // The notification ran.
  EXPECT_EQ(testutil::ReadFile(list_), "a.fdb\nb.fdb\n");
}

TEST_F(RpcTest, BodiesThatAreNoCall) {
  // This reply has tid null and no type member, unlike the per-call failures built by Failure.
  const std::string not_object = "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32600, \"message\" : "
                                 "\"JSON-RPC Request must be an object.\" }, \"tid\" : null }";
  // An empty body and a JSON string are both treated as a request that is not an object.
  EXPECT_EQ(Post("").body, not_object);
  EXPECT_EQ(Post("\"call\"").body, not_object);
  // Truncated JSON yields code -32700. Only that code and the absence of "type" are checked, not
  // the message.
  std::optional<weblib::JsonValue> parse_error = weblib::ParseJson(Post("[{\"tid\":").body);
  ASSERT_TRUE(parse_error);
  EXPECT_EQ(parse_error->Find("error")->Find("code")->AsInteger(), -32700);
  EXPECT_EQ(parse_error->Find("type"), nullptr);
  // A notification that succeeds: nothing to answer, and the length says so.
  CgiReply r = Post(R"({"action":"VelmoraModule","method":"AddToBackupList","data":["n.fdb"]})");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  // Unknown methods and classes.
  EXPECT_EQ(Call("Nope", "[]"),
            Failure(-32601, "\"No class \\\"VelmoraModule\\\" with method \\\"Nope\\\" was found.\""));
  // This call has no tid, so the answer carries tid null. An unknown action gets the same -32601
  // code as an unknown method.
  EXPECT_EQ(Post(R"({"action":"Other","method":"GetBackupList","data":[]})").body,
            Failure(-32601, "\"No class \\\"Other\\\" with method \\\"GetBackupList\\\" was found.\"", "null"));
}

TEST_F(RpcTest, AddAndRemoveAgainstRealFiles) {
  // Removing from a list that does not exist reports false.
  EXPECT_EQ(Call("RemoveFromBackupList", R"(["a.fdb"])"), Success("RemoveFromBackupList", "false"));
  EXPECT_FALSE(testutil::Exists(list_));  // nothing to remove from creates no file

  // The first add creates the file, ending each entry with a newline.
  EXPECT_EQ(Call("AddToBackupList", R"(["a.fdb"])"), Success("AddToBackupList", "true"));
  EXPECT_EQ(testutil::ReadFile(list_), "a.fdb\n");
  struct stat before, after;
  ASSERT_EQ(::stat(list_.c_str(), &before), 0);
  // A duplicate add reports false. The unchanged inode shows the file was not replaced.
  EXPECT_EQ(Call("AddToBackupList", R"(["a.fdb"])"), Success("AddToBackupList", "false"));
  ASSERT_EQ(::stat(list_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // Duplicates, a trailing blank, letter case and all three line ends, as an editor may leave them.
  testutil::WriteFile(list_, "c.fdb\na.fdb \r\nA.fdb\ra.fdb\nb.fdb\na.fdb");
  ::chmod(list_.c_str(), 0640);
  // The six lines split on \r\n, \r and \n. "a.fdb " keeps its trailing blank, and the two plain
  // "a.fdb" entries both stay. Byte order puts "A.fdb" before "a.fdb", and "a.fdb" before "a.fdb
  // ".
  EXPECT_EQ(Call("GetBackupList", "[]"),
            Success("GetBackupList",
                    "[[0, \"A.fdb\"], [1, \"a.fdb\"], [2, \"a.fdb\"], [3, \"a.fdb \"], [4, \"b.fdb\"], [5, \"c.fdb\"]]"));
  EXPECT_EQ(testutil::ReadFile(list_), "c.fdb\na.fdb \r\nA.fdb\ra.fdb\nb.fdb\na.fdb");  // reading changes nothing
  // Adding a name that is already present reports false, even when the list holds it twice.
  EXPECT_EQ(Call("AddToBackupList", R"(["a.fdb"])"), Success("AddToBackupList", "false"));
  // "B.fdb" differs from "b.fdb" by case, so it is added. The rewrite sorts, keeps duplicates and
  // ends every line with \n.
  EXPECT_EQ(Call("AddToBackupList", R"(["B.fdb"])"), Success("AddToBackupList", "true"));
  EXPECT_EQ(testutil::ReadFile(list_), "A.fdb\nB.fdb\na.fdb\na.fdb\na.fdb \nb.fdb\nc.fdb\n");
  // One remove deletes a single occurrence: the two "a.fdb" lines become one, while "a.fdb "
  // stays.
  EXPECT_EQ(Call("RemoveFromBackupList", R"(["a.fdb"])"), Success("RemoveFromBackupList", "true"));
  EXPECT_EQ(testutil::ReadFile(list_), "A.fdb\nB.fdb\na.fdb\na.fdb \nb.fdb\nc.fdb\n");
  // The match is case-sensitive, so "c.FDB" does not remove "c.fdb".
  EXPECT_EQ(Call("RemoveFromBackupList", R"(["c.FDB"])"), Success("RemoveFromBackupList", "false"));
  EXPECT_EQ(Call("RemoveFromBackupList", R"(["a.fdb"])"), Success("RemoveFromBackupList", "true"));
  EXPECT_EQ(Call("RemoveFromBackupList", R"(["a.fdb"])"), Success("RemoveFromBackupList", "false"));
  ASSERT_EQ(::stat(list_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);  // the administrator's permissions survive the rewrite
  // Only the list and its lock file are left in the directory: no temporary files.
  std::string out;
  // ls -A also shows dot files, so any leftover temporary file would appear in the output.
  testutil::RunProgram({"/bin/ls", "-A", dir_.Sub("lists")}, "", &out);
  // The lock file stays after use. Only the temporary replacement is gone.
  EXPECT_EQ(out, "backuplist.txt\nbackuplist.txt.lock\n");
}

TEST_F(RpcTest, GetAndSetBackupList) {
  // GetBackupList with [true] on a missing list produces no result. The router turns that into
  // this -32603 failure.
  const std::string no_response =
      Failure(-32603, "\"No response received from non-notification method \\\"GetBackupList\\\".\"");
  EXPECT_EQ(Call("GetBackupList", "[true]"), no_response);
  // In one batch the list that an earlier call created is there, though the file was missing.
  CgiReply r = Post(R"([{"action":"VelmoraModule","method":"SetBackupList","data":["x.fdb\r\ny.fdb\nx.fdb\n"],"tid":1},
    {"action":"VelmoraModule","method":"GetBackupList","data":[true],"tid":2}])");
  EXPECT_NE(r.body.find("\"result\" : \"x.fdb\\ny.fdb\\n\""), std::string::npos) << r.body;
  EXPECT_EQ(testutil::ReadFile(list_), "x.fdb\ny.fdb\n");

  // Only a JSON true selects the raw text form. The string "true", the numbers 1 and false, and
  // null data all give the indexed array.
  struct Case {
    std::string data;
    std::string result;
  } forms[] = {
      {"[true]", "\"x.fdb\\ny.fdb\\n\""},
      {"[\"true\"]", "[[0, \"x.fdb\"], [1, \"y.fdb\"]]"},
      {"[1]", "[[0, \"x.fdb\"], [1, \"y.fdb\"]]"},
      {"[false]", "[[0, \"x.fdb\"], [1, \"y.fdb\"]]"},
      {"null", "[[0, \"x.fdb\"], [1, \"y.fdb\"]]"},
  };
  for (const Case& c : forms) EXPECT_EQ(Call("GetBackupList", c.data), Success("GetBackupList", c.result)) << c.data;

  // The blank lines collapse into one empty entry, which sorts first: "b\n\na\n\n" becomes
  // "\na\nb\n".
  EXPECT_EQ(Call("SetBackupList", R"(["b\n\na\n\n"])"), Success("SetBackupList", "true"));
  EXPECT_EQ(testutil::ReadFile(list_), "\na\nb\n");  // one empty entry, kept once
  // An empty text leaves an empty file. Get then answers "" in text form and [] in array form.
  EXPECT_EQ(Call("SetBackupList", R"([""])"), Success("SetBackupList", "true"));
  EXPECT_EQ(testutil::ReadFile(list_), "");
  EXPECT_EQ(Call("GetBackupList", "[true]"), Success("GetBackupList", "\"\""));
  EXPECT_EQ(Call("GetBackupList", "[]"), Success("GetBackupList", "[]"));
}

TEST_F(RpcTest, MissingOrUnusableArguments) {
  // An empty array, an object, a bare string and null data all count as having no first element.
  // This holds for GetDatabaseInfo as well.
  const std::string missing = "\"Missing parameter: the call's \\\"data\\\" has no first element\"";
  struct Case {
    std::string method;
    std::string data;
    std::string message;
  } cases[] = {
      {"AddToBackupList", "[]", missing},
      {"AddToBackupList", "{}", missing},
      {"SetBackupList", "\"a\"", missing},
      {"RemoveFromBackupList", "null", missing},
      {"GetDatabaseInfo", "[]", missing},
      {"AddToBackupList", "[null]", "\"Invalid parameter: a JSON null cannot be taken as text\""},
      {"SetBackupList", "[[\"a\"]]", "\"Invalid parameter: a JSON array cannot be taken as text\""},
  };
  // None of these failures may create the list file, as the check after the loop confirms.
  for (const Case& c : cases) EXPECT_EQ(Call(c.method, c.data), Failure(-32603, c.message)) << c.method << c.data;
  EXPECT_FALSE(testutil::Exists(list_));
  // A number is taken as its text.
  EXPECT_EQ(Call("AddToBackupList", "[12]"), Success("AddToBackupList", "true"));
  EXPECT_EQ(testutil::ReadFile(list_), "12\n");
}

TEST_F(RpcTest, UnreadableListFails) {
  // The list is mode 0600 and owned by the test's user. The directory is opened up only so that
  // uid 65534 can reach the configuration, so opening the list fails for it.
  testutil::WriteFile(list_, "a.fdb\n");
  ::chmod(list_.c_str(), 0600);
  ::chmod(dir_.path().c_str(), 0755);
  CgiReply r = Post(R"({"action":"VelmoraModule","method":"GetBackupList","data":[],"tid":1})",
                    std::make_pair(65534u, 65534u));
  EXPECT_EQ(r.body, Failure(-32603, weblib::JsonQuote("Unable to open file \"" + list_ + "\"")));
}

TEST_F(RpcTest, FailedWriteKeepsTheOldFileAndTheChangeForTheRequest) {
  // The lock can be taken but the directory refuses the new file: the old list must stay whole.
  testutil::WriteFile(list_, "a.fdb\n");
  testutil::WriteFile(list_ + ".lock", "");
  ::chmod((list_ + ".lock").c_str(), 0666);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(dir_.Sub("lists").c_str(), 0755);
  // The add fails to write, yet the following Get in the same batch sees b.fdb. The change is kept
  // for the rest of the request while the file stays as it was.
  CgiReply r = Post(R"([{"action":"VelmoraModule","method":"AddToBackupList","data":["b.fdb"],"tid":1},
    {"action":"VelmoraModule","method":"GetBackupList","data":[true],"tid":2}])",
                    std::make_pair(65534u, 65534u));
  EXPECT_EQ(r.body, "[" + Failure(-32603, weblib::JsonQuote("Unable to create file \"" + list_ + "\"")) +
                        ", { \"result\" : \"a.fdb\\nb.fdb\\n\", \"error\" : null, \"tid\" : 2, \"jsonrpc\" : \"2.0\", "
                        "\"type\" : \"rpc\", \"action\" : \"VelmoraModule\", \"method\" : \"GetBackupList\" }]");
  EXPECT_EQ(testutil::ReadFile(list_), "a.fdb\n");

  // Without a lock file and without a writable directory nothing can be changed either.
  ::unlink((list_ + ".lock").c_str());
  EXPECT_EQ(Post(R"({"action":"VelmoraModule","method":"AddToBackupList","data":["c.fdb"],"tid":1})",
                 std::make_pair(65534u, 65534u))
                .body,
            Failure(-32603, weblib::JsonQuote("Unable to create file \"" + list_ + ".lock\"")));
  EXPECT_EQ(testutil::ReadFile(list_), "a.fdb\n");
}

TEST_F(RpcTest, ConcurrentAddsAreAllKept) {
  // Twenty separate CGI processes each add a distinct name at once. Every call must succeed and
  // the file must end with all 21 names, so a lost update shows as a missing name.
  constexpr int kProcesses = 20;
  testutil::WriteFile(list_, "existing.fdb\n");
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    // Each thread writes only its own slot, and bodies is sized before any thread starts, so the
    // vector is never reallocated while threads write to it.
    threads.emplace_back([this, i, &bodies] {
      bodies[i] = Post(R"({"action":"VelmoraModule","method":"AddToBackupList","data":["db)" + std::to_string(i) +
                       R"(.fdb"],"tid":1})")
                      .body;
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> expected = {"existing.fdb"};
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(bodies[i], Success("AddToBackupList", "true")) << i;
    expected.push_back("db" + std::to_string(i) + ".fdb");
  }
  // Sorting mirrors the order the list is written in. Byte order puts "db10.fdb" before "db2.fdb".
  std::sort(expected.begin(), expected.end());
  std::string text;
  for (const std::string& e : expected) text += e + "\n";
  EXPECT_EQ(testutil::ReadFile(list_), text);
}

}  // namespace
