/*
 * Tests the /proc helpers with table cases for the parsers, a fake /proc tree in a temporary
 * directory, and real sleep children. The fake tree gives pid 77 a stat with start time 5000, a
 * status whose uids are 1001, and an empty ns/net file whose inode stands in for a namespace.
 * currentBootID still reads the real system, so stamps combine fake start times with the host's
 * boot id. Tests that spawn children kill or signal them and reap them before returning.
 */
#include "sandbox/proc_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "process.h"

namespace nb {
namespace {

namespace fs = std::filesystem;

TEST(ProcInfoTest, PidText) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"1234", 1234}, {" 42\n", 42}, {"\t7\r\n", 7}, {"+9", 9}, {"-3", -3}, {"0", 0},
      {"", 0},        {"   ", 0},    {"12abc", 0},  {"1 2", 0}, {"0x10", 0}, {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePidText(c.text), c.want) << "[" << c.text << "]";
}

TEST(ProcInfoTest, StartTimeFromStat) {
  // Field 22, counted after a command name that may hold blanks and ')'.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20\n";
  struct Case {
    std::string stat;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"123 (sleep)" + tail, 987654},
      {"123 (a b) c) d)" + tail, 987654},
      {"123 ((sd-pam))" + tail, 987654},
      {"123 (sleep) S 1 2 3", std::nullopt},
      {"no parentheses at all", std::nullopt},
      {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 notanumber 19", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStatStartTime(c.stat), c.want) << c.stat;
}

TEST(ProcInfoTest, StampRoundTrip) {
  StartStamp s{123456, "0b1c2d3e-aaaa-bbbb-cccc-0123456789ab"};
  EXPECT_EQ(parseStamp(encodeStamp(s)), s);
  EXPECT_EQ(parseStamp(""), std::nullopt);
  EXPECT_EQ(parseStamp("123"), std::nullopt);
  // "123" has no separating space and "x" is no number, so both are rejected.
  EXPECT_EQ(parseStamp("x boot"), std::nullopt);
}

// A fake /proc entry: stat with a start time, status with uids, ns/net as a
// plain file standing in for the namespace inode.
class ProcInfoFakeProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-proc-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/77/ns");
    std::ofstream(root_ + "/77/stat") << "77 (start.sh) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5000 19\n";
    std::ofstream(root_ + "/77/status") << "Name:\tstart.sh\nUmask:\t0022\nUid:\t1001\t1001\t1001\t1001\nGid:\t0\n";
    // ns/net and other-ns are separate empty files with different inodes, so only ns/net matches
    // pid 77's namespace.
    std::ofstream(root_ + "/77/ns/net") << "";
    std::ofstream(root_ + "/other-ns") << "";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(ProcInfoFakeProcTest, RecordedLauncherNeedsNamespaceAndStartTime) {
  const std::string ns = root_ + "/77/ns/net";
  const std::string boot = currentBootID();
  // processStamp pairs the fake start time with the real boot id, so the host must have a readable
  // boot id.
  ASSERT_FALSE(boot.empty());
  EXPECT_TRUE(isRecordedLauncher(77, ns, {5000, boot}, root_));
  EXPECT_FALSE(isRecordedLauncher(77, ns, {5001, boot}, root_)) << "another process got the number";
  EXPECT_FALSE(isRecordedLauncher(77, ns, {5000, "an-earlier-boot"}, root_)) << "a number from before a reboot";
  EXPECT_FALSE(isRecordedLauncher(77, root_ + "/other-ns", {5000, boot}, root_)) << "outside the namespace";
  // There is no directory for 78, so the namespace stat fails first.
  EXPECT_FALSE(isRecordedLauncher(78, ns, {5000, boot}, root_)) << "no such process";
}

TEST_F(ProcInfoFakeProcTest, PidFileProcessBelongsByUidOrNamespace) {
  const std::string ns = root_ + "/77/ns/net";
  const std::string other = root_ + "/other-ns";
  // uid 1001 matches although the namespace differs, 1002 passes only through the namespace, and
  // uid 0 is never tested against the uid fields.
  EXPECT_TRUE(belongsToApp(77, 1001, other, root_));
  EXPECT_TRUE(belongsToApp(77, 1002, ns, root_));
  EXPECT_FALSE(belongsToApp(77, 1002, other, root_));
  EXPECT_FALSE(belongsToApp(77, 0, other, root_));
  // Rewrites status so the real uid is 0 and the effective uid is 1002.
  std::ofstream(root_ + "/77/status") << "Name:\tx\nUid:\t0\t1002\t0\t0\n";
  EXPECT_TRUE(runsAsUID(77, 1002, root_)) << "the effective uid counts";
  EXPECT_FALSE(runsAsUID(77, 1001, root_));
}

pid_t startSleeper() {
  auto pid = spawnProcess({"sleep", "30"});
  EXPECT_TRUE(pid);
  return pid ? *pid : -1;
}

int reap(pid_t pid) {
  int status = 0;
  // Retries on EINTR so the returned status is the child's exit status.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ProcInfoTest, RealChildIsItsOwnRecordedLauncher) {
  pid_t pid = startSleeper();
  ASSERT_GT(pid, 0);
  auto stamp = processStamp(pid);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->bootID, currentBootID());
  // The child shares our namespace, so our own namespace file stands in.
  EXPECT_TRUE(isRecordedLauncher(pid, "/proc/self/ns/net", *stamp));
  // A start time one tick later models another process that has taken over the number.
  EXPECT_FALSE(isRecordedLauncher(pid, "/proc/self/ns/net", {stamp->startTime + 1, stamp->bootID}));
  kill(pid, SIGKILL);
  reap(pid);
}

TEST(ProcInfoTest, HandleSignalsOnlyTheProcessItWasOpenedFor) {
  pid_t pid = startSleeper();
  ASSERT_GT(pid, 0);
  auto h = PidHandle::open(pid);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->alive());
  EXPECT_TRUE(h->signal(SIGTERM));
  int status = reap(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Reaped: even if the number comes back for another process, this handle
  // no longer reaches anything.
  EXPECT_FALSE(h->alive());
  // After the reap the pidfd no longer reaches any process, so both the probe and SIGKILL fail.
  EXPECT_FALSE(h->signal(SIGKILL));
  // Non-positive numbers are refused before any syscall is made.
  EXPECT_FALSE(PidHandle::open(0));
  EXPECT_FALSE(PidHandle::open(-1));
}

}  // namespace
}  // namespace nb
