// With the Firebird server stopped, the actions that need it answer with a clear error, at once.
//
// These tests stop the server and start it again, so they run only when VELMORA_FIREBIRD_STOP=1:
// scripts/firebird-stopped.sh sets it and runs them against a private server of their own, so that
// no other test sees the server go away. Elsewhere they skip.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/test_util.h"
#include "weblib/json.h"

using testutil::CgiCall;
using testutil::CgiReply;
using testutil::RunCgi;

namespace {

bool StopTestsEnabled() {
  const char* v = std::getenv("VELMORA_FIREBIRD_STOP");
  return v && std::string(v) == "1";
}

int RunScript(const std::string& name) {
  std::string output;
  int rc = testutil::RunProgram({"/bin/bash", std::string(VELMORA_SOURCE_DIR) + "/scripts/" + name}, "", &output);
  if (rc != 0) ADD_FAILURE() << name << ": " << output;
  return rc;
}

class FirebirdStoppedTest : public ::testing::Test {
 protected:
  // A database made while the server runs; then the server is stopped for the whole suite and
  // started again at its end, whatever the tests did.
  static void SetUpTestSuite() {
    if (!StopTestsEnabled() || !testutil::FirebirdRunning()) return;
    dir_ = std::make_unique<testutil::ScopedTempDir>();
    ::chmod(dir_->path().c_str(), 0755);
    testutil::MakeDirs(dir_->Sub("data"));
    for (const char* d : {"backups", "tmp"}) {
      testutil::MakeDirs(dir_->Sub(d));
      ::chmod(dir_->Sub(d).c_str(), 0777);
    }
    testutil::CreateDatabase(dir_->Sub("data/test.fdb"), "CREATE TABLE T (ID INTEGER);");
    testutil::FirebirdLogin fb = testutil::Firebird();
    testutil::WriteFile(dir_->Sub("velmora.cfg"), "[Global]\nDatabases=" + dir_->Sub("data") + "\nBackups=" +
                                                      dir_->Sub("backups") + "\nLogs=" + dir_->Sub("backups") +
                                                      "\nDatabaseUser=" + fb.user + "\nDatabasePassword=" +
                                                      fb.password + "\n");
    ::chmod(dir_->Sub("velmora.cfg").c_str(), 0644);
    stopped_ = RunScript("stop-firebird.sh") == 0;
  }

  static void TearDownTestSuite() {
    if (stopped_) RunScript("start-firebird.sh");
    stopped_ = false;
    dir_.reset();
  }

  void SetUp() override {
    if (!StopTestsEnabled()) GTEST_SKIP() << "stops the Firebird server: run scripts/firebird-stopped.sh";
    ASSERT_TRUE(dir_) << "Firebird was not running at the start";
    ASSERT_TRUE(stopped_) << "the server could not be stopped";
    ASSERT_FALSE(testutil::FirebirdRunning());
  }

  // As the web server runs it: an unprivileged user that cannot open the database file itself, so
  // every way to the database leads through the (stopped) server.
  static CgiReply Post(const std::string& path_info, const std::string& body) {
    CgiCall call;
    call.method = "POST";
    call.path_info = path_info;
    call.content_type = "application/x-www-form-urlencoded";
    call.body = body;
    call.config_file = dir_->Sub("velmora.cfg");
    call.env["TEMP"] = dir_->Sub("tmp");
    passwd* www = ::getpwnam("www-data");
    call.run_as = std::make_pair(www ? www->pw_uid : 65534u, www ? www->pw_gid : 65534u);
    call.timeout_seconds = 60;
    return RunCgi(call);
  }

  static std::unique_ptr<testutil::ScopedTempDir> dir_;
  static bool stopped_;
};

std::unique_ptr<testutil::ScopedTempDir> FirebirdStoppedTest::dir_;
bool FirebirdStoppedTest::stopped_ = false;

TEST_F(FirebirdStoppedTest, SQLAnswersWithTheConnectionError) {
  CgiReply r = Post("/manage/SQL/read", testutil::FormBody({{"databasepath", "test.fdb"},
                                                            {"SQL", "SELECT ID FROM T"}}));
  ASSERT_FALSE(r.timed_out) << "the SQL action hung";
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/json");
  EXPECT_EQ(r.body.find("{ \"success\" : \"false\", \"errors\" : { \"message\" : \""), 0u) << r.body;
  // The client library's own words say what is wrong.
  EXPECT_NE(r.body.find("Unable to complete network request"), std::string::npos) << r.body;
  EXPECT_FALSE(testutil::FirebirdRunning()) << "the server came back during the test";
}

// A started command answers with its ID at once; its program then fails on its own, and the
// polls show its words and its exit status: nothing waits for the server.
TEST_F(FirebirdStoppedTest, BackupAndStatsEndWithTheirErrors) {
  const struct {
    const char* cmd;
    const char* args;
    const char* words;
  } cases[] = {
      {"backup", R"(["-b", "test.fdb", "test.fbk"])", "Unable to complete network request"},
      // fbstat reads the file itself: it reports whatever stops it (here the file's permissions).
      {"stats", R"(["-h", "test.fdb"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    CgiReply r = Post("/manage/Commands", testutil::FormBody({{"action", "execute"}, {"cmd", c.cmd}, {"Args", c.args}}));
    ASSERT_FALSE(r.timed_out);
    std::optional<weblib::JsonValue> v = weblib::ParseJson(r.body);
    ASSERT_TRUE(v && v->IsObject() && v->Find("processID")) << r.body;
    const std::string id = v->Find("processID")->AsString();
    std::string output;
    int64_t offset = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
      r = Post("/manage/Commands", testutil::FormBody({{"action", "get"}, {"ProcessID", id}, {"Offset", std::to_string(offset)}}));
      v = weblib::ParseJson(r.body);
      ASSERT_TRUE(v && v->IsObject() && v->Find("running")) << r.body;
      output += v->Find("output")->AsString();
      offset = v->Find("newOffset")->AsInteger();
      if (!v->Find("running")->AsBoolean()) {
        ended = true;
        EXPECT_NE(v->Find("exitStatus")->AsInteger(), 0) << output;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_TRUE(ended) << "still running after 30 s: " << output;
    EXPECT_FALSE(output.empty());
    EXPECT_NE(output.find(c.words), std::string::npos) << output;
    Post("/manage/Commands", testutil::FormBody({{"action", "clean"}, {"ProcessID", id}}));
  }
  EXPECT_FALSE(testutil::FirebirdRunning()) << "the server came back during the test";
}

}  // namespace
