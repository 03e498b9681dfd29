/*
 * Tests the registry files against a golden file and damaged inputs, as well as signature
 * re-checks, uid assignment and directory failures. Each test runs in its own temporary root, with
 * root_/apps as the data directory and root_/rootfs as the rootfs. Helpers write and read
 * index.json directly and open a manager the same way the program does.
 */
#include "registry/nbpkg_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"

namespace nb {
namespace {

// NB_SOURCE_DIR must be defined by the build so the golden files are found from any working
// directory.
const std::string kTestdata = std::string(NB_SOURCE_DIR) + "/registry/testdata";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable array
    // and not a literal pointer.
    char tmpl[] = "/tmp/nb-registry-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    apps_ = root_ + "/apps";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void writeIndex(const std::string& text) {
    ASSERT_TRUE(makeDirs(apps_, 0755));
    ASSERT_TRUE(writeFileAtomic(apps_ + "/index.json", text, 0644));
  }
  std::string readIndex() { return readFile(apps_ + "/index.json").value_or("<missing>"); }
  // With the default null checker, apps whose version directory exists keep their stored signature
  // status.
  std::unique_ptr<NbpkgManager> open(const SignatureChecker& check = nullptr) {
    auto m = NewNbpkgManager(apps_, root_ + "/rootfs", nullptr, check);
    // Reports the construction error text, but returns null instead of aborting so each test can
    // ASSERT on it.
    EXPECT_TRUE(m) << (m ? "" : m.error().msg);
    return m ? std::move(*m) : nullptr;
  }
  std::string root_, apps_;
};

// Sets every optional member so all of them are written, and gives a name with characters that
// JSON string escaping must handle.
InstalledApp alpha() {
  InstalledApp a;
  a.id = "alpha";
  a.name = "Alpha <beta> & \"q\"";
  a.version = "1.0.0";
  a.architectures = {"arm64", "amd64"};
  a.installedAt = "2026-12-15T18:32:47.12+08:00";
  a.enabled = true;
  a.state = "running";
  a.port = 8080;
  a.uid = 1001;
  a.hostNum = 11;
  a.ip = "10.77.0.11";
  a.finalPermissions = std::vector<std::string>{"network", "firewall"};
  a.manifestSignatureStatus = "valid";
  a.nativeLayout = true;
  a.runtimeMode = 2;
  a.l2Confirmed = true;
  return a;
}

// Leaves architectures and finalPermissions unset, so they are omitted and written as null. The
// name carries an invalid UTF-8 byte and U+2028.
InstalledApp zeta() {
  InstalledApp z;
  z.id = "zeta";
  z.name = "Zeta\xff\u2028";
  z.version = "0.1";
  z.installedAt = "2026-12-15T10:32:47Z";
  z.state = "installed";
  z.uid = 1002;
  z.unmetPermissions = {"host"};
  z.manifestSignatureStatus = "invalid";
  z.manifestSignatureError = "crypto/rsa: verification error";
  return z;
}

// Inserts zeta before alpha; the encoding must still match the file's id order.
TEST_F(RegistryTest, TwoAppsEncodeToTheGoldenFile) {
  AppIndex index;
  index["zeta"] = std::make_shared<InstalledApp>(zeta());
  index["alpha"] = std::make_shared<InstalledApp>(alpha());
  EXPECT_EQ(encodeIndex(index), readFile(kTestdata + "/two-apps.json").value());
}

TEST_F(RegistryTest, GoldenFileRoundTripsThroughLoadAndSave) {
  std::string golden = readFile(kTestdata + "/two-apps.json").value();
  writeIndex(golden);
  AppIndex loaded = loadIndex(apps_);
  ASSERT_EQ(loaded.size(), 2u);
  // The invalid \xff byte reads back as the replacement character U+FFFD.
  EXPECT_EQ(loaded["zeta"]->name, "Zeta\uFFFD\u2028");
  EXPECT_FALSE(loaded["zeta"]->finalPermissions.has_value());
  EXPECT_EQ(loaded["alpha"]->PrimaryArch(), "arm64");
  EXPECT_EQ(loaded["zeta"]->PrimaryArch(), "amd64");
  // The invalid byte was stored as an escape and comes back as U+FFFD itself.
  std::string want = golden;
  want.replace(want.find("\\ufffd"), 6, "\uFFFD");
  EXPECT_EQ(encodeIndex(loaded), want);
}

