/*
 * Checks the defaults, directory normalisation, boolean parsing, tool keys and the configuration
 * file name rule. Read applies INI text directly, so most cases touch no file.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"

using velmora::Settings;

namespace {

Settings Read(const std::string& text) {
  Settings s;
  velmora::ApplyConfiguration(weblib::IniFile::FromText(text), s);
  return s;
}

}  // namespace

// The directory defaults come back with a trailing "/", so the directory settings are still
// normalised when no file exists.
TEST(ConfigTest, DefaultsWithoutFile) {
  Settings s;
  velmora::ReadConfiguration("/nonexistent/velmora.cfg", s);
  EXPECT_EQ(s.backup_dir, "/home/backup/backups/");
  EXPECT_EQ(s.database_dir, "/home/firebird/data/");
  EXPECT_EQ(s.logs_dir, "/home/backup/logs/");
  EXPECT_EQ(s.backup_list_file, "/etc/backuplist.txt");
  EXPECT_TRUE(s.backups_in_subdirs);
  EXPECT_EQ(s.database_user, "");
  EXPECT_EQ(s.database_password, "");
  EXPECT_EQ(s.tools.rar, "/usr/bin/rar");
  EXPECT_EQ(s.tools.unrar, "/usr/bin/unrar");
  EXPECT_EQ(s.tools.tar, "/bin/tar");
  EXPECT_EQ(s.tools.gzip, "/bin/gzip");
  EXPECT_EQ(s.tools.bzip, "/bin/bzip2");
  EXPECT_EQ(s.tools.zip, "/usr/bin/zip");
  EXPECT_EQ(s.tools.unzip, "/usr/bin/unzip");
}

TEST(ConfigTest, DirectoryValues) {
  EXPECT_EQ(Read("[Global]\nBackups=/srv/backup\n").backup_dir, "/srv/backup/");
  EXPECT_EQ(Read("[Global]\nBackups=/srv/backup/\n").backup_dir, "/srv/backup/");
  EXPECT_EQ(Read("[Global]\nBackups=C:\\b\\\n").backup_dir, "C:\\b\\");
  EXPECT_EQ(Read("[Global]\nBackups=\n").backup_dir, "/");
  // Section and key names match regardless of case, and of two matching keys the first one wins.
  EXPECT_EQ(Read("[global]\nbackups=/a\nBackups=/b\n").backup_dir, "/a/");
  // Quotes are kept literally, and the "/" is appended after them.
  EXPECT_EQ(Read("[Global]\nDatabases=\"/q\"\n").database_dir, "\"/q\"/");
  EXPECT_EQ(Read("[Global]\nLogs=/l\nBackupFileList=/x/list\n").logs_dir, "/l/");
  EXPECT_EQ(Read("[Global]\nBackupFileList=/x/list\n").backup_list_file, "/x/list");
}

TEST(ConfigTest, BackupsInSubdirs) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"yes", false}, {"", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(Read(std::string("[Global]\nBackupsInSubdirs=") + c.value + "\n").backups_in_subdirs, c.expected)
        << c.value;
  }
}

TEST(ConfigTest, ToolsAndCredentials) {
  // The password is trimmed at both ends, so " p w " becomes "p w". The key "bzip2" is not "bzip",
  // so it is ignored.
  Settings s = Read("[Tools]\nbzip2=/nope\ntar=\nzip=/opt/zip\n[Global]\nDatabaseUser=SYSDBA\nDatabasePassword= p w \n");
  EXPECT_EQ(s.tools.bzip, "/bin/bzip2");  // the key is "bzip"
  EXPECT_EQ(s.tools.tar, "");             // empty value: empty path, not the default
  EXPECT_EQ(s.tools.zip, "/opt/zip");
  EXPECT_EQ(Read("[Tools]\nbzip=/b\n").tools.bzip, "/b");
  EXPECT_EQ(s.database_user, "SYSDBA");
  EXPECT_EQ(s.database_password, "p w");
}

TEST(ConfigTest, FileName) {
  EXPECT_EQ(velmora::ConfigFileName("/usr/lib/cgi-bin/velmora.cgi", ""), "/etc/velmora.cfg");
  EXPECT_EQ(velmora::ConfigFileName("/usr/lib/cgi-bin/admin.cgi", ""), "/etc/admin.cfg");
  // Only the last extension is dropped, so "a.b.cgi" gives "a.b.cfg".
  EXPECT_EQ(velmora::ConfigFileName("/x/a.b.cgi", ""), "/etc/a.b.cfg");
  EXPECT_EQ(velmora::ConfigFileName("/x/noext", ""), "/etc/noext.cfg");
  EXPECT_EQ(velmora::ConfigFileName("/usr/lib/cgi-bin/velmora.cgi", "/srv/v.cfg"), "/srv/v.cfg");
}
