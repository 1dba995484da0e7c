// The CGI request: method, path information taken segment by segment, query fields, form fields
// of URL-encoded and multipart bodies, uploaded files (streamed into temporary files as they
// arrive, so memory does not grow with their size) and the raw body of any other content type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace weblib {

// A request that cannot be read: bad method, bad CONTENT_LENGTH, malformed or truncated body.
class ECGIError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The CGI variables, read once from the process environment (or given by a test).
class CgiEnvironment {
 public:
  CgiEnvironment() = default;
  explicit CgiEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  static CgiEnvironment FromProcess();
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const { return vars_.count(name) != 0; }
  void Set(const std::string& name, std::string value) { vars_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> vars_;
};

// Name/value pairs in arrival order; names are looked up without ASCII case, the first one wins.
class FieldList {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  std::string Value(std::string_view name) const;  // empty when absent
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct UploadedFile {
  std::string field_name;       // the form field's name
  std::string file_name;        // the name the browser sent (may be a client path)
  std::string content_type;
  std::string local_file_name;  // the temporary copy; removed with the request unless moved away
  int64_t size = 0;
};

struct RequestLimits {
  std::string upload_dir;                      // where uploads are streamed; empty: the temp directory
  size_t max_field_size = 64 * 1024 * 1024;    // a form field (not a file) held in memory
  size_t max_raw_content = 256 * 1024 * 1024;  // a raw body held in memory
};

class Request {
 public:
  // Reads the request: the variables from env, the body (CONTENT_LENGTH bytes at most) from body_fd.
  // Raises ECGIError for a missing or refused REQUEST_METHOD and for bodies that cannot be read.
  static std::unique_ptr<Request> Read(const CgiEnvironment& env, int body_fd, const RequestLimits& limits = {});
  ~Request();

  const std::string& method() const { return method_; }  // upper case: GET, POST or HEAD
  const std::string& path_info() const { return path_info_; }
  const std::string& query_string() const { return query_string_; }
  const std::string& content_type() const { return content_type_; }
  std::string Env(const std::string& name) const { return env_.Get(name); }

  // The next "/"-separated segment of the path information ("" when exhausted).
  std::string GetNextPathInfo();

  const FieldList& query_fields() const { return query_fields_; }
  const FieldList& content_fields() const { return content_fields_; }
  const std::vector<UploadedFile>& files() const { return files_; }
  const std::string& content() const { return content_; }

  // Test seam: a request built in memory.
  Request(CgiEnvironment env, std::string method, std::string path_info);
  FieldList& mutable_query_fields() { return query_fields_; }
  FieldList& mutable_content_fields() { return content_fields_; }
  std::vector<UploadedFile>& mutable_files() { return files_; }
  void set_content(std::string c) { content_ = std::move(c); }

 private:
  Request() = default;
  CgiEnvironment env_;
  std::string method_;
  std::string path_info_;
  std::string query_string_;
  std::string content_type_;
  size_t path_segments_taken_ = 0;
  FieldList query_fields_;
  FieldList content_fields_;
  std::vector<UploadedFile> files_;
  std::string content_;
};

// A web server ends a CGI program with SIGTERM when the client goes away. Dying on the spot would
// leave the temporary copies of uploads behind, so the signal only marks the request as abandoned:
// a read of the body that it interrupts (or that starts after it) fails with ECGIError, and the
// program unwinds and cleans up. If it has not ended `grace_seconds` later, SIGALRM ends it.
void InstallTerminationHandler(unsigned grace_seconds = 10);
inline constexpr const char* kRequestAbandoned = "The request was abandoned by the web server";
bool TerminationRequested();

// Decodes application/x-www-form-urlencoded text into fields ("+" is a blank, %XX a byte; a "%"
// that starts no valid escape is kept as it stands).
void ParseUrlEncoded(std::string_view text, FieldList& fields);
std::string UrlDecode(std::string_view text);

// Parameter of a header value such as 'multipart/form-data; boundary="x"' (quoted or bare),
// the parameter name compared without ASCII case. Empty when absent.
std::string HeaderParameter(std::string_view header_value, std::string_view name);
std::optional<std::string> FindHeaderParameter(std::string_view header_value, std::string_view name);

// Streams a multipart/form-data body from fd: fields into `fields`, files into temporary files
// in upload_dir. Reads at most `length` bytes. Raises ECGIError when the body is malformed or ends early.
void ParseMultipart(int fd, int64_t length, std::string_view boundary, const RequestLimits& limits,
                    FieldList& fields, std::vector<UploadedFile>& files);

}  // namespace weblib
