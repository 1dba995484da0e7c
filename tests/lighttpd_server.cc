/*
 * Runs a real lighttpd as a child process for tests, in a private state directory under /tmp. The
 * constructor builds that directory (CGI link, upload and temp directories owned by the given
 * user), fills scripts/lighttpd.conf.in with the chosen port, user, group and paths, starts the
 * server in the foreground and blocks until its port accepts connections. ErrorLog gathers the
 * server's logs for failure messages, and the destructor stops the process. Curl is a small client
 * helper used by the lighttpd tests.
 */
#include "tests/lighttpd_server.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testutil {
namespace {

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";

}  // namespace

bool LighttpdAvailable() { return ::access(kLighttpd, X_OK) == 0; }

LighttpdServer::LighttpdServer(const std::string& velmora_config_file, const std::string& user) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no such user: " + user);
  // The group may be unknown; the user name then stands in for the group name in the
  // configuration.
  group* gr = ::getgrgid(pw->pw_gid);
  // state_ is a member initialised before this body runs, so its directory already exists here.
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
  // The port is picked before substitution because it appears both in the configuration and in
  // base_url_.
  port_ = FreePort();
  base_url_ = "http://127.0.0.1:" + std::to_string(port_) + "/velmora.cgi";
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
  server_.Start({kLighttpd, "-D", "-f", state + "/lighttpd.conf"}, state + "/server.out");
  // Returns once the port accepts; the error-log callback supplies the server's own words if it
  // never does.
  server_.WaitUntil([this] { return Accepts(port_); }, [this] { return ErrorLog(); });
}

LighttpdServer::~LighttpdServer() { server_.Stop(); }

std::string LighttpdServer::ErrorLog() const {
  std::string log;
  for (const char* name : {"error.log", "server.out"}) {
    try {
      // A missing or unreadable log is skipped, so ErrorLog never throws while a failure message
      // is being built.
      if (Exists(state_.Sub(name))) log += ReadFile(state_.Sub(name));
    } catch (...) {
    }
  }
  return log;
}

int Curl(const std::vector<std::string>& args, std::string* output) {
  ScopedTempDir dir;
  // The body goes to a file, so stdout and stderr captured in diagnostics never mix with it.
  std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--output", dir.Sub("body")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string diagnostics;
  int rc = RunProgram(argv, "", &diagnostics);
  // If curl wrote no body, output is empty rather than stale.
  if (output) *output = Exists(dir.Sub("body")) ? ReadFile(dir.Sub("body")) : std::string();
  return rc;
}

}  // namespace testutil