TEST_F(RegistryTest, FreshDataRootGetsDirectoriesAndEmptyIndex) {
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/rootfs"));
  // Opening a fresh root writes an empty index with mode 0644 and creates the rootfs directory.
  EXPECT_EQ(readIndex(), "{}");
  struct stat st;
  ASSERT_EQ(stat((apps_ + "/index.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(encodeIndexCompact(m->index), "{}");
}

struct LoadCase {
  const char* name;
  const char* index;
  const char* want;  // index.json after the registry was created
};

class RegistryLoadTest : public RegistryTest, public ::testing::WithParamInterface<LoadCase> {};

// Each case writes a damaged index.json, opens the manager and compares what the constructor saved
// back.
TEST_P(RegistryLoadTest, ToleratesDamage) {
  writeIndex(GetParam().index);
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(readIndex(), GetParam().want);
}

// The last case shows that "ID" still fills id and that the integer host_num and runtime_mode
// survive. Wrong-typed name, Port, uid, enabled and final_permissions come back empty, junk is
// dropped, and the status becomes "unsigned" because no version directory exists.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistryLoadTest,
    ::testing::Values(
        LoadCase{"cutOff", R"({"a": {"id": "a", "name": "A", "ver)", "{}"},
        LoadCase{"jsonNull", "null", "{}"},
        LoadCase{"array", "[1,2]", "{}"},
        LoadCase{"nonObjectMembersDropped", R"({"a": null, "b": 3, "c": "x", "d": []})", "{}"},
        LoadCase{"wrongTypedMemberEmptied",
                 R"({"a": {"ID": "a", "name": 5, "Port": "80", "uid": 1001.5, "host_num": 12,
                   "enabled": "yes", "final_permissions": ["x", 1], "runtime_mode": 1, "junk": 1}})",
                 "{\n  \"a\": {\n    \"id\": \"a\",\n    \"name\": \"\",\n    \"version\": \"\",\n"
                 "    \"installed_at\": \"\",\n    \"enabled\": false,\n    \"state\": \"\",\n"
                 "    \"uid\": 0,\n    \"host_num\": 12,\n    \"ip\": \"\",\n"
                 "    \"final_permissions\": null,\n    \"manifest_signature_status\": \"unsigned\",\n"
                 "    \"runtime_mode\": 1\n  }\n}"}),
    [](const auto& info) { return info.param.name; });

// Only alpha gets a version directory, so the checker must be called exactly once, with that path.
TEST_F(RegistryTest, SignatureIsCheckedAgainWhereTheVersionExists) {
  writeIndex(readFile(kTestdata + "/two-apps.json").value());
  ASSERT_TRUE(makeDirs(apps_ + "/alpha/v1.0.0", 0755));
  std::vector<std::string> checked;
  auto m = open([&](const std::string& dir) {
    checked.push_back(dir);
    return SignatureCheck{"invalid", "bad signature"};
  });
  ASSERT_TRUE(m);
  EXPECT_EQ(checked, std::vector<std::string>{apps_ + "/alpha/v1.0.0"});
  EXPECT_EQ(m->index["alpha"]->manifestSignatureStatus, "invalid");
  EXPECT_EQ(m->index["alpha"]->manifestSignatureError, "bad signature");
  // The version directory of zeta is gone: unsigned, and the old error dropped.
  EXPECT_EQ(m->index["zeta"]->manifestSignatureStatus, "unsigned");
  EXPECT_EQ(m->index["zeta"]->manifestSignatureError, "");
  // The checker's result is saved to disk, not only changed in memory.
  EXPECT_NE(readIndex().find("\"bad signature\""), std::string::npos);
}

TEST_F(RegistryTest, UserIdsStartAt1001AndReuseFreedNumbers) {
  auto m = open();
  ASSERT_TRUE(m);
  // assignUID expects mu to be held, as in production.
  std::lock_guard lock(m->mu);
  EXPECT_EQ(m->assignUID("first"), 1001);
  EXPECT_EQ(m->assignUID("second"), 1002);
  EXPECT_EQ(m->assignUID("first"), 1001);
  // Removing "first" frees 1001, so the next new id reuses it instead of taking 1003.
  m->uidMap.erase("first");
  EXPECT_EQ(m->assignUID("third"), 1001);
  // The saved map is sorted by id, so "second" comes before "third" even though 1002 > 1001.
  EXPECT_EQ(readFile(apps_ + "/uid-map.json").value(), "{\n  \"second\": 1002,\n  \"third\": 1001\n}");
}

TEST_F(RegistryTest, UidMapDropsNonIntegers) {
  ASSERT_TRUE(makeDirs(apps_, 0755));
  ASSERT_TRUE(writeFileAtomic(apps_ + "/uid-map.json",
                              R"({"a": 1001, "b": "1002", "c": 1003.5, "d": null, "e": 1004})", 0644));
  UIDMap uids = loadUIDMap(apps_);
  EXPECT_EQ(uids, (UIDMap{{"a", 1001}, {"e", 1004}}));
}

// The upper-case member "HOST_NUM" still yields 200; the zero host, the non-object member and the
// missing file each give nothing.
TEST_F(RegistryTest, ExistingHostsSkipsNonObjectsAndZeros) {
  writeIndex(R"({"a": {"host_num": 11}, "b": {"host_num": 0}, "c": 7, "d": {"HOST_NUM": 200}})");
  auto hosts = loadExistingHosts(apps_ + "/index.json");
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<int64_t>{11, 200}));
  EXPECT_TRUE(loadExistingHosts(apps_ + "/missing.json").empty());
}

// A regular file in the middle of the data path makes directory creation fail.
TEST_F(RegistryTest, UnusableDataRootFails) {
  ASSERT_TRUE(writeFileAtomic(root_ + "/file", "", 0644));
  auto m = NewNbpkgManager(root_ + "/file/apps", root_ + "/rootfs", nullptr, nullptr);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().msg.find("Not a directory"), std::string::npos);
}

}  // namespace
}  // namespace nb
