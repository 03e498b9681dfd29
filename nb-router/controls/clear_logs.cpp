/*
 * Empties an application's log files in place. logFilesBeneath builds the relative names: three
 * fixed files plus every *.log entry directly inside two directories. truncateBeneath checks each
 * entry through the O_PATH lookup before cutting it. clearAppLogs opens the application directory,
 * passes its descriptor to both functions, and counts the truncations that succeed.
 */
#include "controls/clear_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audit/audit.h"
#include "safe_fs.h"
#include "sandbox/app_fs.h"
#include "sandbox/app_paths.h"

namespace nb {
namespace {

// ends_with already implies the size test. A file named just ".log" matches, and so does
// ".hidden.log".
bool endsWithLog(const std::string& name) { return name.size() >= 4 && name.ends_with(".log"); }

}  // namespace

std::vector<std::string> logFilesBeneath(int appDirFd) {
  // The fixed names are listed whether or not they exist; truncateBeneath rejects the missing
  // ones.
  std::vector<std::string> files = {kOutputFile, std::string(kAuditLogPath), std::string(kAuditLogOldPath)};
  for (const char* dir : {"native-state/pkg-log", "log"}) {
    auto d = openTreeDir(appDirFd, dir);
    // A missing or unopenable directory is skipped, so the other sources are still listed.
    if (!d) continue;
    auto names = listNames(d->get());
    if (!names) continue;
    for (const auto& n : *names)
      if (endsWithLog(n)) files.push_back(std::string(dir) + "/" + n);
  }
  return files;
}

bool truncateBeneath(int dirfd, const std::string& rel) {
  // Looked at through an O_PATH fd first: opening a FIFO or a device for
  // writing could block or wake a driver.
  auto e = lookupBeneath(dirfd, rel);
  // A hard link to a host file has a link count of 2 and is refused here, as are FIFOs, devices
  // and directories.
  if (!e || !S_ISREG(e->st.st_mode) || e->st.st_nlink != 1) return false;
  // Reopening through /proc/self/fd turns the O_PATH descriptor into a writable one without
  // resolving the path again.
  UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(e->fd.get())).c_str(),
                     O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  // The inode and device must match the lookup. This confirms that the descriptor about to be
  // truncated is the file that was checked.
  if (::fstat(fd.get(), &st) != 0 || st.st_ino != e->st.st_ino || st.st_dev != e->st.st_dev) return false;
  int rc;
  do {
    rc = ::ftruncate(fd.get(), 0);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

int clearAppLogs(const std::string& appDir) {
  auto dir = openDaemonDir(appDir);
  if (!dir) return 0;
  int cleared = 0;
  for (const auto& rel : logFilesBeneath(dir->get()))
    if (truncateBeneath(dir->get(), rel)) ++cleared;
  return cleared;
}

}  // namespace nb
