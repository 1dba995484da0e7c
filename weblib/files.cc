/*
 * POSIX file helpers. UniqueFd owns one descriptor and closes it on Reset or destruction; OpenFile
 * hands out such owners, and the readers and the atomic writer are built on it. After a failed
 * system call, errno is left for the caller to inspect. The Extract helpers only split strings at
 * the last "/" and never touch the file system.
 */
#include "weblib/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace weblib {

std::string UnableToOpenMessage(std::string_view file_name) {
  return "Unable to open file \"" + std::string(file_name) + "\"";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd OpenFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    // mode only matters when flags ask open(2) to create the file.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadWholeFileIfExists(const std::string& path) {
  UniqueFd fd = OpenFile(path, O_RDONLY);
  if (!fd.valid()) {
    // Only a missing file gives nothing; any other open failure throws. On Linux a directory such
    // as "/" opens and then fails at read(2), which throws as well.
    if (errno == ENOENT) return std::nullopt;
    throw EInOutError(UnableToOpenMessage(path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EInOutError(UnableToOpenMessage(path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadWholeFile(const std::string& path) {
  std::optional<std::string> text = ReadWholeFileIfExists(path);
  if (!text) throw EInOutError(UnableToOpenMessage(path));
  return *text;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary sits beside the target so that rename(2) stays within one file system:
  // "/etc/app.cfg" written by pid 42 becomes something like "/etc/.app.cfg.tmp42-123456789".
  // O_EXCL makes a name clash fail instead of writing into another file.
  std::string temp = ExtractFilePath(path) + "." + ExtractFileName(path) + ".tmp" + std::to_string(::getpid()) +
                     "-" + std::to_string(rng() % 1000000000);
  UniqueFd fd = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd.valid()) return false;
  bool ok = WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  // errno is saved before close can overwrite it, so the caller sees the cause of the first
  // failure.
  int saved = errno;
  if (::close(fd.Release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  // A failed rename keeps its own errno; after any failure the existing temporary is removed.
  if (ok) saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

std::string ExecutablePath(const std::string& argv0) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink(2) does not terminate the text, so the returned length builds the string. A failure
  // or a relative result falls back to argv0.
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

std::string ExtractFilePath(std::string_view path) {
  size_t slash = path.rfind('/');
  // "a/b/c" gives "a/b/", and "c" gives "".
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string BaseNameWithoutExtension(std::string_view path) {
  std::string name = ExtractFileName(path);
  size_t dot = name.rfind('.');
  // Only the last dot counts: "x.tar.gz" gives "x.tar", and ".profile" gives "".
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

std::string IncludeTrailingSlash(std::string_view dir) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TEMP");
  // An empty variable counts as unset.
  if (!dir || !*dir) dir = std::getenv("TMP");
  if (!dir || !*dir) dir = "/tmp/";
  return IncludeTrailingSlash(dir);
}

}  // namespace weblib
