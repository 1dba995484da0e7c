// The Commands action through the whole program: real gbak, fbstat (through tallyrun) and
// archivers, started by one request and followed by later ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/test_util.h"
#include "weblib/json.h"

using testutil::CgiCall;
using testutil::ReadFile;
using testutil::RunCgi;
using testutil::ScopedTempDir;
using testutil::WriteFile;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The exact text of an error reply, message JSON-quoted; tests compare whole replies against it
// byte for byte.
std::string ErrorReply(const std::string& message) {
  return "{ \"error\" : { \"message\" : " + weblib::JsonQuote(message) + " } }";
}

struct Ended {
  // -2 means polling never saw the end, e.g. on timeout or a reply without newOffset; it differs
  // from -1, which a tool killed by a signal reports.
  int64_t exit_status = -2;
  std::string output;      // the pieces of every "get", joined
  std::string last_reply;  // the reply that reported the end
};

// A backup directory, a database directory the server can write, a capture directory of its own
// (through TEMP) and a configuration file naming them.
class CommandsTest : public ::testing::Test {
 protected:
  // db, bk and tmp are world-writable so the database server and the started tools can create
  // files in them; WriteConfig("") writes the base configuration that tests may later replace.
  CommandsTest() {
    ::chmod(root_.path().c_str(), 0755);  // the server (user firebird) must reach the databases
    for (const char* dir : {"db", "bk", "tmp"}) {
      testutil::MakeDirs(root_.Sub(dir));
      ::chmod(root_.Sub(dir).c_str(), 0777);
    }
    WriteConfig("");
  }

  void WriteConfig(const std::string& extra) {
    testutil::FirebirdLogin fb = testutil::Firebird();
    // extra goes after the [Global] section, so it can add sections such as [Tools]; Backups ends
    // in "/", yet the expected tool paths have a single slash after it.
    WriteFile(root_.Sub("velmora.cfg"), "[Global]\nDatabases=" + root_.Sub("db") + "\nBackups=" + root_.Sub("bk") +
                                            "/\nDatabaseUser=" + fb.user + "\nDatabasePassword=" + fb.password +
                                            "\n" + extra);
  }

  // Runs the CGI program once, as a form POST to /manage/Commands; TEMP points it at tmp, under
  // which proc-output holds the capture files. Every reply, errors included, must be 200 with
  // Content-Type text/json.
  std::string Call(const Fields& fields) {
    CgiCall call;
    call.method = "POST";
    call.path_info = "/manage/Commands";
    call.content_type = "application/x-www-form-urlencoded";
    call.body = testutil::FormBody(fields);
    call.config_file = root_.Sub("velmora.cfg");
    call.env["TEMP"] = root_.Sub("tmp");
    testutil::CgiReply reply = RunCgi(call);
    EXPECT_EQ(reply.code, 200) << reply.raw;
    EXPECT_EQ(reply.Header("Content-Type"), "text/json");
    return reply.body;
  }

  // With no processID in the reply the expectation fails and an empty ID is returned.
  std::string Execute(const std::string& cmd, const std::string& args_json) {
    std::string reply = Call({{"action", "execute"}, {"cmd", cmd}, {"Args", args_json}});
    auto v = weblib::ParseJson(reply);
    const weblib::JsonValue* id = v ? v->Find("processID") : nullptr;
    EXPECT_TRUE(id && !id->AsString().empty()) << reply;
    return id ? id->AsString() : std::string();
  }

