#include "audit_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"

namespace nbshim {
namespace {

// How often a writer follows the log to a new file before it writes to the
// one it holds anyway. Each step needs another writer's rotation, which only
// happens once per megabyte of lines.
constexpr int kMaxFollow = 8;

int openLog(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool lockExclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void rotate(const std::string& path) {
  const std::string old = path + ".old";
  // Both steps are best effort: when the log cannot be moved aside, lines
  // keep going to whatever file the path names.
  ::unlink(old.c_str());
  ::rename(path.c_str(), old.c_str());
}

std::unexpected<std::string> failure(const char* step, const std::string& path, int err) {
  return std::unexpected(std::string(step) + " " + path + ": " + errnoText(err));
}

}  // namespace

std::expected<void, std::string> appendAuditLine(const std::string& path, std::string_view line) {
  int fd = openLog(path);
  if (fd < 0) {
    // A log that cannot be opened for writing may still be too large and be
    // moved aside, after which a fresh one can be created.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
      rotate(path);
      fd = openLog(path);
    }
    if (fd < 0) return failure("open", path, errno);
  }

  // The lock lives on the log file itself, so it covers exactly the writers
  // of the file that the path currently names. Whoever holds it checks that
  // its descriptor still is that file (another writer may have rotated it
  // away meanwhile), rotates if needed, and appends before letting go: a line
  // can then never land in a file that a second rotation is about to delete.
  for (int follow = 0; follow < kMaxFollow; ++follow) {
    // Without locking support (some network file systems) lines still stay
    // whole through O_APPEND; only the single rotation is no longer assured.
    if (!lockExclusive(fd)) break;
    struct stat held, named;
    if (::fstat(fd, &held) != 0) break;
    const bool current = ::stat(path.c_str(), &named) == 0 && sameFile(held, named);
    if (current && held.st_size <= kRotateAbove) break;
    if (current) rotate(path);
    ::close(fd);
    fd = openLog(path);
    if (fd < 0) return failure("open", path, errno);
  }

  const bool written = writeAll(fd, line);
  const int err = errno;
  ::close(fd);
  if (!written) return failure("write", path, err);
  return {};
}

void writeAudit(const std::string& path, const AuditEntry& e) {
  const auto done = appendAuditLine(path, encodeAuditLine(e));
  if (!done) {
    std::string msg = "nb-shim: writeAudit " + path + " failed: " + done.error() + "\n";
    writeAll(STDERR_FILENO, msg);
  }
}

}  // namespace nbshim
