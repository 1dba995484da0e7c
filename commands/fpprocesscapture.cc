#include "commands/fpprocesscapture.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "weblib/files.h"
#include "weblib/text.h"

extern char** environ;

namespace velmora {

namespace {

constexpr std::string_view kStatusPrefix = "Status : ";
constexpr std::string_view kSignalPrefix = "Signal : ";

bool FillRandom(unsigned char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(buffer + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == size) return true;
  // Kernels without getrandom: the device gives the same bytes.
  weblib::UniqueFd fd = weblib::OpenFile("/dev/urandom", O_RDONLY);
  if (!fd.valid()) return false;
  done = 0;
  while (done < size) {
    ssize_t n = ::read(fd.get(), buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The first line of a small file without its line end; empty when it cannot be read.
std::string ReadFirstLine(const std::string& path) {
  weblib::UniqueFd fd = weblib::OpenFile(path, O_RDONLY);
  if (!fd.valid()) return std::string();
  char buffer[256];
  std::string text;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string();
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.find_first_of("\r\n") != std::string::npos || text.size() >= 4096) break;
  }
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.erase(end);
  return text;
}

int ReadInteger(std::string_view text) {
  std::optional<int64_t> value = weblib::ParseInt64(text);
  if (!value || *value < INT_MIN || *value > INT_MAX) return -1;
  return static_cast<int>(*value);
}

bool MakeDirectories(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0777);
  }
  ::mkdir(dir.c_str(), 0777);
  return weblib::DirectoryExists(dir);
}

// Opens a file for the watcher at a descriptor above the standard three, so that moving it onto
// 0, 1 or 2 can never overwrite another one of them.
int OpenAboveStandard(const std::string& path, int flags) {
  weblib::UniqueFd fd = weblib::OpenFile(path, flags, 0666);
  if (!fd.valid() || fd.get() > STDERR_FILENO) return fd.Release();
  return ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

bool Redirect(int fd, int target) {
  while (::dup2(fd, target) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Everything the watcher and the program need, prepared before forking so that the forked
// processes only make system calls on ready data.
struct StartPlan {
  std::string executable;
  std::vector<std::string> arg_strings;
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  std::string input_file;
  std::string log_file;
  std::string pid_file;
  std::string status_file;
  std::string working_dir;
};

// The web request's own credentials: some web servers hand the browser's login (and cookies) to the
// CGI program, and a started program has no use for them.
bool IsRequestCredential(std::string_view name) {
  return name == "HTTP_AUTHORIZATION" || name == "HTTP_PROXY_AUTHORIZATION" || name == "HTTP_COOKIE";
}

void BuildEnvironment(const EnvironmentList& extra, StartPlan& plan) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (IsRequestCredential(name)) continue;
    bool replaced = false;
    for (const auto& [n, v] : extra) replaced = replaced || (!v.empty() && n == name);
    if (!replaced) plan.env_strings.emplace_back(entry);
  }
  for (const auto& [n, v] : extra) {
    if (!v.empty()) plan.env_strings.push_back(n + "=" + v);
  }
  for (auto& s : plan.env_strings) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
}

// A failure only means the file does not appear; the watcher must go on to wait for its program.
void WriteWholeFile(const std::string& path, const std::string& text) noexcept {
  try {
    weblib::WriteFileAtomically(path, text);
  } catch (...) {
  }
}

// A watcher that cannot start its program still records an end (no process, the step's code as
// the exit status): otherwise the ID would read as running for ever and the browser would poll it
// without end.
[[noreturn]] void WatcherFailed(StartPlan& plan, int code) {
  WriteWholeFile(plan.pid_file, "-1");
  WriteWholeFile(plan.status_file, std::string(kStatusPrefix) + std::to_string(code));
  ::_exit(code);
}

// The watcher: redirect, start the program, record its pid, wait, record how it ended.
[[noreturn]] void RunWatcher(StartPlan& plan) {
  // The request's SIGTERM handling (weblib::InstallTerminationHandler) is for the request only.
  ::signal(SIGTERM, SIG_DFL);
  int input = OpenAboveStandard(plan.input_file, O_RDONLY);
  if (input < 0) WatcherFailed(plan, 1);
  int log = OpenAboveStandard(plan.log_file, O_WRONLY | O_CREAT);
  if (log < 0) WatcherFailed(plan, 2);
  if (!Redirect(input, STDIN_FILENO)) WatcherFailed(plan, 3);
  if (!Redirect(log, STDOUT_FILENO)) WatcherFailed(plan, 4);
  if (!Redirect(log, STDERR_FILENO)) WatcherFailed(plan, 5);
  ::close(input);
  ::close(log);
  if (!plan.working_dir.empty() && ::chdir(plan.working_dir.c_str()) != 0) {
    const std::string message = "Cannot change to the directory \"" + plan.working_dir + "\": " + strerror(errno) + "\n";
    weblib::WriteAll(STDERR_FILENO, message);
    WatcherFailed(plan, 6);
  }

  pid_t program = ::fork();
  if (program == 0) {
    // The request process ignores SIGPIPE; the program gets the default back, as any program
    // started from a shell would have it.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(plan.executable.c_str(), plan.argv.data(), plan.envp.data());
    ::_exit(127);
  }
  WriteWholeFile(plan.pid_file, std::to_string(program < 0 ? -1 : program));
  if (program < 0) ::_exit(0);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(program, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == program) {
    std::string text = WaitStatusText(status);
    if (!text.empty()) WriteWholeFile(plan.status_file, text);
  }
  ::_exit(0);
}

}  // namespace

std::string NewProcessID() {
  unsigned char bytes[16];
  if (!FillRandom(bytes, sizeof bytes)) return std::string();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 15]);
  }
  return id;
}

