// Helpers for tests: temporary directories, files, and running velmora.cgi as a web server would
// (CGI variables in the environment, the body on standard input, the reply parsed from stdout).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// A fresh directory, removed with everything in it when the object goes away.
class ScopedTempDir {
 public:
  ScopedTempDir();
  explicit ScopedTempDir(const std::string& parent);  // e.g. "/dev/shm"
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);
void RemoveTree(const std::string& path);

struct CgiCall {
  std::string method = "GET";
  std::string path_info;
  std::string query;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_length;  // default: the body's size (POST only)
  std::string config_file = "/nonexistent/velmora.cfg";
  std::map<std::string, std::string> env;     // extra or overriding variables
  std::string program;                        // default: the built velmora.cgi
  std::optional<std::pair<unsigned, unsigned>> run_as;  // uid, gid: run unprivileged (tests run as root)
  int timeout_seconds = 0;  // > 0: the program is killed after that long and the reply has timed_out
};

struct CgiReply {
  int exit_status = -1;  // as from waitpid; -1000 - signal when killed
  int code = 0;          // from the Status line
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  std::string stderr_text;
  bool timed_out = false;
  std::string Header(const std::string& name) const;  // first header of that name, or ""
};

CgiReply RunCgi(const CgiCall& call);

// Body and content type of a multipart/form-data POST.
struct MultipartPart {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;  // set: a file part
  std::string content_type = "application/octet-stream";
};
MultipartPart FieldPart(const std::string& name, const std::string& value);
MultipartPart FilePart(const std::string& name, const std::string& data, const std::string& client_name);
std::pair<std::string, std::string> BuildMultipart(const std::vector<MultipartPart>& parts,
                                                   const std::string& boundary = "XxVelmoraBoundaryxX");

// "a=b&c=d" with %-escapes.
std::string UrlEncode(const std::string& s);
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace testutil

namespace testutil {

// The local Firebird server's administrator, from /etc/firebird/3.0/SYSDBA.password (or the
// variables VELMORA_TEST_FB_USER / VELMORA_TEST_FB_PASSWORD).
struct FirebirdLogin {
  std::string user;
  std::string password;
};
FirebirdLogin Firebird();
// True when a server accepts connections on 127.0.0.1:3050.
bool FirebirdRunning();
// Tests that need a service skip without it, unless VELMORA_REQUIRE_SERVICES=1 (CI), where they fail.
bool ServicesRequired();

// Runs a program with arguments and optional standard input, without a shell; returns the exit
// status (-1000 - signal when killed) and fills output with stdout and stderr combined.
int RunProgram(const std::vector<std::string>& argv, const std::string& input = "", std::string* output = nullptr,
               const std::map<std::string, std::string>& extra_env = {});

// Creates a database at `path` through the server and runs `sql` (statements ending in ";") in it.
// The directory is opened up for the server's user. Raises on failure.
void CreateDatabase(const std::string& path, const std::string& sql = "");

}  // namespace testutil

#define REQUIRE_FIREBIRD()                                                         \
  do {                                                                             \
    if (!testutil::FirebirdRunning()) {                                            \
      if (testutil::ServicesRequired()) FAIL() << "Firebird server is not running"; \
      GTEST_SKIP() << "Firebird server is not running";                            \
    }                                                                              \
  } while (0)
