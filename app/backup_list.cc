/*
 * Keeps the backup list as a sorted vector of lines and changes its file under an exclusive flock
 * held on a sibling lock file. ChangeBackupListFile takes the lock, reads the file again, hands
 * that copy to the caller's change and writes the result whole, keeping the existing permission
 * bits. Contains, Add and Remove search with binary_search and lower_bound, so they depend on the
 * vector staying sorted: FromText sorts it, Add inserts at the sorted place and Remove erases in
 * place.
 */
#include "app/backup_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "weblib/files.h"
#include "weblib/text.h"

namespace velmora {

namespace {

std::string UnableToCreateMessage(const std::string& path) { return "Unable to create file \"" + path + "\""; }

// Holds an exclusive flock for as long as it lives; closing the descriptor releases it.
class ExclusiveFileLock {
 public:
  // O_CREAT makes the lock file on first use. A flock wait broken by a signal (EINTR) is retried
  // rather than reported; any other failure to open or lock raises the same error.
  explicit ExclusiveFileLock(const std::string& lock_path) {
    fd_ = weblib::OpenFile(lock_path, O_RDWR | O_CREAT, 0666);
    if (!fd_.valid()) throw weblib::EInOutError(UnableToCreateMessage(lock_path));
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw weblib::EInOutError(UnableToCreateMessage(lock_path));
  }

 private:
  weblib::UniqueFd fd_;
};

}  // namespace

BackupListEntries BackupListEntries::FromText(std::string_view text) {
  BackupListEntries list;
  list.entries_ = weblib::SplitLines(text);
  // Sorting gives the order that the binary searches below need; duplicate lines stay, next to
  // each other.
  std::stable_sort(list.entries_.begin(), list.entries_.end());
  return list;
}

std::string BackupListEntries::ToText() const {
  std::string text;
  for (const std::string& e : entries_) {
    text += e;
    text += '\n';
  }
  return text;
}

bool BackupListEntries::Contains(const std::string& entry) const {
  return std::binary_search(entries_.begin(), entries_.end(), entry);
}

bool BackupListEntries::Add(const std::string& entry) {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry);
  // lower_bound points at the first entry not less than the new one, so an equal entry can only be
  // there. With {a, c}, Add("b") lands on c and inserts before it.
  if (at != entries_.end() && *at == entry) return false;
  entries_.insert(at, entry);
  return true;
}

bool BackupListEntries::Remove(const std::string& entry) {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry);
  // Only the first of several equal entries is erased; the others stay for later calls.
  if (at == entries_.end() || *at != entry) return false;
  entries_.erase(at);
  return true;
}

std::optional<BackupListEntries> ReadBackupListFile(const std::string& path) {
  std::optional<std::string> text = weblib::ReadWholeFileIfExists(path);
  if (!text) return std::nullopt;
  return BackupListEntries::FromText(*text);
}

std::string BackupListLockFile(const std::string& path) { return path + ".lock"; }

bool ChangeBackupListFile(const std::string& path, const std::function<bool(BackupListEntries&)>& change,
                          BackupListEntries& list) {
  // The optional lets the lock be built inside the try yet live until the function returns or
  // throws; its destructor closes the descriptor and so releases the lock.
  std::optional<ExclusiveFileLock> lock;
  std::optional<BackupListEntries> current;
  try {
    lock.emplace(BackupListLockFile(path));
    // What other requests wrote since this one first read the list must not be lost.
    current = ReadBackupListFile(path);
  } catch (...) {
    // The bare rethrow keeps the original exception type and message.
    change(list);
    throw;
  }
  list = current ? std::move(*current) : BackupListEntries();
  // When change reports nothing to do, the file is neither written nor touched, though list
  // already holds the reread copy.
  if (!change(list)) return false;
  // A replaced list keeps the permissions the administrator gave it.
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits of st_mode.
  const unsigned mode = existed ? (st.st_mode & 07777) : 0666;
  if (!weblib::WriteFileAtomically(path, list.ToText(), mode)) {
    throw weblib::EInOutError(UnableToCreateMessage(path));
  }
  if (existed) ::chmod(path.c_str(), mode);  // the temporary file was created through the umask
  return true;
}

}  // namespace velmora
