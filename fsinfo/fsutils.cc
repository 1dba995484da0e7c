/*
 * Turns raw file-system numbers into the browser's texts and measures the disk space of mounted
 * file systems. Sizes and permission modes are formatted by table-driven loops, and user and group
 * ids are resolved by scanning a colon-separated database file on every call. For disks,
 * CollectDiskStats clears the old results, reads the mount table into a TMTab (SetLine parses each
 * line), keeps the entries whose type AllowFileSystem accepts, and appends one TDiskStatItem per
 * kept mount, filled from statfs. The accepted-type list stays sorted case-insensitively, so the
 * same comparison serves insertion and binary search.
 */
#include "fsinfo/fsutils.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "weblib/files.h"
#include "weblib/text.h"

namespace fsinfo {

namespace {

// Indexed by the number of divisions by 1024; FileSizeToStr stops at 4, so Tb is the last unit.
const char* const kSizeUnits[] = {"Bytes", "Kb", "Mb", "Gb", "Tb"};

// Maps one mode bit to the position it sets in the nine-letter text and the letter written there.
struct PermissionBit {
  uint32_t bit;
  int position;  // 0-based
  char letter;
};
// Each position is written by exactly one entry, so order does not change the result; unset bits
// keep the initial '-'.
const PermissionBit kPermissionBits[] = {
    {0400, 0, 'r'}, {0200, 1, 'w'}, {0100, 2, 'x'}, {040, 3, 'r'}, {020, 4, 'w'},
    {010, 5, 'x'},  {04, 6, 'r'},   {02, 7, 'w'},   {01, 8, 'x'},
};
// Set-user-id, set-group-id, sticky: lower case over an "x", upper case where there is none.
const PermissionBit kSpecialBits[] = {{04000, 2, 's'}, {02000, 5, 's'}, {01000, 8, 't'}};

// Field 1 of the first line whose field 3 is id; the decimal id when none has it.
std::string NameOfId(uint32_t id, const std::string& database_file) {
  // Read anew on every call, so there is no cache to go stale.
  const std::string text = weblib::ReadWholeFile(database_file);
  for (const std::string& line : weblib::SplitLines(text)) {
    size_t first = line.find(':');
    if (first == std::string::npos) continue;
    size_t second = line.find(':', first + 1);
    // Lines with fewer than two colons have no third field and are skipped, such as "broken:x".
    if (second == std::string::npos) continue;
    size_t third = line.find(':', second + 1);
    // Field 3 runs to the next colon or to the line's end; "::77:1" gives first 0, second 1, third
    // 4, field "77" and the empty name.
    std::string_view field3 = std::string_view(line).substr(second + 1, third == std::string::npos
                                                                            ? std::string::npos
                                                                            : third - second - 1);
    // A non-numeric field gives no value and never matches. The 64-bit compare lets every uint32
    // id match exactly, without sign wrap.
    std::optional<int64_t> value = weblib::ParseInt64(field3);
    // The first match wins, so a later line with the same id is never returned.
    if (value && *value == static_cast<int64_t>(id)) return line.substr(0, first);
  }
  return std::to_string(id);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The mount table writes blanks, tabs, newlines and backslashes inside a field as \ooo.
std::string DecodeMountWord(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    // A backslash needs three more characters to start an escape; a shorter tail such as "\04" is
    // copied as it is.
    if (word[i] == '\\' && i + 3 < word.size()) {
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        if (word[i + k] < '0' || word[i + k] > '7') octal = false;
      }
      if (octal) {
        int value = (word[i + 1] - '0') * 64 + (word[i + 2] - '0') * 8 + (word[i + 3] - '0');
        // Three octal digits reach 511, so values of 256 and above do not fit a byte, and the
        // backslash is kept literally.
        if (value < 256) {
          out.push_back(static_cast<char>(value));
          // Together with the loop's increment this moves past all four characters: "\040" becomes
          // one blank.
          i += 3;
          continue;
        }
      }
    }
    out.push_back(word[i]);
  }
  return out;
}

int32_t MountNumber(const std::string& word) {
  std::optional<int64_t> value = weblib::ParseInt64(word);
  // Non-integers and values outside int32 both become 0.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return 0;
  return static_cast<int32_t>(*value);
}

// Serves both ordering and searching of file_systems_, so insertion and binary_search agree.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return weblib::LowerAscii(a) < weblib::LowerAscii(b);
}

}  // namespace

