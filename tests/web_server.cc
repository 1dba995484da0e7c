/*
 * Starts real web servers (lighttpd, Apache with mod_cgid or mod_cgi, nginx behind fcgiwrap) on a
 * free loopback port around the velmora CGI program, and talks to them through curl.
 * DeployedServer builds a private state directory, copies both programs into it, creates a
 * basic-auth password file, rewrites the fixed paths of the packaged deploy snippet to point into
 * that directory, wraps it in a minimal main configuration, and starts the server through
 * ServerProcess. ServerProcess forks each server into its own process group, so Stop can signal
 * the server and all its workers at once. WaitUntil polls a readiness test and reports the
 * collected logs on failure. Http turns an HttpRequest into a curl command line, runs it, and
 * parses the last header block into an HttpReply.
 */
#include "tests/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "weblib/text.h"

namespace testutil {
namespace {

// Absolute paths of the server programs. DeployedKindAvailable checks that they are executable
// before a kind is used.
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kApacheModules = "/usr/lib/apache2/modules/";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kFcgiwrap = "/usr/sbin/fcgiwrap";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";

// The identity a process takes on when it runs as a named user. ServerProcess::Start applies it
// after fork, and the server configurations name its group.
struct Account {
  uid_t uid;
  gid_t gid;
  std::string group_name;
  std::vector<gid_t> groups;  // supplementary groups, as initgroups would set them
};

// Throws for an unknown user. If the primary group has no group entry, group_name keeps the user
// name.
Account LookUp(const std::string& user) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no such user: " + user);
  Account a{pw->pw_uid, pw->pw_gid, user, {}};
  if (group* gr = ::getgrgid(pw->pw_gid)) a.group_name = gr->gr_name;
  // getgrouplist returns -1 when the buffer is too small and sets n to the count it needs. So a
  // user in 70 groups gets a second call with room for 70, and the final resize trims the vector
  // to the real count in either case.
  int n = 64;
  a.groups.resize(n);
  if (::getgrouplist(user.c_str(), pw->pw_gid, a.groups.data(), &n) < 0) {
    a.groups.resize(n);
    ::getgrouplist(user.c_str(), pw->pw_gid, a.groups.data(), &n);
  }
  a.groups.resize(n);
  return a;
}

// Replaces a path that the deployed configuration must contain; a configuration that no longer
// contains it has drifted from what these tests run.
void ReplaceRequired(std::string& text, const std::string& from, const std::string& to, const std::string& file) {
  // Each caller expects every path it replaces to be present. Failing here keeps a test from
  // silently running against the unmodified system path.
  if (text.find(from) == std::string::npos) throw std::runtime_error(file + " no longer mentions " + from);
  ReplaceAll(text, from, to);
}

// 0755 lets the server's unprivileged user execute the copy.
void CopyExecutable(const std::string& from, const std::string& to) {
  WriteFile(to, ReadFile(from));
  ::chmod(to.c_str(), 0755);
}

// Gives an empty string both for a missing file and for any read error, so diagnostics can be
// gathered from files that may not exist yet.
std::string ReadIfThere(const std::string& path) {
  try {
    return Exists(path) ? ReadFile(path) : std::string();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

// Binding to port 0 makes the kernel pick an unused loopback port, which getsockname then reports.
// The socket is closed before the number is returned, so the server can bind that port itself.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s >= 0) ::close(s);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

// A completed TCP connect to the loopback port counts as "listening". No data is sent.
bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // Each search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. For example, "a"→"aa" on "a" yields "aa" and the next search starts at 2.
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
}

// ---- ServerProcess ----

void ServerProcess::Start(const std::vector<std::string>& argv, const std::string& log_file, const std::string& run_as,
                          const std::map<std::string, std::string>& environment) {
  // One process per object. pid_ returns to -1 only through Stop or a failed WaitUntil.
  if (pid_ > 0) throw std::logic_error("server process already started");
  name_ = argv.at(0);
  std::optional<Account> account;
  // An unknown user throws here, in the parent, before anything is forked.
  if (!run_as.empty()) account = LookUp(run_as);
  // Everything the child needs is prepared here: after fork it only makes system calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Child exit codes tell the failures apart: 120 means /dev/null or the log could not be opened,
  // 121 means dropping privileges failed, and 127 means exec failed. All of them end up in the
  // server's log through WaitUntil's diagnostics.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The order matters: supplementary groups and gid must be set while the process still has
    // root's uid, because after setuid it can no longer change them.
    if (account && (::setgroups(account->groups.size(), account->groups.data()) != 0 ||
                    ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)) {
      _exit(121);
    }
    // An empty map keeps the parent's environment through execv. A non-empty one replaces it
    // entirely, so the child sees only the given variables.
    if (environment.empty()) {
      ::execv(args[0], args.data());
    } else {
      ::execve(args[0], args.data(), envp.data());
    }
    _exit(127);
  }
  ::setpgid(pid_, pid_);  // also here, so that Stop() finds the group even if the child has not run yet
}

// Checks every 20 ms for up to 20 seconds. Reaping an exited child sets pid_ to -1, so a later
// Stop does nothing instead of signalling a process id that is no longer the server's.
void ServerProcess::WaitUntil(const std::function<bool()>& ready, const std::function<std::string()>& diagnostics) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(name_ + " exited at start: " + diagnostics());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(name_ + " did not start: " + diagnostics());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ServerProcess::Stop() {
  // Calling Stop again, or on a never-started object, does nothing. The destructor relies on this
  // for fcgiwrap_, which only nginx uses.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // A waitpid error other than EINTR (for instance, the child is already reaped) also ends the
    // wait.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    // After 10 seconds without an exit, SIGKILL the whole group and block until the child is
    // reaped. The wait retries on interruption.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Workers that outlive their master (fcgiwrap's do) go too.
  ::kill(-pid_, SIGKILL);
  // Reset so that Stop is idempotent.
  pid_ = -1;
}

// ---- DeployedServer ----

std::string DeployedKindName(DeployedKind kind) {
  switch (kind) {
    case DeployedKind::kLighttpd: return "Lighttpd";
    case DeployedKind::kApacheCgid: return "ApacheCgid";
    case DeployedKind::kApacheCgi: return "ApacheCgi";
    case DeployedKind::kNginxFcgiwrap: return "NginxFcgiwrap";
  }
  return "?";
}

bool DeployedKindAvailable(DeployedKind kind) {
  // Every kind needs htpasswd, because the DeployedServer constructor runs it to create the
  // password file.
  if (::access(kHtpasswd, X_OK) != 0) return false;
  switch (kind) {
    case DeployedKind::kLighttpd: return ::access(kLighttpd, X_OK) == 0;
    case DeployedKind::kApacheCgid:
    case DeployedKind::kApacheCgi: return ::access(kApache, X_OK) == 0;
    case DeployedKind::kNginxFcgiwrap: return ::access(kNginx, X_OK) == 0 && ::access(kFcgiwrap, X_OK) == 0;
  }
  return false;
}

// Everything the server touches lives under state_. The password file, temporary directory and
// error log are owned or group-owned by `user`, because the servers run as that user after start.
DeployedServer::DeployedServer(DeployedKind kind, const std::string& velmora_config_file, const std::string& user)
    : kind_(kind), user_(user) {
  const Account account = LookUp(user);
  const std::string state = state_.path();
  ::chmod(state.c_str(), 0755);
  MakeDirs(state + "/cgi");
  MakeDirs(state + "/www");
  // Installed layout: both programs side by side in one directory, the way the package has them.
  CopyExecutable(VELMORA_CGI_PATH, state + "/cgi/velmora.cgi");
  CopyExecutable(TALLYRUN_PATH, state + "/cgi/tallyrun");

  std::string out;
  // htpasswd -c creates the file, -b takes the password from the command line, and -B stores it as
  // a bcrypt hash. Output is collected so that a failure can report it.
  int rc = RunProgram({kHtpasswd, "-c", "-b", "-B", HtpasswdFile(), login_user(), login_password()}, "", &out);
  if (rc != 0) throw std::runtime_error("htpasswd failed: " + out);
  // The server's unprivileged user reads the file on every request.
  ::chown(HtpasswdFile().c_str(), 0, account.gid);
  ::chmod(HtpasswdFile().c_str(), 0640);

  // The port is chosen before the main configurations are written, because each of them embeds it.
  port_ = FreePort();
  base_url_ = "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/velmora.cgi";

  std::string file;
  // Apache's two kinds share one snippet; they differ only in the main configuration StartApache
  // writes.
  switch (kind) {
    case DeployedKind::kLighttpd: file = "deploy/lighttpd/50-velmora.conf"; break;
    case DeployedKind::kApacheCgid:
    case DeployedKind::kApacheCgi: file = "deploy/apache/velmora.conf"; break;
    case DeployedKind::kNginxFcgiwrap: file = "deploy/nginx/velmora.conf"; break;
  }
  std::string config = ReadFile(std::string(VELMORA_SOURCE_DIR) + "/" + file);
  // The packaged snippet's system paths are pointed into the state directory. Each must still
  // occur in the snippet, or the constructor throws.
  ReplaceRequired(config, "/usr/lib/cgi-bin/", state + "/cgi/", file);
  ReplaceRequired(config, "/etc/velmora.htpasswd", HtpasswdFile(), file);
  ReplaceRequired(config, "/etc/velmora.cfg", velmora_config_file, file);
  // The program's own temporary directory (capture files, uploads on their way in).
  MakeDirs(state + "/tmp");
  ::chown((state + "/tmp").c_str(), account.uid, account.gid);
  ::chmod((state + "/tmp").c_str(), 0700);
  ReplaceRequired(config, "/var/lib/velmora/tmp", state + "/tmp", file);
  // Only the nginx snippet names the fcgiwrap socket. It is redirected to the socket StartNginx
  // creates.
  if (kind == DeployedKind::kNginxFcgiwrap) {
    ReplaceRequired(config, "unix:/run/fcgiwrap.socket", "unix:" + state + "/fcgi/fcgiwrap.socket", file);
  }
  WriteFile(state + "/velmora.conf", config);

  // Servers that open their log after dropping privileges need it to be theirs.
  WriteFile(state + "/error.log", "");
  ::chown((state + "/error.log").c_str(), account.uid, account.gid);

  // Each Start function returns only once its server accepts connections, so the object is ready
  // for requests when construction ends.
  switch (kind) {
    case DeployedKind::kLighttpd: StartLighttpd(state + "/velmora.conf"); break;
    case DeployedKind::kApacheCgid: StartApache(state + "/velmora.conf", true); break;
    case DeployedKind::kApacheCgi: StartApache(state + "/velmora.conf", false); break;
    case DeployedKind::kNginxFcgiwrap: StartNginx(state + "/velmora.conf"); break;
  }
}

// Stops the web server before fcgiwrap, which it forwards requests to.
DeployedServer::~DeployedServer() {
  server_.Stop();
  fcgiwrap_.Stop();
}

void DeployedServer::StartLighttpd(const std::string& config) {
  // The uploads directory belongs to the server's user, since lighttpd writes request bodies there
  // after dropping privileges.
  const Account account = LookUp(user_);
  const std::string state = state_.path();
  MakeDirs(state + "/uploads");
  ::chown((state + "/uploads").c_str(), account.uid, account.gid);
  // Debian's lighttpd.conf around the snippet, as lighty-enable-mod includes it: its modules
  // are loaded first, then conf-enabled/*.conf, then the rest.
  std::string main_config =
      "server.modules = ( \"mod_indexfile\", \"mod_access\", \"mod_alias\", \"mod_redirect\" )\n"
      "server.document-root = \"" + state + "/www\"\n"
      "server.upload-dirs = ( \"" + state + "/uploads\" )\n"
      "server.errorlog = \"" + state + "/error.log\"\n"
      "server.username = \"" + user_ + "\"\n"
      "server.groupname = \"" + account.group_name + "\"\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.port = " + std::to_string(port_) + "\n"
      "url.access-deny = ( \"~\", \".inc\" )\n"
      "include \"" + config + "\"\n"
      "server.modules += ( \"mod_dirlisting\", \"mod_staticfile\" )\n";
  // The -D flag keeps lighttpd in the foreground, so the forked pid stays the server for Stop and
  // WaitUntil.
  WriteFile(state + "/lighttpd.conf", main_config);
  // No run_as here: lighttpd starts with the test's privileges and changes to server.username
  // itself.
  server_.Start({kLighttpd, "-D", "-f", state + "/lighttpd.conf"}, state + "/server.out");
  server_.WaitUntil([this] { return Accepts(port_); }, [this] { return ErrorLog(); });
}

// With cgid set, Apache loads the event MPM, mod_cgid and a ScriptSock under run/. Otherwise it
// loads the prefork MPM and mod_cgi. The rest of the configuration is shared.
void DeployedServer::StartApache(const std::string& config, bool cgid) {
  const Account account = LookUp(user_);
  const std::string state = state_.path();
  // Pid file, mutexes and the cgid socket all live in run/, so nothing is written to system
  // run-time directories.
  MakeDirs(state + "/run");
  std::string modules = kApacheModules;
  auto load = [&modules](const std::string& name, const std::string& file) {
    return "LoadModule " + name + " " + modules + file + "\n";
  };
  // What a Debian Apache has after a2enmod cgid (or cgi) auth_basic authn_file authz_user env
  // alias: the modules, a run-time directory, and the whole file system denied by default.
  std::string main_config =
      (cgid ? load("mpm_event_module", "mod_mpm_event.so") : load("mpm_prefork_module", "mod_mpm_prefork.so")) +
      load("authz_core_module", "mod_authz_core.so") + load("authz_host_module", "mod_authz_host.so") +
      load("authz_user_module", "mod_authz_user.so") + load("authn_core_module", "mod_authn_core.so") +
      load("authn_file_module", "mod_authn_file.so") + load("auth_basic_module", "mod_auth_basic.so") +
      load("alias_module", "mod_alias.so") + load("env_module", "mod_env.so") +
      load("mime_module", "mod_mime.so") + load("reqtimeout_module", "mod_reqtimeout.so") +
      (cgid ? load("cgid_module", "mod_cgid.so") : load("cgi_module", "mod_cgi.so")) +
      "ServerRoot \"" + state + "\"\n"
      "ServerName 127.0.0.1\n"
      "Listen 127.0.0.1:" + std::to_string(port_) + "\n"
      "User " + user_ + "\n"
      "Group " + account.group_name + "\n"
      "PidFile \"" + state + "/run/apache2.pid\"\n"
      "DefaultRuntimeDir \"" + state + "/run\"\n"
      "Mutex file:" + state + "/run default\n" +
      (cgid ? "ScriptSock \"" + state + "/run/cgid.sock\"\n" : std::string()) +
      "ErrorLog \"" + state + "/error.log\"\n"
      "LogLevel warn\n"
      "TypesConfig /etc/mime.types\n"
      "Timeout 300\n"
      "DocumentRoot \"" + state + "/www\"\n"
      "<Directory />\n    Options FollowSymLinks\n    AllowOverride None\n    Require all denied\n</Directory>\n"
      "<Directory \"" + state + "/www\">\n    Require all granted\n</Directory>\n"
      "Include \"" + config + "\"\n";
  WriteFile(state + "/apache2.conf", main_config);
  // -DFOREGROUND keeps the master as the forked process, so it stays in the group Stop signals.
  server_.Start({kApache, "-f", state + "/apache2.conf", "-DFOREGROUND"}, state + "/server.out");
  // Apache listens before it has checked the whole configuration; the process id file comes after.
  const std::string pid_file = state + "/run/apache2.pid";
  server_.WaitUntil([this, pid_file] { return Exists(pid_file) && Accepts(port_); }, [this] { return ErrorLog(); });
}

// fcgiwrap has to be listening on its socket before nginx starts, because nginx forwards CGI
// requests to it.
void DeployedServer::StartNginx(const std::string& config) {
  const Account account = LookUp(user_);
  const std::string state = state_.path();
  // fcgiwrap as Debian's fcgiwrap.service runs it: as the web server's user, with a service
  // manager's small environment (fcgiwrap hands its own environment on to the program).
  MakeDirs(state + "/fcgi");
  ::chown((state + "/fcgi").c_str(), account.uid, account.gid);
  // The nginx snippet was rewritten in the constructor to use this exact socket path.
  const std::string socket = state + "/fcgi/fcgiwrap.socket";
  fcgiwrap_.Start({kFcgiwrap, "-c", "2", "-s", "unix:" + socket}, state + "/fcgiwrap.out", user_,
                  {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}});
  // The socket file appearing is the readiness signal. The fcgi directory is owned by the user
  // fcgiwrap runs as, so it can create the socket there.
  fcgiwrap_.WaitUntil([socket] { return Exists(socket); }, [this] { return ErrorLog(); });

