/*
 * Tests parseJson on texts it must accept or reject, on decoded string contents (escapes,
 * surrogate pairs and halves, invalid UTF-8), on member order with repeated keys, and on the
 * nesting bound.
 */
#include "json_reader.h"

#include <gtest/gtest.h>

namespace nbshim {
namespace {

TEST(ParseJson, AcceptsAndRejectsDocuments) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool valid;
  };
  // Each rejected case breaks one rule: a trailing comma, an unquoted key, a leading zero, a bare
  // sign, a partial or miscased literal, a bad escape, a raw tab, a byte order mark, or anything
  // after the value, including a NUL that the s suffix keeps in the string.
  const Case cases[] = {
      {R"({"a":[1,-2.5e+3,true,false,null,"x",{}],"b":{}})", true},
      {" \t\r\n[ ] \n", true},
      {"null", true},
      {"0", true},
      {"-0.0E-0", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9")", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"[1] [2]", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"-", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {R"(["a)", false},
      {"[\"tab\there\"]", false},  // raw control character inside a string
      {R"(["\x"])", false},
      {R"(["\u12G4"])", false},
      {R"(["\u12"])", false},
      {"'a'", false},
      {"\xef\xbb\xbf{}", false},  // byte order mark
      {"{}\0"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(ParseJson, DecodesStrings) {
  struct Case {
    std::string literal;
    std::string decoded;
  };
  // Invalid bytes are replaced one per byte, so the three-byte encoded surrogate yields three
  // replacements; the last case shows valid multibyte text and 0x7F kept as written.
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                        // lone high half
      {R"("\ude00")", "\xef\xbf\xbd"},                          // lone low half
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},                // high half, then no low half
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},                   // invalid byte
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong, byte by byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},              // truncated
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xe2\x80\xa8\x7f\"", "\xe2\x80\xa8\x7f"},
  };
  for (const auto& c : cases) {
    const auto v = parseJson(c.literal);
    ASSERT_TRUE(v.has_value()) << c.literal;
    EXPECT_EQ(v->kind, JsonValue::Kind::String);
    EXPECT_EQ(v->text, c.decoded) << c.literal;
  }
}

TEST(ParseJson, KeepsMembersInOrderWithRepeats) {
  const auto v = parseJson(R"({"b":1,"a":"x","b":[null]})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  // Numbers keep their literal text, so 1 reads back as "1".
  EXPECT_EQ(v->members[0].second.text, "1");
  EXPECT_EQ(v->members[1].second.text, "x");
  EXPECT_EQ(v->members[2].second.kind, JsonValue::Kind::Array);
  EXPECT_EQ(v->members[2].second.items.at(0).kind, JsonValue::Kind::Null);
}

TEST(ParseJson, BoundsNesting) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 500 levels are well under kMaxDepth; 20000 exceed it and must fail instead of recursing
  // further.
  EXPECT_TRUE(parseJson(nested(500)).has_value());
  EXPECT_FALSE(parseJson(nested(20000)).has_value());
}

}  // namespace
}  // namespace nbshim
