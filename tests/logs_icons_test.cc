// Icons of listed entries (Files and Logs), the log listing and the log page, through the whole
// program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "tests/test_util.h"
#include "weblib/json.h"

using testutil::CgiCall;
using testutil::CgiReply;
using testutil::RunCgi;

namespace {

// Takes the text between the error page's "<li>Error:  <b>" marker, 15 characters long, and the
// next "</b>". Without the marker it returns the whole body in angle brackets, so the failure
// shows it.
std::string ErrorMessage(const CgiReply& r) {
  size_t b = r.body.find("<li>Error:  <b>");
  if (b == std::string::npos) return "<no error page: " + r.body + ">";
  b += 15;
  return r.body.substr(b, r.body.find("</b>", b) - b);
}

// Each test runs the program directly as a CGI against a temporary tree with backups, databases
// and logs repositories. The backup list path list_ is configured, but SetUp does not create the
// file.
class LogsIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"backups", "databases", "logs"}) testutil::MakeDirs(root_.Sub(d));
    testutil::WriteFile(root_.Sub("velmora.cfg"), "[Global]\nBackups=" + root_.Sub("backups") +
                                                      "\nDatabases=" + root_.Sub("databases") + "\nLogs=" +
                                                      root_.Sub("logs") + "\nBackupFileList=" + list_ + "\n");
  }

  // query lets a test send a query string next to the form body, to show which of the two an
  // action reads.
  CgiReply Post(const std::string& path_info, const std::vector<std::pair<std::string, std::string>>& fields,
                const std::string& query = "") {
    CgiCall call;
    call.method = "POST";
    call.path_info = path_info;
    call.query = query;
    call.content_type = "application/x-www-form-urlencoded";
    call.body = testutil::FormBody(fields);
    call.config_file = root_.Sub("velmora.cfg");
    return RunCgi(call);
  }

  // A call with "file" only in the query string, URL-encoded.
  CgiReply LogFile(const std::string& file) {
    CgiCall call;
    call.path_info = "/manage/LogFile";
    call.query = "file=" + testutil::UrlEncode(file);
    call.config_file = root_.Sub("velmora.cfg");
    return RunCgi(call);
  }

  // id -> "iconCls" of every node of a listing.
  static std::map<std::string, std::string> Icons(const weblib::JsonValue& nodes) {
    std::map<std::string, std::string> icons;
    for (const weblib::JsonValue& node : nodes.elements()) {
      const weblib::JsonValue* icon = node.Find("iconCls");
      icons[node.Find("id")->AsString()] = icon ? icon->AsString() : "<none>";
      // The decoration comes last, after the handler's own members.
      EXPECT_EQ(node.members().back().first, "iconCls");
    }
    return icons;
  }

  std::map<std::string, std::string> FilesIcons(const std::string& repository, const std::string& path = "") {
    CgiReply r = Post("/manage/Files", {{"cmd", "get"}, {"repository", repository}, {"path", path}});
    std::optional<weblib::JsonValue> nodes = weblib::ParseJson(r.body);
    // A body that is not a JSON array fails the test and yields an empty map.
    if (!nodes || !nodes->IsArray()) {
      ADD_FAILURE() << r.body;
      return {};
    }
    return Icons(*nodes);
  }

  testutil::ScopedTempDir root_;
  // Declared after root_, so root_ is built first and Sub can use it.
  std::string list_ = root_.Sub("backuplist.txt");
};

