/*
 * Tests clearAppLogs on a temporary application directory: which names are emptied, which are left
 * alone, and that planted links, second names, FIFOs and a swapped directory never let a
 * truncation reach a file outside. put creates the parent directories before writing, and size
 * reads a file's length.
 */
#include "controls/clear_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sandbox/app_fs.h"

namespace nb {
namespace {

class ClearLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-clear-logs-XXXXXX";
    root_ = mkdtemp(tmpl);
    app_ = root_ + "/app";
    std::filesystem::create_directories(app_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The default text is 8 bytes long, and the check on the kept files relies on that length.
  void put(const std::string& path, const std::string& text = "content\n") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static uintmax_t size(const std::string& p) { return std::filesystem::file_size(p); }
  std::string root_, app_;
};

TEST_F(ClearLogsTest, EmptiesTheNamedFilesOnly) {
  const std::vector<std::string> cleared = {
      "app.stdout.log", "data/nb-audit.log", "data/nb-audit.log.old", "native-state/pkg-log/a.log",
      "native-state/pkg-log/.log", "log/b.log", "log/.hidden.log"};
  const std::vector<std::string> kept = {"data/other.log", "log/c.txt", "log/d.log.1", "native-state/x.log",
                                         "log/sub/e.log", "app.stdout.log.old"};
  for (const auto& f : cleared) put(app_ + "/" + f);
  for (const auto& f : kept) put(app_ + "/" + f);
  EXPECT_EQ(clearAppLogs(app_), static_cast<int>(cleared.size()));
  for (const auto& f : cleared) {
    EXPECT_TRUE(std::filesystem::exists(app_ + "/" + f)) << f;
    EXPECT_EQ(size(app_ + "/" + f), 0u) << f;
  }
  for (const auto& f : kept) EXPECT_EQ(size(app_ + "/" + f), 8u) << f;
  // A second run still counts all seven. Truncating an already empty file succeeds, so the count
  // is of files truncated, not files changed.
  EXPECT_EQ(clearAppLogs(app_), static_cast<int>(cleared.size()));
  // A missing application directory clears nothing and returns 0.
  EXPECT_EQ(clearAppLogs(root_ + "/missing"), 0);
}

// What the application plants at a log's name is never cut through: the
// host file behind a link or a second name keeps its content, a FIFO does
// not block, and a log directory swapped for a link is not entered.
TEST_F(ClearLogsTest, HostileEntriesAreSkipped) {
  const std::string canary = root_ + "/canary.log";
  put(canary, "host data\n");
  std::filesystem::create_directories(app_ + "/data");
  std::filesystem::create_directories(app_ + "/native-state/pkg-log");
  ASSERT_EQ(::symlink(canary.c_str(), (app_ + "/app.stdout.log").c_str()), 0);
  ASSERT_EQ(::link(canary.c_str(), (app_ + "/data/nb-audit.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((app_ + "/data/nb-audit.log.old").c_str(), 0666), 0);
  ASSERT_EQ(::symlink(canary.c_str(), (app_ + "/native-state/pkg-log/x.log").c_str()), 0);
  // The log directory itself becomes a link to root_, which holds canary.log. Listing the
  // directory through the link would reach the canary.
  ASSERT_EQ(::symlink(root_.c_str(), (app_ + "/log").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(canary.c_str(), &before), 0);
  // All five planted entries are refused, so nothing is counted.
  EXPECT_EQ(clearAppLogs(app_), 0);
  struct stat after {};
  ASSERT_EQ(::stat(canary.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  // An unchanged mtime shows the canary was not even truncated to its own size.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::ifstream in(canary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "host data\n");
}

}  // namespace
}  // namespace nb
