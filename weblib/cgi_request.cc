/*
 * Reads a CGI request from the environment and a body descriptor. Request::Read checks
 * REQUEST_METHOD and copies PATH_INFO, QUERY_STRING and CONTENT_TYPE. It decodes the query, and
 * only for POST does it choose by media type between URL-encoded decoding, the multipart parser
 * and keeping the raw body. A SIGTERM handler sets a flag that ReadBody checks before every read,
 * so an abandoned request unwinds to the destructor, which unlinks leftover uploads.
 * GetNextPathInfo walks the path segments using a counter kept in the request.
 */
#include "weblib/cgi_request.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "weblib/files.h"
#include "weblib/text.h"

// The process environment array, ended by a null pointer; FromProcess walks it directly.
extern char** environ;

namespace weblib {

CgiEnvironment CgiEnvironment::FromProcess() {
  CgiEnvironment env;
  // Each entry is split at its first "=", so "A=b=c" gives A -> "b=c". Entries without "=" are
  // skipped, and because emplace does not replace, a name that appears twice keeps its first
  // value.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Returns an empty string both for an absent name and for one set to empty; Has tells the two
// apart.
std::string CgiEnvironment::Get(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

// Linear scan in arrival order with SameText, so Value("A") finds a field added as "a" and the
// earliest of duplicate names wins.
std::string FieldList::Value(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameText(n, name)) return v;
  }
  return std::string();
}

bool FieldList::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameText(f.first, name)) return true;
  }
  return false;
}

namespace {

// Value of one hex digit, or -1 so that callers can refuse a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Declared volatile sig_atomic_t because the signal handler writes it while ordinary code reads
// it.
volatile sig_atomic_t termination_requested = 0;
// Stored by InstallTerminationHandler; the handler passes it to alarm.
unsigned termination_grace_seconds = 10;

// Only marks the request and arms SIGALRM, whose default action ends the process; another SIGTERM
// restarts the alarm with the full grace period.
void OnTerminate(int) {
  termination_requested = 1;
  ::alarm(termination_grace_seconds);
}

// Reads up to `length` bytes; a body that ends early is taken as it came (no wait for more).
std::string ReadBody(int fd, int64_t length, size_t limit) {
  // Checked against the announced length before anything is read, so an oversized body is refused
  // without buffering it. The length is not negative here because Read rejects a negative
  // CONTENT_LENGTH.
  if (static_cast<uint64_t>(length) > limit) {
    throw ECGIError("Request body of " + std::to_string(length) + " bytes is too large");
  }
  std::string body;
  body.reserve(static_cast<size_t>(length));
  char buf[65536];
  int64_t left = length;
  while (left > 0) {
    // Tested at the top of every pass: when SIGTERM interrupts the read below with EINTR, the loop
    // comes back here and throws instead of reading again.
    if (TerminationRequested()) throw ECGIError(kRequestAbandoned);
    // Asks for no more than the bytes still announced, so data beyond CONTENT_LENGTH stays unread
    // on the descriptor.
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ECGIError("Error reading the request body");
    }
    if (n == 0) break;  // the client sent less than it announced: take what came
    body.append(buf, static_cast<size_t>(n));
    left -= n;
  }
  return body;
}

}  // namespace

// The grace period is stored before the handler is installed, so the very first SIGTERM already
// uses it.
void InstallTerminationHandler(unsigned grace_seconds) {
  termination_grace_seconds = grace_seconds;
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  // No other signal is blocked while the handler runs.
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns at once
  ::sigaction(SIGTERM, &action, nullptr);
}

bool TerminationRequested() { return termination_requested != 0; }

// Works byte by byte, and decoded bytes may be NUL or "/", as in "%2e%2e%2f" -> "../".
std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits on "&" and then on the first "=". Empty pairs, such as the gap in "a&&b", are skipped,
// and a pair without "=" becomes a field with an empty value. Fields are appended, so repeated
// names are all kept.
void ParseUrlEncoded(std::string_view text, FieldList& fields) {
  size_t start = 0;
  // The "<=" lets the piece after the last "&" be read; the break below ends the loop.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        fields.Add(UrlDecode(pair), std::string());
      } else {
        fields.Add(UrlDecode(pair.substr(0, eq)), UrlDecode(pair.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

std::string HeaderParameter(std::string_view header_value, std::string_view name) {
  return FindHeaderParameter(header_value, name).value_or(std::string());
}

// Skips the leading token up to the first ";" and then checks one parameter at a time. It returns
// nullopt rather than "" when nothing matches, so callers can tell an absent parameter from an
// empty one.
std::optional<std::string> FindHeaderParameter(std::string_view header_value, std::string_view name) {
  size_t pos = header_value.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < header_value.size() && (header_value[pos] == ' ' || header_value[pos] == '\t')) ++pos;
    size_t eq = header_value.find('=', pos);
    size_t semi = header_value.find(';', pos);
    // A segment with no "=" before the next ";" is not a parameter and is stepped over.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      pos = semi;
      continue;
    }
    std::string_view key = Trim(header_value.substr(pos, eq - pos));
    size_t vpos = eq + 1;
    while (vpos < header_value.size() && (header_value[vpos] == ' ' || header_value[vpos] == '\t')) ++vpos;
    std::string value;
    size_t next;
    // A quoted value runs to the next quote that is not escaped, so blanks and ";" inside it are
    // kept: "\"a b;c\"" gives "a b;c". Without a closing quote, the rest of the string is taken.
    if (vpos < header_value.size() && header_value[vpos] == '"') {
      size_t i = vpos + 1;
      while (i < header_value.size() && header_value[i] != '"') {
        // A backslash quotes the next character, except before a path separator: browsers send
        // Windows client paths with unescaped backslashes.
        if (header_value[i] == '\\' && i + 1 < header_value.size() && header_value[i + 1] == '"') ++i;
        value.push_back(header_value[i]);
        ++i;
      }
      // Any text between the closing quote and the next ";" is ignored.
      next = header_value.find(';', i);
    } else {
      next = header_value.find(';', vpos);
      value = std::string(Trim(header_value.substr(vpos, next == std::string_view::npos ? std::string_view::npos : next - vpos)));
    }
    // The first parameter whose name matches wins.
    if (SameText(key, name)) return value;
    pos = next;
  }
  return std::nullopt;
}

