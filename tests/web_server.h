// Real web servers started by tests on 127.0.0.1 with a free port, each from a temporary directory
// of its own (never the system's configuration), serving the built velmora.cgi with tallyrun beside
// it. The program always runs as an unprivileged user, as it does when deployed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace testutil {

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool Accepts(int port);
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

// One server process (lighttpd, apache2, nginx, fcgiwrap) in a process group of its own, so that
// the workers it forks go with it. The destructor stops the group and reaps the process.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv[0] (an absolute path). With `run_as` set, the process takes that user's uid, gid
  // and supplementary groups first, as a service manager would. With `environment` non-empty it
  // is the whole environment of the process; otherwise the test's environment is inherited.
  // Output goes to `log_file`.
  void Start(const std::vector<std::string>& argv, const std::string& log_file, const std::string& run_as = "",
             const std::map<std::string, std::string>& environment = {});
  // Polls `ready` until it holds; throws with `diagnostics()` when the process ends first or 20 s pass.
  void WaitUntil(const std::function<bool()>& ready, const std::function<std::string()>& diagnostics);
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// What every web server fixture offers.
class WebServer {
 public:
  virtual ~WebServer() = default;
  int port() const { return port_; }
  // The program's URL + path_and_query, e.g. Url("/manage/Files").
  std::string Url(const std::string& path_and_query) const { return base_url_ + path_and_query; }
  // http://127.0.0.1:<port> + path
  std::string Root(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  virtual std::string ErrorLog() const = 0;

 protected:
  int port_ = 0;
  std::string base_url_;
};

// The configurations of deploy/, each run as a web server's main configuration would include it
// on Debian, with the installed paths pointed at a temporary directory.
enum class DeployedKind {
  kLighttpd,       // deploy/lighttpd/50-velmora.conf, mod_cgi
  kApacheCgid,     // deploy/apache/velmora.conf, event MPM with mod_cgid (Debian's default)
  kApacheCgi,      // deploy/apache/velmora.conf, prefork MPM with mod_cgi
  kNginxFcgiwrap,  // deploy/nginx/velmora.conf, fcgiwrap on a unix socket
};
std::string DeployedKindName(DeployedKind kind);
// The server's program (and fcgiwrap for nginx, htpasswd for all) is installed.
bool DeployedKindAvailable(DeployedKind kind);

class DeployedServer : public WebServer {
 public:
  // The program answers at /cgi-bin/velmora.cgi and gets `velmora_config_file` as its
  // configuration (it and the directories it names must be usable by `user`). Basic
  // authentication accepts login_user() / login_password(), from an htpasswd file made by
  // htpasswd -B.
  DeployedServer(DeployedKind kind, const std::string& velmora_config_file, const std::string& user = "www-data");
  ~DeployedServer() override;

  std::string ErrorLog() const override;
  std::string login_user() const { return "admin"; }
  std::string login_password() const { return "open sesame:42"; }
  // "user:password" for curl's --user.
  std::string Credentials() const { return login_user() + ":" + login_password(); }
  std::string HtpasswdFile() const { return state_.Sub("htpasswd"); }
  // The program's TEMP (uploads, and command captures under "proc-output/"), ending with "/".
  std::string TempDir() const { return state_.path() + "/tmp/"; }

 private:
  void StartLighttpd(const std::string& config);
  void StartApache(const std::string& config, bool cgid);
  void StartNginx(const std::string& config);

  DeployedKind kind_;
  std::string user_;
  ScopedTempDir state_{"/tmp"};
  ServerProcess fcgiwrap_;
  ServerProcess server_;
};

// One HTTP exchange through curl (no shell).
struct HttpRequest {
  std::string url;
  std::string credentials;  // "user:password" for basic authentication; empty: none
  std::string method;       // empty: GET, or POST when there is a body or parts
  std::vector<std::pair<std::string, std::string>> form;  // URL-encoded POST fields
  // multipart/form-data parts: name and value; a value starting with "@" names a file to upload
  // (curl's -F syntax, e.g. "@/tmp/x.fbk;filename=x.fbk").
  std::vector<std::pair<std::string, std::string>> parts;
  std::string body_file;  // where to store the body; empty: keep it in HttpReply::body
};

struct HttpReply {
  int curl_status = -1;  // curl's exit code
  int code = 0;          // status code of the final response
  std::string headers;   // header block of the final response
  std::string body;      // empty when HttpRequest::body_file was set
  std::string diagnostics;
  // Value of the first header of that name in the final response ("" if absent).
  std::string Header(const std::string& name) const;
};

HttpReply Http(const HttpRequest& request);
HttpReply HttpGet(const std::string& url, const std::string& credentials = "", const std::string& body_file = "");
HttpReply HttpPostForm(const std::string& url, const std::string& credentials,
                       const std::vector<std::pair<std::string, std::string>>& form);
HttpReply HttpPostParts(const std::string& url, const std::string& credentials,
                        const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace testutil

#define REQUIRE_DEPLOYED_SERVER(kind)                                                              \
  do {                                                                                             \
    if (!testutil::DeployedKindAvailable(kind)) {                                                  \
      if (testutil::ServicesRequired()) FAIL() << testutil::DeployedKindName(kind) << " is missing"; \
      GTEST_SKIP() << testutil::DeployedKindName(kind) << " is missing";                           \
    }                                                                                              \
  } while (0)