std::string FileSizeToStr(int64_t size) {
  // -1 is the only sentinel; other negatives skip the loop and print as bytes, e.g. "-5 Bytes".
  if (size == -1) return "Unknown";
  size_t unit = 0;
  int64_t tenths = 0;
  // Strictly above 1024, so 1024 stays "1024 Bytes". The digit comes from the last remainder: 1536
  // has remainder 512, 512/100 = 5, so "1.5 Kb".
  while (size > 1024 && unit < 4) {
    tenths = (size % 1024) / 100;
    size /= 1024;
    ++unit;
  }
  // Remainders of 1000 to 1023 would give a two-digit "tenths"; the text truncates everywhere
  // else, so it shows .9 here too and never more than the true size.
  if (tenths > 9) tenths = 9;
  char text[64];
  // A zero digit is dropped: 1025 gives "1 Kb".
  if (tenths != 0) {
    std::snprintf(text, sizeof text, "%lld.%lld %s", static_cast<long long>(size), static_cast<long long>(tenths),
                  kSizeUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%lld %s", static_cast<long long>(size), kSizeUnits[unit]);
  }
  return text;
}

std::string FileModeToStr(uint32_t mode) {
  std::string text(9, '-');
  for (const PermissionBit& p : kPermissionBits) {
    if (mode & p.bit) text[p.position] = p.letter;
  }
  for (const PermissionBit& s : kSpecialBits) {
    // Runs after the rwx pass so it can see whether the execute position holds an 'x'; with 02640
    // the group has no x, so position 5 becomes 'S'.
    if (mode & s.bit) text[s.position] = text[s.position] == 'x' ? s.letter : static_cast<char>(s.letter - 'a' + 'A');
  }
  return text;
}

std::string UserIDToName(uint32_t uid, const std::string& passwd_file) { return NameOfId(uid, passwd_file); }

std::string GroupIDToName(uint32_t gid, const std::string& group_file) { return NameOfId(gid, group_file); }

// ---- mount table ----

std::string TMTabEntry::Line() const {
  return device_ + "\t" + mount_point_ + "\t" + fs_type_ + "\t" + mount_options_ + "\t" + std::to_string(fs_freq_) +
         "\t" + std::to_string(fs_pass_no_);
}

void TMTabEntry::SetLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  // Runs of blanks and tabs count as one separator; leading or trailing blanks give no empty
  // words.
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(DecodeMountWord(line.substr(start, i - start)));
  }
  // Missing positions read as empty text, which MountNumber turns into 0; words past the sixth are
  // ignored.
  auto word = [&words](size_t n) { return n < words.size() ? words[n] : std::string(); };
  device_ = word(0);
  mount_point_ = word(1);
  fs_type_ = word(2);
  mount_options_ = word(3);
  fs_freq_ = MountNumber(word(4));
  fs_pass_no_ = MountNumber(word(5));
}

TMTabEntry& TMTab::AddLine(std::string_view line) {
  // The entry is appended before parsing, so the returned reference is the stored element; it is
  // valid only until the next append reallocates items_.
  items_.emplace_back();
  items_.back().SetLine(line);
  return items_.back();
}

TDiskStatItem& TDiskStats::Add() {
  items_.emplace_back();
  return items_.back();
}

int TDiskStats::IndexOfDisk(const std::string& name) const {
  // Scans from the end, so among duplicate names the last added item is found.
  for (size_t i = items_.size(); i-- > 0;) {
    if (items_[i].Disk() == name) return static_cast<int>(i);
  }
  return -1;
}

const TDiskStatItem* TDiskStats::FindDisk(const std::string& name) const {
  int i = IndexOfDisk(name);
  return i < 0 ? nullptr : &items_[static_cast<size_t>(i)];
}

const TDiskStatItem& TDiskStats::DiskByName(const std::string& name) const {
  const TDiskStatItem* item = FindDisk(name);
  if (!item) throw EDiskStats(weblib::Format("Unknown disk : \"%s\"", name));
  return *item;
}

const std::vector<std::string>& TCreateDiskStats::DefaultFileSystems() {
  static const std::vector<std::string> kDefaults = {"ext2", "ext3", "ext4", "xfs", "ntfs", "vfat"};
  return kDefaults;
}

void TCreateDiskStats::AddFileSystem(const std::string& type) {
  // Uses the same case-insensitive order as the search. A name differing only in case counts as
  // present, so the first spelling is kept.
  auto at = std::lower_bound(file_systems_.begin(), file_systems_.end(), type, LessIgnoringCase);
  if (at != file_systems_.end() && weblib::SameText(*at, type)) return;
  file_systems_.insert(at, type);
}

void TCreateDiskStats::SetFileSystems(const std::vector<std::string>& types) {
  file_systems_.clear();
  for (const std::string& t : types) AddFileSystem(t);
}

size_t TCreateDiskStats::ReadMountTable(TMTab& mtab) const {
  // Cleared first so a re-read does not add to old entries.
  mtab.Clear();
  const std::string text = weblib::ReadWholeFile(mtab_file_);
  int32_t line_no = 0;
  // Every line, empty ones too, becomes an entry numbered from 1.
  for (const std::string& line : weblib::SplitLines(text)) mtab.AddLine(line).SetLineNo(++line_no);
  return mtab.Count();
}

bool TCreateDiskStats::AllowFileSystem(const TMTabEntry& entry) {
  // The defaults are filled in on first use, so an empty list, including one set explicitly, means
  // the defaults.
  if (file_systems_.empty()) SetFileSystems(DefaultFileSystems());
  // Case is ignored, so an "EXT4" entry matches "ext4".
  return std::binary_search(file_systems_.begin(), file_systems_.end(), entry.FSType(), LessIgnoringCase);
}

void TCreateDiskStats::AddDiskStat(const TMTabEntry& entry) {
  // Added before statfs, so a failed mount stays as an empty item and the items keep mount-table
  // order.
  TDiskStatItem& item = disk_stats_.Add();
  std::string path = entry.MountPoint();
  if (path.empty() || path.back() != '/') path += '/';
  // "/data" becomes "/data/." and "/" becomes "/.".
  path += '.';
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return;
  // Block counts are widened to 64 bits before multiplying by the block size.
  item.SetFreeSize(static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize));
  item.SetSize(static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize));
  item.SetDisk(entry.Device() + " (on " + entry.MountPoint() + ")");
}

size_t TCreateDiskStats::CollectDiskStats() {
  disk_stats_.Clear();
  TMTab mtab;
  // A read failure throws after the clear, leaving the stats empty.
  ReadMountTable(mtab);
  for (size_t i = 0; i < mtab.Count(); ++i) {
    if (AllowFileSystem(mtab[i])) AddDiskStat(mtab[i]);
  }
  return disk_stats_.Count();
}

}  // namespace fsinfo
