/*
 * Exercises extractTarGz on archives built with the test_tar helpers: hostile names and entry
 * types, modes under a umask, links planted in the destination, broken or wrongly layered streams,
 * empty and missing inputs, and scale in names, depth, entry count and size. Every extraction goes
 * through extractRaw, which lists the temporary root, except the staging directory, before and
 * after the call. Any write outside stage therefore fails the test even when the case passes.
 * listTree renders a tree as sorted lines, so a whole result compares in one EXPECT_EQ.
 */
#include "package/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/files.h"
#include "package/test_tar.h"

namespace nb {
namespace {

namespace fs = std::filesystem;
using namespace nb::testing;

// One line per entry below dir, sorted: "d/ 755", "f 644 <content>", "l -> target".
std::vector<std::string> listTree(const std::string& dir, const std::string& skip = "") {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable directory end the walk instead of
  // throwing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // skip prunes a whole subtree: disable_recursion_pending stops descent into it, and its own
    // line is dropped.
    if (!skip.empty() && (rel == skip || rel.starts_with(skip + "/"))) {
      it.disable_recursion_pending();
      continue;
    }
    // lstat, not stat, so a symbolic link is listed as a link instead of as its target.
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    // Type bits are masked off and the rest is printed in octal, so a regular file with mode
    // 0100644 shows as "644".
    snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      out.push_back(rel + "/ " + mode);
    } else if (S_ISLNK(st.st_mode)) {
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (S_ISREG(st.st_mode)) {
      std::string data = readFile(it->path()).value_or("<unreadable>");
      // Long contents are summarized by size, so a 65-byte file shows as "<65 bytes>".
      if (data.size() > 64) data = "<" + std::to_string(data.size()) + " bytes>";
      out.push_back(rel + " " + mode + " " + data);
    } else {
      // FIFOs and devices would show here; the cases expect every such entry to arrive as a plain
      // file.
      out.push_back(rel + " special");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-extract-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    stage_ = root_ + "/stage";
    archive_ = root_ + "/in.tgz";
    ASSERT_EQ(::mkdir(stage_.c_str(), 0700), 0);
    // A canary outside the staging directory that no archive may touch.
    ASSERT_EQ(::mkdir((root_ + "/outside").c_str(), 0755), 0);
    writeBytes(root_ + "/outside/canary", "original");
    // A fixed umask of 022 makes expected modes such as 644 and 755 hold whatever the caller's
    // umask is; TearDown restores the old one.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    fs::remove_all(root_);
  }

  Result<void> extract(const std::vector<TarEntry>& entries) {
    writeTarGz(archive_, entries);
    return extractRaw();
  }
  // Extracts whatever is in archive_, checking that nothing outside the
  // staging directory changed.
  Result<void> extractRaw() {
    // The staging directory is skipped, so only changes outside it count.
    auto before = listTree(root_, "stage");
    auto r = extractTarGz(archive_, stage_);
    EXPECT_EQ(listTree(root_, "stage"), before) << "written outside the staging directory";
    return r;
  }

  std::string root_, stage_, archive_;
  mode_t oldUmask_ = 022;
};

struct HostileCase {
  std::string label;
  std::vector<TarEntry> entries;
  std::string error;  // empty: success
  std::vector<std::string> tree;
};

// Cases that need the test's own paths are built per test.
std::vector<HostileCase> hostileCases(const std::string& root) {
  // A 300-byte single component exceeds the 255-byte name limit of common Linux file systems.
  // longPath keeps each component at 200 bytes but grows the whole past PATH_MAX, so it reaches
  // extractTarGz's own length check instead.
  const std::string longName(300, 'n');
  std::string longPath;
  while (longPath.size() < PATH_MAX) longPath += std::string(200, 'p') + "/";
  longPath += "f";
  const std::string stageFull = root + "/stage";
  // Traced through extractTarGz: a name is cleaned after being joined to stage, so a/../b becomes
  // b and ../stage/c becomes c, while an absolute name lands beneath stage (root.substr(4) drops
  // the leading /tmp). Link entries are skipped, so a later file of the same name is plain.
  // Permissions keep only 0777 less the umask: 0660 gives 640 and 01777 gives 755. A name that
  // cleans to stage itself leaves rel empty and fails with EISDIR.
  return {
      {"dotdot escape", {file("../escape", "x")}, "path traversal: ../escape", {}},
      {"dotdot after good entries",
       {file("ok", "y"), file("a/../../escape", "x"), file("later", "z")},
       "path traversal: a/../../escape",
       {"ok 644 y"}},
      {"dotdot symlink entry", {symlink("../evil", "/etc/passwd")}, "path traversal: ../evil", {}},
      {"dotdot hard link entry", {hardlink("../evil", "canary")}, "path traversal: ../evil", {}},
      {"rooted dotdot", {file("/../escape", "x")}, "path traversal: /../escape", {}},
      {"dotdot resolving inside", {file("a/../b", "b"), file("../stage/c", "c")}, "",
       {"b 644 b", "c 644 c"}},
      {"absolute name stays below",
       {file(root + "/outside/canary", "pwned"), file("/etc/nb-extract-test", "x")},
       "",
       {"etc/ 755", "etc/nb-extract-test 644 x", "tmp/ 755", "tmp" + root.substr(4) + "/ 755",
        "tmp" + root.substr(4) + "/outside/ 755",
        "tmp" + root.substr(4) + "/outside/canary 644 pwned"}},
      {"symlink then file of the same name",
       {symlink("link", root + "/outside/canary"), file("link", "new")},
       "",
       {"link 644 new"}},
      {"symlinked directory then file through it",
       {symlink("d", root + "/outside"), file("d/canary", "pwned")},
       "",
       {"d/ 755", "d/canary 644 pwned"}},
      {"hard links skipped",
       {hardlink("hl", root + "/outside/canary"), hardlink("hl-data", "/etc/passwd", "payload"),
        file("after", "a")},
       "",
       {"after 644 a"}},
      {"hard link then file of the same name",
       {hardlink("hl", root + "/outside/canary"), file("hl", "mine")},
       "",
       {"hl 644 mine"}},
      {"devices and fifos become plain files",
       {{"null", EntryType::CharDev, 0666}, {"sda", EntryType::BlockDev, 0660},
        {"pipe", EntryType::Fifo, 0600}},
       "",
       {"null 644 ", "pipe 600 ", "sda 640 "}},
      {"set-uid, set-gid and sticky dropped",
       {file("suid", "s", 04755), file("sgid", "g", 02775), file("sticky", "t", 01777),
        file("owner-only", "o", 04700)},
       "",
       {"owner-only 700 o", "sgid 755 g", "sticky 755 t", "suid 755 s"}},
      {"directory modes ignored", {dir("private", 0700), dir("open", 0777), dir("suid", 04755)}, "",
       {"open/ 755", "private/ 755", "suid/ 755"}},
      {"file named like an existing directory",
       {dir("d"), file("d", "x")},
       "open " + stageFull + "/d: Is a directory",
       {"d/ 755"}},
      {"file below a file",
       {file("f", "x"), file("f/g", "y")},
       "open " + stageFull + "/f/g: Not a directory",
       {"f 644 x"}},
      {"directory over a file is ignored", {file("f", "x"), dir("f"), file("g", "y")}, "",
       {"f 644 x", "g 644 y"}},
      {"file named like the staging directory", {file(".", "x"), file("a/..", "y")}, "open " + stageFull + ": Is a directory",
       {}},
      {"later entry replaces, never writes through",
       {file("f", "one", 0600), file("f", "second", 0755)},
       "",
       {"f 755 second"}},
      {"very long name", {file(longName, "x")}, "open " + stageFull + "/" + longName + ": File name too long",
       {}},
      {"path longer than PATH_MAX", {file(longPath, "x")},
       "open " + stageFull + "/" + longPath + ": File name too long", {}},
      {"parents created 0755", {file("a/b/c", "x", 0600)}, "", {"a/ 755", "a/b/ 755", "a/b/c 600 x"}},
  };
}

TEST_F(ExtractTest, HostileArchives) {
  for (const auto& c : hostileCases(root_)) {
    SCOPED_TRACE(c.label);
    // A fresh staging directory per case keeps earlier entries from changing later results.
    fs::remove_all(stage_);
    ASSERT_EQ(::mkdir(stage_.c_str(), 0700), 0);
    auto r = extract(c.entries);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().msg;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    }
    EXPECT_EQ(listTree(stage_), c.tree);
    // The canary must survive every case, including the one that names its full path.
    EXPECT_EQ(readFile(root_ + "/outside/canary").value_or(""), "original");
  }
  EXPECT_FALSE(fs::exists("/etc/nb-extract-test"));
}

TEST_F(ExtractTest, UmaskApplies) {
  ::umask(077);
  // With umask 077, 04755 loses set-uid to become 0755 and then 700; the directory's fixed 0755
  // also becomes 700.
  ASSERT_TRUE(extract({file("f", "x", 04755), dir("d")}));
  EXPECT_EQ(listTree(stage_), (std::vector<std::string>{"d/ 700", "f 700 x"}));
}

// A staging directory that someone changed under us: symbolic links and hard
// links already inside it must not carry writes out.
TEST_F(ExtractTest, PlantedLinksInStagingDirectory) {
  // Links planted before extraction: a directory link, a symbolic link to the canary and a second
  // hard link to it.
  fs::create_directory_symlink(root_ + "/outside", stage_ + "/sub");
  fs::create_symlink(root_ + "/outside/canary", stage_ + "/f");
  fs::create_hard_link(root_ + "/outside/canary", stage_ + "/h");

  auto r = extract({file("sub/canary", "pwned")});
  ASSERT_FALSE(r);
  // Walking into sub does not follow the link, so the file below it fails with ENOTDIR.
  EXPECT_EQ(r.error().msg, "open " + stage_ + "/sub/canary: Not a directory");

  // f and h are unlinked and created again, which leaves the canary's content alone. dir("sub/x")
  // fails quietly, being best effort, so sub stays a link.
  ASSERT_TRUE(extract({file("f", "mine"), file("h", "mine too"), dir("sub/x")}));
  EXPECT_EQ(readFile(root_ + "/outside/canary").value_or(""), "original");
  EXPECT_EQ(listTree(stage_),
            (std::vector<std::string>{"f 644 mine", "h 644 mine too", "sub -> " + root_ + "/outside"}));
}

TEST_F(ExtractTest, BrokenStreams) {
  std::string random(100 * 1024, '\0');
  // A fixed seed makes the 100 KiB of noise the same on every run.
  std::mt19937 rng(7);
  for (auto& c : random) c = static_cast<char>(rng());
  const std::string tar = tarBytes({file("a", random), file("b", "b")});
  // A header whose name no longer matches its checksum: the first one, and
  // the one after a complete entry.
  std::string corruptFirst = tar, corruptSecond = tar;
  corruptFirst[0] = 'X';
  // Offset 512 + 102400 is the first byte of the second header: one header block plus the data,
  // which fills 200 whole blocks and so needs no padding.
  corruptSecond[512 + random.size()] = 'X';

  // An empty error means the library's text may vary, so only its presence is checked. A plain
  // tar, an empty file and a double gzip all fail extractTarGz's filter-count check.
  struct Case {
    std::string label, bytes, error;
  } cases[] = {
      {"truncated gzip", gzipBytes(tar).substr(0, gzipBytes(tar).size() / 2), ""},
      {"gzip without its trailer", gzipBytes(tar).substr(0, gzipBytes(tar).size() - 8), ""},
      {"corrupt first header", gzipBytes(corruptFirst), "Unrecognized archive format"},
      {"corrupt later header", gzipBytes(corruptSecond), "Damaged tar archive"},
      {"plain tar", tar, "not a gzip stream"},
      {"gzip twice", gzipBytes(gzipBytes(tar)), "not a gzip stream"},
      {"gzip of garbage", gzipBytes(random), ""},
      {"empty file", "", "not a gzip stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(stage_);
    ASSERT_EQ(::mkdir(stage_.c_str(), 0700), 0);
    writeBytes(archive_, c.bytes);
    auto r = extractRaw();
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error().msg.empty());
    } else {
      EXPECT_EQ(r.error().msg, c.error);
    }
  }
}

