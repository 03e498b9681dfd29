/*
 * Tests manifest parsing, the package-root rule and the permission table against fixed inputs.
 * Parse tests feed literal JSON and compare each field or the exact error message. PackageRootTest
 * rebuilds its temporary directory for each table case, writes the listed files, and checks the
 * chosen root and the sorted top-level names. The permission test checks tiers, names differing
 * only in case, and the table size.
 */
#include "package/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"
#include "package/permissions.h"

namespace nb {
namespace {

namespace fs = std::filesystem;

TEST(ManifestTest, ParsesEveryMemberRegardlessOfCase) {
  // Mixed-case member names, a port without protocol and an unknown member check that matching
  // ignores case and that unknown members are skipped.
  auto m = parseManifest(R"({
    "ID": "demo", "Name": "Demo", "VERSION": "1.2.0",
    "architectures": ["arm64", "amd64"], "EntryPoint": "scripts/start.sh",
    "ports": [{"Name": "web", "DEFAULT": 8080, "protocol": "tcp"}, {"name": "dns", "default": 53}],
    "Permissions": ["shell", "net-admin"], "network": "bridge",
    "integrity": {"sha256": "ab", "n": [1, 2]}, "unknown": {"x": 1}
  })");
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->id, "demo");
  EXPECT_EQ(m->name, "Demo");
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->architectures, (std::vector<std::string>{"arm64", "amd64"}));
  EXPECT_EQ(m->entrypoint, "scripts/start.sh");
  ASSERT_EQ(m->ports.size(), 2u);
  EXPECT_EQ(m->ports[0].name, "web");
  EXPECT_EQ(m->ports[0].defaultPort, 8080);
  EXPECT_EQ(m->ports[0].protocol, "tcp");
  EXPECT_EQ(m->ports[1].name, "dns");
  EXPECT_EQ(m->ports[1].defaultPort, 53);
  EXPECT_EQ(m->ports[1].protocol, "");
  EXPECT_EQ(m->permissions, (std::vector<std::string>{"shell", "net-admin"}));
  EXPECT_EQ(m->network, "bridge");
  EXPECT_EQ(m->integrity.dump(), R"({"sha256":"ab","n":[1,2]})");
}

TEST(ManifestTest, MissingAndNullMembersStayEmpty) {
  // "ports": [null] is a list with one null entry, which parsePort turns into an empty port rather
  // than an error.
  auto m = parseManifest(R"({"version": "1", "id": null, "integrity": null,
                                   "architectures": null, "ports": [null]})");
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->id, "");
  EXPECT_EQ(m->version, "1");
  EXPECT_TRUE(m->architectures.empty());
  ASSERT_EQ(m->ports.size(), 1u);
  EXPECT_EQ(m->ports[0].defaultPort, 0);
  // A null integrity leaves the default empty object.
  EXPECT_TRUE(m->integrity.empty());
}

TEST(ManifestTest, RejectsWhatIsNotAManifest) {
  // Each case pairs input text with the exact message. The ports cases cover both the list itself
  // and a field inside an entry, whose name gets the "ports." prefix. {"ID": 7} shows the error
  // names the member as spelled in the table, not as in the input.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "invalid JSON"},
      {"{\"id\": ", "invalid JSON"},
      {"[1, 2]", "not a JSON object"},
      {"\"demo\"", "not a JSON object"},
      {R"({"version": 1.1})", "member \"version\": not text"},
      {R"({"ID": 7})", "member \"id\": not text"},
      {R"({"architectures": "arm64"})", "member \"architectures\": not a list of text"},
      {R"({"permissions": ["shell", 3]})", "member \"permissions\": not a list of text"},
      {R"({"ports": {"name": "web"}})", "member \"ports\": not a list of objects"},
      {R"({"ports": ["web"]})", "member \"ports\": not a list of objects"},
      {R"({"ports": [{"default": "80"}]})", "member \"ports.default\": not an integer"},
      {R"({"ports": [{"default": 80.5}]})", "member \"ports.default\": not an integer"},
      {R"({"ports": [{"protocol": 6}]})", "member \"ports.protocol\": not text"},
      {R"({"integrity": "sha256:ab"})", "member \"integrity\": not an object"},
      {R"({"network": true})", "member \"network\": not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parseManifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().msg, c.error);
  }
}

class PackageRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-pkgroot-test-XXXXXX";
    // mkdtemp fills in the XXXXXX suffix in place and returns the created directory's path.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates the parent directories first, then the file, with content "{}" unless data is given.
  void touch(const std::string& rel, const std::string& data = "{}") {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    ASSERT_TRUE(writeFileAtomic(dir_ + "/" + rel, data, 0644));
  }
  std::string dir_;
};

// Names are expected in byte order, so "Zed" precedes "app" because uppercase letters sort before
// lowercase; "one directory without manifest" shows a single directory is chosen without checking
// its contents.
TEST_F(PackageRootTest, FindsTheRoot) {
  struct Case {
    std::string label;
    std::vector<std::string> files;  // a trailing "/" makes a directory
    std::string root;                // relative to the unpacked dir; "!" for the error
    std::vector<std::string> topLevel;
  } cases[] = {
      {"one directory", {"demo/manifest.json", "demo/scripts/start.sh"}, "demo", {"demo"}},
      {"one directory without manifest", {"demo/"}, "demo", {"demo"}},
      {"manifest at the top beside others",
       {"manifest.json", "scripts/start.sh", "app/bin/x", "Zed"},
       "",
       {"Zed", "app", "manifest.json", "scripts"}},
      {"only a manifest", {"manifest.json"}, "", {"manifest.json"}},
      {"two directories", {"a/manifest.json", "b/manifest.json"}, "!", {}},
      {"one file that is not the manifest", {"README"}, "!", {}},
      {"empty", {}, "!", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty directory, so files from the previous case cannot change the
    // result.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& f : c.files) {
      if (f.ends_with("/")) {
        fs::create_directories(dir_ + "/" + f);
      } else {
        touch(f);
      }
    }
    auto r = findPackageRoot(dir_);
    if (c.root == "!") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, "invalid nbpkg: expected app directory or root manifest.json");
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    // An empty expected root stands for the unpacked directory itself.
    EXPECT_EQ(r->dir, c.root.empty() ? dir_ : dir_ + "/" + c.root);
    EXPECT_EQ(r->topLevel, c.topLevel);
  }
}

TEST_F(PackageRootTest, ListingFailureIsReturnedAsItIs) {
  auto r = findPackageRoot(dir_ + "/missing");
  ASSERT_FALSE(r);
  // The expected text shows sysFail's form for the opendir failure: the operation, the path, then
  // the system error text.
  EXPECT_EQ(r.error().msg, "open " + dir_ + "/missing: No such file or directory");
}

TEST(PermissionTierTest, TableLookup) {
  struct Case {
    std::string name, tier;
  } cases[] = {
      {"shell", "basic"},          {"write-overlay", "basic"},      {"read-defaults", "basic"},
      {"network-loopback", "basic"}, {"network-host", "basic"},     {"raw-socket", "basic"},
      {"port-bind", "basic"},      {"filesystem-temp", "basic"},    {"net-admin", "network"},
      {"privileged-ports", "network"}, {"device-tty", "network"},   {"modify-system-files", "host"},
      {"bind-host-fs", "host"},    {"kernel-modules", "host"},      {"host-network-stack", "host"},
      {"Shell", ""},               {"firewall", ""},                {"", ""},
  };
  // Lookup is exact: "Shell" and the empty name get the empty tier, and the size check catches
  // rows added to or dropped from the table.
  for (const auto& c : cases) EXPECT_EQ(permissionTier(c.name), c.tier) << c.name;
  EXPECT_EQ(permissionTable().size(), 15u);
}

}  // namespace
}  // namespace nb
