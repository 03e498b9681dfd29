/*
 * Tests the path helpers against a table of inputs, then checks atomic replacement, its failure in
 * a missing directory, and directory creation. Each file test runs inside a fresh temporary
 * directory that is removed afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"

namespace nb {
namespace {

// Each row gives an input with its expected cleanPath and dirName, and the input is streamed into
// any failure so the failing row is named. The row "/a//b/./c/.." cleans to "/a/b", but its
// expected dirName "/a/b/c" means the last element ".." is dropped before any cleaning.
TEST(Paths, CleanAndDirLikeTheRestOfTheSystem) {
  struct {
    const char* in;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"", ".", "."},
      {"nb-router", "nb-router", "."},
      {"/a/b/c", "/a/b/c", "/a/b"},
      {"/a//b/./c/..", "/a/b", "/a/b/c"},
      {"/", "/", "/"},
      {"../x", "../x", ".."},
      {"/../x", "/x", "/"},
      {"a/b/", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-files-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and returns tmpl, so it must be copied into
    // dir_ before tmpl goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TempDir, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  std::string p = dir_ + "/index.json";
  ASSERT_TRUE(writeFileAtomic(p, "old", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "{}", 0644));
  EXPECT_EQ(readFile(p).value(), "{}");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Exactly one directory entry means the temporary file written beside the target was renamed
  // away, not left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(TempDir, AtomicWriteFailsCleanlyInAMissingDirectory) {
  auto r = writeFileAtomic(dir_ + "/missing/index.json", "{}", 0644);
  ASSERT_FALSE(r);
  // The missing parent directory must surface as ENOENT in the error's code.
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST_F(TempDir, MakeDirsCreatesParentsAndRefusesFiles) {
  ASSERT_TRUE(makeDirs(dir_ + "/a/b/c", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  ASSERT_TRUE(writeFileAtomic(dir_ + "/f", "", 0644));
  // A path naming an existing regular file, or one beneath it, must fail rather than be treated as
  // an existing directory.
  EXPECT_FALSE(makeDirs(dir_ + "/f", 0755));
  EXPECT_FALSE(makeDirs(dir_ + "/f/sub", 0755));
}

}  // namespace
}  // namespace nb