Request::Request(CgiEnvironment env, std::string method, std::string path_info)
    : env_(std::move(env)), method_(std::move(method)), path_info_(std::move(path_info)) {}

std::unique_ptr<Request> Request::Read(const CgiEnvironment& env, int body_fd, const RequestLimits& limits) {
  // The default constructor is private, so plain new is used here rather than make_unique.
  std::unique_ptr<Request> req(new Request());
  req->env_ = env;
  if (!env.Has("REQUEST_METHOD")) throw ECGIError("No REQUEST_METHOD passed from server.");
  // The method is upper-cased before the check, so "get" is accepted and stored as "GET".
  std::string method = UpperAscii(env.Get("REQUEST_METHOD"));
  if (method != "GET" && method != "POST" && method != "HEAD") {
    throw ECGIError("Invalid REQUEST_METHOD passed from server.");
  }
  req->method_ = method;
  req->path_info_ = env.Get("PATH_INFO");
  req->query_string_ = env.Get("QUERY_STRING");
  req->content_type_ = env.Get("CONTENT_TYPE");
  // The query string is decoded for every method, into a list kept apart from the body's fields.
  ParseUrlEncoded(req->query_string_, req->query_fields_);

  // GET and HEAD bodies are never read.
  if (method != "POST") return req;
  std::string length_text = env.Get("CONTENT_LENGTH");
  int64_t length = 0;
  // A missing CONTENT_LENGTH means an empty body; blanks around the number are trimmed.
  if (!length_text.empty()) {
    std::optional<int64_t> parsed = ParseInt64(Trim(length_text));
    if (!parsed || *parsed < 0) throw ECGIError("Invalid CONTENT_LENGTH passed from server: " + length_text);
    length = *parsed;
  }
  // Parameters are cut off and case is folded: "Application/X-WWW-Form-Urlencoded; charset=UTF-8"
  // becomes "application/x-www-form-urlencoded".
  std::string media_type = LowerAscii(Trim(req->content_type_.substr(0, req->content_type_.find(';'))));
  RequestLimits effective = limits;
  // Only the multipart branch uses the upload directory, and only it receives this default.
  if (effective.upload_dir.empty()) effective.upload_dir = TempDirectory();
  if (media_type == "application/x-www-form-urlencoded") {
    ParseUrlEncoded(ReadBody(body_fd, length, limits.max_raw_content), req->content_fields_);
  } else if (media_type == "multipart/form-data") {
    std::string boundary = HeaderParameter(req->content_type_, "boundary");
    // Checked before any byte of the body is read.
    if (boundary.empty()) throw ECGIError("Missing boundary in multipart content type");
    ParseMultipart(body_fd, length, boundary, effective, req->content_fields_, req->files_);
  } else {
    req->content_ = ReadBody(body_fd, length, limits.max_raw_content);
  }
  return req;
}

Request::~Request() {
  // Uploads that no handler moved away are not left behind in the temporary directory.
  for (const auto& f : files_) {
    // Entries with an empty local name are skipped, and failures of unlink are ignored.
    if (!f.local_file_name.empty()) ::unlink(f.local_file_name.c_str());
  }
}

// Each call strips one leading and one trailing "/", then walks to segment number
// path_segments_taken_ and advances that counter. For example, "a//b/" yields "a", "", "b" and
// then "" on every later call.
std::string Request::GetNextPathInfo() {
  std::string_view p = path_info_;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  size_t index = 0;
  size_t start = 0;
  for (;;) {
    if (start > p.size()) return std::string();
    size_t slash = p.find('/', start);
    if (index == path_segments_taken_) {
      ++path_segments_taken_;
      // For an empty path the first call still counts one segment and returns "".
      if (p.empty()) return std::string();
      return std::string(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    }
    // Past the last segment: returns "" without advancing the counter.
    if (slash == std::string_view::npos) return std::string();
    start = slash + 1;
    ++index;
  }
}

}  // namespace weblib
