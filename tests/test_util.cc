/*
 * Test helpers that make and remove temporary trees, read and write files, and start child
 * programs with their standard streams redirected to files in a fresh temporary directory. RunCgi
 * builds a CGI environment from a filtered copy of the parent's variables plus the call's fields,
 * forks and execs velmora.cgi, waits (optionally with a deadline), then splits the captured output
 * into status, headers and body. RunProgram uses the same fork, redirect and wait pattern for
 * arbitrary programs, and CreateDatabase drives isql-fb through it with the login from Firebird().
 * Multipart and URL-encoded body builders produce request bodies for the CGI calls.
 */
#include "tests/test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// Read only by RunCgi, which copies a few selected variables from it into the child's environment.
extern char** environ;

namespace testutil {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() : ScopedTempDir(fs::temp_directory_path().string()) {}

ScopedTempDir::ScopedTempDir(const std::string& parent) {
  // mkdtemp replaces the trailing XXXXXX in place, so the writable buffer of templ ends up holding
  // the created path.
  std::string templ = parent + "/velmora-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed in " + parent);
  path_ = templ;
}

// RemoveTree reports every failure into an error_code and ignores it, so a tree that cannot be
// removed does not raise from the destructor.
ScopedTempDir::~ScopedTempDir() { RemoveTree(path_); }

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Make everything writable first so that permission tests do not leave trees behind.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped so that chmod never follows a link out of the tree; 0700
    // restores the write and search bits remove_all needs to delete entries.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  // trunc replaces any earlier content; binary mode keeps NUL and CR bytes exactly as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Succeeds if the directory already exists; other failures throw from this non-error_code
// overload.
void MakeDirs(const std::string& path) { fs::create_directories(path); }

std::string CgiReply::Header(const std::string& name) const {
  // Names are compared case-insensitively and the first match wins; a missing header and an empty
  // value both give "".
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::string();
}

CgiReply RunCgi(const CgiCall& call) {
  ScopedTempDir io;
  const std::string in_path = io.Sub("stdin");
  const std::string out_path = io.Sub("stdout");
  const std::string err_path = io.Sub("stderr");
  WriteFile(in_path, call.body);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // Keep what the machine needs (PATH, TEMP dirs, ISC_*); the CGI variables come from the call.
    if (name == "PATH" || name == "HOME" || name == "TMP" || name == "TEMP" || name == "TMPDIR" ||
        name.rfind("ISC_", 0) == 0 || name == "LANG" || name == "TZ") {
      env[name] = entry.substr(eq + 1);
    }
  }
  // These fixed CGI variables overwrite any inherited ones; call.env is applied last, so a test
  // can still replace any of them.
  env["GATEWAY_INTERFACE"] = "CGI/1.1";
  env["SERVER_PROTOCOL"] = "HTTP/1.1";
  env["SCRIPT_NAME"] = "/velmora.cgi";
  env["REQUEST_METHOD"] = call.method;
  env["PATH_INFO"] = call.path_info;
  env["QUERY_STRING"] = call.query;
  env["VELMORA_CONFIG"] = call.config_file;
  if (!call.content_type.empty()) env["CONTENT_TYPE"] = call.content_type;
  // An explicit content_length is sent as given, even if it disagrees with the body; otherwise a
  // POST with an empty body gets "0" and a GET with no body gets no CONTENT_LENGTH.
  if (call.content_length) {
    env["CONTENT_LENGTH"] = *call.content_length;
  } else if (!call.body.empty() || call.method == "POST") {
    env["CONTENT_LENGTH"] = std::to_string(call.body.size());
  }
  for (const auto& [k, v] : call.env) env[k] = v;

  // envp points into env_strings, so both must live until execve; they are built before fork so
  // the child only reads them.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = call.program.empty() ? std::string(VELMORA_CGI_PATH) : call.program;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child's own exit codes 120 (open failed), 122 (dropping privileges failed) and 121
    // (execve failed) let a test tell setup failures from the program's result.
    if (in < 0 || out < 0 || err < 0) _exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (call.run_as) {
      // Groups are cleared and the gid set before setuid, because once the uid is no longer root
      // the process may not change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(call.run_as->second) != 0 || ::setuid(call.run_as->first) != 0) {
        _exit(122);
      }
    }
    char* argv[] = {program.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    _exit(121);
  }
  int status = 0;
  bool timed_out = false;
  // With a deadline the child is polled every 5 ms; once it passes, SIGKILL is sent and a blocking
  // wait reaps it, so status holds the signal.
  if (call.timeout_seconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(call.timeout_seconds);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        timed_out = true;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CgiReply reply;
  reply.timed_out = timed_out;
  // A signal death is encoded below -1000, e.g. SIGKILL (9) gives -1009, so it never collides with
  // a normal exit code.
  reply.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
  // The child has ended by now, so both capture files are complete.
  reply.raw = ReadFile(out_path);
  reply.stderr_text = ReadFile(err_path);
  // Under the sanitizer build every run of the program is checked, whatever the test looks at.
  if (reply.stderr_text.find("Sanitizer") != std::string::npos ||
      reply.stderr_text.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << "velmora.cgi reported a sanitizer error:\n" << reply.stderr_text;
  }
  // A CRLF blank line is preferred and a bare LF blank line is the fallback; e.g. "Status: 404 Not
  // Found\r\n\r\nx" gives code 404, reason "Not Found", body "x". Without either separator, all
  // output is parsed as headers and the body is empty.
  size_t end = reply.raw.find("\r\n\r\n");
  size_t sep = 4;
  if (end == std::string::npos) {
    end = reply.raw.find("\n\n");
    sep = 2;
  }
  std::string head = end == std::string::npos ? reply.raw : reply.raw.substr(0, end);
  reply.body = end == std::string::npos ? std::string() : reply.raw.substr(end + sep);
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    // getline leaves the CR of CRLF lines, which would otherwise end up in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // The Status line sets code and reason and is not kept among headers; atoi gives 0 for a
    // non-numeric value.
    if (strcasecmp(name.c_str(), "Status") == 0) {
      reply.code = std::atoi(value.c_str());
      size_t blank = value.find(' ');
      reply.reason = blank == std::string::npos ? std::string() : value.substr(blank + 1);
    } else {
      reply.headers.emplace_back(name, value);
    }
  }
  return reply;
}

