/*
 * Tests that pin the writer's exact text for each kind, for floats and for escapes, check that the
 * stream writer emits byte for byte what the tree writer does, and check the reader's kinds,
 * escapes, refusals and depth limit.
 */
#include "weblib/json.h"

#include <gtest/gtest.h>

#include <sstream>

using weblib::JsonValue;
using weblib::ParseJson;

TEST(JsonWriterTest, TextFormOfEveryKind) {
  JsonValue obj = JsonValue::Object();
  obj.Add("a", JsonValue::Integer(1));
  obj.Add("b", JsonValue::Boolean(true));
  obj.Add("c", JsonValue::Null());
  JsonValue arr = JsonValue::Array();
  arr.Add(JsonValue::String("x"));
  // The smallest int64 is written as an expression because the literal 9223372036854775808 does
  // not fit in long long.
  arr.Add(JsonValue::Integer(-9223372036854775807LL - 1));
  obj.Add("d", std::move(arr));
  obj.Add("e", JsonValue::Object());
  obj.Add("f", JsonValue::Array());
  EXPECT_EQ(obj.ToJson(),
            "{ \"a\" : 1, \"b\" : true, \"c\" : null, \"d\" : [\"x\", -9223372036854775808], \"e\" : {}, \"f\" : [] }");
}

TEST(JsonWriterTest, FloatsInFifteenDigitExponentForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {25, " 2.50000000000000E+001"},
      {75, " 7.50000000000000E+001"},
      {-0.5, "-5.00000000000000E-001"},
      {0, " 0.00000000000000E+000"},
      {1e300, " 1.00000000000000E+300"},
      {100.0 / 3, " 3.33333333333333E+001"},
  };
  // The value is streamed after a failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(JsonValue::Float(c.value).ToJson(), c.text) << c.value;
}

TEST(JsonWriterTest, StringEscapes) {
  EXPECT_EQ(JsonValue::String("a\"b\\c/d\b\t\n\f\r").ToJson(), "\"a\\\"b\\\\c\\/d\\b\\t\\n\\f\\r\"");
  // Every other byte, control or not, valid UTF-8 or not, is written unchanged.
  std::string raw = std::string("\x1b\x01\xff\xc3\xa9", 5) + std::string(1, '\0');
  EXPECT_EQ(JsonValue::String(raw).ToJson(), "\"" + raw + "\"");
}

TEST(JsonWriterTest, RepeatedMemberNamesAndOrderKept) {
  JsonValue obj = JsonValue::Object();
  obj.Add("z", JsonValue::Integer(1));
  obj.Add("a", JsonValue::Integer(2));
  obj.Add("z", JsonValue::Integer(3));
  EXPECT_EQ(obj.ToJson(), "{ \"z\" : 1, \"a\" : 2, \"z\" : 3 }");
  EXPECT_EQ(obj.Find("z")->AsInteger(), 1);
}

TEST(JsonStreamWriterTest, MatchesTreeWriter) {
  std::ostringstream out;
  {
    // A threshold of 8 bytes forces many flushes mid-output, showing flushing does not change the
    // text; the inner scope runs the destructor, which flushes the rest, before out.str() is read.
    weblib::JsonStreamWriter w(out, 8);
    w.BeginObject();
    w.Key("rows");
    w.BeginArray();
    for (int i = 0; i < 3; ++i) {
      w.BeginObject();
      w.Key("ID");
      w.Integer(i);
      w.Key("N");
      w.String("a/b");
      w.EndObject();
    }
    w.EndArray();
    w.Key("empty");
    w.BeginObject();
    w.EndObject();
    w.Key("f");
    w.Float(25);
    w.Key("ok");
    w.Boolean(true);
    w.EndObject();
  }
  // The expected text is compact JSON parsed and rewritten by the tree writer; "25.0" reads as a
  // float, so it prints in the same exponent form as w.Float(25).
  JsonValue expected = *ParseJson(
      "{\"rows\":[{\"ID\":0,\"N\":\"a/b\"},{\"ID\":1,\"N\":\"a/b\"},{\"ID\":2,\"N\":\"a/b\"}],\"empty\":{},\"f\":25.0,"
      "\"ok\":true}");
  EXPECT_EQ(out.str(), expected.ToJson());
}

TEST(JsonReaderTest, ParsesValuesAndKeepsKinds) {
  auto v = ParseJson(" {\"i\": 12, \"big\": 123456789012345, \"f\": 1.5, \"e\": 1e2, \"s\": \"\\u00e9\\ud83d\\ude00\\/\","
                     " \"a\": [true, false, null], \"o\": {}} ");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Find("i")->IsInteger());
  EXPECT_EQ(v->Find("big")->AsInteger(), 123456789012345LL);
  EXPECT_TRUE(v->Find("f")->IsFloat());
  EXPECT_TRUE(v->Find("e")->IsFloat());
  EXPECT_EQ(v->Find("s")->AsString(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(v->Find("a")->Count(), 3u);
  EXPECT_TRUE(v->Find("o")->IsObject());
}

TEST(JsonReaderTest, EmptyTextIsNoValue) {
  EXPECT_FALSE(ParseJson(""));
  EXPECT_FALSE(ParseJson(" \r\n\t"));
}

TEST(JsonReaderTest, MalformedTextRaises) {
  // "01" fails on the digit after a lone zero, "1 2" on a second value, "}" as an unexpected first
  // character and "1e" on an exponent without digits.
  const char* bad[] = {"{",      "[1,]",      "{\"a\" 1}", "tru",       "\"abc",      "01",
                       "1 2",    "{a:1}",     "[1 2]",     "\"\\x\"",   "\"\\u12G4\"", "-",
                       "1.",     "{\"a\":1,}", "nul",      "[\"a\"",    "}",          "1e"};
  for (const char* text : bad) EXPECT_THROW(ParseJson(text), weblib::EJSONParser) << text;
}

TEST(JsonReaderTest, DeepNestingIsRefusedNotCrashing) {
  // 100000 opening brackets pass the depth limit long before the text ends, so the depth check
  // raises before the missing closers matter.
  std::string deep(100000, '[');
  EXPECT_THROW(ParseJson(deep), weblib::EJSONParser);
}

TEST(JsonReaderTest, RoundTrip) {
  // The two blanks before the float are the " : " separator followed by the float's own leading
  // blank, so reading and rewriting give identical text.
  const char* text = "{ \"a\" : [1, \"x\\\"y\", { \"b\" : null }], \"c\" :  2.50000000000000E+001 }";
  EXPECT_EQ(ParseJson(text)->ToJson(), text);
}

TEST(JsonValueTest, ElementAccessOutOfRangeRaises) {
  JsonValue arr = JsonValue::Array();
  EXPECT_THROW(arr[0], weblib::EJSON);
  EXPECT_THROW(JsonValue::Null().AsText(), weblib::EJSON);
  EXPECT_EQ(JsonValue::Integer(5).AsText(), "5");
  EXPECT_EQ(JsonValue::Boolean(false).AsText(), "false");
}
