// Test helpers: a temporary application directory beside an outside canary
// that the application must never be able to reach through the daemon.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nb::audittest {

namespace fs = std::filesystem;

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a changed host file would show.
struct FileSnapshot {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  timespec mtime{};
  std::string content;

  static FileSnapshot of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode, st.st_nlink, st.st_mtim, readText(path)};
  }
  bool operator==(const FileSnapshot& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && nlink == o.nlink &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && content == o.content;
  }
};

// <root>/apps/demo/data and <root>/outside/canary.
class AppTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-audit-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    appDir_ = root_ + "/apps/demo";
    fs::create_directories(appDir_ + "/data");
    fs::create_directories(root_ + "/outside");
    canary_ = root_ + "/outside/canary";
    writeText(canary_, "{\"ts\":\"host secret\",\"cmd\":\"root:x:0:0\"}\n");
    ::chmod(canary_.c_str(), 0600);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string log() const { return appDir_ + "/data/nb-audit.log"; }
  std::string oldLog() const { return appDir_ + "/data/nb-audit.log.old"; }

  std::string root_, appDir_, canary_;
};

// Fails the whole run with SIGALRM instead of hanging it: a FIFO opened or
// read without O_NONBLOCK would block forever.
struct HangGuard {
  HangGuard() { ::alarm(10); }
  ~HangGuard() { ::alarm(0); }
};

}  // namespace nb::audittest
