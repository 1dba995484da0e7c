// The list of databases to back up: its in-memory form and its file. The file decides which
// databases get backed up, so every change is made under a lock on the freshly read file and
// written whole through a temporary file: no change is lost and no reader sees half a list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Entries in ascending byte order, compared exactly (letter case matters, nothing is trimmed).
// Add refuses an entry that is present; duplicates that came from the file stay.
class BackupListEntries {
 public:
  // The lines of a list file (LF, CR LF or CR), each one entry, then sorted.
  static BackupListEntries FromText(std::string_view text);
  // Every entry followed by LF, in list order.
  std::string ToText() const;

  bool Contains(const std::string& entry) const;
  // Inserts at the sorted place; false when the entry is already there.
  bool Add(const std::string& entry);
  // Removes one occurrence; false when there is none.
  bool Remove(const std::string& entry);
  void Clear() { entries_.clear(); }

  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// The list as the file holds it; nothing when the file does not exist. A file that exists but
// cannot be read raises weblib::EInOutError "Unable to open file \"%s\"".
std::optional<BackupListEntries> ReadBackupListFile(const std::string& path);

// The lock file that serialises changes of the list file: beside it, so it needs no other place.
std::string BackupListLockFile(const std::string& path);

// One change of the list file. Under an exclusive lock on BackupListLockFile(path) the file is read
// again (empty when missing), `change` is applied to that copy and, when it reports a change, the
// copy is written to a temporary file in the same directory, flushed and renamed over the list.
// `list` receives the copy after the change, also when writing fails; when the lock cannot be
// taken or the file cannot be read, the change is applied to `list` as given. Returns what
// `change` returned. Raises weblib::EInOutError "Unable to create file \"%s\"" when the lock or the list
// cannot be written (the old list file then stays as it was), and "Unable to open file \"%s\""
// when the list cannot be read.
bool ChangeBackupListFile(const std::string& path, const std::function<bool(BackupListEntries&)>& change,
                          BackupListEntries& list);

}  // namespace velmora
