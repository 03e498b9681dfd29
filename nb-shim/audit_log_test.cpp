/*
 * Exercises appendAuditLine and writeAudit on real files inside a temporary directory. The cases
 * check creation and appending, the exact rotation boundary, the error text for paths that cannot
 * be opened, and rotation of a large log the writer may not open. They also check writeAudit's
 * message on standard error. Outcomes are read back through the file system with readFile, exists
 * and fileSize.
 */
#include "audit_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

namespace nbshim {
namespace {

using testing::exists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Gives -1 when stat fails, so a missing file never equals a real size.
off_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

TEST(AppendAuditLine, CreatesTheLogWithMode0644AndAppends) {
  TempDir dir;
  const std::string log = dir / "nb-audit.log";
  // A umask of 022 keeps the 0644 creation mode intact. It is restored after the first call
  // because only creation applies the mode.
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(appendAuditLine(log, "one\n").has_value());
  ::umask(oldMask);
  ASSERT_TRUE(appendAuditLine(log, "two\n").has_value());
  EXPECT_EQ(readFile(log), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(exists(log + ".old"));
}

TEST(AppendAuditLine, RotatesOnlyAboveTheLimit) {
  struct Case {
    off_t size;
    bool rotated;
  };
  // The sizes straddle kRotateAbove. At 1048576 the log is not above the limit and is appended to;
  // only 1048577 and larger are moved aside.
  const Case cases[] = {{1048575, false}, {1048576, false}, {1048577, true}, {3000000, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string log = dir / "nb-audit.log";
    const std::string old = log + ".old";
    // Seeding the .old file shows whether rotation unlinked and replaced it.
    writeFile(old, "stale\n");
    writeFile(log, "");
    // Truncating the empty file extends it to c.size with zero bytes.
    ASSERT_EQ(::truncate(log.c_str(), c.size), 0);

    ASSERT_TRUE(appendAuditLine(log, "next\n").has_value());
    if (c.rotated) {
      EXPECT_EQ(readFile(log), "next\n") << c.size;
      EXPECT_EQ(fileSize(old), c.size) << "the earlier .old is replaced";
    } else {
      // Appending "next\n" adds 5 bytes, so a log of 1048576 ends at 1048581.
      EXPECT_EQ(fileSize(log), c.size + 5) << c.size;
      EXPECT_EQ(readFile(old), "stale\n") << c.size;
    }
  }
}

TEST(AppendAuditLine, ReportsALogThatCannotBeOpened) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  };
  ::mkdir((dir / "nb-audit.log").c_str(), 0755);
  writeFile(dir / "file", "");
  // Each expected text is "open", the path, then errnoText's lower-cased cause.
  const Case cases[] = {
      {dir / "nb-audit.log", "open " + (dir / "nb-audit.log") + ": is a directory"},
      {dir / "missing/nb-audit.log", "open " + (dir / "missing/nb-audit.log") + ": no such file or directory"},
      {dir / "file/nb-audit.log", "open " + (dir / "file/nb-audit.log") + ": not a directory"},
  };
  for (const auto& c : cases) {
    const auto r = appendAuditLine(c.path, "x\n");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(AppendAuditLine, MovesAsideALargeLogItCannotWriteTo) {
  // Permission bits do not stop root, so the writer runs as an unprivileged
  // user against a log that root owns and made read-only.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempDir dir;
  // The child needs a world-writable directory to rename the log aside and create a fresh one.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string log = dir / "nb-audit.log";
  // The child cannot open this root-owned, read-only log for writing. Because stat still reports
  // 1048577 bytes, appendAuditLine takes the rotate-then-reopen branch.
  writeFile(log, "", 0444);
  ASSERT_EQ(::truncate(log.c_str(), 1048577), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit status 2 marks a failed identity switch and 1 a failed append, so the parent's check
    // for 0 covers both.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(appendAuditLine(log, "line\n").has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(log), "line\n");
  EXPECT_EQ(fileSize(log + ".old"), 1048577);
}

TEST(WriteAudit, PrintsTheFailureAndKeepsGoing) {
  TempDir dir;
  const std::string log = dir / "missing/nb-audit.log";
  const std::string errFile = dir / "stderr";
  // Capture our own standard error around the call.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDERR_FILENO);
  // The missing directory makes both the open and the stat fail, so no rotation is tried and
  // writeAudit returns after printing.
  writeAudit(log, AuditEntry{"t", "reboot", {}, "faked", "r", 0});
  ::dup2(saved, STDERR_FILENO);
  ::close(fd);
  ::close(saved);
  EXPECT_EQ(readFile(errFile), "nb-shim: writeAudit " + log + " failed: open " + log +
                                   ": no such file or directory\n");
}

}  // namespace
}  // namespace nbshim
