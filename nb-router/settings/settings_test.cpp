/*
 * Tests settings resolution against a private temporary directory, using an environment map that
 * each test fills in. A fixture creates and removes the directory and writes files into it. The
 * tests cover the defaults, empty variables treated as unset, where the version comes from, the
 * order of the ttyd candidates, the three sources of the password, and the refusal to create the
 * password file through a symlink.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/files.h"

namespace nb {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX, so each test gets its own directory, which TearDown removes
    // with everything in it.
    char tmpl[] = "/tmp/nb-settings-test-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  EnvLookup env() {
    // Captures this, so later changes to vars_ are visible to a lookup that was already made.
    return [this](const char* name) {
      auto it = vars_.find(name);
      return it == vars_.end() ? std::string() : it->second;
    };
  }
  void put(const std::string& rel, const std::string& content) {
    // An ASSERT inside this void helper only returns from put. The test itself goes on.
    ASSERT_TRUE(makeDirs(dirName(root_ + "/" + rel), 0755));
    ASSERT_TRUE(writeFileAtomic(root_ + "/" + rel, content, 0755));
  }
  std::string root_;
  std::map<std::string, std::string> vars_;
};

TEST_F(SettingsTest, Defaults) {
  // Nothing exists under this argv0, so the version falls back to "unknown".
  Settings s = readSettings("/nonexistent/bin/nb-router", env());
  EXPECT_EQ(s.port, "7600");
  EXPECT_EQ(s.user, "admin");
  EXPECT_EQ(s.dataRoot, "/etc/log/apps/pellucor");
  EXPECT_EQ(s.version, "unknown");
}

TEST_F(SettingsTest, EmptyVariablesBehaveAsUnset) {
  vars_ = {{"NB_PORT", ""}, {"NB_USER", ""}, {"NB_DATA_DIR", ""}, {"NB_VERSION", ""}};
  Settings s = readSettings("nb-router", env());
  EXPECT_EQ(s.port, "7600");
  EXPECT_EQ(s.user, "admin");
  EXPECT_EQ(s.dataRoot, kDefaultDataRoot);
}

TEST_F(SettingsTest, VersionFromThePackageManifestThreeLevelsUp) {
  // Three dirName calls from this argv0 give root_/.pkg, where put places the manifest.
  std::string argv0 = root_ + "/.pkg/app/bin/nb-router";
  struct {
    const char* manifest;
    const char* envVersion;
    const char* want;
  } cases[] = {
      {R"({"version": "1.4.2"})", "", "1.4.2"},
      {R"({"Version": "2.0"})", "", "2.0"},
      {R"({"version": ""})", "", "unknown"},
      {R"({"version": 3})", "", "unknown"},
      {"not json", "", "unknown"},
      {R"({"version": "1.4.2"})", " dev build ", " dev build "},
  };
  for (const auto& c : cases) {
    put(".pkg/manifest.json", c.manifest);
    vars_["NB_VERSION"] = c.envVersion;
    EXPECT_EQ(resolveVersion(argv0, env()), c.want) << c.manifest;
  }
  std::filesystem::remove(root_ + "/.pkg/manifest.json");
  vars_["NB_VERSION"] = "";
  EXPECT_EQ(resolveVersion(argv0, env()), "unknown");
}

TEST_F(SettingsTest, TtydCandidatesInOrderSkippingDirectories) {
  std::string data = root_ + "/data";
  std::string argv0 = root_ + "/pkg/bin/nb-router";
  // The first result depends on whether the firmware ttyd exists on the host.
  EXPECT_EQ(resolveTtyd(argv0, data, env()), std::filesystem::exists(kFirmwareTtyd) ? kFirmwareTtyd : "");
  // Candidates are added from the lowest priority upward, so each new one takes over from the
  // previous.
  put("bin/ttyd", "");  // beside the data root
  EXPECT_EQ(resolveTtyd(argv0, data, env()), root_ + "/bin/ttyd");
  // Writing keep makes data/bin/ttyd a directory, which the lookup skips, so the bin beside the
  // data root still wins.
  put("data/bin/ttyd/keep", "");  // a directory named ttyd is skipped
  EXPECT_EQ(resolveTtyd(argv0, data, env()), root_ + "/bin/ttyd");
  put("pkg/bin/ttyd", "");
  EXPECT_EQ(resolveTtyd(argv0, data, env()), root_ + "/pkg/bin/ttyd");
  vars_["NB_TTYD_BIN"] = "/custom/ttyd";
  EXPECT_EQ(resolveTtyd(argv0, data, env()), "/custom/ttyd");
}

TEST_F(SettingsTest, PasswordFromEnvironmentFileOrGenerated) {
  vars_["NB_PASS"] = "from-env";
  std::string generated;
  EXPECT_EQ(resolvePassword(root_, env(), &generated).value(), "from-env");
  // A password from the environment leaves generatedPath untouched.
  EXPECT_EQ(generated, "");

  vars_["NB_PASS"] = "";
  // root_/new does not exist yet, so this also checks that the parent directories are created.
  std::string first = resolvePassword(root_ + "/new", env(), &generated).value();
  EXPECT_EQ(generated, root_ + "/new/.panel-password");
  EXPECT_GE(first.size(), 24u);
  struct stat st;
  ASSERT_EQ(stat(generated.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string again;
  // The second call reads the file written by the first, and generatedPath stays "".
  EXPECT_EQ(resolvePassword(root_ + "/new", env(), &again).value(), first);
  EXPECT_EQ(again, "");

  // The CR before the first newline is dropped and the second line is ignored.
  put("pw", "line one\r\nline two\n");
  vars_["NB_PASS_FILE"] = root_ + "/pw";
  EXPECT_EQ(resolvePassword(root_, env(), nullptr).value(), "line one");
  // A first line that is empty is an error, not a reason to regenerate.
  put("pw", "\n");
  EXPECT_FALSE(resolvePassword(root_, env(), nullptr));
}

TEST_F(SettingsTest, PasswordFileIsNeverWrittenThroughALink) {
  // A dangling link sits where the password file would be created; the exclusive, no-follow open
  // must refuse it, so nothing may appear at its target.
  ASSERT_EQ(symlink("/nonexistent-target", (root_ + "/.panel-password").c_str()), 0);
  auto r = resolvePassword(root_, env(), nullptr);
  EXPECT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-target"));
}

}  // namespace
}  // namespace nb
