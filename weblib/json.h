// JSON values, reader and writer.
//
// The writer produces one exact text form that the browser front end was built against:
//   objects "{ " members ", " " }" (or "{}"), members "name" : value, arrays "[" a, b "]" (or "[]"),
//   floats as " 2.50000000000000E+001" (15 significant digits, sign or blank in front),
//   strings escape " \ / \b \t \n \f \r and write every other byte unchanged.
// Objects keep member order and allow a name to repeat.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace weblib {

class EJSONParser : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when a value is read as a kind it does not hold (e.g. the first element of an empty array).
class EJSON : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonValue {
 public:
  enum class Kind { Null, Boolean, Integer, Float, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;  // null
  static JsonValue Null() { return JsonValue(); }
  static JsonValue Boolean(bool b);
  static JsonValue Integer(int64_t i);
  static JsonValue Float(double d);
  static JsonValue String(std::string s);
  static JsonValue Array();
  static JsonValue Object();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBoolean() const { return kind_ == Kind::Boolean; }
  bool IsInteger() const { return kind_ == Kind::Integer; }
  bool IsFloat() const { return kind_ == Kind::Float; }
  bool IsNumber() const { return IsInteger() || IsFloat(); }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // Strict accessors: raise EJSON when the value is of another kind.
  bool AsBoolean() const;
  int64_t AsInteger() const;  // floats are truncated
  double AsFloat() const;
  const std::string& AsString() const;

  // The value as text: a string as it stands, a number or boolean in its JSON form.
  // Null, arrays and objects raise EJSON ("cannot be taken as text").
  std::string AsText() const;

  // Arrays and objects both have elements; an object's elements are its member values.
  size_t Count() const;
  const JsonValue& operator[](size_t index) const;  // raises EJSON when out of range
  JsonValue& operator[](size_t index);

  // Array building.
  JsonValue& Add(JsonValue element);
  // Object building: appends a member (a repeated name is kept as a second member).
  JsonValue& Add(std::string name, JsonValue value);

  // Object lookup: the first member with exactly this name, or nullptr.
  const JsonValue* Find(std::string_view name) const;
  JsonValue* Find(std::string_view name);

  const std::vector<Member>& members() const { return members_; }
  const std::vector<JsonValue>& elements() const { return elements_; }

  std::string ToJson() const;
  void WriteTo(std::string& out) const;

  const char* KindName() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<JsonValue> elements_;
  std::vector<Member> members_;
};

// Parses JSON text. Empty or blank text gives no value; malformed text raises EJSONParser.
std::optional<JsonValue> ParseJson(std::string_view text);

// The escaped string with its quotes, in the writer's form.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonQuote(std::string_view s);
// 15-digit exponent form: " 2.50000000000000E+001".
void AppendJsonFloat(std::string& out, double d);

// A writer that emits the same text form piece by piece, for replies too large to build as a tree.
// Output accumulates in a buffer that goes to the stream whenever it grows past flush_threshold,
// at Flush() and on destruction.
class JsonStreamWriter {
 public:
  explicit JsonStreamWriter(std::ostream& out, size_t flush_threshold = 1 << 16);
  ~JsonStreamWriter();

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);  // the next value is this member's
  void Value(const JsonValue& v);
  void String(std::string_view s);
  void Integer(int64_t i);
  void Float(double d);
  void Boolean(bool b);
  void Null();
  // A value that is already JSON text (it must be one complete value).
  void Raw(std::string_view json);
  void Flush();

 private:
  void BeforeValue();
  struct Level {
    bool object;
    bool has_items;
  };
  std::ostream& out_;
  size_t threshold_;
  std::string buffer_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace weblib
