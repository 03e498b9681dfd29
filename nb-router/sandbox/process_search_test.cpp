// The package-path search and kill against real processes of this test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "sandbox/sandbox.h"

namespace nb {
namespace {

namespace fs = std::filesystem;

// sleep, started as argv0 from exe (a copy of sleep when exe is given).
pid_t startAs(const std::string& exe, const std::string& argv0) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), argv0.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class ProcessSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-search-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    // An id no other process on the machine mentions.
    id_ = "nbsearch" + std::to_string(getpid());
    fs::create_directories(root_ + "/" + id_ + "/.pkg/bin");
    fs::copy_file("/bin/sleep", root_ + "/" + id_ + "/.pkg/bin/server");
  }
  void TearDown() override {
    for (pid_t p : started_) {
      kill(p, SIGKILL);
      reap(p);
    }
    fs::remove_all(root_);
  }
  pid_t start(const std::string& exe, const std::string& argv0) {
    pid_t p = startAs(exe, argv0);
    started_.push_back(p);
    return p;
  }
  // Waits until the child has exec'd: its executable is no longer ours.
  static void settle(pid_t p) {
    const std::string self = fs::read_symlink("/proc/self/exe");
    for (int i = 0; i < 400; ++i) {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && exe != self) return;
      usleep(5000);
    }
  }
  std::string root_, id_;
  std::vector<pid_t> started_;
};

TEST_F(ProcessSearchTest, MatchesExecutableOrCommandLineMarker) {
  pid_t byExe = start(root_ + "/" + id_ + "/.pkg/bin/server", "server");
  pid_t byCmdline = start("/bin/sleep", "/" + id_ + "/.pkg/scripts/start.sh");
  pid_t lookalike = start("/bin/sleep", "/" + id_ + "/.pkgx/scripts/start.sh");
  for (pid_t p : {byExe, byCmdline, lookalike}) settle(p);

  auto pids = processIDsForApp(id_);
  auto has = [&](pid_t p) { return std::find(pids.begin(), pids.end(), p) != pids.end(); };
  EXPECT_TRUE(has(byExe));
  EXPECT_TRUE(has(byCmdline));
  EXPECT_FALSE(has(lookalike));
  EXPECT_FALSE(has(getpid()));
  // Listing order: /proc names compared as text.
  std::vector<std::string> names;
  for (pid_t p : pids) names.push_back(std::to_string(p));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ProcessSearchTest, KillSendsTermThenKillAndReportsDeliveries) {
  pid_t a = start(root_ + "/" + id_ + "/.pkg/bin/server", "server");
  pid_t b = start("/bin/sleep", "/" + id_ + "/.pkg/scripts/start.sh");
  pid_t other = start("/bin/sleep", "sleep");
  for (pid_t p : {a, b, other}) settle(p);

  auto t0 = std::chrono::steady_clock::now();
  auto lines = killAppProcessTree(id_);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // Both get TERM first. Normally they are gone by the second pass (a dead
  // child has neither executable nor command line); on a loaded machine one
  // may still be dying then and get KILL as well, which is the point of it.
  std::vector<std::string> want = {"SIGTERM pid=" + std::to_string(a), "SIGTERM pid=" + std::to_string(b)};
  if (std::to_string(a) > std::to_string(b)) std::swap(want[0], want[1]);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), want);
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i] == "SIGKILL pid=" + std::to_string(a) || lines[i] == "SIGKILL pid=" + std::to_string(b))
        << lines[i];
  }
  for (pid_t p : {a, b}) {
    int status = reap(p);
    EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL)) << p;
  }
  started_ = {other};
  EXPECT_EQ(kill(other, 0), 0) << "an unrelated process is left alone";
}

TEST_F(ProcessSearchTest, NothingToKillStillWaits) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(killAppProcessTree(id_ + "-none").empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace nb