TEST_F(LogsIconsTest, FilesIconsWithAndWithoutBackupList) {
  const std::string db = root_.Sub("databases/");
  for (const char* name : {"emp.FDB", "emp.fdb", "a.gdb", "a.fb", "a.f", "data.", "x.fbk", "x.GBK", "a.gb",
                           "readme.txt", "x.Tar", "Makefile", "sub/inner.fdb", "sub/other.fdb"}) {
    // Names with a slash need the sub directory first. All files are empty, since only the names
    // decide the icons.
    if (std::string(name).find('/') != std::string::npos) testutil::MakeDirs(db + "sub");
    testutil::WriteFile(db + name, "");
  }
  testutil::MakeDirs(db + "old");
  // Icons without a list. Extensions match without letter case (x.GBK, x.Tar), a.f and a name
  // ending in "." still count as databases, and a file without an extension or a directory gets
  // "file-".
  const std::map<std::string, std::string> plain = {
      {"emp.FDB", "mime-firebird"},       {"emp.fdb", "mime-firebird"},       {"a.gdb", "mime-firebird"},
      {"a.fb", "mime-firebird"},          {"a.f", "mime-firebird"},           {"data.", "mime-firebird"},
      {"x.fbk", "mime-firebird-backup"},  {"x.GBK", "mime-firebird-backup"},  {"a.gb", "mime-firebird-backup"},
      {"readme.txt", "file-txt"},         {"x.Tar", "file-tar"},              {"Makefile", "file-"},
      {"old", "file-"},                   {"sub", "file-"},
  };
  // No list file: no database is marked, and the listing does not create the file.
  EXPECT_EQ(FilesIcons("databases"), plain);
  EXPECT_FALSE(testutil::Exists(list_));

  // The list holds paths relative to the database directory, compared with letter case.
  testutil::WriteFile(list_, "emp.FDB\nsub/inner.fdb\nA.GDB\nx.fbk\n");
  // Only emp.FDB is marked: emp.fdb differs in case, A.GDB does not match a.gdb, and x.fbk is a
  // backup rather than a database, so its icon stays.
  std::map<std::string, std::string> marked = plain;
  marked["emp.FDB"] = "mime-firebird-safe";
  EXPECT_EQ(FilesIcons("databases"), marked);
  // The list entry sub/inner.fdb marks inner.fdb when the sub directory is listed.
  EXPECT_EQ(FilesIcons("databases", "sub"),
            (std::map<std::string, std::string>{{"inner.fdb", "mime-firebird-safe"}, {"other.fdb", "mime-firebird"}}));

  // A database file in the backups repository lies outside the database directory ("../"), so it
  // is never marked, even when its name is on the list.
  testutil::WriteFile(root_.Sub("backups/emp.FDB"), "");
  EXPECT_EQ(FilesIcons("backups"), (std::map<std::string, std::string>{{"emp.FDB", "mime-firebird"}}));

  // A list that exists but cannot be read fails the listing with the file's error.
  ASSERT_EQ(::chmod(list_.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  CgiCall call;
  call.method = "POST";
  call.path_info = "/manage/Files";
  call.content_type = "application/x-www-form-urlencoded";
  call.body = testutil::FormBody({{"cmd", "get"}, {"repository", "databases"}});
  call.config_file = root_.Sub("velmora.cfg");
  call.run_as = std::make_pair(65534u, 65534u);
  EXPECT_EQ(RunCgi(call).body,
            "{ \"success\" : false, \"error\" : " + weblib::JsonQuote("Unable to open file \"" + list_ + "\"") + " }");
}

TEST_F(LogsIconsTest, LogsListsOneLevelWithIcons) {
  const std::string logs = root_.Sub("logs/");
  testutil::MakeDirs(logs + "old");
  testutil::WriteFile(logs + "backup.log", "12345");
  testutil::WriteFile(logs + "old/2011.log", "x");
  testutil::WriteFile(logs + ".hidden.log", "");
  ASSERT_EQ(::mkfifo((logs + "pipe.log").c_str(), 0644), 0);
  // Sets 2011-03-05 14:07:09 local time: tm_year counts from 1900, tm_mon from 0, and tm_isdst -1
  // lets mktime decide daylight saving. The expected timestamp "5-3-11 14:07:09" shows the day,
  // month and two-digit year order.
  struct tm t = {};
  t.tm_year = 111;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  const time_t when = std::mktime(&t);
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs + "backup.log").c_str(), times, 0), 0);

  // Runs once with no fields and once with an empty "path" field, and both list the top level.
  for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {{"path", ""}}}) {
    CgiReply r = Post("/manage/Logs", fields, "path=old");  // a "path" in the query is not seen
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    std::optional<weblib::JsonValue> reply = weblib::ParseJson(r.body);
    ASSERT_TRUE(reply && reply->IsObject()) << r.body;
    ASSERT_EQ(reply->members().size(), 1u);
    const weblib::JsonValue& files = *reply->Find("files");
    // Only backup.log and old are listed. The hidden file and the FIFO are left out, and the
    // listing goes one level deep, so old/2011.log is absent.
    ASSERT_EQ(files.Count(), 2u) << r.body;
    for (const weblib::JsonValue& node : files.elements()) {
      if (node.Find("id")->AsString() == "backup.log") {
        EXPECT_EQ(node.ToJson(),
                  "{ \"id\" : \"backup.log\", \"text\" : \"backup.log\", \"isFolder\" : false, \"size\" : 5, "
                  "\"timestamp\" : \"5-3-11 14:07:09\", \"iconCls\" : \"file-log\" }");
      } else {
        EXPECT_EQ(node.Find("id")->AsString(), "old");
        EXPECT_TRUE(node.Find("isFolder")->AsBoolean());
        EXPECT_EQ(node.Find("iconCls")->AsString(), "file-");
      }
    }
  }

  CgiReply r = Post("/manage/Logs", {{"path", "old"}});
  EXPECT_NE(r.body.find("[{ \"id\" : \"2011.log\", \"text\" : \"2011.log\", \"isFolder\" : false, \"size\" : 1, "),
            std::string::npos)
      << r.body;
  // A missing directory gives an empty list, not an error.
  EXPECT_EQ(Post("/manage/Logs", {{"path", "missing"}}).body, "{ \"files\" : [] }");

  // Any ".." in the path is refused, even inside a name such as a..b.
  for (const char* path : {"..", "old/../..", "a..b"}) {
    r = Post("/manage/Logs", {{"path", path}});
    EXPECT_EQ(r.code, 500) << path;
    EXPECT_EQ(ErrorMessage(r), std::string("Invalid log directory : \"") + path + "\"");
  }
}

