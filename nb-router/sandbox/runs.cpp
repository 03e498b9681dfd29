/*
 * Tracks, per application directory, the latest run number, the live run and its unreaped launcher
 * pid under mu_, with a per-application operation mutex and a running-watcher count. A start calls
 * begin after spawning and its watcher calls finish before reaping, so launcher and
 * launcherRunning, which read livePid under mu_, never act on a number that has already been
 * reaped.
 */
#include "sandbox/runs.h"

#include <sys/wait.h>

namespace nb {

RunTable& RunTable::instance() {
  static RunTable* table = new RunTable();  // watchers may run past exit()
  return *table;
}

std::unique_lock<std::mutex> RunTable::lockApp(const std::string& appDir) {
  std::shared_ptr<std::mutex> op;
  {
    std::lock_guard lock(mu_);
    // operator[] creates the entry on first use; copying the shared_ptr lets mu_ be released
    // before blocking on the application's own mutex.
    op = runs_[appDir].op;
  }
  // The mutex lives as long as the table entry, which is never erased.
  return std::unique_lock(*op);
}

uint64_t RunTable::begin(const std::string& appDir, pid_t pid) {
  std::lock_guard lock(mu_);
  Run& r = runs_[appDir];
  r.latest = r.liveRun = ++next_;
  r.livePid = pid;
  return r.latest;
}

bool RunTable::finish(const std::string& appDir, uint64_t run) {
  std::lock_guard lock(mu_);
  Run& r = runs_[appDir];
  // A finish from a run that a newer begin replaced leaves the newer pid in place.
  if (r.liveRun == run) r.livePid = 0;
  return r.latest == run;
}

bool RunTable::isLatest(const std::string& appDir, uint64_t run) {
  std::lock_guard lock(mu_);
  return runs_[appDir].latest == run;
}

std::optional<PidHandle> RunTable::launcher(const std::string& appDir, pid_t pid) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(appDir);
  if (it == runs_.end() || it->second.livePid == 0) return std::nullopt;
  if (pid != 0 && it->second.livePid != pid) return std::nullopt;
  return PidHandle::open(it->second.livePid);
}

bool RunTable::launcherRunning(const std::string& appDir) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(appDir);
  if (it == runs_.end() || it->second.livePid == 0) return false;
  // Ended but not yet reaped by its watcher counts as ended.
  siginfo_t info{};
  // WNOWAIT leaves the child reapable by its watcher; si_pid stays 0 while it has not ended.
  if (::waitid(P_PID, static_cast<id_t>(it->second.livePid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

void RunTable::watcherStarted() {
  std::lock_guard lock(mu_);
  ++watchers_;
}

void RunTable::watcherDone() {
  std::lock_guard lock(mu_);
  if (--watchers_ == 0) idle_.notify_all();
}

bool RunTable::waitForWatchers(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return watchers_ == 0; });
}

}  // namespace nb
