// Small text helpers shared by every part of the program: ASCII case rules, escaping by
// destination, the ".." path check, decimal parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace weblib {

char LowerAscii(char c);
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive equality

// Trims leading and trailing blanks and control characters (bytes up to 0x20).
std::string_view Trim(std::string_view s);

// Escaping, one function per destination.
std::string HtmlEscape(std::string_view s);  // element text: & < >
// A header value: control characters (CR, LF, NUL, ...) cannot end or add header lines.
std::string HeaderValueEscape(std::string_view s);

// True when one of the "/"-separated parts of path is exactly "..". A NUL byte anywhere counts too:
// the kernel would cut the name there, so it would name something else than it shows.
bool HasDotDotSegment(std::string_view path);

// Strict decimal integer: optional sign, digits only, in range.
std::optional<int64_t> ParseInt64(std::string_view s);

// Splits text into lines at LF, CR LF or CR; a final line end does not start another line.
std::vector<std::string> SplitLines(std::string_view text);

std::string Format(const char* format, std::string_view a);
std::string Format(const char* format, std::string_view a, std::string_view b);

}  // namespace weblib
