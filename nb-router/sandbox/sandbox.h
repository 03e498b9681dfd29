// Running installed applications in the sandbox (runtime modes 0 and 1): the
// start with its overlay root, devices and launcher, the stop, the uninstall,
// the start of every enabled application at daemon start, and the search and
// kill of an application's processes. Each takes the registry lock itself,
// only around registry reads, changes and saves; callers must not hold it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "registry/installed_app.h"

namespace nb {

class NbpkgManager;

// Fixed during start-up, read without a lock afterwards. An empty hook means
// the behaviour named beside it.
struct SandboxOptions {
  // The daemon's argv[0]: nb-exec is looked for in its directory.
  std::string daemonPath;
  // Start in runtime mode 2. Empty: fails with kHostNativeUnavailable.
  std::function<Result<void>(NbpkgManager&, const std::string& id)> startHostNative;
  // Stop in runtime mode 2. Empty: nothing.
  std::function<void(NbpkgManager&, const std::string& id)> stopHostNative;
  // Uninstall of a mode-2 application: the host home "/<id>" when its marker
  // names the application. Empty: nothing.
  std::function<void(const InstalledApp& app)> removeHostNativeHome;
};
SandboxOptions& sandboxOptions();

inline constexpr char kHostNativeUnavailable[] = "host-native mode not available";

// Launches the application; returns once the launcher runs. An application
// whose launcher from an earlier start is still alive is left running and
// the call succeeds.
Result<void> Start(NbpkgManager& mgr, const std::string& id);
// Stops it; fails with "not installed" for an unknown id, else always ends in
// the state "stopped".
Result<void> Stop(NbpkgManager& mgr, const std::string& id);
// Removes everything of the application; never fails.
Result<void> Uninstall(NbpkgManager& mgr, const std::string& id);
// Daemon start-up: every enabled application is stopped, its network rebuilt
// and started again; failures are written to standard error and leave "failed".
void StartAll(NbpkgManager& mgr);

// Force-unmounts <app-dir>/merged/data and <app-dir>/merged; ignores failures.
void teardownOverlay(NbpkgManager& mgr, const std::string& id);
// Whether a native-layout pid file under native-state/app-cache names a live process.
bool nativeProcessAlive(NbpkgManager& mgr, const std::string& id);
// TERM, 300 ms, KILL for the processes named by the native-layout pid files
// that belong to the application; the pid files are removed.
void stopNativeProcesses(NbpkgManager& mgr, const std::string& id);
// Host processes whose executable or command line holds "/<id>/.pkg/", by
// /proc listing order.
std::vector<pid_t> processIDsForApp(const std::string& id);
// TERM, 500 ms, KILL for processIDsForApp; one "SIGTERM pid=N" or
// "SIGKILL pid=N" line per delivered signal.
std::vector<std::string> killAppProcessTree(const std::string& id);

}  // namespace nb
