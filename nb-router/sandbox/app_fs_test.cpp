// The tree helpers against a tree that has been made hostile: links to a
// canary outside it, a hard link to the canary, FIFOs.
#include "sandbox/app_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nb {
namespace {

namespace fs = std::filesystem;

// Each test gets a tree beside a canary file and a canary directory, all under a fresh mkdtemp
// root that TearDown removes. The tree helpers may change only the tree.
class AppFsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so tmpl must be a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/nb-appfs-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    tree_ = root_ + "/tree";
    canary_ = root_ + "/canary";
    canaryDir_ = root_ + "/canary-dir";
    fs::create_directories(tree_);
    fs::create_directories(canaryDir_);
    std::ofstream(canary_) << "host secret\n";
    ::chmod(canary_.c_str(), 0600);
    ::chmod(canaryDir_.c_str(), 0700);
    // The canaries' state is taken before the tree fd opens, and tests compare against it at the
    // end.
    before_ = facts();
    auto fd = openDaemonDir(tree_);
    ASSERT_TRUE(fd);
    fd_ = std::move(*fd);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Fingerprints both canaries: owner, group, mode and modification time taken with lstat, then
  // the canary file's content and the canary directory's names. Any write, chmod, chown or new
  // entry therefore changes the string.
  std::string facts() {
    std::string out;
    for (const auto& p : {canary_, canaryDir_}) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      out += std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" + std::to_string(st.st_mode) + ":" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
    }
    std::ifstream in(canary_);
    out += std::string(std::istreambuf_iterator<char>(in), {});
    for (const auto& e : fs::directory_iterator(canaryDir_)) out += e.path().filename().string() + ",";
    return out;
  }
  // Uses lstat, so a link's own owner is read rather than its target's, and "" gives the tree
  // directory itself.
  uid_t ownerOf(const std::string& rel) {
    struct stat st {};
    ::lstat((tree_ + "/" + rel).c_str(), &st);
    return st.st_uid;
  }

  std::string root_, tree_, canary_, canaryDir_, before_;
  UniqueFd fd_;
};

// The links point at the canaries, so any lookup that followed one would reach outside the tree.
TEST_F(AppFsTest, NoLookupFollowsALink) {
  fs::create_directory_symlink(canaryDir_, tree_ + "/dir-link");
  fs::create_symlink(canary_, tree_ + "/file-link");
  struct Case {
    std::string what;
    bool ok;
  };
  // Each call runs while the list is built, and only success or failure is kept.
  const std::vector<Case> cases = {
      {"makeDirs through a linked directory", bool(makeDirsBeneath(fd_.get(), "dir-link/sub", 0755))},
      {"makeDirs outside", bool(makeDirsBeneath(fd_.get(), "../escape", 0755))},
      {"openTreeDir of a link", bool(openTreeDir(fd_.get(), "dir-link"))},
      {"read through a link", bool(readFileBeneath(fd_.get(), "file-link"))},
      {"create inside a linked directory", bool(createFreshBeneath(fd_.get(), "dir-link/new", 0644))},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.what;
  // "../escape" would land in root_, next to the tree.
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
  EXPECT_EQ(facts(), before_);
}

TEST_F(AppFsTest, CreateFreshReplacesWhateverHoldsTheName) {
  fs::create_symlink(canary_, tree_ + "/link");
  fs::create_hard_link(canary_, tree_ + "/hard");
  ASSERT_EQ(::mkfifo((tree_ + "/fifo").c_str(), 0644), 0);
  // "fresh" covers a name that does not exist yet.
  for (const char* name : {"link", "hard", "fifo", "fresh"}) {
    auto f = createFreshBeneath(fd_.get(), name, 0644);
    ASSERT_TRUE(f) << name << ": " << f.error().msg;
    ASSERT_TRUE(writeAllFd(f->get(), "new\n"));
    struct stat st {};
    ::lstat((tree_ + "/" + name).c_str(), &st);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << name;
  }
  // Replacing "hard" removed only the tree's name, so the canary keeps its content and mode.
  EXPECT_EQ(facts(), before_);
}

TEST_F(AppFsTest, ReadRefusesHardLinksAndFifos) {
  fs::create_hard_link(canary_, tree_ + "/hard");
  ASSERT_EQ(::mkfifo((tree_ + "/fifo").c_str(), 0644), 0);
  std::ofstream(tree_ + "/plain") << "ok";
  EXPECT_FALSE(readFileBeneath(fd_.get(), "hard"));
  EXPECT_FALSE(readFileBeneath(fd_.get(), "fifo"));  // and does not block
  EXPECT_EQ(readFileBeneath(fd_.get(), "plain").value_or(""), "ok");
}

TEST_F(AppFsTest, OwnershipWalkNeverLeavesTheTree) {
  // Changing a file's owner to another uid needs privilege.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_directories(tree_ + "/a/b");
  std::ofstream(tree_ + "/a/b/file") << "x";
  fs::create_symlink(canary_, tree_ + "/a/link");
  fs::create_directory_symlink(canaryDir_, tree_ + "/a/dir-link");
  fs::create_hard_link(canary_, tree_ + "/a/hard");
  ASSERT_EQ(::mkfifo((tree_ + "/a/fifo").c_str(), 0644), 0);
  const std::string before = facts();

  // 1234 is a uid other than root's, so entries that changed owner stand apart from untouched
  // ones.
  chownTreeBeneath(fd_.get(), 1234);
  for (const char* rel : {"a", "a/b", "a/b/file", "a/link", "a/dir-link", "a/fifo"}) EXPECT_EQ(ownerOf(rel), 1234u) << rel;
  EXPECT_EQ(ownerOf("a/hard"), 0u) << "a second name of a host file stays";
  EXPECT_EQ(ownerOf(""), 0u) << "the top directory itself is the caller's";
  EXPECT_EQ(facts(), before);
}

TEST_F(AppFsTest, CopySkipsLinksFifosAndSecondNames) {
  const std::string src = root_ + "/src";
  fs::create_directories(src + "/sub");
  std::ofstream(src + "/b.txt") << "bee";
  std::ofstream(src + "/sub/a.txt") << "ay";
  ::chmod((src + "/b.txt").c_str(), 0640);
  fs::create_symlink(canary_, src + "/link");
  fs::create_hard_link(canary_, src + "/hard");
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
  auto sfd = openDaemonDir(src);
  ASSERT_TRUE(sfd);
  // The destination is the test tree, which is empty before the copy.
  ASSERT_TRUE(copyTreeBeneath(sfd->get(), fd_.get()));

  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(tree_)) names.push_back(fs::relative(e.path(), tree_));
  std::sort(names.begin(), names.end());
  // link, hard and fifo are absent because copyTreeBeneath skips them.
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "sub", "sub/a.txt"}));
  // This holds only while the umask clears none of 0640's bits.
  EXPECT_EQ(fs::status(tree_ + "/b.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(facts(), before_);
}

}  // namespace
}  // namespace nb
