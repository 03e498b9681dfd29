// Stop, uninstall and start-all, and the process searches the stop paths and
// the end of a host-native run share. A number is signalled only through a
// pidfd and only after the process behind it was shown to be the
// application's.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <thread>

#include "core/files.h"
#include "network/network_manager.h"
#include "registry/nbpkg_manager.h"
#include "safe_fs.h"
#include "sandbox/app_fs.h"
#include "sandbox/app_paths.h"
#include "sandbox/launcher_proof.h"
#include "sandbox/runs.h"
#include "sandbox/sandbox.h"

namespace nb {

namespace {

using namespace std::chrono_literals;

// Waits between TERM and KILL for the recorded launcher, for the processes named in pid files, and
// for the processes found by the package-marker search.
constexpr auto kLauncherGrace = 1000ms;
constexpr auto kPidFileGrace = 300ms;
constexpr auto kPackageGrace = 500ms;

// The start-all lines go to standard error as they are, without the log prefix.
void stderrLine(const std::string& line) {
  std::string text = line + "\n";
  (void)writeAllFd(STDERR_FILENO, text);
}

// The pid files of a native-layout package, by directory, in pattern order.
constexpr const char* kPidFileDirs[] = {"native-state/app-cache", "native-state/app-data", "native-state/pkg-log"};

// Calls fn with the directory fd, file name and pid of each *.pid file, reading at most 64 bytes;
// unreadable directories are skipped, and a value above INT32_MAX reaches fn as 0, which callers
// skipping pids up to 1 ignore.
template <typename Fn>
void forEachPidFile(int appfd, Fn fn) {
  for (const char* rel : kPidFileDirs) {
    auto dir = openTreeDir(appfd, rel);
    if (!dir) continue;
    auto names = listNames(dir->get());
    if (!names) continue;
    for (const auto& n : *names) {
      if (!n.ends_with(".pid")) continue;
      int64_t pid = parsePidText(readFileBeneath(dir->get(), n, 64).value_or(""));
      fn(dir->get(), n, pid > INT32_MAX ? 0 : static_cast<pid_t>(pid));
    }
  }
}

// Slashes on both sides keep near names out: for id "web" the marker "/web/.pkg/" matches neither
// "/webx/.pkg/" nor "/web/.pkgx/".
std::string packageMarker(const std::string& id) { return "/" + id + "/.pkg/"; }

// True when the executable link or any NUL-separated argument contains the marker, e.g. argv0
// "/web/.pkg/scripts/start.sh"; an unreadable link and an empty command line give false.
bool runsFromPackage(pid_t pid, const std::string& marker) {
  const std::string base = std::string(kProcRoot) + "/" + std::to_string(pid);
  char exe[PATH_MAX];
  ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe);
  if (n > 0 && std::string_view(exe, static_cast<size_t>(n)).find(marker) != std::string_view::npos) return true;
  std::string cmdline = readFile(base + "/cmdline").value_or("");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline.find(marker) != std::string::npos;
}

// Signals every process of the package; one action line per delivery.
void signalPackage(const std::string& id, int sig, const char* name, std::vector<std::string>& lines) {
  const std::string marker = packageMarker(id);
  for (pid_t pid : processIDsForApp(id)) {
    // Each listed pid is checked again through provenHandle before signalling, and a line is added
    // only when the signal call reports success, so a process gone since the listing adds no line.
    auto h = provenHandle(pid, [&](pid_t p) { return runsFromPackage(p, marker); });
    if (h && h->signal(sig)) lines.push_back(std::string(name) + " pid=" + std::to_string(pid));
  }
}

// Runs with the caller holding the operation lock. Fails only when the record is missing;
// otherwise it ends with state "stopped", the pid and stamp files removed and the overlay torn
// down.
Result<void> stopLocked(NbpkgManager& mgr, const std::string& id, const std::string& appDir) {
  auto app = recordOf(mgr, id);
  if (!app) return fail("not installed");
  if (app->runtimeMode == 2) {
    if (const auto& hostNative = sandboxOptions().stopHostNative) hostNative(mgr, id);
  } else if (app->nativeLayout) {
    stopNativeProcesses(mgr, id);
  }

  if (auto appfd = openDaemonDir(appDir)) {
    // A host-native run's process lives in the daemon's own namespace.
    const std::string nsFile = app->runtimeMode == 2 ? "/proc/self/ns/net" : netnsFileOf(id);
    pid_t pid = readPidFile(appfd->get());
    if (auto launcher = recordedLauncher(appDir, appfd->get(), nsFile, pid)) {
      launcher->signal(SIGTERM);
      std::this_thread::sleep_for(kLauncherGrace);
      launcher->signal(SIGKILL);
    }
    ::unlinkat(appfd->get(), kPidFile, 0);
    ::unlinkat(appfd->get(), kPidStampFile, 0);
  }

  {
    std::lock_guard lock(mgr.mu);
    if (auto it = mgr.index.find(id); it != mgr.index.end()) it->second->state = "stopped";
  }
  // The registry lock is dropped around teardownOverlay, which takes it itself; the state change
  // and the save are separate critical sections.
  teardownOverlay(mgr, id);
  std::lock_guard lock(mgr.mu);
  mgr.saveIndex();
  return {};
}

}  // namespace

// The record is checked before the operation lock and again inside stopLocked, so an uninstall
// that finishes while this waits makes the stop fail with "not installed".
Result<void> Stop(NbpkgManager& mgr, const std::string& id) {
  auto appDir = appDirOf(mgr, id);
  if (!appDir || !recordOf(mgr, id)) return fail("not installed");
  auto opLock = RunTable::instance().lockApp(*appDir);
  return stopLocked(mgr, id, *appDir);
}

