/*
 * Checks the string escaper case by case, the writer's compact and indented layouts, and the
 * reader's case-insensitive member matching, per-type conversions and rejection of malformed
 * documents. The escape and type tables run as parameterized suites with each test named after its
 * row.
 */
#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace nb {
namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

// Each case starts from an empty buffer, so the expected output includes the surrounding quotes.
TEST_P(JsonStringTest, Escapes) {
  std::string out;
  appendJsonString(out, GetParam().in);
  EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, JsonStringTest,
    ::testing::Values(
        EscapeCase{"plain", "abc", "\"abc\""},
        EscapeCase{"quoteBackslash", "a\"b\\c", R"("a\"b\\c")"},
        EscapeCase{"shortControls", "\n\r\t", R"("\n\r\t")"},
        EscapeCase{"otherControls", std::string("\x01\x1f\b\f", 4) + std::string(1, '\0'),
                   R"("\u0001\u001f\u0008\u000c\u0000")"},
        EscapeCase{"htmlSensitive", "<a>&", R"("\u003ca\u003e\u0026")"},
        EscapeCase{"lineSeparators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
        EscapeCase{"delKept", "\x7f", "\"\x7f\""},
        EscapeCase{"chineseKept", "应用", "\"应用\""},
        EscapeCase{"emojiKept", "\xF0\x9F\x94\x91", "\"\xF0\x9F\x94\x91\""},
        EscapeCase{"loneContinuation", "a\x80z", R"("a\ufffdz")"},
        EscapeCase{"truncatedSequence", "\xE2\x82", R"("\ufffd\ufffd")"},
        EscapeCase{"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
        EscapeCase{"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"aboveMax", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"replacementCharKept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""}),
    [](const auto& info) { return info.param.name; });

TEST(JsonWriter, CompactMembersInWrittenOrder) {
  JsonWriter w;
  // Keys come out in the order they are written, not sorted, and compact mode adds no white space.
  w.beginObject().key("z").integer(-3).key("a").boolean(false).key("n").null();
  w.key("l").beginArray().endArray().key("o").beginObject().endObject();
  w.key("s").stringList({"x", "y"}).endObject();
  EXPECT_EQ(w.str(), R"({"z":-3,"a":false,"n":null,"l":[],"o":{},"s":["x","y"]})");
}

TEST(JsonWriter, IndentedLikeTheRegistryFiles) {
  JsonWriter w(true);
  // An empty container closes on the same line ("[]" and "{}"). A non-empty one gets its closing
  // bracket on a new line at the parent's depth.
  w.beginObject().key("a").beginObject().key("l").stringList({"x"}).key("e").stringList({});
  w.key("o").beginObject().endObject().endObject().key("b").integer(1).endObject();
  EXPECT_EQ(w.str(),
            "{\n  \"a\": {\n    \"l\": [\n      \"x\"\n    ],\n    \"e\": [],\n    \"o\": {}\n  },\n"
            "  \"b\": 1\n}");
}

TEST(JsonWriter, EmptyTopLevelObject) {
  JsonWriter w(true);
  // With nothing inside, the indented writer emits no newline at all.
  EXPECT_EQ(w.beginObject().endObject().str(), "{}");
}

TEST(JsonReader, MatchesNamesIgnoringCaseExactFirst) {
  auto doc = parseJson(R"({"NAME":"upper","name":"exact","Port":7,"\u212Aey":"kelvin","other":1})");
  ASSERT_TRUE(doc);
  static constexpr std::string_view kFields[] = {"name", "port", "key"};
  std::string name, key;
  int64_t port = 0;
  std::vector<std::string> seen;
  forEachField(*doc, kFields, [&](size_t f, const Json& v) {
    if (f == 0) readString(v, name);
    if (f == 1) readInt(v, port);
    if (f == 2) readString(v, key);
    seen.push_back(std::string(kFields[f]));
  });
  // Document order: the later member wins, so "name" (exact) ends the contest.
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(port, 7);
  EXPECT_EQ(key, "kelvin");
  // Four calls are expected: NAME and name both map to field 0, plus Port and the kelvin-sign key.
  EXPECT_EQ(seen.size(), 4u);
}

struct TypeCase {
  const char* name;
  const char* json;
  bool intOk, boolOk, stringOk, listOk;
};

class JsonTypeTest : public ::testing::TestWithParam<TypeCase> {};

// Every reader runs on the same value, so each row states which of the four conversions accepts
// it. A rejected value must leave the preset 42 or "keep" in place.
TEST_P(JsonTypeTest, WrongTypesLeaveTheFieldAlone) {
  const auto& c = GetParam();
  auto v = parseJson(c.json);
  ASSERT_TRUE(v);
  int64_t i = 42;
  bool b = true;
  std::string s = "keep";
  std::vector<std::string> l = {"keep"};
  EXPECT_EQ(readInt(*v, i), c.intOk);
  EXPECT_EQ(readBool(*v, b), c.boolOk);
  EXPECT_EQ(readString(*v, s), c.stringOk);
  EXPECT_EQ(readStringList(*v, l), c.listOk);
  if (!c.intOk) {
    EXPECT_EQ(i, 42);
  }
  if (!c.stringOk) {
    EXPECT_EQ(s, "keep");
  }
}

// The null row succeeds for every reader, and "tooBig" exceeds INT64_MAX, so readInt refuses it.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonTypeTest,
    ::testing::Values(TypeCase{"integer", "12", true, false, false, false},
                      TypeCase{"fraction", "12.5", false, false, false, false},
                      TypeCase{"exponent", "1e3", false, false, false, false},
                      TypeCase{"tooBig", "18446744073709551615", false, false, false, false},
                      TypeCase{"text", "\"12\"", false, false, true, false},
                      TypeCase{"boolean", "true", false, true, false, false},
                      TypeCase{"null", "null", true, true, true, true},
                      TypeCase{"list", "[\"a\"]", false, false, false, true},
                      TypeCase{"mixedList", "[\"a\",1]", false, false, false, false}),
    [](const auto& info) { return info.param.name; });

// For the optional form, null means absent, unlike "[]", which yields a present but empty list.
TEST(JsonReader, NullEmptiesAListAndKeepsAbsentDistinct) {
  std::optional<std::vector<std::string>> l = std::vector<std::string>{"x"};
  ASSERT_TRUE(readStringList(*parseJson("null"), l));
  EXPECT_FALSE(l.has_value());
  ASSERT_TRUE(readStringList(*parseJson("[]"), l));
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->empty());
}

TEST(JsonReader, RejectsBrokenDocuments) {
  // Trailing content such as "{} {}", truncated literals such as "nul", and the empty text all
  // fail.
  for (const char* text : {"", "{", "{\"a\":1", "[1,]", "{} {}", "nul"}) {
    EXPECT_FALSE(parseJson(text)) << text;
  }
}

}  // namespace
}  // namespace nb
