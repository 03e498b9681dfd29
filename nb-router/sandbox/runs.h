// The launchers this daemon started and has not reaped yet, one per
// application directory, and the lock that keeps a start, a stop and an
// uninstall of one application from interleaving. Process-wide: watchers
// outlive the request that started them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sandbox/proc_info.h"

namespace nb {

class RunTable {
 public:
  static RunTable& instance();

  // Held for a whole start, stop or uninstall of the application at appDir.
  std::unique_lock<std::mutex> lockApp(const std::string& appDir);

  // Records a freshly started, unreaped launcher; returns the run's number.
  uint64_t begin(const std::string& appDir, pid_t pid);
  // The watcher saw the launcher end and is about to reap it. Returns whether
  // run is still the application's latest run.
  bool finish(const std::string& appDir, uint64_t run);
  bool isLatest(const std::string& appDir, uint64_t run);

  // A handle on the application's unreaped launcher when it is pid (any pid
  // when pid is 0). Opened while the number cannot be reused.
  std::optional<PidHandle> launcher(const std::string& appDir, pid_t pid = 0);
  // Whether that launcher has not ended yet.
  bool launcherRunning(const std::string& appDir);

  void watcherStarted();
  void watcherDone();
  // Tests: waits until no watcher runs.
  bool waitForWatchers(std::chrono::milliseconds timeout);

 private:
  struct Run {
    uint64_t latest = 0;
    uint64_t liveRun = 0;
    pid_t livePid = 0;  // 0: reaped or never started
    std::shared_ptr<std::mutex> op = std::make_shared<std::mutex>();
  };
  std::mutex mu_;
  std::map<std::string, Run> runs_;
  uint64_t next_ = 0;
  int watchers_ = 0;
  std::condition_variable idle_;
};

}  // namespace nb
