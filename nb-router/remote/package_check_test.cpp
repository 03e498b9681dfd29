/*
 * Tests checkAppBlocked against small tar.gz packages written into a fresh temporary directory for
 * each test. The fixture's blocklist holds " Blocked-App " and "bad name", yet the cases expect
 * "blocked-app" and "BAD NAME" to be blocked, so the tests rely on the list trimming spaces and
 * ignoring letter case. The cases cover which archive entry counts as the manifest, which manifest
 * field names the app, and unreadable files giving an empty result rather than a refusal. They
 * also cover how few bytes are read when the manifest comes first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "remote/blocklist.h"
#include "remote/testing/tar_gz.h"

namespace nb {
namespace {

using testing::TarEntry;

// Adds a trailing "version" member, so callers pass at least one member: manifest(R"("id":"x")")
// gives {"id":"x","version":"1.0"}.
std::string manifest(const std::string& members) { return "{" + members + ",\"version\":\"1.0\"}"; }

class PackageCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-remote-check-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so dir_ copies it before tmpl goes out of
    // scope.
    dir_ = ::mkdtemp(tmpl);
    list_.replace({" Blocked-App ", "bad name"});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string archive(const std::vector<TarEntry>& entries) {
    // The counter gives each archive in a test its own file: p1.npkg, p2.npkg and so on.
    std::string path = dir_ + "/p" + std::to_string(++n_) + ".npkg";
    auto r = testing::writeTarGz(path, entries);
    // A failed write is reported, but the path is still returned, so the check that follows sees a
    // missing file.
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return path;
  }

  std::string dir_;
  int n_ = 0;
  Blocklist list_;
};

struct CheckCase {
  const char* what;
  std::vector<TarEntry> entries;
  std::string blockedId;  // empty: not blocked
};

TEST_F(PackageCheck, WhichManifestCountsAndWhatItSays) {
  const std::string blocked = manifest(R"("id":"blocked-app","name":"Blocked")");
  const std::string fine = manifest(R"("id":"fine-app","name":"blocked-app")");
  // Entries are written in the listed order, and only the first entry whose name is manifest.json
  // or ends in "/manifest.json" decides the result, even when it is not JSON. The last case pads
  // the manifest past 1 MiB, which is expected to exceed the size cap.
  const CheckCase cases[] = {
      {"nested", {{"app", "", 0, true}, {"app/manifest.json", blocked}}, "blocked-app"},
      {"dot-slash nested", {{"./app/manifest.json", blocked}}, "blocked-app"},
      {"dot-slash top level", {{"./manifest.json", blocked}}, "blocked-app"},
      {"bare top level", {{"manifest.json", blocked}, {"bin/run", "x"}}, "blocked-app"},
      {"deep", {{"a/b/c/manifest.json", blocked}}, "blocked-app"},
      {"name when id is empty", {{"app/manifest.json", manifest(R"("id":"","name":"BAD NAME")")}}, "BAD NAME"},
      {"id wins over name", {{"app/manifest.json", fine}}, ""},
      {"member names in any case", {{"app/manifest.json", manifest(R"("ID":"Blocked-App")")}}, "Blocked-App"},
      {"only the first manifest counts", {{"a/manifest.json", fine}, {"b/manifest.json", blocked}}, ""},
      {"first manifest counts whatever it holds", {{"a/manifest.json", "not json"}, {"b/manifest.json", blocked}}, ""},
      {"similar names are not manifests",
       {{"app/mymanifest.json", blocked}, {"app/manifest.json.sig", blocked}, {"manifest.json/x", blocked}},
       ""},
      {"no manifest", {{"app/bin/run", "x"}}, ""},
      {"not an object", {{"app/manifest.json", R"(["blocked-app"])"}}, ""},
      {"wrong type for id", {{"app/manifest.json", manifest(R"("id":7,"name":"blocked-app")")}}, ""},
      {"empty candidate", {{"app/manifest.json", manifest(R"("id":"","name":"")")}}, ""},
      {"over the size cap",
       {{"app/manifest.json", manifest(R"("id":"blocked-app","pad":")" + std::string(1 << 20, ' ') + "\"")}},
       ""},
  };
  for (const auto& c : cases) {
    BlockedApp got = checkAppBlocked(archive(c.entries), list_);
    EXPECT_EQ(got.id, c.blockedId) << c.what;
    // The reason is empty whenever the package is not blocked.
    EXPECT_EQ(got.reason, c.blockedId.empty() ? "" : "插件名在 Nembra Pellucor 黑名单中") << c.what;
  }
}

// A truncated, corrupted, non-gzip, missing or directory path all give an empty id. A read failure
// therefore means "not blocked", while the intact archive is still refused.
TEST_F(PackageCheck, UnreadableArchivesAreNotRefused) {
  std::string whole = archive({{"x/bin/a", std::string(50000, 'a')}, {"x/manifest.json", manifest(R"("id":"blocked-app")")}});
  std::string bytes = readFile(whole).value();

  std::string truncated = dir_ + "/truncated.npkg";
  ASSERT_TRUE(writeFileAtomic(truncated, bytes.substr(0, bytes.size() / 2), 0644));
  std::string corrupt = dir_ + "/corrupt.npkg";
  std::string flipped = bytes;
  // Inverts bytes 20 to 199, keeping the first 20 bytes, which include gzip's 10-byte header, so
  // the damage falls in the compressed data.
  for (size_t i = 20; i < flipped.size() && i < 200; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  ASSERT_TRUE(writeFileAtomic(corrupt, flipped, 0644));
  std::string plain = dir_ + "/plain.npkg";
  ASSERT_TRUE(writeFileAtomic(plain, "{\"id\":\"blocked-app\"}", 0644));

  // Opening a directory read-only succeeds, but reading it fails with EISDIR, which the gzip
  // reader turns into a failure.
  for (const auto& path : {truncated, corrupt, plain, dir_ + "/missing.npkg", dir_})
    EXPECT_EQ(checkAppBlocked(path, list_).id, "") << path;
  EXPECT_EQ(checkAppBlocked(whole, list_).id, "blocked-app");
}

// A manifest at the front is found even when the rest of the file is cut off:
// nothing after it is read.
TEST_F(PackageCheck, StopsAtTheFirstManifest) {
  // The third TarEntry field gives an 8 MiB (8388608-byte) entry placed after the manifest here
  // and before it in back.
  std::string front = archive({{"app/manifest.json", manifest(R"("id":"blocked-app")")},
                               {"app/data.bin", "", 8u << 20}});
  std::string back = archive({{"app/data.bin", "", 8u << 20},
                              {"app/manifest.json", manifest(R"("id":"blocked-app")")}});
  auto size = std::filesystem::file_size(front);
  // A file over 8 MiB shows that the big entry really occupies the file, so a small read count
  // below means reading stopped early.
  ASSERT_GT(size, 8u << 20);

  uint64_t readFront = 0, readBack = 0;
  EXPECT_EQ(checkAppBlocked(front, list_, &readFront).id, "blocked-app");
  EXPECT_EQ(checkAppBlocked(back, list_, &readBack).id, "blocked-app");
  // With 4096-byte reads, under 16 KiB means at most a few reads. With the manifest last, the
  // whole of back must be read.
  EXPECT_LT(readFront, 16u << 10) << "of " << size;
  EXPECT_EQ(readBack, std::filesystem::file_size(back));

  std::string head = dir_ + "/head.npkg";
  // Only the first 64 KiB is kept, with no gzip trailer, yet the manifest at the front is still
  // found.
  ASSERT_TRUE(writeFileAtomic(head, readFile(front).value().substr(0, 64 << 10), 0644));
  EXPECT_EQ(checkAppBlocked(head, list_).id, "blocked-app");
}

// The one-argument overload uses processBlocklist(). The list is emptied again at the end so that
// later tests start with no process-wide entries.
TEST_F(PackageCheck, ProcessWideListIsUsedByDefault) {
  std::string p = archive({{"app/manifest.json", manifest(R"("id":"process-wide-blocked")")}});
  EXPECT_EQ(checkAppBlocked(p).id, "");
  processBlocklist().replace({"Process-Wide-Blocked"});
  EXPECT_EQ(checkAppBlocked(p).id, "process-wide-blocked");
  EXPECT_TRUE(isAppNameBlocked("PROCESS-WIDE-BLOCKED"));
  processBlocklist().replace({});
  EXPECT_FALSE(isAppNameBlocked("process-wide-blocked"));
}

}  // namespace
}  // namespace nb
