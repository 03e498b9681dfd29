/*
 * Exercises removeTree and openBeneath on a scratch tree under /tmp whose outside/canary file must
 * never be touched. SetUp builds tree/a/b/file next to that canary. Before acting, each test
 * plants links, a FIFO or a bind mount in tree that point at outside. The mount test needs root
 * and runs in a forked child with its own mount namespace, so the host never sees the bind mount.
 * The child's exit code carries the result back to the parent.
 */
#include "safe_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nb {
namespace {

namespace fs = std::filesystem;

class SafeFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-safefs-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/outside");
    std::ofstream(root_ + "/outside/canary") << "keep";
    fs::create_directories(root_ + "/tree/a/b");
    std::ofstream(root_ + "/tree/a/b/file") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(SafeFsTest, RemoveTreeNeverFollowsLinks) {
  fs::create_directory_symlink(root_ + "/outside", root_ + "/tree/a/dirlink");
  fs::create_symlink(root_ + "/outside/canary", root_ + "/tree/filelink");
  // A hard link is one more name for the canary, so removing it must leave the content readable
  // through the other name.
  fs::create_hard_link(root_ + "/outside/canary", root_ + "/tree/a/hardlink");
  // Opening a FIFO would block; removeTree unlinks it without opening it.
  ASSERT_EQ(mkfifo((root_ + "/tree/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(removeTree(root_ + "/tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/tree")));
  std::ifstream in(root_ + "/outside/canary");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(SafeFsTest, RemoveTreeOfALinkRemovesOnlyTheLink) {
  fs::create_directory_symlink(root_ + "/outside", root_ + "/link");
  ASSERT_TRUE(removeTree(root_ + "/link"));
  EXPECT_TRUE(fs::exists(root_ + "/outside/canary"));
  EXPECT_TRUE(removeTree(root_ + "/missing"));
}

TEST_F(SafeFsTest, RemoveTreeStopsAtMountPoints) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // MS_PRIVATE keeps the bind mount below out of the parent's namespace. Exit code 77 tells the
    // parent to skip.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    std::string target = root_ + "/tree/a/mnt";
    mkdir(target.c_str(), 0755);
    if (mount((root_ + "/outside").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(78);
    // An error is expected here. The absence of b shows that the walk continued past the mount
    // point.
    auto r = removeTree(root_ + "/tree");
    // The mount point and the way to it stay; what lies behind it is untouched.
    bool ok = !r && fs::exists(root_ + "/outside/canary") && fs::exists(target + "/canary") &&
              !fs::exists(root_ + "/tree/a/b");
    umount2(target.c_str(), MNT_DETACH);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "unshare refused";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SafeFsTest, OpenBeneathRefusesLinksAndEscapes) {
  fs::create_directory_symlink(root_ + "/outside", root_ + "/tree/dirlink");
  fs::create_symlink(root_ + "/outside/canary", root_ + "/tree/filelink");
  UniqueFd dir(open((root_ + "/tree").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(openBeneath(dir.get(), "a/b/file", O_RDONLY));
  // Covers a linked directory, a final link, a climb with .. and an absolute path.
  for (const char* bad : {"dirlink/canary", "filelink", "../outside/canary", "/etc/passwd"}) {
    auto r = openBeneath(dir.get(), bad, O_RDONLY);
    EXPECT_FALSE(r) << bad;
  }
  auto created = openBeneath(dir.get(), "a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_TRUE(created);
}

}  // namespace
}  // namespace nb
