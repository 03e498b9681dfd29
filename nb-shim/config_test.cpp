/*
 * Tests parseConfig, loadConfig and builtinConfig against whole expected configurations. Most
 * expectations are the built-in lists with one change applied. The cases show that only a
 * non-empty array replaces its list. They also show that a wrong type under any matching key, or
 * text that does not parse as one JSON object, brings back every built-in list.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace nbshim {
namespace {

using List = std::vector<std::string>;

// Takes a plain function pointer, which the captureless lambdas in the case table convert to.
ShimConfig builtinWith(void (*change)(ShimConfig&)) {
  ShimConfig c = builtinConfig();
  change(c);
  return c;
}

// Compares the lists one by one, so a failure names both the list and the case label.
void expectConfig(const ShimConfig& got, const ShimConfig& want, const std::string& label) {
  EXPECT_EQ(got.fakeAlways, want.fakeAlways) << label;
  EXPECT_EQ(got.blockAlways, want.blockAlways) << label;
  EXPECT_EQ(got.hostKeywords, want.hostKeywords) << label;
  EXPECT_EQ(got.passthroughCmds, want.passthroughCmds) << label;
}

TEST(ParseConfig, ReplacesOnlyNonEmptyListsAndDiscardsBadFiles) {
  struct Case {
    const char* label;
    std::string text;
    ShimConfig want;
  };
  // This copy is the expected result of every case that falls back to the built-in lists.
  const ShimConfig builtin = builtinConfig();
  // A repeated key counts only once, at its last occurrence, because readList overwrites the slot
  // each time. A final null resets the slot to nothing and keeps the built-in list. Keys are
  // matched before types are checked, so "FAKE_ALWAYS":true discards the file even after a good
  // block_always.
  const Case cases[] = {
      {"all four replaced",
       R"({"fake_always":["a"],"block_always":["b","c"],"host_keywords":["k"],"passthrough_cmds":["p"]})",
       ShimConfig{List{"a"}, List{"b", "c"}, List{"k"}, List{"p"}}},
      {"one replaced, others built in", R"({"block_always":["cat"]})",
       builtinWith([](ShimConfig& c) { c.blockAlways = {"cat"}; })},
      {"empty list keeps the built-in list", R"({"fake_always":[],"host_keywords":["x"]})",
       builtinWith([](ShimConfig& c) { c.hostKeywords = {"x"}; })},
      {"null keeps the built-in list", R"({"fake_always":null,"host_keywords":["x"]})",
       builtinWith([](ShimConfig& c) { c.hostKeywords = {"x"}; })},
      {"unknown keys of any type are ignored", R"({"comment":5,"extra":{"a":[1]},"fake_always":["z"]})",
       builtinWith([](ShimConfig& c) { c.fakeAlways = {"z"}; })},
      {"keys match regardless of case", R"({"Fake_Always":["z"],"BLOCK_ALWAYS":["y"]})",
       builtinWith([](ShimConfig& c) {
         c.fakeAlways = {"z"};
         c.blockAlways = {"y"};
       })},
      {"kelvin sign and long s fold onto k and s", "{\"bloc\xe2\x84\xaa_alway\xc5\xbf\":[\"y\"]}",
       builtinWith([](ShimConfig& c) { c.blockAlways = {"y"}; })},
      {"a repeated key: the last one counts", R"({"fake_always":["a"],"fake_always":["b"]})",
       builtinWith([](ShimConfig& c) { c.fakeAlways = {"b"}; })},
      {"a repeated key ending in null keeps the built-in list",
       R"({"fake_always":["a"],"fake_always":null})", builtin},
      {"a null element reads as an empty text", R"({"passthrough_cmds":["cat",null]})",
       builtinWith([](ShimConfig& c) { c.passthroughCmds = {"cat", ""}; })},
      {"escapes are decoded", R"({"host_keywords":["\u0065th9"]})",
       builtinWith([](ShimConfig& c) { c.hostKeywords = {"eth9"}; })},
      {"a number where a list belongs discards the whole file",
       R"({"block_always":["cat"],"fake_always":5})", builtin},
      {"a text where a list belongs", R"({"fake_always":"reboot"})", builtin},
      {"an object where a list belongs", R"({"host_keywords":{}})", builtin},
      {"a number inside a list", R"({"fake_always":["a",1],"block_always":["b"]})", builtin},
      {"a list inside a list", R"({"fake_always":[["a"]]})", builtin},
      {"a wrong type under a differently cased key", R"({"block_always":["b"],"FAKE_ALWAYS":true})",
       builtin},
      {"invalid JSON", R"({"block_always":["cat"],})", builtin},
      {"trailing text", R"({"block_always":["cat"]} x)", builtin},
      {"empty file", "", builtin},
      {"top-level list", R"([{"block_always":["cat"]}])", builtin},
      {"top-level null", "null", builtin},
  };
  // parseConfig is pure, so every case starts again from the built-in lists.
  for (const auto& c : cases) expectConfig(parseConfig(c.text), c.want, c.label);
}

TEST(LoadConfig, ReadsTheFileAndFallsBackWhenItCannotBeRead) {
  testing::TempDir dir;
  testing::writeFile(dir / "config.json", R"({"fake_always":["cat"]})");
  EXPECT_EQ(loadConfig(dir / "config.json").fakeAlways, List{"cat"});

  const ShimConfig builtin = builtinConfig();
  expectConfig(loadConfig(dir / "missing.json"), builtin, "missing file");
  // Opening a directory read-only can succeed, but reading it fails; readWholeFile then returns
  // nothing and the built-in lists apply.
  expectConfig(loadConfig(dir.path()), builtin, "a directory");
}

TEST(BuiltinConfig, KeepsTheListsInTheirDocumentedOrder) {
  // The first matching keyword names the reason, so order is behaviour.
  const ShimConfig c = builtinConfig();
  // Host keywords are compared in full because the first match names the reason. The other lists
  // are checked only by their counts of 5, 12 and 17 entries.
  EXPECT_EQ(c.hostKeywords, (List{"br-lan", "eth0", "eth1", "wan1", "lan1", "lan2", "POSTROUTING",
                                  "DOCKER", "br-nb"}));
  EXPECT_EQ(c.blockAlways.size(), 5u);
  EXPECT_EQ(c.fakeAlways.size(), 12u);
  EXPECT_EQ(c.passthroughCmds.size(), 17u);
}

}  // namespace
}  // namespace nbshim
