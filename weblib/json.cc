/*
 * Holds a JSON value type and two writers. JsonValue is a tagged value: kind_ selects the field
 * that holds the data. An object keeps its members as a vector of name/value pairs, so output
 * follows insertion order and repeated names are kept. WriteTo renders values recursively with
 * fixed spacing, using AppendJsonString and AppendJsonFloat for leaves. JsonStreamWriter emits the
 * same layout piece by piece into a buffer, tracks open containers in levels_, and writes to its
 * stream whenever a checked call finds the buffer at the threshold.
 */
#include "weblib/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace weblib {

JsonValue JsonValue::Boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Boolean;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::Integer(int64_t i) {
  JsonValue v;
  v.kind_ = Kind::Integer;
  v.int_ = i;
  return v;
}

JsonValue JsonValue::Float(double d) {
  JsonValue v;
  v.kind_ = Kind::Float;
  v.float_ = d;
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array() {
  JsonValue v;
  v.kind_ = Kind::Array;
  return v;
}

JsonValue JsonValue::Object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

const char* JsonValue::KindName() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "unknown";
}

bool JsonValue::AsBoolean() const {
  if (kind_ != Kind::Boolean) throw EJSON(std::string("JSON value is not a boolean but ") + KindName());
  return bool_;
}

// A float is truncated toward zero: 2.9 gives 2, and -2.9 gives -2.
int64_t JsonValue::AsInteger() const {
  if (kind_ == Kind::Integer) return int_;
  if (kind_ == Kind::Float) return static_cast<int64_t>(float_);
  throw EJSON(std::string("JSON value is not a number but ") + KindName());
}

double JsonValue::AsFloat() const {
  if (kind_ == Kind::Float) return float_;
  if (kind_ == Kind::Integer) return static_cast<double>(int_);
  throw EJSON(std::string("JSON value is not a number but ") + KindName());
}

const std::string& JsonValue::AsString() const {
  if (kind_ != Kind::String) throw EJSON(std::string("JSON value is not a string but ") + KindName());
  return string_;
}

// Unlike AsString, converts numbers and booleans too; null, arrays and objects throw.
std::string JsonValue::AsText() const {
  switch (kind_) {
    case Kind::String: return string_;
    case Kind::Boolean: return bool_ ? "true" : "false";
    case Kind::Integer: return std::to_string(int_);
    case Kind::Float: {
      std::string s;
      AppendJsonFloat(s, float_);
      return s;
    }
    default: throw EJSON(std::string("JSON value of kind ") + KindName() + " cannot be taken as text");
  }
}

size_t JsonValue::Count() const {
  if (kind_ == Kind::Array) return elements_.size();
  if (kind_ == Kind::Object) return members_.size();
  return 0;
}

// Also works on objects, by position: for {"a":1,"b":2}, index 1 gives 2. Any index on a scalar
// throws, since its Count is 0.
const JsonValue& JsonValue::operator[](size_t index) const {
  if (index >= Count()) {
    throw EJSON("JSON value has no element " + std::to_string(index) + " (" + KindName() + " with " +
                std::to_string(Count()) + " elements)");
  }
  return kind_ == Kind::Array ? elements_[index] : members_[index].second;
}

JsonValue& JsonValue::operator[](size_t index) {
  // Reuses the const version so that the bounds check lives in one place.
  return const_cast<JsonValue&>(static_cast<const JsonValue&>(*this)[index]);
}

JsonValue& JsonValue::Add(JsonValue element) {
  if (kind_ != Kind::Array) throw EJSON("Cannot add an element to a JSON value that is not an array");
  elements_.push_back(std::move(element));
  return elements_.back();
}

JsonValue& JsonValue::Add(std::string name, JsonValue value) {
  if (kind_ != Kind::Object) throw EJSON("Cannot add a member to a JSON value that is not an object");
  // Adds without checking for an existing name; Find returns the first of any duplicates.
  members_.emplace_back(std::move(name), std::move(value));
  return members_.back().second;
}

// The comparison is exact and case-sensitive. A non-object gives nullptr, so callers can probe any
// value without checking its kind first.
const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& m : members_) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

JsonValue* JsonValue::Find(std::string_view name) {
  return const_cast<JsonValue*>(static_cast<const JsonValue&>(*this).Find(name));
}

// ---- writing ----