  // All temp paths point into the state directory, so nginx needs none of its default directories.
  std::string main_config =
      "user " + user_ + " " + account.group_name + ";\n"
      "worker_processes 1;\n"
      "pid " + state + "/nginx.pid;\n"
      "error_log " + state + "/error.log warn;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " + state + "/body;\n"
      "  fastcgi_temp_path " + state + "/fastcgi;\n"
      "  proxy_temp_path " + state + "/proxy;\n"
      "  uwsgi_temp_path " + state + "/uwsgi;\n"
      "  scgi_temp_path " + state + "/scgi;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
      "    server_name localhost;\n"
      "    root " + state + "/www;\n"
      "    include " + config + ";\n"
      "  }\n"
      "}\n";
  WriteFile(state + "/nginx.conf", main_config);
  // The "daemon off;" setting keeps nginx's master in the foreground as the forked pid.
  server_.Start({kNginx, "-c", state + "/nginx.conf", "-g", "daemon off;"}, state + "/server.out");
  server_.WaitUntil([this] { return Accepts(port_); }, [this] { return ErrorLog(); });
}

// Joins the server's own error log, its captured stdout/stderr, and fcgiwrap's output. Any missing
// file contributes nothing.
std::string DeployedServer::ErrorLog() const {
  return ReadIfThere(state_.Sub("error.log")) + ReadIfThere(state_.Sub("server.out")) +
         ReadIfThere(state_.Sub("fcgiwrap.out"));
}

