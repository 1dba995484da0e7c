// GetDatabaseInfo through the whole program, on real files and a real database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "fsinfo/fsutils.h"
#include "tests/test_util.h"
#include "weblib/json.h"

using testutil::CgiCall;
using testutil::RunCgi;

namespace {

// 2011-06-09 02:00:12 in local time, as the program shows it.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

void SetTime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string StatText(const std::string& format, const std::string& path) {
  std::string out;
  EXPECT_EQ(testutil::RunProgram({"/usr/bin/stat", "-L", "-c", format, path}, "", &out), 0) << out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class DatabaseInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::MakeDirs(dir_.Sub("data"));
    testutil::MakeDirs(dir_.Sub("backups"));
    Configure(true);
  }

  void Configure(bool in_subdirs) {
    testutil::WriteFile(dir_.Sub("velmora.cfg"), "[Global]\nDatabases=" + dir_.Sub("data") +
                                                     "\nBackups=" + dir_.Sub("backups") +
                                                     "\nBackupFileList=" + dir_.Sub("list.txt") +
                                                     "\nBackupsInSubdirs=" + (in_subdirs ? "1" : "0") + "\n");
  }

  // The "result" (or "error") of GetDatabaseInfo as JSON text.
  std::string Info(const std::string& path) {
    CgiCall call;
    call.method = "POST";
    call.path_info = "/manage/RPC/router";
    call.content_type = "application/json";
    call.body = R"({"action":"VelmoraModule","method":"GetDatabaseInfo","data":[)" + weblib::JsonQuote(path) +
                R"(],"tid":1})";
    call.config_file = dir_.Sub("velmora.cfg");
    testutil::CgiReply r = RunCgi(call);
    std::optional<weblib::JsonValue> reply = weblib::ParseJson(r.body);
    if (!reply || !reply->IsObject()) return "<no reply: " + r.raw + ">";
    if (const weblib::JsonValue* result = reply->Find("result")) return result->ToJson();
    return reply->Find("error")->ToJson();
  }

  // The backup entries the program must list from a directory, in the order the file system
  // returns them.
  static std::string BackupEntries(const std::string& directory, const std::set<std::string>& names,
                                   const std::string& time_text) {
    std::string out;
    ListEntries(directory, names, time_text, out);
    return "[" + out + "]";
  }
  static void ListEntries(const std::string& directory, const std::set<std::string>& names,
                          const std::string& time_text, std::string& out) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (!names.count(name)) continue;
      // Every backup written here is 2048 bytes; a link shows the size of its target.
      ASSERT_EQ(StatText("%s", entry.path().string()), "2048");
      out += std::string(out.empty() ? "" : ", ") + "[" + weblib::JsonQuote(name) + ", 2048, \"2 Kb\", \"" +
             time_text + "\"]";
    }
  }

  void WriteBackup(const std::string& path, time_t t) {
    testutil::WriteFile(path, std::string(2048, 'b'));
    SetTime(path, t);
  }

  testutil::ScopedTempDir dir_;
};