TEST_F(ExtractTest, EmptyArchiveSucceeds) {
  // An empty tar and an empty gzip payload both count as success with nothing written.
  writeBytes(archive_, gzipBytes(tarBytes({})));
  EXPECT_TRUE(extractRaw());
  writeBytes(archive_, gzipBytes(""));
  EXPECT_TRUE(extractRaw());
  EXPECT_TRUE(listTree(stage_).empty());
}

TEST_F(ExtractTest, OpenFailures) {
  auto r = extractTarGz(root_ + "/missing.tgz", stage_);
  ASSERT_FALSE(r);
  // Failures read "open <path>: <system message>", with the path as given.
  EXPECT_EQ(r.error().msg, "open " + root_ + "/missing.tgz: No such file or directory");
  writeTarGz(archive_, {file("a", "a")});
  r = extractTarGz(archive_, root_ + "/no-stage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "open " + root_ + "/no-stage: No such file or directory");
}

TEST_F(ExtractTest, NamesKeepTheirBytes) {
  // Names keep their bytes. Sorting is bytewise, so "a\\b" comes first and the non-ASCII name
  // last.
  ASSERT_TRUE(extract({file("应用/清单.txt", "中"), file("sp ace", "s"), file("a\\b", "c")}));
  EXPECT_EQ(listTree(stage_), (std::vector<std::string>{"a\\b 644 c", "sp ace 644 s", "应用/ 755",
                                                        "应用/清单.txt 644 中"}));
}

TEST_F(ExtractTest, DeepNestingWithinLimits) {
  std::string deep;
  // 300 components of "d/" make 600 bytes, deep yet well under PATH_MAX, and both files go through
  // the same chain of directories.
  for (int i = 0; i < 300; ++i) deep += "d/";
  ASSERT_TRUE(extract({file(deep + "f", "deep"), dir(deep + "x"), file(deep + "g", "again")}));
  EXPECT_EQ(readFile(stage_ + "/" + deep + "f").value_or(""), "deep");
  EXPECT_EQ(readFile(stage_ + "/" + deep + "g").value_or(""), "again");
}

TEST_F(ExtractTest, ManyEntries) {
  std::vector<TarEntry> entries;
  // The 100000 symbolic-link entries over 7 names are all skipped; i % 30 spreads the 3000 files
  // over 30 directories.
  for (int i = 0; i < 100000; ++i) entries.push_back(symlink("l" + std::to_string(i % 7), "/"));
  for (int i = 0; i < 3000; ++i)
    entries.push_back(file("d" + std::to_string(i % 30) + "/f" + std::to_string(i), "x"));
  ASSERT_TRUE(extract(entries));
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(stage_)) files += e.is_regular_file();
  EXPECT_EQ(files, 3000u);
}

