// Start of an application in the sandbox: the overlay root, the directories
// and devices the launcher binds in, the launch through `ip netns exec` and
// nb-exec, and the watcher that records the end.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "audit/audit.h"
#include "core/log.h"
#include "network/naming.h"
#include "process.h"
#include "registry/nbpkg_manager.h"
#include "safe_fs.h"
#include "sandbox/app_fs.h"
#include "sandbox/app_paths.h"
#include "sandbox/launch_plan.h"
#include "sandbox/launcher_proof.h"
#include "sandbox/runs.h"
#include "sandbox/sandbox.h"

namespace nb {

SandboxOptions& sandboxOptions() {
  static SandboxOptions options;
  return options;
}

namespace {

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// mkdir -p beneath dirfd, then the last directory goes to uid. Failures are
// ignored by rule; the fd is empty then.
UniqueFd ownedDir(int dirfd, const std::string& rel, int64_t uid) {
  auto d = makeDirsBeneath(dirfd, rel, 0755);
  if (!d) return {};
  (void)chownFd(d->get(), uid);
  return std::move(*d);
}

struct DeviceNode {
  const char* name;
  unsigned minor;
};
constexpr DeviceNode kDevices[] = {{"null", 3}, {"zero", 5}, {"random", 8}, {"urandom", 9}};

void makeDevices(int devfd, const std::string& devPath, int64_t uid) {
  for (const auto& d : kDevices) {
    const dev_t number = makedev(1, d.minor);
    if (::unlinkat(devfd, d.name, 0) != 0 && errno == EISDIR) ::unlinkat(devfd, d.name, AT_REMOVEDIR);
    if (::mknodat(devfd, d.name, S_IFCHR | 0666, number) != 0) {
      const std::string path = devPath + "/" + d.name;
      NB_LOG("[nbpkg] create {} device failed, using file fallback: {}", path, sysFail("mknod", path, errno).error().msg);
      (void)createFreshBeneath(devfd, d.name, 0666);
    }
    auto e = lookupBeneath(devfd, d.name);
    if (!e || e->st.st_nlink != 1) continue;
    bool ours = (S_ISCHR(e->st.st_mode) && e->st.st_rdev == number) || S_ISREG(e->st.st_mode);
    if (!ours) continue;
    (void)chownFd(e->fd.get(), uid);
    (void)chmodFd(e->fd.get(), 0666);
  }
}

// readlink and which as busybox applets, unless the root already has them.
void linkBusybox(int mergedfd) {
  auto bin = openTreeDir(mergedfd, "bin");
  if (!bin) return;
  for (const char* name : {"readlink", "which"}) {
    struct stat st;
    if (::fstatat(bin->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    while (::symlinkat("busybox", bin->get(), name) != 0 && errno == EINTR) {
    }
  }
}

// The host's /proc bound recursively onto <merged>/proc for the length of one
// start. The clone's fd names exactly the mount that was attached, so the
// detach can never hit another one.
class ProcBind {
 public:
  void attach(int mergedfd) {
    auto target = makeDirsBeneath(mergedfd, "proc", 0555);
    if (!target) return;
    UniqueFd tree(::open_tree(AT_FDCWD, "/proc", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (!tree) return;
    if (::move_mount(tree.get(), "", target->get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
      return;  // closing the unattached clone drops it
    tree_ = std::move(tree);
  }
  ~ProcBind() {
    if (tree_) ::umount2(fdPath(tree_.get()).c_str(), MNT_DETACH);
  }

 private:
  UniqueFd tree_;
};

// An empty state directory is seeded from the package, then handed over.
void seedFromPackage(int appfd, const std::string& stateRel, int versionfd, const std::string& pkgRel,
                     int64_t uid) {
  auto dst = openTreeDir(appfd, stateRel);
  if (!dst) return;
  auto names = listNames(dst->get());
  if (!names || !names->empty()) return;
  if (auto src = openTreeDir(versionfd, pkgRel)) (void)copyTreeBeneath(src->get(), dst->get());
  chownTreeBeneath(dst->get(), uid);
}

// The host-side state of a package in the router's own layout, and the mount
// points of its binds inside the root. Every failure here is ignored.
void prepareNativeLayout(int appfd, int versionfd, int mergedfd, const std::string& id, int64_t uid) {
  const std::string state = kNativeState;
  for (const char* sub : {"", "/app-data", "/app-cache", "/app-config", "/pkg-log"}) ownedDir(appfd, state + sub, uid);

  seedFromPackage(appfd, state + "/app-data", versionfd, "app/data", uid);
  seedFromPackage(appfd, state + "/app-config", versionfd, "app/config", uid);

  if (auto cfg = openTreeDir(appfd, state + "/app-config")) {
    struct stat st;
    if (::fstatat(cfg->get(), "environment", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      std::string content = readFileBeneath(versionfd, "app/.env").value_or("");
      UniqueFd env(::openat(cfg->get(), "environment", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (env) {
        (void)writeAllFd(env.get(), content);
        (void)chownFd(env.get(), uid);
      }
    }
  }

  for (const char* rel : {"app/.env", "app/environment"}) {
    auto e = lookupBeneath(versionfd, rel);
    if (!e || !S_ISREG(e->st.st_mode) || e->st.st_nlink != 1) continue;
    (void)chownFd(e->fd.get(), uid);
    (void)chmodFd(e->fd.get(), (e->st.st_mode & 0777) | 0600);
  }
  if (auto app = lookupBeneath(versionfd, "app"); app && S_ISDIR(app->st.st_mode)) (void)chownFd(app->fd.get(), uid);

  if (mergedfd < 0) return;
  for (const char* sub : {"", "/.pkg", "/.pkg/app/data", "/.pkg/app/cache", "/.pkg/app/config", "/.pkg/log",
                          "/config", "/cache", "/log"})
    (void)makeDirsBeneath(mergedfd, id + sub, 0755);
}

// Copies the application's output to the daemon log and to the output file,
// one chunk at a time, until the last writer closes the pipe.
void pumpOutput(UniqueFd rd, UniqueFd file, std::string tag) {
  const LogWriter log(std::move(tag));
  char buf[32768];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    log.write(chunk);
    if (file) (void)writeAllFd(file.get(), chunk);
  }
}

// Waits for the launcher, then records the end unless a stop, an uninstall or
// a newer start has decided the state meanwhile.
void watchLauncher(NbpkgManager& mgr, std::string id, std::string appDir, pid_t pid, uint64_t run, bool native) {
  RunTable& runs = RunTable::instance();
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Mark it ended before reaping: from here on the number may be reused.
  bool latest = runs.finish(appDir, run);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  auto stillRunning = [&] {
    auto it = mgr.index.find(id);
    return it != mgr.index.end() && it->second->state == "running" && runs.isLatest(appDir, run);
  };
  if (latest) {
    bool running;
    {
      std::lock_guard lock(mgr.mu);
      running = stillRunning();
    }
    if (running) {
      bool alive = native && nativeProcessAlive(mgr, id);
      std::lock_guard lock(mgr.mu);
      if (stillRunning()) {
        if (!alive) mgr.index[id]->state = "stopped";
        mgr.saveIndex();
      }
    }
  }
  runs.watcherDone();
}

// The launcher of an earlier start still runs.
bool launcherAlive(const std::string& appDir, int appfd, const std::string& id) {
  RunTable& runs = RunTable::instance();
  if (runs.launcher(appDir)) return runs.launcherRunning(appDir);
  return recordedLauncher(appDir, appfd, netnsFileOf(id), readPidFile(appfd)).has_value();
}

void teardownAt(int appfd) {
  // The last name may be the application's own link: never follow it.
  ::umount2((fdPath(appfd) + "/merged/data").c_str(), MNT_FORCE | UMOUNT_NOFOLLOW);
  ::umount2((fdPath(appfd) + "/merged").c_str(), MNT_FORCE | UMOUNT_NOFOLLOW);
}

Result<void> startSandboxed(NbpkgManager& mgr, const std::string& id, const InstalledApp& app,
                            const std::string& appDir) {
  auto appfd = openDaemonDir(appDir);
  if (appfd && launcherAlive(appDir, appfd->get(), id)) {
    NB_LOG("[nbpkg] app={} already running pid={}", id, readPidFile(appfd->get()));
    return {};
  }

  char resolved[PATH_MAX];
  if (!::realpath((appDir + "/current").c_str(), resolved))
    return std::unexpected(sysFail("lstat", appDir + "/current", errno).error().wrap("resolve current"));
  const std::string versionDir = resolved;
  if (!appfd) return std::unexpected(appfd.error().wrap("start"));
  const int afd = appfd->get();

  teardownAt(afd);
  (void)removeTree(appDir + "/work");
  ::mkdirat(afd, "merged", 0755);
  ::mkdirat(afd, "work", 0755);

  const LaunchPaths paths{appDir, versionDir, appDir + "/merged"};
  RunOutcome mounted = runCapture({"mount", "-t", "overlay", "overlay", "-o",
                                   overlayOptions(versionDir, mgr.rootfs, appDir + "/upper", appDir + "/work"),
                                   paths.merged});
  if (mounted.error) return fail("overlay mount: " + *mounted.error + ": " + mounted.output);

  const int64_t uid = app.uid;
  auto merged = openTreeDir(afd, "merged");
  const int mfd = merged ? merged->get() : -1;
  for (const char* rel : {"data", "config", "cache", "log", "dev"}) ownedDir(afd, rel, uid);
  UniqueFd shm = ownedDir(afd, "dev/shm", uid);
  UniqueFd tmp = mfd >= 0 ? ownedDir(mfd, "tmp", uid) : UniqueFd();
  if (mfd >= 0) {
    for (const char* rel : {"run", "var/run", "var/lib", "opt", "usr/local", "usr/local/bin", "etc"})
      ownedDir(mfd, rel, uid);
  }
  if (tmp) (void)chmodFd(tmp.get(), 01777);
  if (shm) (void)chmodFd(shm.get(), 01777);
  if (auto dev = openTreeDir(afd, "dev")) makeDevices(dev->get(), appDir + "/dev", uid);
  if (mfd >= 0) linkBusybox(mfd);

  ProcBind procBind;
  if (mfd >= 0) procBind.attach(mfd);

  const std::string ns = appNamespaceName(id);
  std::vector<std::string> extraBinds;
  if (app.nativeLayout) {
    if (auto version = openDaemonDir(versionDir)) prepareNativeLayout(afd, version->get(), mfd, id, uid);
    extraBinds = nativeLayoutBinds(id, paths);
  }
  const std::string program = startProgram(id, app.nativeLayout);
  const std::vector<std::string> perms = app.finalPermissions.value_or(std::vector<std::string>{});
  const std::vector<std::string> caps = appCapabilities(perms);
  const std::string launcher = launcherPath(sandboxOptions().daemonPath);
  const std::vector<std::string> args = launcherArgs(paths, uid, caps, extraBinds, program);
  const std::vector<std::string> command = launchCommand(ns, launcher, args);

  // Written before the launch, so a launch that fails is on record too. The
  // start goes on whatever happens to the record.
  (void)writeStartAudit(appDir, uid,
                        StartRecord{id, program, "ip", std::vector<std::string>(command.begin() + 1, command.end()),
                                    caps, app.finalPermissions});

  UniqueFd out;
  if (auto f = openBeneath(afd, kOutputFile, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644)) {
    // The debug terminal gives this file a second name under data/, so a
    // second link is expected; only a regular file is.
    struct stat st;
    if (::fstat(f->get(), &st) == 0 && S_ISREG(st.st_mode)) out = std::move(*f);
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    Error err = sysFail("pipe", "", errno).error();
    NB_LOG("[nbpkg] start failed: {}", err.msg);
    return std::unexpected(err.wrap("start"));
  }
  UniqueFd rd(p[0]), wr(p[1]);

  NB_LOG("[nbpkg] start app={} cmd={} {}", id, launcher, bracketList(args));
  SpawnOptions opts;
  opts.outFd = wr.get();
  opts.env = appEnvironment(childEnvironment(), id, app.ip);
  auto pid = spawnProcess(command, opts);
  wr.reset();
  if (!pid) {
    NB_LOG("[nbpkg] start failed: {}", pid.error().msg);
    return std::unexpected(pid.error().wrap("start"));
  }
  NB_LOG("[nbpkg] app={} started pid={}", id, *pid);

  RunTable& runs = RunTable::instance();
  const uint64_t run = runs.begin(appDir, *pid);
  writeLaunchRecord(afd, *pid);
  {
    std::lock_guard lock(mgr.mu);
    if (auto it = mgr.index.find(id); it != mgr.index.end()) it->second->state = "running";
    mgr.saveIndex();
  }
  std::thread(pumpOutput, std::move(rd), std::move(out), "app:" + id).detach();
  runs.watcherStarted();
  std::thread(watchLauncher, std::ref(mgr), id, appDir, *pid, run, app.nativeLayout).detach();
  return {};
}

}  // namespace

Result<void> Start(NbpkgManager& mgr, const std::string& id) {
  auto app = recordOf(mgr, id);
  if (!app) return fail("app not installed: " + id);
  if (app->runtimeMode == 2) {
    const auto& hostNative = sandboxOptions().startHostNative;
    return hostNative ? hostNative(mgr, id) : fail(kHostNativeUnavailable);
  }
  auto appDir = appDirOf(mgr, id);
  if (!appDir) return fail("app not installed: " + id);
  auto opLock = RunTable::instance().lockApp(*appDir);
  return startSandboxed(mgr, id, *app, *appDir);
}

void teardownOverlay(NbpkgManager& mgr, const std::string& id) {
  auto appDir = appDirOf(mgr, id);
  if (!appDir) return;
  if (auto appfd = openDaemonDir(*appDir)) teardownAt(appfd->get());
}

bool nativeProcessAlive(NbpkgManager& mgr, const std::string& id) {
  auto appDir = appDirOf(mgr, id);
  if (!appDir) return false;
  auto appfd = openDaemonDir(*appDir);
  if (!appfd) return false;
  auto dir = openTreeDir(appfd->get(), std::string(kNativeState) + "/app-cache");
  if (!dir) return false;
  auto names = listNames(dir->get());
  if (!names) return false;
  for (const auto& n : *names) {
    if (!n.ends_with(".pid")) continue;
    int64_t pid = parsePidText(readFileBeneath(dir->get(), n, 64).value_or(""));
    if (pid <= 0 || pid > INT32_MAX) continue;
    if (auto h = PidHandle::open(static_cast<pid_t>(pid)); h && h->alive()) return true;
  }
  return false;
}

}  // namespace nb