TEST_F(DatabaseInfoTest, RealDatabaseWithBackupsInItsSubdirectory) {
  REQUIRE_FIREBIRD();
  const std::string db = dir_.Sub("data/employee.fdb");
  ::chmod(dir_.path().c_str(), 0755);  // the server's account must reach the data directory
  testutil::CreateDatabase(db, "CREATE TABLE T (A INTEGER);");
  const time_t db_time = LocalTime(2011, 6, 8, 14, 7, 9);
  SetTime(db, db_time);
  testutil::WriteFile(dir_.Sub("list.txt"), "employee.fdb\n");

  const std::string sub = dir_.Sub("backups/employee");
  testutil::MakeDirs(sub);
  const time_t backup_time = LocalTime(2011, 6, 9, 2, 0, 12);
  // Listed: the backup extensions in any letter case, texts found inside the extension list, and
  // a link to a backup.
  for (const char* name : {"employee-20110609.fbk", "x.FBK", "x.Tar.Gz", "x.t", "y.bz", "z.gbk"}) {
    WriteBackup(sub + "/" + name, backup_time);
  }
  ASSERT_EQ(::symlink("x.FBK", (sub + "/link.fbk").c_str()), 0);
  // Not listed: other extensions, hidden names, no extension, a directory, a FIFO, a dangling link.
  for (const char* name : {"x.fbk.old", ".hidden.fbk", "noext", "notes.txt"}) WriteBackup(sub + "/" + name, backup_time);
  testutil::MakeDirs(sub + "/dir.fbk");
  ASSERT_EQ(::mkfifo((sub + "/pipe.fbk").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("nowhere.fbk", (sub + "/dangling.fbk").c_str()), 0);
  testutil::WriteFile(sub + "/last", "");
  SetTime(sub + "/last", LocalTime(2011, 6, 9, 2, 0, 13));

  const std::string size = StatText("%s", db);
  // The size text has tests of its own; here it must be the text of the file's real size.
  const std::string size_text = fsinfo::FileSizeToStr(std::stoll(size));
  EXPECT_EQ(Info("employee.fdb"),
            "{ \"fullFileName\" : " + weblib::JsonQuote(db) + ", \"inBackupList\" : true, \"size\" : " + size +
                ", \"sizeString\" : \"" + size_text + "\", \"timestamp\" : \"2011-06-08 14:07:09\", " +
                "\"permissions\" : \"" + StatText("%A", db).substr(1) + "\", \"owner\" : \"" + StatText("%U", db) +
                "\", \"group\" : \"" + StatText("%G", db) + "\", \"lastbackup\" : \"2011-06-09 02:00:13\", " +
                "\"backups\" : " +
                BackupEntries(sub, {"employee-20110609.fbk", "x.FBK", "x.Tar.Gz", "x.t", "y.bz", "z.gbk", "link.fbk"},
                              "2011-06-09 02:00:12") +
                " }");
}

TEST_F(DatabaseInfoTest, DirectoriesMissingFilesAndTheBackupList) {
  testutil::MakeDirs(dir_.Sub("data/old"));
  testutil::MakeDirs(dir_.Sub("data/sales"));
  testutil::WriteFile(dir_.Sub("data/sales/2011.fdb"), "");
  const std::string dir_entry = dir_.Sub("data/old");
  const std::string dir_stat = ", \"permissions\" : \"" + StatText("%A", dir_entry).substr(1) + "\", \"owner\" : \"" +
                               StatText("%U", dir_entry) + "\", \"group\" : \"" + StatText("%G", dir_entry) + "\"";
  const std::string nothing_else = ", \"lastbackup\" : \"unknown\", \"backups\" : [] }";

  // No list file: no "inBackupList" at all, and none is created.
  EXPECT_EQ(Info("missing.fdb"),
            "{ \"fullFileName\" : " + weblib::JsonQuote(dir_.Sub("data/missing.fdb")) + nothing_else);
  EXPECT_EQ(Info("old"), "{ \"fullFileName\" : " + weblib::JsonQuote(dir_entry) + dir_stat + nothing_else);
  EXPECT_FALSE(testutil::Exists(dir_.Sub("list.txt")));

  testutil::WriteFile(dir_.Sub("list.txt"), "sales/2011.fdb\nOLD\n");
  EXPECT_EQ(Info("old"),
            "{ \"fullFileName\" : " + weblib::JsonQuote(dir_entry) + ", \"inBackupList\" : false" + dir_stat + nothing_else);

  // The key of a path in a subdirectory joins its parts with "_".
  testutil::MakeDirs(dir_.Sub("backups/sales_2011"));
  WriteBackup(dir_.Sub("backups/sales_2011/s.fbk"), LocalTime(2012, 1, 2, 3, 4, 5));
  std::optional<weblib::JsonValue> info = weblib::ParseJson(Info("sales/2011.fdb"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Find("inBackupList")->AsBoolean());
  EXPECT_EQ(info->Find("size")->AsInteger(), 0);
  EXPECT_EQ(info->Find("sizeString")->AsString(), "0 Bytes");
  EXPECT_EQ(info->Find("backups")->ToJson(), "[[\"s.fbk\", 2048, \"2 Kb\", \"2012-01-02 03:04:05\"]]");

  // A hidden database file is no listable file, but its status is still shown.
  testutil::WriteFile(dir_.Sub("data/.secret.fdb"), "x");
  info = weblib::ParseJson(Info(".secret.fdb"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Find("size"), nullptr);
  EXPECT_NE(info->Find("permissions"), nullptr);

  for (const char* path : {"../list.txt", "a/../../x.fdb", "a..b.fdb"}) {
    EXPECT_EQ(Info(path), "{ \"code\" : -32603, \"message\" : " +
                              weblib::JsonQuote(std::string("Invalid database path : \"") + path + "\"") + " }");
  }
}

TEST_F(DatabaseInfoTest, BackupsBesideEachOtherAndTheMarkerNamedAfterTheKey) {
  Configure(false);
  const time_t t = LocalTime(2011, 6, 9, 2, 0, 12);
  const std::string backups = dir_.Sub("backups");
  // The key "employee" also takes in the backups of employees.fdb; other databases' backups and
  // files without a "." after the key are not listed.
  for (const char* name : {"employee-1.fbk", "employees.gbk", "employee.fbk.tmp", "other.fbk", "employeefbk"}) {
    WriteBackup(backups + "/" + name, t);
  }
  EXPECT_EQ(Info("employee.fdb"),
            "{ \"fullFileName\" : " + weblib::JsonQuote(dir_.Sub("data/employee.fdb")) +
                ", \"lastbackup\" : \"unknown\", \"backups\" : " +
                BackupEntries(backups, {"employee-1.fbk", "employees.gbk"}, "2011-06-09 02:00:12") + " }");

  // The backup job touches <key>.last in the backup directory; it is no backup itself.
  testutil::WriteFile(backups + "/employee.last", "");
  SetTime(backups + "/employee.last", LocalTime(2011, 6, 9, 2, 0, 14));
  std::optional<weblib::JsonValue> info = weblib::ParseJson(Info("employee.fdb"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Find("lastbackup")->AsString(), "2011-06-09 02:00:14");
  EXPECT_EQ(info->Find("backups")->Count(), 2u);
  // A subdirectory marker does not count in this layout.
  testutil::MakeDirs(backups + "/other");
  testutil::WriteFile(backups + "/other/last", "");
  info = weblib::ParseJson(Info("other.fdb"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Find("lastbackup")->AsString(), "unknown");
}

}  // namespace