// A large entry is streamed: extracting it must not grow the process by
// anything near its size.
TEST_F(ExtractTest, LargeEntryStreamsInBoundedMemory) {
  // 96 MiB of zeros follow a 4-byte head. Peak RSS growth must stay under 16 * 1024 KiB, a sixth
  // of the entry's size.
  constexpr uint64_t kSize = 96ull << 20;
  TarEntry big = file("big", "head");
  big.zeroBytes = kSize;
  writeTarGz(archive_, {big, file("after", "a")});
  struct rusage before, after;
  ::getrusage(RUSAGE_SELF, &before);
  ASSERT_TRUE(extractRaw());
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB of peak growth";
  EXPECT_EQ(fs::file_size(stage_ + "/big"), kSize + 4);
  EXPECT_EQ(readFile(stage_ + "/after").value_or(""), "a");
}

// The reader refuses a name header of a megabyte or more before holding it.
TEST_F(ExtractTest, HugeNameIsRefused) {
  // huge grows in 9-byte pieces until it reaches 1 MiB: 116509 pieces, 1048581 bytes.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "abcdefgh/";
  auto r = extract({file("first", "1"), file(huge + "f", "x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Special header too large");
  // The earlier entry stays extracted, since a failure leaves what was already written.
  EXPECT_EQ(listTree(stage_), (std::vector<std::string>{"first 644 1"}));
}

}  // namespace
}  // namespace nb
