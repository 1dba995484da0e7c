// DiskStats through the whole program, checked against the machine's own mounts and statfs.
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include <sstream>

#include "fsinfo/fsutils.h"
#include "tests/test_util.h"
#include "weblib/json.h"
#include "weblib/text.h"

namespace {

// One disk as the test expects the program to report it, kept in the order its line appears in
// /etc/mtab.
struct Mount {
  std::string device;
  std::string mount_point;
};

// The disk mounts of /etc/mtab, read independently of the program.
std::vector<Mount> DiskMounts() {
  // The mounts are collected in file order because the test compares the program's list with this
  // one entry by entry, by index.
  std::vector<Mount> mounts;
  std::istringstream lines(testutil::ReadFile("/etc/mtab"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string device, mount_point, type;
    // Only the first three words of each line are read: device, mount point and file system type;
    // the rest of the line is ignored.
    words >> device >> mount_point >> type;
    // The type is lowercased before the comparison, so a line typed "EXT4" counts the same as
    // "ext4".
    type = weblib::LowerAscii(type);
    for (const char* accepted : {"ext2", "ext3", "ext4", "xfs", "ntfs", "vfat"}) {
      // A mount point with a backslash, which /etc/mtab uses for octal escapes such as a space, is
      // left out, and so is every type not in the list.
      if (type == accepted && mount_point.find('\\') == std::string::npos) mounts.push_back({device, mount_point});
    }
  }
  return mounts;
}

TEST(DiskStatsActionTest, MatchesTheMachinesMountsAndStatfs) {
  testutil::CgiCall call;
  call.path_info = "/manage/DiskStats";
  testutil::CgiReply r = testutil::RunCgi(call);
  ASSERT_EQ(r.code, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  std::optional<weblib::JsonValue> reply = weblib::ParseJson(r.body);
  ASSERT_TRUE(reply && reply->IsObject());
  // The reply must be an object with exactly one member, so any extra key fails the test before
  // "disks" is looked up.
  ASSERT_EQ(reply->members().size(), 1u);
  const weblib::JsonValue& disks = *reply->Find("disks");

  const std::vector<Mount> mounts = DiskMounts();
  ASSERT_EQ(disks.Count(), mounts.size()) << r.body;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const weblib::JsonValue& disk = disks[i];
    struct statfs st;
    // A trailing "." is added so that statfs is asked about the directory itself: "/" becomes "/."
    // and "/mnt/data" becomes "/mnt/data/.".
    ASSERT_EQ(::statfs((mounts[i].mount_point + (mounts[i].mount_point == "/" ? "." : "/.")).c_str(), &st), 0);
    // Both factors are widened to 64 bits before multiplying; for example 1000 blocks of 4096
    // bytes give 4096000.
    const int64_t size = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize);
    const int64_t free = disk.Find("free")->AsInteger();
    EXPECT_EQ(disk.Find("disk")->AsString(), mounts[i].device + " (on " + mounts[i].mount_point + ")");
    EXPECT_EQ(disk.Find("size")->AsInteger(), size);
    // Free space moves while other programs write; it must be what statfs says within a margin.
    const int64_t avail = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
    // The margin is 256 MiB, so the program's free figure may differ from f_bavail times f_bsize
    // by up to 268435456 bytes.
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(avail), 256.0 * 1024 * 1024);
    EXPECT_LE(free, size);
    // "used" is checked against the program's own free figure, not statfs, so it must equal size
    // minus the reported free exactly.
    EXPECT_EQ(disk.Find("used")->AsInteger(), size - free);
    EXPECT_EQ(disk.Find("sizestring")->AsString(), fsinfo::FileSizeToStr(size));
    EXPECT_EQ(disk.Find("freestring")->AsString(), fsinfo::FileSizeToStr(free));
    EXPECT_EQ(disk.Find("usedstring")->AsString(), fsinfo::FileSizeToStr(size - free));
    // A file system of size zero would divide by zero, so the percentages are only checked when
    // size is positive. With free 25 of size 100, freepercent is 25 and usedpercent 75, compared
    // as formatted JSON text.
    if (size > 0) {
      const double percent = static_cast<double>(free) / static_cast<double>(size) * 100;
      EXPECT_EQ(disk.Find("freepercent")->ToJson(), weblib::JsonValue::Float(percent).ToJson());
      EXPECT_EQ(disk.Find("usedpercent")->ToJson(), weblib::JsonValue::Float(100 - percent).ToJson());
    }
  }
}

}  // namespace