MultipartPart FieldPart(const std::string& name, const std::string& value) {
  MultipartPart p;
  p.name = name;
  p.value = value;
  return p;
}

MultipartPart FilePart(const std::string& name, const std::string& data, const std::string& client_name) {
  MultipartPart p = FieldPart(name, data);
  p.file_name = client_name;
  return p;
}

// Every part opens with "--boundary", only file parts carry a Content-Type line, and a final
// "--boundary--" closes the body; the second element is the matching Content-Type header value.
std::pair<std::string, std::string> BuildMultipart(const std::vector<MultipartPart>& parts,
                                                   const std::string& boundary) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
    body += "\r\n";
    if (p.file_name) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {body, "multipart/form-data; boundary=" + boundary};
}

std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Only letters, digits and "-_.~" stay literal; everything else becomes uppercase %XX,
    // including space, e.g. "a b/" gives "a%20b%2F".
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // The '&' goes only between pairs, so an empty list gives an empty body.
    if (!out.empty()) out.push_back('&');
    out += UrlEncode(k) + "=" + UrlEncode(v);
  }
  return out;
}

}  // namespace testutil

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace testutil {

bool ServicesRequired() {
  const char* v = std::getenv("VELMORA_REQUIRE_SERVICES");
  // Only the exact value "1" counts; any other value means not required.
  return v && std::string(v) == "1";
}

FirebirdLogin Firebird() {
  FirebirdLogin login{"SYSDBA", ""};
  if (const char* u = std::getenv("VELMORA_TEST_FB_USER")) login.user = u;
  // A password from the environment wins and the password file is not read.
  if (const char* p = std::getenv("VELMORA_TEST_FB_PASSWORD")) {
    login.password = p;
    return login;
  }
  // If the file is missing, the loop never runs and the password stays empty; if several lines
  // match, the last one wins.
  std::ifstream in("/etc/firebird/3.0/SYSDBA.password");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ISC_PASSWORD=", 0) == 0) {
      // 13 is the length of "ISC_PASSWORD="; surrounding double quotes are stripped after it.
      std::string v = line.substr(13);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      login.password = v;
    }
  }
  return login;
}

bool FirebirdRunning() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3050);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a completed connection counts; refusal or any other error gives false.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// The child gets a copy of the parent's environment plus extra_env, set after fork so the parent
// is untouched. execv does no PATH search, so argv[0] must be a path. stderr shares the stdout
// file, which gives the combined output.
int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               const std::map<std::string, std::string>& extra_env) {
  ScopedTempDir io;
  WriteFile(io.Sub("in"), input);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = ::open(io.Sub("in").c_str(), O_RDONLY);
    int out = ::open(io.Sub("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (const auto& [k, v] : extra_env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // 127 marks an execv failure, e.g. a wrong program path.
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = ReadFile(io.Sub("out"));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

void CreateDatabase(const std::string& path, const std::string& sql) {
  FirebirdLogin fb = Firebird();
  std::string dir = path.substr(0, path.rfind('/'));
  ::chmod(dir.c_str(), 0777);  // the server, running as firebird, creates the file
  // The database is named through "localhost:" so the server process creates the file; -bail makes
  // isql-fb stop at the first failing statement with a nonzero status, which is raised here
  // together with its output.
  std::string script = "CREATE DATABASE 'localhost:" + path + "' USER '" + fb.user + "' PASSWORD '" + fb.password +
                       "';\n" + sql + "\nCOMMIT;\nEXIT;\n";
  std::string out;
  int rc = RunProgram({"/usr/bin/isql-fb", "-q", "-bail"}, script, &out);
  if (rc != 0) throw std::runtime_error("isql-fb failed (" + std::to_string(rc) + "): " + out);
}

}  // namespace testutil
