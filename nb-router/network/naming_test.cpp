#include "network/naming.h"

#include <gtest/gtest.h>

#include "network/lowercase.h"

namespace nb {
namespace {

struct TokenCase {
  const char* name;
  std::string id;
  std::string token;
};

class SanitizeAppIDTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(SanitizeAppIDTest, GivesToken) { EXPECT_EQ(sanitizeAppID(GetParam().id), GetParam().token); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeAppIDTest,
    ::testing::Values(
        TokenCase{"underscoreAndCapitals", "hello_World", "hello-world"},
        TokenCase{"cutAtTwelveBytes", "Com.Example.Demo", "com-example-"},
        TokenCase{"keepsDigitsAndHyphens", "My-App2", "my-app2"},
        TokenCase{"dotsAndCapitals", "Demo.App", "demo-app"},
        TokenCase{"empty", "", ""},
        TokenCase{"blankSlashNul", std::string("a b/c\0d", 7), "a-b-c-d"},
        TokenCase{"twoNonAscii", "\xC3\xA4\xE4\xB8\xAD", "--"},  // ä 中
        // Upper case outside ASCII lowers to letters that are still not a-z...
        TokenCase{"latin1Upper", "\xC3\x84" "BC", "-bc"},            // ÄBC
        TokenCase{"greekUpper", "\xCE\x91\xCE\x92x", "--x"},         // ΑΒx
        TokenCase{"fullwidthUpper", "\xEF\xBC\xA1" "1", "-1"},       // Ａ1
        // ...except the two whose lower case is ASCII.
        TokenCase{"kelvinSign", "\xE2\x84\xAA" "B", "kb"},           // K (U+212A)
        TokenCase{"capitalIWithDot", "\xC4\xB0" "D", "id"},          // İ (U+0130)
        // Each byte that is not valid UTF-8 is one character.
        TokenCase{"invalidBytes", "a\xFF\xFE" "b", "a--b"},
        TokenCase{"truncatedSequence", "\xE2\x82", "--"},
        TokenCase{"overlong", "\xC0\xAF" "x", "--x"},
        TokenCase{"surrogate", "\xED\xA0\x80", "---"},
        TokenCase{"invalidThenValid", "\xE2\x82\xE2\x82\xAC", "---"},  // two stray bytes, then €
        // The 12 bytes are counted after every character became one byte.
        TokenCase{"multibyteBeforeCut", "\xC3\xA9" "abcdefghijklmn", "-abcdefghijk"},
        TokenCase{"multibyteAcrossCut", "abcdefghijk\xE2\x82\xAC" "xyz", "abcdefghijk-"},
        TokenCase{"multibyteAfterCut", "abcdefghijkl\xE2\x82\xAC", "abcdefghijkl"},
        TokenCase{"invalidAcrossCut", "abcdefghij\xFF\xFF\xFF", "abcdefghij--"}),
    [](const auto& info) { return info.param.name; });

TEST(Naming, NamesFollowTheToken) {
  struct Case {
    std::string id, ns, vb, va;
  };
  for (const Case& c : {Case{"hello_World", "app-hello-world", "vhello-worldb", "vhello-worlda"},
                        Case{"Com.Example.Demo", "app-com-example-", "vcom-example-b", "vcom-example-a"},
                        Case{"", "app-", "vb", "va"}}) {
    EXPECT_EQ(appNamespaceName(c.id), c.ns) << c.id;
    EXPECT_EQ(vethBridgeName(c.id), c.vb) << c.id;
    EXPECT_EQ(vethAppName(c.id), c.va) << c.id;
  }
  // Ids with the same token share every name.
  EXPECT_EQ(appNamespaceName("Demo.App"), appNamespaceName("demo-app"));
  EXPECT_EQ(vethBridgeName("Demo.App"), vethBridgeName("demo-app"));
  // A token names the same veth as the id it came from (teardown relies on it).
  EXPECT_EQ(vethBridgeName(sanitizeAppID("Com.Example.Demo")), vethBridgeName("Com.Example.Demo"));
}

TEST(LowerUnicode, MapsByTheSimpleMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"ABC xyz 09", "abc xyz 09"},
           Case{"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ -> àéî
           Case{"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // ĀāĂ -> āāă (every other)
           Case{"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ -> σασ
           Case{"\xC7\x84\xC7\x85", "\xC7\x86\xC7\x86"},                  // Ǆ ǅ -> ǆ ǆ
           Case{"\xD0\x81\xD0\xAF", "\xD1\x91\xD1\x8F"},                  // ЁЯ -> ёя
           Case{"\xE2\x85\xAB", "\xE2\x85\xBB"},                          // Ⅻ -> ⅻ
           Case{"\xE2\x84\xAB", "\xC3\xA5"},                              // Å (Angstrom) -> å
           Case{"\xC4\xB0", "i"},                                         // İ -> i
           Case{"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // 𐐀 -> 𐐨
           Case{"\xC3\x9F\xE4\xB8\xAD\xC3\xBF", "\xC3\x9F\xE4\xB8\xAD\xC3\xBF"},  // ß中ÿ unchanged
           Case{"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
       }) {
    EXPECT_EQ(lowerUnicode(c.in), c.out) << c.in;
  }
  EXPECT_EQ(lowerRune(0x10FFFF), char32_t{0x10FFFF});
  EXPECT_EQ(lowerRune(0x0178), char32_t{0x00FF});  // Ÿ, below its run's neighbours
}

}  // namespace
}  // namespace nb
