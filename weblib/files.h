// File and process-path helpers: RAII descriptors, whole-file reads, atomic replacement,
// the running executable's path and the temporary directory.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace weblib {

// A file that cannot be opened or read: "Unable to open file \"%s\"".
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::string UnableToOpenMessage(std::string_view file_name);

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added, retried on EINTR.
UniqueFd OpenFile(const std::string& path, int flags, unsigned mode = 0666);

bool FileExists(const std::string& path);       // any kind of entry, links followed
bool DirectoryExists(const std::string& path);

// Reads a whole file; raises EInOutError("Unable to open file ...") when it cannot.
std::string ReadWholeFile(const std::string& path);
// As above, but a file that does not exist gives nothing.
std::optional<std::string> ReadWholeFileIfExists(const std::string& path);

// Writes all bytes, retrying short writes and EINTR. False on error (errno set).
bool WriteAll(int fd, std::string_view data);

// Replaces path with content so that readers see the old or the new file, never a part:
// the text goes to a temporary file in the same directory, is flushed, then renamed over path.
// Returns false (errno set) and leaves path untouched on failure.
bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode = 0666);

// The target of /proc/self/exe, or argv0 when that gives no absolute path.
std::string ExecutablePath(const std::string& argv0);
// The directory part of a path, ending with "/" ("" when there is none).
std::string ExtractFilePath(std::string_view path);
// The file name part of a path (after the last "/").
std::string ExtractFileName(std::string_view path);
// The file name without its extension (the last "." and what follows).
std::string BaseNameWithoutExtension(std::string_view path);

// TEMP, else TMP, else "/tmp/", always ending with "/". Reads the process environment.
std::string TempDirectory();

std::string IncludeTrailingSlash(std::string_view dir);

}  // namespace weblib