bool IsProcessIDForm(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::string WaitStatusText(int wait_status) {
  if (WIFEXITED(wait_status)) return std::string(kStatusPrefix) + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return std::string(kSignalPrefix) + std::to_string(WTERMSIG(wait_status));
  return std::string();
}

TProcessCapture::TProcessCapture(std::string name) : name_(std::move(name)) {}

TProcessCapture::~TProcessCapture() {
  auto notifications = std::move(free_notifications_);
  for (auto& [key, notify] : notifications) notify();
}

void TProcessCapture::AddFreeNotification(const void* key, std::function<void()> notify) {
  RemoveFreeNotification(key);
  free_notifications_.emplace_back(key, std::move(notify));
}

void TProcessCapture::RemoveFreeNotification(const void* key) {
  std::erase_if(free_notifications_, [key](const auto& entry) { return entry.first == key; });
}

std::string TProcessCapture::EffectiveLogDir() {
  std::string dir = log_dir_;
  if (dir.empty()) {
    std::string temp = weblib::TempDirectory();
    dir = temp + "proc-output";
    if (!MakeDirectories(dir)) dir = temp;
  }
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string TProcessCapture::Execute(const std::string& executable, const std::vector<std::string>& args) {
  try {
    StartPlan plan;
    std::string id = NewProcessID();
    if (id.empty()) return id;
    const std::string dir = EffectiveLogDir();
    plan.executable = executable;
    plan.arg_strings.push_back(executable);
    plan.arg_strings.insert(plan.arg_strings.end(), args.begin(), args.end());
    for (auto& a : plan.arg_strings) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    BuildEnvironment(environment_, plan);
    plan.input_file = input_file_.empty() ? "/dev/null" : input_file_;
    plan.log_file = dir + id + ".log";
    plan.pid_file = dir + id + ".pid";
    plan.status_file = dir + id + ".status";
    plan.working_dir = working_dir_;

    pid_t watcher = ::fork();
    if (watcher < 0) return std::string();
    if (watcher == 0) {
      // The watcher is a copy of the request process: it must never return into its code.
      try {
        RunWatcher(plan);
      } catch (...) {
      }
      ::_exit(0);
    }
    return id;
  } catch (const std::exception&) {
    return std::string();  // out of memory while preparing: nothing was started
  }
}

std::string TProcessCapture::GetOutput(const std::string& id, int64_t& offset) {
  weblib::UniqueFd fd = weblib::OpenFile(LogFileName(id), O_RDONLY);
  if (!fd.valid()) return std::string();
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0 || offset < 0) return std::string();
  std::string output;
  int64_t end = size;
  if (offset < size) {
    // Only the bytes added since the caller's offset are read, however long the log is.
    output.resize(static_cast<size_t>(size - offset));
    size_t got = 0;
    while (got < output.size()) {
      ssize_t n = ::pread(fd.get(), output.data() + got, output.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string();
      if (n == 0) break;  // cut short meanwhile
      got += static_cast<size_t>(n);
    }
    output.resize(got);
    end = offset + static_cast<int64_t>(got);
  }
  offset = end;
  return output;
}

bool TProcessCapture::IsRunning(const std::string& id) {
  struct stat st;
  return ::stat(StatusFileName(id).c_str(), &st) != 0;
}

int TProcessCapture::GetExitStatus(const std::string& id) {
  std::string line = ReadFirstLine(StatusFileName(id));
  if (line.compare(0, kStatusPrefix.size(), kStatusPrefix) != 0) return -1;
  return ReadInteger(std::string_view(line).substr(kStatusPrefix.size()));
}

int TProcessCapture::GetPID(const std::string& id) { return ReadInteger(ReadFirstLine(PIDFileName(id))); }

bool TProcessCapture::Clean(const std::string& id) {
  bool all_gone = true;
  for (const std::string& file : {LogFileName(id), PIDFileName(id), StatusFileName(id)}) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) all_gone = false;
  }
  return all_gone;
}

}  // namespace velmora
