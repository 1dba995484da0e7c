// File-system facts as the browser shows them: size texts, permission texts, user and group names,
// and the space of the mounted disk file systems (read from the mount table and statfs).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fsinfo {

// "Unknown" for -1, otherwise the size in the largest unit (up to Tb) that keeps it above 1024,
// with one truncated tenths digit when that digit is not 0: 1536 gives "1.5 Kb".
std::string FileSizeToStr(int64_t size);
// The nine permission letters of ls -l ("rwsr-xr-x" for octal 4755); file-type bits are ignored.
std::string FileModeToStr(uint32_t mode);
// The name on the first line of the user (group) database with that id, or the id in decimal.
// The database is read on every call; raises weblib::EInOutError when it cannot be opened.
std::string UserIDToName(uint32_t uid, const std::string& passwd_file = "/etc/passwd");
std::string GroupIDToName(uint32_t gid, const std::string& group_file = "/etc/group");

class EDiskStats : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line of the mount table.
class TMTabEntry {
 public:
  int32_t LineNo() const { return line_no_; }
  void SetLineNo(int32_t n) { line_no_ = n; }
  const std::string& Device() const { return device_; }
  void SetDevice(std::string s) { device_ = std::move(s); }
  const std::string& MountPoint() const { return mount_point_; }
  void SetMountPoint(std::string s) { mount_point_ = std::move(s); }
  const std::string& FSType() const { return fs_type_; }
  void SetFSType(std::string s) { fs_type_ = std::move(s); }
  const std::string& MountOptions() const { return mount_options_; }
  void SetMountOptions(std::string s) { mount_options_ = std::move(s); }
  int32_t fsFreq() const { return fs_freq_; }
  void SetfsFreq(int32_t n) { fs_freq_ = n; }
  int32_t fsPassNo() const { return fs_pass_no_; }
  void SetfsPassNo(int32_t n) { fs_pass_no_ = n; }

  // The six fields joined by tabs (LineNo is not part of it).
  std::string Line() const;
  // Splits at runs of blanks and tabs; missing words are empty, numbers that are no integer 0.
  // The table's octal escapes (\040 for a blank in a mount point) are decoded.
  void SetLine(std::string_view line);

 private:
  int32_t line_no_ = 0;
  std::string device_;
  std::string mount_point_;
  std::string fs_type_;
  std::string mount_options_;
  int32_t fs_freq_ = 0;
  int32_t fs_pass_no_ = 0;
};

class TMTab {
 public:
  // Appends an entry parsed from line and returns it.
  TMTabEntry& AddLine(std::string_view line);
  size_t Count() const { return items_.size(); }
  TMTabEntry& operator[](size_t i) { return items_.at(i); }
  const TMTabEntry& operator[](size_t i) const { return items_.at(i); }
  void Clear() { items_.clear(); }

 private:
  std::vector<TMTabEntry> items_;
};

// The space of one mounted file system.
class TDiskStatItem {
 public:
  const std::string& Disk() const { return disk_; }
  void SetDisk(std::string s) { disk_ = std::move(s); }
  int64_t Size() const { return size_; }
  void SetSize(int64_t n) { size_ = n; }
  int64_t FreeSize() const { return free_size_; }
  void SetFreeSize(int64_t n) { free_size_ = n; }

 private:
  std::string disk_;
  int64_t size_ = 0;
  int64_t free_size_ = 0;
};

class TDiskStats {
 public:
  TDiskStatItem& Add();
  size_t Count() const { return items_.size(); }
  TDiskStatItem& operator[](size_t i) { return items_.at(i); }
  const TDiskStatItem& operator[](size_t i) const { return items_.at(i); }
  void Clear() { items_.clear(); }

  // The last item whose Disk equals name exactly, or -1.
  int IndexOfDisk(const std::string& name) const;
  const TDiskStatItem* FindDisk(const std::string& name) const;
  // Raises EDiskStats "Unknown disk : \"%s\"".
  const TDiskStatItem& DiskByName(const std::string& name) const;

 private:
  std::vector<TDiskStatItem> items_;
};

// Collects the space of the mounts whose file-system type is accepted.
class TCreateDiskStats {
 public:
  explicit TCreateDiskStats(std::string mtab_file = "/etc/mtab") : mtab_file_(std::move(mtab_file)) {}
  virtual ~TCreateDiskStats() = default;

  const TDiskStats& DiskStats() const { return disk_stats_; }
  void SetDiskStats(const TDiskStats& stats) { disk_stats_ = stats; }
  // Accepted types, sorted, without duplicates (letter case ignored). Empty until set or until the
  // first AllowFileSystem, which then puts in the defaults.
  const std::vector<std::string>& FileSystems() const { return file_systems_; }
  void SetFileSystems(const std::vector<std::string>& types);
  void AddFileSystem(const std::string& type);

  // Fills mtab from the mount table file; returns the number of entries. Raises
  // weblib::EInOutError "Unable to open file \"%s\"" when the file cannot be read.
  size_t ReadMountTable(TMTab& mtab) const;

  virtual bool AllowFileSystem(const TMTabEntry& entry);
  // Appends the item of one mount; a mount whose statistics cannot be read gives an empty item.
  virtual void AddDiskStat(const TMTabEntry& entry);
  // Rebuilds DiskStats from the current mount table; returns the number of items.
  virtual size_t CollectDiskStats();

  static const std::vector<std::string>& DefaultFileSystems();

 private:
  std::string mtab_file_;
  TDiskStats disk_stats_;
  std::vector<std::string> file_systems_;
};

}  // namespace fsinfo