Result<void> Uninstall(NbpkgManager& mgr, const std::string& id) {
  auto appDir = appDirOf(mgr, id);
  // Stays unlocked when there is no application directory; otherwise held until return, so no
  // start can run while files and records go.
  std::unique_lock<std::mutex> opLock;
  if (appDir) {
    opLock = RunTable::instance().lockApp(*appDir);
    (void)stopLocked(mgr, id, *appDir);
  }

  std::optional<InstalledApp> app;
  {
    std::lock_guard lock(mgr.mu);
    if (auto it = mgr.index.find(id); it != mgr.index.end()) {
      app = *it->second;
      // The host number is released while the record still exists; the copy lets the home removal
      // run without the lock.
      if (mgr.nm) mgr.nm->ReleaseHost(app->hostNum);
    }
  }
  if (app && app->runtimeMode == 2) {
    if (const auto& removeHome = sandboxOptions().removeHostNativeHome) removeHome(*app);
  }
  if (mgr.nm) mgr.nm->DeleteAppNetwork(id);
  // Stop unmounted the overlay; whatever is still mounted below stays, with
  // the way to it, rather than being emptied through the mount.
  if (appDir) (void)removeTree(*appDir);

  std::lock_guard lock(mgr.mu);
  // The RunTable entry is kept, so its operation mutex outlives the application.
  mgr.index.erase(id);
  mgr.uidMap.erase(id);
  mgr.saveIndex();
  mgr.saveUIDMap();
  return {};
}

// Works on a snapshot of the registry. Each enabled application is stopped, its namespace rebuilt
// when it has a host number and there is a network manager, then started; a failure leaves
// "failed", persisted by the single save at the end.
void StartAll(NbpkgManager& mgr) {
  std::vector<std::pair<std::string, InstalledApp>> apps;
  {
    std::lock_guard lock(mgr.mu);
    for (const auto& [id, app] : mgr.index) apps.emplace_back(id, *app);
  }
  auto markFailed = [&](const std::string& id) {
    std::lock_guard lock(mgr.mu);
    if (auto it = mgr.index.find(id); it != mgr.index.end()) it->second->state = "failed";
  };
  for (const auto& [id, app] : apps) {
    if (!app.enabled) continue;
    (void)Stop(mgr, id);
    if (app.hostNum > 0 && mgr.nm) {
      const std::string ip = mgr.nm->IPForHost(app.hostNum);
      auto built = mgr.nm->SetupAppNetworkWithIP(id, ip);
      if (!built) {
        stderrLine("[nb] rebuild netns " + id + ": " + built.error().msg);
        markFailed(id);
        continue;
      }
      std::lock_guard lock(mgr.mu);
      if (auto it = mgr.index.find(id); it != mgr.index.end()) it->second->ip = ip;
    }
    if (auto started = Start(mgr, id); !started) {
      stderrLine("[nb] start " + id + ": " + started.error().msg);
      markFailed(id);
    }
  }
  std::lock_guard lock(mgr.mu);
  mgr.saveIndex();
}

void stopNativeProcesses(NbpkgManager& mgr, const std::string& id) {
  auto appDir = appDirOf(mgr, id);
  auto app = recordOf(mgr, id);
  if (!appDir || !app) return;
  auto appfd = openDaemonDir(*appDir);
  if (!appfd) return;
  const std::string nsFile = netnsFileOf(id);
  // Ownership is proven by uid and network namespace, not by the package marker.
  auto owned = [&](pid_t p) { return belongsToApp(p, app->uid, nsFile); };

  forEachPidFile(appfd->get(), [&](int, const std::string&, pid_t pid) {
    if (pid <= 1) return;
    if (auto h = provenHandle(pid, owned)) h->signal(SIGTERM);
  });
  std::this_thread::sleep_for(kPidFileGrace);
  // The files are read again after the grace, so a pid written meanwhile is killed too; each file
  // is removed even when its pid is not signalled.
  forEachPidFile(appfd->get(), [&](int dirfd, const std::string& name, pid_t pid) {
    if (pid > 1) {
      if (auto h = provenHandle(pid, owned)) h->signal(SIGKILL);
    }
    ::unlinkat(dirfd, name.c_str(), 0);
  });
}

std::vector<pid_t> processIDsForApp(const std::string& id) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir(kProcRoot);
  if (!d) return pids;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Sorted as text, so "100" comes before "99"; entries such as "self" are dropped below by the
  // digit test.
  std::sort(names.begin(), names.end());
  const std::string marker = packageMarker(id);
  const pid_t self = ::getpid();
  for (const auto& n : names) {
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    int64_t pid = parsePidText(n);
    // The daemon itself may live under a ".pkg" directory of the same name.
    if (pid <= 1 || pid > INT32_MAX || pid == self) continue;
    if (runsFromPackage(static_cast<pid_t>(pid), marker)) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

std::vector<std::string> killAppProcessTree(const std::string& id) {
  std::vector<std::string> lines;
  // The second pass searches again, so KILL reaches only what still matches after the grace; the
  // wait happens even when the first pass found nothing.
  signalPackage(id, SIGTERM, "SIGTERM", lines);
  std::this_thread::sleep_for(kPackageGrace);
  signalPackage(id, SIGKILL, "SIGKILL", lines);
  return lines;
}

}  // namespace nb