// ---- Http ----

std::string HttpReply::Header(const std::string& name) const {
  for (const std::string& line : weblib::SplitLines(headers)) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && weblib::SameText(line.substr(0, colon), name)) {
      return std::string(weblib::Trim(line.substr(colon + 1)));
    }
  }
  return std::string();
}

HttpReply Http(const HttpRequest& request) {
  ScopedTempDir io;
  // With a caller-supplied body_file, curl writes the body there and reply.body is left empty.
  const std::string body_file = request.body_file.empty() ? io.Sub("body") : request.body_file;
  std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--max-time", "120",
                                   "--dump-header", io.Sub("headers"), "--output", body_file};
  // The credentials string goes to curl's --user as given.
  if (!request.credentials.empty()) argv.insert(argv.end(), {"--user", request.credentials});
  if (!request.method.empty()) argv.insert(argv.end(), {"--request", request.method});
  if (!request.form.empty()) {
    // The encoded form is sent from a file with --data-binary, so curl passes its bytes unchanged.
    WriteFile(io.Sub("form"), FormBody(request.form));
    argv.insert(argv.end(), {"--header", "Content-Type: application/x-www-form-urlencoded", "--data-binary",
                             "@" + io.Sub("form")});
  }
  for (const auto& [name, value] : request.parts) {
    // A value starting with '@' goes through --form, so curl uploads the named file. Any other
    // value goes through --form-string and is sent literally.
    if (!value.empty() && value[0] == '@') {
      argv.insert(argv.end(), {"--form", name + "=" + value});
    } else {
      argv.insert(argv.end(), {"--form-string", name + "=" + value});
    }
  }
  argv.push_back(request.url);
  HttpReply reply;
  // A curl failure does not throw. Its exit status and stderr are returned for the test to check.
  reply.curl_status = RunProgram(argv, "", &reply.diagnostics);
  // Interim responses (100 Continue) come first; the last header block is the answer.
  std::string all = ReadIfThere(io.Sub("headers"));
  size_t start = 0;
  // A boundary only advances start when text follows it. For "HTTP/1.1 100
  // Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", start moves past the first blank line, and the final
  // one, with nothing after it, ends the loop.
  for (size_t p = all.find("\r\n\r\n"); p != std::string::npos && p + 4 < all.size(); p = all.find("\r\n\r\n", start)) {
    start = p + 4;
  }
  reply.headers = all.substr(start);
  size_t space = reply.headers.find(' ');
  // The status code is read after the first space of the status line: "HTTP/1.1 200 OK" gives 200.
  // Without a status line, code keeps its initial value.
  if (reply.headers.rfind("HTTP/", 0) == 0 && space != std::string::npos) {
    reply.code = std::atoi(reply.headers.c_str() + space + 1);
  }
  if (request.body_file.empty()) reply.body = ReadIfThere(body_file);
  return reply;
}

// GET, because neither form nor parts is set.
HttpReply HttpGet(const std::string& url, const std::string& credentials, const std::string& body_file) {
  HttpRequest r;
  r.url = url;
  r.credentials = credentials;
  r.body_file = body_file;
  return Http(r);
}

// The form is sent URL-encoded in the request body.
HttpReply HttpPostForm(const std::string& url, const std::string& credentials,
                       const std::vector<std::pair<std::string, std::string>>& form) {
  HttpRequest r;
  r.url = url;
  r.credentials = credentials;
  r.form = form;
  return Http(r);
}

// Sent as multipart form data. The rules for '@' values are those in Http.
HttpReply HttpPostParts(const std::string& url, const std::string& credentials,
                        const std::vector<std::pair<std::string, std::string>>& parts) {
  HttpRequest r;
  r.url = url;
  r.credentials = credentials;
  r.parts = parts;
  return Http(r);
}

}  // namespace testutil