void AppendJsonString(std::string& out, std::string_view s) {
  // Only the characters listed below are escaped; other control characters and bytes above 127 are
  // copied unchanged. "/" is escaped too, so "a/b" is written "a\/b".
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

void AppendJsonFloat(std::string& out, double d) {
  // Non-finite values become the bare words Nan, +Inf and -Inf.
  if (std::isnan(d)) {
    out += "Nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // printf gives at least two exponent digits; the wire form always has three.
  char buf[64];
  // "%.14E" gives 15 significant digits. 1.5 prints as "1.50000000000000E+00" and leaves here as "
  // 1.50000000000000E+000"; -0.25 becomes "-2.50000000000000E-001".
  int n = std::snprintf(buf, sizeof buf, "%.14E", d);
  std::string_view text(buf, static_cast<size_t>(n));
  size_t e = text.find('E');
  std::string_view mantissa = text.substr(0, e);
  char exp_sign = text[e + 1];
  std::string_view digits = text.substr(e + 2);
  // A space stands where a minus sign would go, so both signs give the same width.
  if (mantissa[0] != '-') out.push_back(' ');
  out.append(mantissa);
  out.push_back('E');
  out.push_back(exp_sign);
  // Pads the exponent to three digits; the "300" of 1e300 needs no padding.
  for (size_t i = digits.size(); i < 3; ++i) out.push_back('0');
  out.append(digits);
}

void JsonValue::WriteTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Boolean: out += bool_ ? "true" : "false"; break;
    case Kind::Integer: out += std::to_string(int_); break;
    case Kind::Float: AppendJsonFloat(out, float_); break;
    case Kind::String: AppendJsonString(out, string_); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : elements_) {
        if (!first) out += ", ";
        first = false;
        e.WriteTo(out);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      // An empty object is written "{}", otherwise "{ " plus the members joined by ", " plus " }".
      // Arrays have no inner padding, so {"a":[1,2]} is written { "a" : [1, 2] }.
      if (members_.empty()) {
        out += "{}";
        break;
      }
      out += "{ ";
      bool first = true;
      for (const auto& m : members_) {
        if (!first) out += ", ";
        first = false;
        AppendJsonString(out, m.first);
        out += " : ";
        m.second.WriteTo(out);
      }
      out += " }";
      break;
    }
  }
}

std::string JsonValue::ToJson() const {
  std::string out;
  WriteTo(out);
  return out;
}

// ---- streaming writer ----

JsonStreamWriter::JsonStreamWriter(std::ostream& out, size_t flush_threshold)
    : out_(out), threshold_(flush_threshold) {}

// Writes out whatever is left; an exception from the stream is swallowed because the destructor
// must not throw.
JsonStreamWriter::~JsonStreamWriter() {
  try {
    Flush();
  } catch (...) {
  }
}

void JsonStreamWriter::Flush() {
  if (!buffer_.empty()) {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  out_.flush();
}

// Right after Key, the value follows with no separator. Otherwise ", " goes before every item but
// the first of the open container, and nothing goes before a top-level value.
void JsonStreamWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!levels_.empty()) {
    Level& l = levels_.back();
    if (l.has_items) buffer_ += ", ";
    l.has_items = true;
  }
}

void JsonStreamWriter::Key(std::string_view name) {
  // Needs an open object. The " " before the first key reproduces the "{ " of WriteTo's layout.
  Level& l = levels_.back();
  buffer_ += l.has_items ? ", " : " ";
  l.has_items = true;
  AppendJsonString(buffer_, name);
  buffer_ += " : ";
  after_key_ = true;
}

void JsonStreamWriter::BeginObject() {
  BeforeValue();
  buffer_.push_back('{');
  levels_.push_back({true, false});
}

void JsonStreamWriter::EndObject() {
  // " }" closes an object that has members and "}" closes an empty one, matching WriteTo.
  buffer_ += levels_.back().has_items ? " }" : "}";
  levels_.pop_back();
  // Only container ends, Value, String and Raw check the threshold. Integer, Float, Boolean and
  // Null leave the buffer for the next checked call or Flush.
  if (buffer_.size() >= threshold_) Flush();
}

void JsonStreamWriter::BeginArray() {
  BeforeValue();
  buffer_.push_back('[');
  levels_.push_back({false, false});
}

void JsonStreamWriter::EndArray() {
  buffer_.push_back(']');
  levels_.pop_back();
  if (buffer_.size() >= threshold_) Flush();
}

void JsonStreamWriter::Value(const JsonValue& v) {
  BeforeValue();
  v.WriteTo(buffer_);
  if (buffer_.size() >= threshold_) Flush();
}

void JsonStreamWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(buffer_, s);
  if (buffer_.size() >= threshold_) Flush();
}

void JsonStreamWriter::Integer(int64_t i) {
  BeforeValue();
  buffer_ += std::to_string(i);
}

void JsonStreamWriter::Float(double d) {
  BeforeValue();
  AppendJsonFloat(buffer_, d);
}

void JsonStreamWriter::Boolean(bool b) {
  BeforeValue();
  buffer_ += b ? "true" : "false";
}

void JsonStreamWriter::Null() {
  BeforeValue();
  buffer_ += "null";
}

void JsonStreamWriter::Raw(std::string_view json) {
  BeforeValue();
  // The text is appended without checks and takes the place of one value.
  buffer_.append(json);
  if (buffer_.size() >= threshold_) Flush();
}

}  // namespace weblib