  // Asks for output from the current offset until running is false, for at most 120 seconds with
  // 20 ms pauses. Each newOffset must equal the bytes received so far, so pieces neither overlap
  // nor leave gaps: pieces of 10 and 5 bytes give offsets 10 and then 15.
  Ended PollToEnd(const std::string& id) {
    Ended ended;
    int64_t offset = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string reply = Call({{"action", "get"}, {"ProcessID", id}, {"Offset", std::to_string(offset)}});
      // value() throws if the reply is not JSON, which fails the test with an exception.
      weblib::JsonValue v = weblib::ParseJson(reply).value();
      if (!v.Find("newOffset")) {
        ADD_FAILURE() << reply;
        break;
      }
      ended.output += v.Find("output")->AsString();
      offset = v.Find("newOffset")->AsInteger();
      EXPECT_EQ(offset, static_cast<int64_t>(ended.output.size()));
      // exitStatus is read only from the reply that reports the end.
      if (!v.Find("running")->AsBoolean()) {
        ended.exit_status = v.Find("exitStatus")->AsInteger();
        ended.last_reply = reply;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ended;
  }

  // Runs a command to its end and cleans up its capture files.
  Ended Run(const std::string& cmd, const std::string& args_json) {
    std::string id = Execute(cmd, args_json);
    Ended ended = PollToEnd(id);
    EXPECT_EQ(ended.output, ReadFile(CaptureDir() + id + ".log")) << "the pieces make the whole log";
    // clean must answer true and remove the log, pid and status files of the process.
    EXPECT_EQ(Call({{"action", "clean"}, {"ProcessID", id}}), "true");
    for (const char* ext : {".log", ".pid", ".status"}) EXPECT_FALSE(testutil::Exists(CaptureDir() + id + ext));
    return ended;
  }

  // Ends in "/" so an ID and extension can be appended directly.
  std::string CaptureDir() const { return root_.Sub("tmp") + "/proc-output/"; }
  std::string Backup(const std::string& name) const { return root_.Sub("bk") + "/" + name; }

  ScopedTempDir root_;
};

TEST_F(CommandsTest, BackupRestoreAndStatisticsOfARealDatabase) {
  REQUIRE_FIREBIRD();
  testutil::CreateDatabase(root_.Sub("db") + "/test.fdb",
                           "CREATE TABLE T (ID INTEGER, NAME VARCHAR(20)); INSERT INTO T VALUES (7, 'seven');");
  const std::string password = testutil::Firebird().password;

  // Names in Args are relative: the database to the Databases directory, the backup to Backups, as
  // Backup("test.fbk") shows.
  Ended backup = Run("backup", "[\"test.fdb\", \"test.fbk\"]");
  EXPECT_EQ(backup.exit_status, 0) << backup.output;
  EXPECT_NE(backup.output.find("gbak:"), std::string::npos) << backup.output;  // -V: verbose
  EXPECT_GT(std::filesystem::file_size(Backup("test.fbk")), 0u);

  Ended restore = Run("restore", "[\"-c\", \"test.fbk\", \"restored.fdb\"]");
  EXPECT_EQ(restore.exit_status, 0) << restore.output;
  std::string rows;
  testutil::FirebirdLogin fb = testutil::Firebird();
  // isql connects through localhost, so the server itself opens the restored file; finding "seven"
  // shows the row survived backup and restore.
  EXPECT_EQ(testutil::RunProgram({"/usr/bin/isql-fb", "-q", "-user", fb.user, "-password", fb.password,
                                  "localhost:" + root_.Sub("db") + "/restored.fdb"},
                                 "SELECT NAME FROM T WHERE ID = 7;\n", &rows),
            0)
      << rows;
  EXPECT_NE(rows.find("seven"), std::string::npos) << rows;

  // stats runs fbstat through tallyrun; -h asks for the header page.
  Ended stats = Run("stats", "[\"-h\", \"test.fdb\"]");
  EXPECT_EQ(stats.exit_status, 0) << stats.output;
  EXPECT_NE(stats.output.find("Database header page information"), std::string::npos) << stats.output;

  // The login went through the environment: it shows in no output and no reply.
  for (const Ended* e : {&backup, &restore, &stats}) {
    // The password must appear in neither the captured output nor the reply that reported the end.
    EXPECT_EQ(e->output.find(password), std::string::npos);
    EXPECT_EQ(e->last_reply.find(password), std::string::npos);
  }
}

TEST_F(CommandsTest, WrongLoginShowsInOutputAndExitStatus) {
  REQUIRE_FIREBIRD();
  testutil::CreateDatabase(root_.Sub("db") + "/test.fdb");
  // The whole configuration is replaced so only the password is wrong; the tool's error must
  // mention a password without echoing the wrong one.
  WriteFile(root_.Sub("velmora.cfg"), "[Global]\nDatabases=" + root_.Sub("db") + "\nBackups=" + root_.Sub("bk") +
                                          "\nDatabaseUser=SYSDBA\nDatabasePassword=not-the-password\n");
  Ended backup = Run("backup", "[\"test.fdb\", \"test.fbk\"]");
  EXPECT_NE(backup.exit_status, 0);
  EXPECT_NE(backup.output.find("password"), std::string::npos) << backup.output;
  EXPECT_EQ(backup.output.find("not-the-password"), std::string::npos) << backup.output;
}

TEST_F(CommandsTest, PackAndUnpackRoundTrips) {
  // Control bytes and 5000 repeated bytes make the round trip check binary data in a compressible
  // body.
  const std::string content = "backup bytes \x01\x02 " + std::string(5000, 'x');
  struct Case {
    std::string args;     // pack's arguments after the file name
    std::string archive;  // relative to the backup directory
    std::string unpacked;
  } cases[] = {
      {"", "sub/db.fbk.bz2", "sub/db.fbk"},
      {", \"gz\"", "sub/db.fbk.gz", "sub/db.fbk"},
      {", \"bz2\"", "sub/db.fbk.bz2", "sub/db.fbk"},
      {", \"TGZ\"", "sub/db.tgz", "sub/db.fbk"},
      {", \"tar.gz\"", "sub/db.tar.gz", "sub/db.fbk"},
      {", \"tbz\"", "sub/db.tbz", "sub/db.fbk"},
      {", \"tar.bz2\"", "sub/db.tar.bz2", "sub/db.fbk"},
      {", \"tar\"", "db.tar", "db.fbk"},  // "tar" lies in the backup directory itself
      {", \"zip\"", "sub/db.zip", "sub/db.fbk"},
  };
  testutil::MakeDirs(Backup("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    // The source is rewritten each round, since some tools replace it with the archive.
    WriteFile(Backup("sub/db.fbk"), content);
    Ended pack = Run("pack", "[\"sub/db.fbk\"" + c.args + "]");
    EXPECT_EQ(pack.exit_status, 0) << pack.output;
    ASSERT_TRUE(testutil::Exists(Backup(c.archive)));
    std::filesystem::remove(Backup("sub/db.fbk"));  // gone already where the tool compressed in place

    Ended unpack = Run("unpack", "[\"" + c.archive + "\"]");
    EXPECT_EQ(unpack.exit_status, 0) << unpack.output;
    ASSERT_TRUE(testutil::Exists(Backup(c.unpacked)));
    EXPECT_EQ(ReadFile(Backup(c.unpacked)), content);
    // Both files are removed so the next case cannot pass on leftovers.
    std::filesystem::remove(Backup(c.unpacked));
    std::filesystem::remove(Backup(c.archive));
  }
}

TEST_F(CommandsTest, StandInToolsSeeTheirCommandLineAndOutcome) {
  // rar and unrar are not free software: a stand-in shows what they would be given.
  auto script = [this](const std::string& name, const std::string& body) {
    std::string path = root_.Sub(name);
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // show prints each argument in angle brackets and then its working directory, recording the
  // command line and where it ran.
  const std::string show = script("show", "printf '<%s>' \"$@\"; echo; pwd\n");
  // gzip names a file that does not exist, bzip a script that kills itself, zip a script that
  // prints its ignored signals.
  WriteConfig("[Tools]\nrar=" + show + "\nunrar=" + show + "\ngzip=" + root_.Sub("missing-gzip") + "\nbzip=" +
              script("killed", "kill -9 $$\n") + "\nzip=" + script("signals", "grep SigIgn /proc/self/status\n") +
              "\n");
  testutil::MakeDirs(Backup("sub"));
  const std::string b = root_.Sub("bk") + "/";
  struct Case {
    std::string cmd;
    std::string args;
    int64_t exit_status;
    std::string output;
  } cases[] = {
      {"pack", "[\"sub/db.fbk\", \"rar\"]", 0, "<a><-ep><" + b + "sub/db.rar><" + b + "sub/db.fbk>\n" + std::filesystem::current_path().string() + "\n"},
      {"unpack", "[\"sub/db.rar\"]", 0, "<x><-o+><" + b + "sub/db.rar>\n" + b + "sub\n"},
      {"pack", "[\"db.fbk\", \"gz\"]", 127, ""},
      {"pack", "[\"db.fbk\"]", -1, ""},
      // The request process ignores SIGPIPE; the started tool has the default disposition.
      {"pack", "[\"db.fbk\", \"zip\"]", 0, "SigIgn:\t0000000000000000\n"},
  };
  // Expected: rar runs in the current directory with a, -ep and absolute paths; unrar runs in the
  // archive's directory with x and -o+. A missing tool gives 127 and no output, a tool killed by a
  // signal gives -1, and pack without a format uses the bzip tool.
  for (const auto& c : cases) {
    Ended e = Run(c.cmd, c.args);
    EXPECT_EQ(e.exit_status, c.exit_status) << c.args;
    EXPECT_EQ(e.output, c.output) << c.args;
  }
}

TEST_F(CommandsTest, BadRequestsStartNothingAndDeleteNothing) {
  // Files that a process ID with path parts would name if it were used.
  testutil::MakeDirs(CaptureDir());
  // Decoys one level above the capture directory, the files a "../victim" ID would name; all must
  // survive.
  for (const char* ext : {".log", ".pid", ".status"}) WriteFile(root_.Sub("tmp") + "/victim" + ext, "x");
  struct Case {
    Fields fields;
    std::string message;
  } cases[] = {
      {{{"action", "clean"}, {"ProcessID", "../victim"}}, "Invalid process ID : \"../victim\""},
      {{{"action", "get"}, {"ProcessID", "../../etc/passwd"}}, "Invalid process ID : \"../../etc/passwd\""},
      {{{"ProcessID", "../../../../../../../../../../../../../../../etc/passwd"}},
       "Invalid process ID : \"../../../../../../../../../../../../../../../etc/passwd\""},
      {{{"action", "clean"}}, "A process ID is required for this operation. clean"},
      {{{"action", "execute"}, {"cmd", "backup"}, {"Args", "[\"db.fdb\", \"../../x.fbk\"]"}},
       "The name \"../../x.fbk\" is not allowed: it has a \"..\" part."},
      {{{"action", "execute"}, {"cmd", "stats"}, {"Args", "[\"../db.fdb\"]"}},
       "The name \"../db.fdb\" is not allowed: it has a \"..\" part."},
      {{{"action", "execute"}, {"cmd", "pack"}, {"Args", "[\"-x.fbk\", \"tgz\"]"}},
       "The name \"-x.fbk\" is not allowed: it begins with \"-\"."},
      {{{"action", "execute"}, {"cmd", "unpack"}}, "No filename passed"},
      {{{"action", "execute"}, {"cmd", "shell"}, {"Args", "[]"}}, "The command \"shell\" is not allowed."},
      {{{"action", "run"}, {"ProcessID", "x"}}, "Unknown action: \"run\"."},
      {{{"action", "clean"}, {"ProcessID", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"}}, "Process is still running."},
  };
  // Each bad request must get exactly this reply; the last case shows that a well-formed ID that
  // was never started is treated as still running, so clean refuses it.
  for (const auto& c : cases) EXPECT_EQ(Call(c.fields), ErrorReply(c.message)) << c.message;
  // Args that are not JSON must give an error reply; only its start is checked, leaving the
  // parser's message free.
  std::string not_json = Call({{"action", "execute"}, {"cmd", "backup"}, {"Args", "db.fdb"}});
  EXPECT_EQ(not_json.rfind("{ \"error\" : { \"message\" : ", 0), 0u) << not_json;

  // The capture directory was made empty above; no bad request may have created anything in it.
  EXPECT_TRUE(std::filesystem::is_empty(CaptureDir()));
  for (const char* ext : {".log", ".pid", ".status"}) EXPECT_TRUE(testutil::Exists(root_.Sub("tmp") + "/victim" + ext));
}

}  // namespace
