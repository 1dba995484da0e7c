/*
 * Checks the size and mode texts, the id lookups, mount-table parsing, disk-stat lookup and disk
 * collection against fixed cases. The id lookups and disk collection read temporary files written
 * here. Mode texts are compared with the stat tool's output for a real file, and sizes with a
 * direct statfs, so the tests depend on the host's stat program and root file system. The
 * default-database test relies on the host naming id 0 "root".
 */
#include "fsinfo/fsutils.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include "tests/test_util.h"
#include "weblib/files.h"

namespace fsinfo {
namespace {

TEST(FileSizeToStrTest, Texts) {
  const int64_t kKb = 1024, kMb = kKb * kKb, kTb = kMb * kMb;
  struct Case {
    int64_t size;
    const char* text;
  } cases[] = {
      {-1, "Unknown"},
      {-5, "-5 Bytes"},
      {0, "0 Bytes"},
      {1024, "1024 Bytes"},  // the unit changes only above 1024
      {1025, "1 Kb"},
      {1536, "1.5 Kb"},
      {1048576, "1024 Kb"},
      {1572864, "1.5 Mb"},
      {123456789, "117.7 Mb"},
      {10737418240, "10 Gb"},
      {2684354560, "2.5 Gb"},
      {5 * kTb * 1024, "5120 Tb"},  // nothing above Tb
      // Remainders 1000..1023 would make a two-digit tenths value; they show .9 (truncated like
      // every other size text), never "1.10 Kb".
      {kKb + 999, "1.9 Kb"},
      {kKb + 1000, "1.9 Kb"},
      {2 * kKb - 1, "1.9 Kb"},
      {5 * kMb + 1023 * kKb, "5.9 Mb"},
  };
  // Only the last division's remainder gives the digit: 123456789 → 120563 (remainder 277) → 117
  // (remainder 755), so "117.7 Mb". For 5·2⁵⁰ the loop stops after four divisions at 5120.
  for (const Case& c : cases) EXPECT_EQ(FileSizeToStr(c.size), c.text) << c.size;
}

TEST(FileModeToStrTest, TextsMatchLsForRealFiles) {
  struct Case {
    uint32_t mode;
    const char* text;
  } cases[] = {
      {0, "---------"},       {0644, "rw-r--r--"}, {04755, "rwsr-xr-x"}, {01777, "rwxrwxrwt"},
      {02640, "rw-r-S---"},   {04644, "rwSr--r--"}, {01776, "rwxrwxrwT"}, {07000, "--S--S--T"},
      {0100640, "rw-r-----"},  // file-type bits are ignored
  };
  // A real file lets each expected text also be checked against the system's own rendering.
  testutil::ScopedTempDir dir;
  const std::string file = dir.Sub("f");
  testutil::WriteFile(file, "x");
  for (const Case& c : cases) {
    EXPECT_EQ(FileModeToStr(c.mode), c.text) << std::oct << c.mode;
    // The same text as the permission part of ls -l for a real file with that mode.
    ASSERT_EQ(::chmod(file.c_str(), c.mode & 07777), 0);
    std::string out;
    ASSERT_EQ(testutil::RunProgram({"/usr/bin/stat", "-c", "%A", file}, "", &out), 0);
    // stat's %A output starts with the file-type letter, hence the slice from position 1.
    EXPECT_EQ(out.substr(1, 9), c.text) << std::oct << c.mode;
  }
}

TEST(UserIDToNameTest, LooksUpTestCopiesOfTheDatabases) {
  testutil::ScopedTempDir dir;
  const std::string passwd = dir.Sub("passwd");
  const std::string group = dir.Sub("group");
  // Each line covers one parser case: too few colons, a non-numeric id, an empty name, a CRLF
  // ending past field 3, a second line with id 107, and a last line without a newline.
  testutil::WriteFile(passwd,
                      "root:x:0:0:root:/root:/bin/bash\n"
                      "broken:x\n"
                      "odd:x:abc:1::/:\n"
                      "::77:1::/:\n"
                      "firebird:x:107:113::/var/lib/firebird:/bin/false\r\n"
                      "alias:x:107:113::/:/bin/false\n"
                      "last:x:2000:2000::/:");
  testutil::WriteFile(group, "root:x:0:\nfirebird:x:113:\nstaff::50:a,b\n");
  struct Case {
    uint32_t id;
    const char* name;
  } users[] = {{0, "root"}, {107, "firebird"}, {2000, "last"}, {77, ""}, {1234, "1234"}},
    groups[] = {{113, "firebird"}, {50, "staff"}, {107, "107"}};
  // 107 yields "firebird", not "alias", because the first match wins; 77 yields the empty name
  // field.
  for (const Case& c : users) EXPECT_EQ(UserIDToName(c.id, passwd), c.name) << c.id;
  // No group line has id 107, so its decimal text comes back.
  for (const Case& c : groups) EXPECT_EQ(GroupIDToName(c.id, group), c.name) << c.id;
  // A non-integer id field never matches, whatever id is asked for.
  EXPECT_EQ(UserIDToName(static_cast<uint32_t>(-1), passwd), "4294967295");

  // The exception text must name the missing path.
  try {
    UserIDToName(0, dir.Sub("missing"));
    FAIL() << "no error";
  } catch (const weblib::EInOutError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + dir.Sub("missing") + "\"");
  }
  EXPECT_THROW(GroupIDToName(0, dir.Sub("missing")), weblib::EInOutError);
}

TEST(UserIDToNameTest, DefaultsToTheSystemDatabases) {
  EXPECT_EQ(UserIDToName(0), "root");
  EXPECT_EQ(GroupIDToName(0), "root");
}

TEST(MountTableTest, ParsesLines) {
  struct Case {
    const char* line;
    const char* device;
    const char* mount_point;
    const char* type;
    const char* options;
    int freq;
    int pass;
  } cases[] = {
      {"/dev/sda1 / ext4 rw,relatime 0 0", "/dev/sda1", "/", "ext4", "rw,relatime", 0, 0},
      {"  /dev/sdb1 \t\t /data   xfs\tdefaults  1\t2", "/dev/sdb1", "/data", "xfs", "defaults", 1, 2},
      {"/dev/sdc /mnt ext3", "/dev/sdc", "/mnt", "ext3", "", 0, 0},
      {"/dev/sdd /x vfat ro one 7", "/dev/sdd", "/x", "vfat", "ro", 0, 7},
      {"", "", "", "", "", 0, 0},
      {"# comment", "#", "comment", "", "", 0, 0},
      {"/dev/sde /mnt/my\\040disk ext4 rw 0 0", "/dev/sde", "/mnt/my disk", "ext4", "rw", 0, 0},
  };
  // Comment lines get no special treatment, so "# comment" splits into device "#" and mount point
  // "comment"; "one" is no integer and reads as 0.
  TMTab tab;
  for (const Case& c : cases) {
    TMTabEntry& e = tab.AddLine(c.line);
    EXPECT_EQ(e.Device(), c.device) << c.line;
    EXPECT_EQ(e.MountPoint(), c.mount_point) << c.line;
    EXPECT_EQ(e.FSType(), c.type) << c.line;
    EXPECT_EQ(e.MountOptions(), c.options) << c.line;
    EXPECT_EQ(e.fsFreq(), c.freq) << c.line;
    EXPECT_EQ(e.fsPassNo(), c.pass) << c.line;
  }
  EXPECT_EQ(tab.Count(), std::size(cases));
  // Line() rejoins the fields with single tabs, whatever the original spacing.
  EXPECT_EQ(tab[1].Line(), "/dev/sdb1\t/data\txfs\tdefaults\t1\t2");
}

TEST(DiskStatsTest, LookupByName) {
  TDiskStats stats;
  stats.Add().SetDisk("a (on /)");
  stats.Add().SetDisk("b (on /b)");
  TDiskStatItem& second_a = stats.Add();
  second_a.SetDisk("a (on /)");
  second_a.SetSize(5);
  // Index 2, not 0, because the search runs from the end.
  EXPECT_EQ(stats.IndexOfDisk("a (on /)"), 2);
  // Names compare case-sensitively here, unlike the file-system types.
  EXPECT_EQ(stats.IndexOfDisk("A (on /)"), -1);
  EXPECT_EQ(stats.FindDisk("x"), nullptr);
  EXPECT_EQ(stats.DiskByName("a (on /)").Size(), 5);
  try {
    stats.DiskByName("x");
    FAIL() << "no error";
  } catch (const EDiskStats& e) {
    EXPECT_STREQ(e.what(), "Unknown disk : \"x\"");
  }
}

TEST(CreateDiskStatsTest, MeasuresAcceptedTypesOfATestMountTable) {
  testutil::ScopedTempDir dir;
  testutil::MakeDirs(dir.Sub("mnt"));
  const std::string mtab = dir.Sub("mtab");
  // Of these seven lines, the proc and tmpfs types and the empty line are rejected; "EXT4" passes
  // case-insensitively; the xfs mount at a missing path fails statfs. That leaves four items.
  testutil::WriteFile(mtab,
                      "/dev/root / ext4 rw 0 0\n"
                      "proc /proc proc rw 0 0\n"
                      "tmpfs /run tmpfs rw 0 0\n"
                      "\n"
                      "/dev/caps " + dir.Sub("mnt") + " EXT4 rw 0 0\n"
                      "/dev/gone /nonexistent/mount xfs rw 0 0\n"
                      "/dev/root /proc ext4 rw 0 0\n");
  TCreateDiskStats collector(mtab);
  TMTab tab;
  EXPECT_EQ(collector.ReadMountTable(tab), 7u);  // every line is an entry, empty ones too
  // Index 3 is the empty fourth line, numbered 4 because numbering starts at 1.
  EXPECT_EQ(tab[3].LineNo(), 4);

  ASSERT_EQ(collector.CollectDiskStats(), 4u);
  // The first collection fills in the defaults, kept in case-insensitive sorted order.
  EXPECT_EQ(collector.FileSystems(), (std::vector<std::string>{"ext2", "ext3", "ext4", "ntfs", "vfat", "xfs"}));
  const TDiskStats& stats = collector.DiskStats();
  struct statfs root;
  ASSERT_EQ(::statfs("/.", &root), 0);
  EXPECT_EQ(stats[0].Disk(), "/dev/root (on /)");
  // The expected size is computed from statfs on "/.", the same path AddDiskStat builds, so no
  // host numbers are hard-coded.
  EXPECT_EQ(stats[0].Size(), static_cast<int64_t>(root.f_blocks) * static_cast<int64_t>(root.f_bsize));
  EXPECT_EQ(stats[1].Disk(), "/dev/caps (on " + dir.Sub("mnt") + ")");
  EXPECT_GT(stats[1].Size(), 0);
  // A mount whose statistics cannot be read stays an empty item.
  EXPECT_EQ(stats[2].Disk(), "");
  EXPECT_EQ(stats[2].Size(), 0);
  EXPECT_EQ(stats[2].FreeSize(), 0);
  EXPECT_EQ(stats[3].Disk(), "/dev/root (on /proc)");

  // A list of its own replaces the defaults; a second collection starts afresh.
  collector.SetFileSystems({"xfs", "XFS"});
  EXPECT_EQ(collector.FileSystems().size(), 1u);
  // Only the xfs line at the missing path is accepted, and it gives an empty item.
  EXPECT_EQ(collector.CollectDiskStats(), 1u);
  EXPECT_EQ(collector.DiskStats()[0].Disk(), "");

  testutil::WriteFile(mtab, "");
  // An empty mount table gives no entries and so no items.
  EXPECT_EQ(collector.CollectDiskStats(), 0u);

  TCreateDiskStats missing(dir.Sub("none"));
  try {
    missing.CollectDiskStats();
    FAIL() << "no error";
  } catch (const weblib::EInOutError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + dir.Sub("none") + "\"");
  }
  // Collection clears the old stats before reading, so the failed read leaves none.
  EXPECT_EQ(missing.DiskStats().Count(), 0u);
}

}  // namespace
}  // namespace fsinfo