TEST_F(LogsIconsTest, LogFilePage) {
  const std::string logs = root_.Sub("logs/");
  testutil::WriteFile(logs + "backup.log",
                      "gbak: writing <table> \"A&B\"\r\nline two\rline three\n\nlast line without end");
  CgiReply r = LogFile("backup.log");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  // CR LF and a lone CR each become one newline, and a final line without an end gets one.
  EXPECT_EQ(r.body,
            "<pre>\ngbak: writing &lt;table&gt; \"A&amp;B\"\nline two\nline three\n\nlast line without end\n</pre>\n");

  testutil::WriteFile(logs + "empty.log", "");
  // An empty log still gets the pre element.
  EXPECT_EQ(LogFile("empty.log").body, "<pre>\n</pre>\n");

  // A long log crosses the read blocks; a CR LF split between two blocks is still one line end.
  std::string big;
  // Lines of at most ten bytes stop within 20 bytes of 65535, so resize only pads with 'x'. The CR
  // is then byte 65536 and its LF byte 65537.
  for (int i = 0; big.size() < 65535 - 20; ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(65535, 'x');
  big += "\r\nafter\r\n";
  testutil::WriteFile(logs + "big.log", big);
  // The padded text comes back unchanged, and the CR LF collapses to one newline.
  std::string expected = big.substr(0, 65535) + "\nafter\n";
  EXPECT_EQ(LogFile("big.log").body, "<pre>\n" + expected + "</pre>\n");

  // A leading "/" stays inside the logs directory.
  testutil::MakeDirs(logs + "etc");
  testutil::WriteFile(logs + "etc/passwd", "not the system file");
  EXPECT_EQ(LogFile("/etc/passwd").body, "<pre>\nnot the system file\n</pre>\n");

  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"../etc/passwd", "Invalid logfile : \"../etc/passwd\""},
      {"a..b", "Invalid logfile : \"a..b\""},
      {"", "Invalid logfile : \"\""},
      {"missing.log", "Invalid logfile : \"" + logs + "missing.log\""},
      {"etc", "Unable to open file \"" + logs + "etc\""},
  };
  // An invalid name is reported as given, a missing file is reported by its full path, and a
  // directory fails when it is opened.
  for (const Case& c : cases) {
    r = LogFile(c.file);
    EXPECT_EQ(r.code, 500) << c.file;
    EXPECT_EQ(ErrorMessage(r), c.message) << c.file;
  }

  // A FIFO among the logs is refused at once instead of hanging the request.
  ASSERT_EQ(::mkfifo((logs + "pipe.log").c_str(), 0644), 0);
  EXPECT_EQ(ErrorMessage(LogFile("pipe.log")), "Unable to open file \"" + logs + "pipe.log\"");

  // "file" is read from the query string only.
  r = Post("/manage/LogFile", {{"file", "backup.log"}});
  // The form field is ignored, so the action sees an empty file name.
  EXPECT_EQ(ErrorMessage(r), "Invalid logfile : \"\"");
}

}  // namespace
