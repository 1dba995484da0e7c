// Recursive-descent JSON reader. Member order and repeated names are kept, integers that fit in
// 64 bits stay integers, and strings are taken as bytes (invalid UTF-8 passes through unchanged).
#include <cerrno>
#include <cstdlib>
#include <string>

#include "weblib/json.h"

namespace weblib {
namespace {

// The top-level value is depth 0 and each array or object adds one, so values up to depth 512 are
// read and a value at depth 513 raises EJSONParser before the recursion goes further.
constexpr int kMaxDepth = 512;  // deeper nesting is refused instead of exhausting the stack

// Holds a view of the text and a cursor; each Parse method starts with pos_ on the first character
// of its value and leaves pos_ just past it, so callers skip blanks and check the next character
// themselves.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Blank text gives nullopt; otherwise exactly one value is allowed with only blanks around it,
  // so "1 2" raises at the second value.
  std::optional<JsonValue> ParseDocument() {
    SkipBlanks();
    if (pos_ == text_.size()) return std::nullopt;
    JsonValue v = ParseValue(0);
    SkipBlanks();
    if (pos_ != text_.size()) Fail("Unexpected character after the JSON value");
    return v;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    // pos_ is zero-based, so the message reports it plus one; at the end of the text this is one
    // past the last character.
    throw EJSONParser("Error at position " + std::to_string(pos_ + 1) + ": " + what);
  }

  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Consume(std::string_view word) {
    // substr clamps at the end of the text, so a word cut short such as "tru" just compares
    // unequal instead of reading past the end.
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  JsonValue ParseValue(int depth) {
    if (depth > kMaxDepth) Fail("JSON nesting too deep");
    SkipBlanks();
    if (pos_ >= text_.size()) Fail("Unexpected end of JSON text");
    char c = text_[pos_];
    switch (c) {
      case '{': return ParseObject(depth);
      case '[': return ParseArray(depth);
      case '"': return JsonValue::String(ParseString());
      case 't':
        if (Consume("true")) return JsonValue::Boolean(true);
        break;
      case 'f':
        if (Consume("false")) return JsonValue::Boolean(false);
        break;
      case 'n':
        if (Consume("null")) return JsonValue::Null();
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
    }
    // Reached for any unknown character and for a t, f or n that does not start its word; Fail
    // never returns, so nothing is needed after it.
    Fail(std::string("Unexpected character '") + c + "'");
  }

  JsonValue ParseObject(int depth) {
    ++pos_;  // '{'
    JsonValue obj = JsonValue::Object();
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      SkipBlanks();
      // Also reached right after a comma, so a trailing comma such as {"a":1,} raises here.
      if (pos_ >= text_.size() || text_[pos_] != '"') Fail("Expected a member name in double quotes");
      std::string name = ParseString();
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') Fail("Expected ':' after a member name");
      ++pos_;
      // Add appends, so member order and repeated names survive reading.
      obj.Add(std::move(name), ParseValue(depth + 1));
      SkipBlanks();
      if (pos_ >= text_.size()) Fail("Unexpected end of JSON text in an object");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      Fail("Expected ',' or '}' in an object");
    }
  }

  JsonValue ParseArray(int depth) {
    ++pos_;  // '['
    JsonValue arr = JsonValue::Array();
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      arr.Add(ParseValue(depth + 1));
      SkipBlanks();
      if (pos_ >= text_.size()) Fail("Unexpected end of JSON text in an array");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      Fail("Expected ',' or ']' in an array");
    }
  }

  unsigned ParseHex4() {
    // The length check comes first, so the loop never reads past the end of the text.
    if (pos_ + 4 > text_.size()) Fail("Unexpected end of JSON text in a \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else Fail("Invalid hexadecimal digit in a \\u escape");
    }
    return v;
  }

  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string ParseString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) Fail("Unterminated string");
      char c = text_[pos_++];
      // Every byte other than the quote and backslash, raw control characters and invalid UTF-8
      // included, is copied as it stands.
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) Fail("Unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = ParseHex4();
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            unsigned low = ParseHex4();
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate: keep it as it is
            }
          }
          // A single escape is at most 0xFFFF, so the four-byte branch of AppendUtf8 is reached
          // only through a combined pair.
          AppendUtf8(out, cp);
          break;
        }
        default: Fail(std::string("Invalid escape '\\") + e + "' in a string");
      }
    }
  }

  JsonValue ParseNumber() {
    size_t start = pos_;
    bool is_float = false;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !IsDigit(text_[pos_])) Fail("Invalid number");
    // A leading zero ends the integer part, so "01" reads as 0 and the trailing 1 then raises in
    // ParseDocument.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= text_.size() || !IsDigit(text_[pos_])) Fail("Invalid number");
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !IsDigit(text_[pos_])) Fail("Invalid number");
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    std::string number(text_.substr(start, pos_ - start));
    if (!is_float) {
      // errno is cleared because strtoll sets it only on error; an integer out of range, such as
      // 9223372036854775808, sets ERANGE and falls through to a float.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(number.c_str(), &end, 10);
      if (errno == 0 && end == number.c_str() + number.size()) return JsonValue::Integer(v);
    }
    // Reached for any fraction or exponent and for integers too large for 64 bits; the scan above
    // has already checked the syntax.
    return JsonValue::Float(std::strtod(number.c_str(), nullptr));
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<JsonValue> ParseJson(std::string_view text) { return Reader(text).ParseDocument(); }

}  // namespace weblib
