#include "tests/lighttpd_server.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace testutil {
namespace {

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
}

}  // namespace

bool LighttpdAvailable() { return ::access(kLighttpd, X_OK) == 0; }

LighttpdServer::LighttpdServer(const std::string& velmora_config_file, const std::string& user) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no such user: " + user);
  group* gr = ::getgrgid(pw->pw_gid);
  const std::string state = state_.path();
  ::chmod(state.c_str(), 0755);
  MakeDirs(state + "/cgi");
  MakeDirs(state + "/uploads");
  ::chown((state + "/uploads").c_str(), pw->pw_uid, pw->pw_gid);
  MakeDirs(state + "/tmp");
  ::chown((state + "/tmp").c_str(), pw->pw_uid, pw->pw_gid);
  // The CGI directory links to the build: /proc/self/exe then names the build directory, where
  // tallyrun lies beside velmora.cgi.
  if (::symlink(VELMORA_CGI_PATH, (state + "/cgi/velmora.cgi").c_str()) != 0) {
    throw std::runtime_error("cannot link velmora.cgi");
  }
  std::string conf = ReadFile(std::string(VELMORA_SOURCE_DIR) + "/scripts/lighttpd.conf.in");
  port_ = FreePort();
  ReplaceAll(conf, "@CGI_DIR@", state + "/cgi");
  ReplaceAll(conf, "@PORT@", std::to_string(port_));
  ReplaceAll(conf, "@USER@", user);
  ReplaceAll(conf, "@GROUP@", gr ? gr->gr_name : user);
  ReplaceAll(conf, "@STATE_DIR@", state);
  ReplaceAll(conf, "@VELMORA_CONFIG@", velmora_config_file);
  WriteFile(state + "/lighttpd.conf", conf);
  // lighttpd opens its error log after it has dropped its privileges.
  WriteFile(state + "/error.log", "");
  ::chown((state + "/error.log").c_str(), pw->pw_uid, pw->pw_gid);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    std::string conf_path = state + "/lighttpd.conf";
    char* argv[] = {const_cast<char*>(kLighttpd), const_cast<char*>("-D"), const_cast<char*>("-f"),
                    conf_path.data(), nullptr};
    ::execv(kLighttpd, argv);
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Accepts(port_)) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("lighttpd exited at start: " + ErrorLog());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("lighttpd did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LighttpdServer::~LighttpdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string LighttpdServer::Url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/velmora.cgi" + path_and_query;
}

std::string LighttpdServer::ErrorLog() const {
  try {
    return ReadFile(state_.Sub("error.log"));
  } catch (...) {
    return std::string();
  }
}

int Curl(const std::vector<std::string>& args, std::string* output) {
  ScopedTempDir dir;
  std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--output", dir.Sub("body")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string diagnostics;
  int rc = RunProgram(argv, "", &diagnostics);
  if (output) *output = Exists(dir.Sub("body")) ? ReadFile(dir.Sub("body")) : std::string();
  return rc;
}

}  // namespace testutil
