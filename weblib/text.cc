/*
 * ASCII-only text helpers: case mapping and comparison, trimming, escaping for HTML text and
 * header values, a ".." path-segment test, strict integer parsing, line splitting, and a minimal
 * %s formatter. Each function stands alone and keeps no state.
 */
#include "weblib/text.h"

#include <cerrno>
#include <cstdlib>

namespace weblib {

// Only A–Z change, so bytes of multi-byte UTF-8 sequences pass through unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The length check comes first; the comparison is then byte by byte, with case folded only for
// ASCII letters.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The casts to unsigned char keep bytes from 0x80 up from being taken as negative and trimmed as
// blanks.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string HeaderValueEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Every control byte, DEL included, becomes '_'. The length is kept, so "a\r\nb" turns into
    // "a__b".
    out.push_back(u < 0x20 || u == 0x7F ? '_' : c);
  }
  return out;
}

// Splits on '/' and compares each part whole. "a/../b" and a trailing ".." match, while "a/..b"
// and "..." do not.
bool HasDotDotSegment(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The hand check rejects what strtoll would otherwise take, such as leading blanks, trailing
  // junk, or a lone sign.
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  // The copy supplies the NUL terminator that strtoll needs and a string_view does not guarantee.
  std::string copy(s);
  errno = 0;
  long long v = std::strtoll(copy.c_str(), nullptr, 10);
  // Out-of-range input sets ERANGE. "9223372036854775808" is rejected, while
  // "-9223372036854775808" parses.
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // A CR followed by LF counts as one line end. "a\r\nb\n" gives "a" and "b", and "a\n\nb"
      // keeps the empty middle line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

namespace {
// Each "%s" takes the next argument in order. Once the arguments run out, any further "%s" is
// copied literally, and no other % sequence has a meaning.
std::string FormatImpl(const char* format, const std::string_view* args, size_t count) {
  std::string out;
  size_t next = 0;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && next < count) {
      out.append(args[next++]);
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}
}  // namespace

std::string Format(const char* format, std::string_view a) { return FormatImpl(format, &a, 1); }

std::string Format(const char* format, std::string_view a, std::string_view b) {
  std::string_view args[] = {a, b};
  return FormatImpl(format, args, 2);
}

}  // namespace weblib
