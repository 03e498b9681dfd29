/*
 * Saves the pid of an application's launcher beside its start stamp in the app directory, and
 * later finds that launcher again, giving back a handle only once ownership is proven.
 * writeLaunchRecord writes both files. recordedLauncher prefers the daemon's own run table, and
 * otherwise checks the saved stamp through provenHandle.
 */
#include "sandbox/launcher_proof.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "sandbox/app_fs.h"
#include "sandbox/app_paths.h"
#include "sandbox/runs.h"

namespace nb {

pid_t readPidFile(int appfd) {
  auto text = readFileBeneath(appfd, kPidFile, 64);
  if (!text) return 0;
  int64_t n = parsePidText(*text);
  // Zero, negative and too-large values all come back as 0, the same as a missing file.
  return n > 0 && n <= INT32_MAX ? static_cast<pid_t>(n) : 0;
}

void writeLaunchRecord(int appfd, pid_t pid) {
  const auto stamp = processStamp(pid);
  if (auto f = createFreshBeneath(appfd, kPidFile, 0644)) (void)writeAllFd(f->get(), std::to_string(pid));
  ::unlinkat(appfd, kPidStampFile, 0);
  if (!stamp) return;
  if (auto f = createFreshBeneath(appfd, kPidStampFile, 0644)) (void)writeAllFd(f->get(), encodeStamp(*stamp));
}

std::optional<PidHandle> provenHandle(pid_t pid, const std::function<bool(pid_t)>& owns) {
  auto h = PidHandle::open(pid);
  // The handle is opened before owns runs, so the check and the handle concern the same process.
  if (!h || !owns(pid)) return std::nullopt;
  // Still alive through the handle: what /proc said was about this process,
  // not about a later one that got its number.
  if (!h->alive()) return std::nullopt;
  return h;
}

std::optional<PidHandle> recordedLauncher(const std::string& appDir, int appfd, const std::string& nsFile,
                                          pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // A launcher held in the run table is the daemon's own child and needs no stamp.
  if (auto own = RunTable::instance().launcher(appDir, pid)) return own;
  auto text = readFileBeneath(appfd, kPidStampFile, 256);
  if (!text) return std::nullopt;
  auto stamp = parseStamp(*text);
  if (!stamp) return std::nullopt;
  return provenHandle(pid, [&](pid_t p) { return isRecordedLauncher(p, nsFile, *stamp); });
}

}  // namespace nb
