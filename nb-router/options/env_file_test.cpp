/*
 * Checks the environment-file reader, the key test and the encoder against worked inputs. It also
 * checks that reading by path, or beneath a directory opened with openDaemonDir, yields an empty
 * map for a missing file, a FIFO, a symbolic link or a file with a second hard link. Each test
 * works in its own mkdtemp directory, which TearDown removes.
 */
#include "options/env_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sandbox/app_fs.h"

namespace nb {
namespace {

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-env-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place and returns it, so root_ copies the name before
    // tmpl leaves scope.
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string put(const std::string& name, const std::string& text) {
    std::string p = root_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string root_;
};

TEST_F(EnvFileTest, Parses) {
  const std::string longLine(70000, 'x');
  struct Case {
    std::string text;
    EnvMap want;
  };
  // Expected per case: the key is trimmed but the value loses only trailing blanks; the last
  // duplicate wins; CR before LF is dropped; comments, blank lines, an empty key, a line without
  // '=' and keys failing isEnvKey are skipped, while quotes and backslashes stay literal; only the
  // first '=' splits; a 70000-byte line ends the read, so later lines are lost, yet a 60000-byte
  // value is kept.
  const std::vector<Case> cases = {
      {" KEY = v \n", {{"KEY", " v"}}},
      {"A=1\nA=2\n", {{"A", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"# c=1\n\n=v\nnoeq\n1A=x\nA-B=y\nOK=\"q\" 'r' \\n\n", {{"OK", "\"q\" 'r' \\n"}}},
      {"E=\nF==x", {{"E", ""}, {"F", "=x"}}},
      {"\tT=\t a b \t\n", {{"T", "\t a b"}}},
      {"A=1\nL=" + longLine + "\nB=2\n", {{"A", "1"}}},
      {"A=1\nL=" + longLine, {{"A", "1"}}},
      {"A=1\nB=" + std::string(60000, 'y') + "\nC=3", {{"A", "1"}, {"B", std::string(60000, 'y')}, {"C", "3"}}},
      {"", {}},
  };
  // A file name per index keeps every case in its own file.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(readEnv(put("env" + std::to_string(i), cases[i].text)), cases[i].want) << "case " << i;
  }
}

TEST_F(EnvFileTest, KeyPattern) {
  for (const char* ok : {"A", "_", "a_1", "PORT", "_9"}) EXPECT_TRUE(isEnvKey(ok)) << ok;
  for (const char* bad : {"", "1A", "A-B", "A B", "A=", "É"}) EXPECT_FALSE(isEnvKey(bad)) << bad;
}

TEST_F(EnvFileTest, Encodes) {
  // An empty map still encodes to one newline, and entries come out in the order given, B before
  // A, not sorted.
  EXPECT_EQ(encodeEnv({}), "\n");
  EXPECT_EQ(encodeEnv({{"B", "2"}, {"A", ""}}), "B=2\nA=\n");
}

// A missing file, a FIFO (never blocks), a link to a host file or a second
// name of one: nothing is read.
TEST_F(EnvFileTest, HostileFilesReadNothing) {
  put("canary", "SECRET=1\n");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((root_ + "/canary").c_str(), (root_ + "/sym").c_str()), 0);
  ASSERT_EQ(::link((root_ + "/canary").c_str(), (root_ + "/hard").c_str()), 0);
  auto dir = openDaemonDir(root_);
  ASSERT_TRUE(dir);
  for (const char* name : {"missing", "fifo", "sym", "hard"}) {
    EXPECT_TRUE(readEnvAt(dir->get(), name).empty()) << name;
  }
  EXPECT_TRUE(readEnv(root_ + "/fifo").empty());
  EXPECT_TRUE(readEnv(root_ + "/sym").empty());
  EXPECT_TRUE(readEnv(root_ + "/missing").empty());
  // Dropping the second name leaves canary with one link, so the next read succeeds and shows that
  // the refusal above came from the link count.
  ASSERT_EQ(::unlink((root_ + "/hard").c_str()), 0);
  EXPECT_EQ(readEnvAt(dir->get(), "canary"), (EnvMap{{"SECRET", "1"}}));
}

}  // namespace
}  // namespace nb
