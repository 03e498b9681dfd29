// Start, stop, uninstall and start-all against the real kernel: overlayfs,
// device nodes, network namespaces and real processes, each test in a child
// with throwaway namespaces (see testing/isolated.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "network/naming.h"
#include "process.h"
#include "sandbox/app_paths.h"
#include "sandbox/handlers.h"
#include "sandbox/proc_info.h"
#include "sandbox/runs.h"
#include "sandbox/sandbox.h"
#include "sandbox/testing/world.h"

namespace nb {
namespace {

namespace fs = std::filesystem;
using testing::Checks;
using testing::World;
using testing::eventually;
using testing::readText;
using testing::writeText;

// lstat examines links themselves. On failure st stays zeroed, so mode and owner checks on a
// missing path fail instead of reading garbage.
struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts only a launcher held in the run table, and gives 0 when the daemon holds none for this
// app.
pid_t launcherPid(World& w, const std::string& id) {
  auto h = RunTable::instance().launcher(w.appDir(id));
  return h ? h->pid() : 0;
}

// Runs body with a fresh world in a throwaway namespace.
void inWorld(const std::function<void(Checks&, World&)>& body) {
  NB_RUN_ISOLATED([&](Checks& c) {
    ::umask(022);
    World w;
    // A failed setup has already reported through c, so the body is skipped.
    if (!w.create(c)) return;
    body(c, w);
  });
}

TEST(SandboxLifecycleTest, StartPreparesTheSandboxAndStopTearsItDown) {
  inWorld([](Checks& c, World& w) {
    InstalledApp* app = w.install(c, "demo", testing::kLongRunning);
    if (!app) return;
    const std::string dir = w.appDir("demo");
    const std::string merged = dir + "/merged";
    auto started = Start(*w.mgr, "demo");
    // error() is read only when start failed.
    if (!c.expect(bool(started), "start: " + (started ? "" : started.error().msg))) return;

    c.eq(w.state("demo"), "running", "state after start");
    c.expect(contains(readText(w.apps + "/index.json"), "\"state\": \"running\""), "saved state");
    c.expect(testing::isMounted(merged), "overlay mounted");
    c.expect(fs::exists(merged + "/scripts/start.sh"), "version directory is the top layer");
    // The overlay stays mounted, but the /proc bind inside merged must already be gone.
    c.expect(!testing::isMounted(merged + "/proc"), "the /proc bind is detached when Start returns");
    // The mask drops the file-type bits and keeps permission, setuid, setgid and sticky bits.
    c.eq(statOf(merged + "/proc").st_mode & 07777, 0555u, "proc mode");

    // Every host-side directory belongs to uid and gid 1001, the app's uid in this world.
    for (const char* rel : {"data", "config", "cache", "log", "dev"}) {
      struct stat st = statOf(dir + "/" + rel);
      c.expect(S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0755 && st.st_uid == 1001 && st.st_gid == 1001,
               std::string("host-side directory ") + rel);
    }
    // Both need the sticky bit with world write, owned by the app's uid.
    for (const std::string& path : {dir + "/dev/shm", merged + "/tmp"}) {
      struct stat st = statOf(path);
      c.expect((st.st_mode & 07777) == 01777 && st.st_uid == 1001, "sticky world-writable " + path);
    }
    for (const char* rel : {"run", "var/run", "var/lib", "opt", "usr/local", "usr/local/bin", "etc"}) {
      struct stat st = statOf(merged + "/" + rel);
      c.expect(S_ISDIR(st.st_mode) && st.st_uid == 1001 && (st.st_mode & 07777) == 0755,
               std::string("in-root directory ") + rel);
    }
    // Each node must be a character device of major 1 with the listed minor, mode 0666 and owned
    // by the app.
    for (auto [name, minor] : std::vector<std::pair<std::string, unsigned>>{{"null", 3}, {"zero", 5}, {"random", 8},
                                                                            {"urandom", 9}}) {
      struct stat st = statOf(dir + "/dev/" + name);
      c.expect(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, minor) && (st.st_mode & 07777) == 0666 &&
                   st.st_uid == 1001 && st.st_gid == 1001,
               "device " + name);
    }
    // Both links point at busybox inside the root.
    for (const char* name : {"readlink", "which"}) {
      std::error_code ec;
      c.eq(fs::read_symlink(merged + "/bin/" + name, ec).string(), "busybox", std::string("link ") + name);
    }

    pid_t pid = launcherPid(w, "demo");
    c.expect(pid > 0, "launcher is the daemon's child");
    // app.pid must name the same launcher the run table holds, with mode 0644.
    c.eq(readText(dir + "/app.pid"), std::to_string(pid), "app.pid");
    c.eq(statOf(dir + "/app.pid").st_mode & 07777, 0644u, "app.pid mode");
    // Polled, because the child enters the namespace only once ip netns exec has switched it.
    c.expect(eventually([&] { return inNetNamespace(pid, netnsFileOf("demo")); }), "launcher runs in app-<token>");

    // The capability word carries all five extras, so this install holds permissions for every
    // rule of appCapabilities.
    const std::vector<std::string> want = {
        "--rootfs", merged,
        "--uid",    "1001",
        "--cap",    "CHOWN,DAC_OVERRIDE,FOWNER,FSETID,KILL,SETGID,SETUID,SETPCAP,NET_RAW,SYS_CHROOT,NET_ADMIN,"
                    "NET_BROADCAST,NET_BIND_SERVICE,SYS_TTY_CONFIG,SYS_ADMIN",
        "--bind",   dir + "/data:/data",
        "--bind",   dir + "/dev:/dev",
        "--bind",   "/proc:/proc",
        "--",       "/scripts/start.sh",
    };
    c.expect(eventually([&] { return w.launchArgs() == want; }), "launcher arguments");
    std::vector<std::string> env;
    // The poll only fills env. The checks below judge its contents.
    eventually([&] { return !(env = w.launchEnv()).empty(); });
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    c.expect(has("APP_PATH=/demo") && has("APP_NAME=demo") && has("HOST_IP=" + app->ip), "application environment");
    c.expect(std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("NB_PASS="); }),
             "NB_PASS never reaches the application");

    // The same output must reach both the app's own log file and the daemon log, under an
    // [app:demo] prefix.
    c.expect(eventually([&] { return readText(dir + "/app.stdout.log") == "hello from app\n"; }), "output file");
    c.expect(eventually([&] { return contains(readText(w.daemonLog), "[app:demo] hello from app\n"); }),
             "output in the daemon log");
    const std::string log = readText(w.daemonLog);
    // The start line shows the launcher from the bin directory, followed by the bracketed argument
    // list.
    c.expect(contains(log, "[nbpkg] start app=demo cmd=" + w.binDir + "/nb-exec [--rootfs " + merged + " --uid 1001"),
             "start line in:\n" + log);
    c.expect(contains(log, "[nbpkg] app=demo started pid=" + std::to_string(pid) + "\n"), "started line");

    auto stopped = Stop(*w.mgr, "demo");
    c.expect(bool(stopped), "stop");
    c.expect(eventually([&] { return !testing::processAlive(pid); }), "launcher ended");
    c.eq(w.state("demo"), "stopped", "state after stop");
    c.expect(!testing::isMounted(merged), "overlay unmounted");
    // Stop removes app.pid as well as the mount.
    c.expect(!fs::exists(dir + "/app.pid"), "app.pid removed");
    // Waiting for the watchers lets a late watcher act; the state must stay stopped.
    RunTable::instance().waitForWatchers(std::chrono::seconds(5));
    c.eq(w.state("demo"), "stopped", "the watcher leaves a stopped record alone");
  });
}

TEST(SandboxLifecycleTest, StartOfARunningApplicationLaunchesNoSecondInstance) {
  inWorld([](Checks& c, World& w) {
    if (!w.install(c, "demo", testing::kLongRunning)) return;
    c.expect(bool(Start(*w.mgr, "demo")), "first start");
    pid_t first = launcherPid(w, "demo");
    // Polled, because the launch is counted once the child has run.
    c.expect(eventually([&] { return w.launchCount() == 1; }), "launched once");
    // A second start reports success without launching and logs the running pid instead.
    c.expect(bool(Start(*w.mgr, "demo")), "second start answers success");
    c.eq(w.launchCount(), 1, "launches");
    c.eq(launcherPid(w, "demo"), first, "same launcher");
    c.expect(contains(readText(w.daemonLog), "[nbpkg] app=demo already running pid=" + std::to_string(first)),
             "already-running line");
    // A restart is a stop and a start: the old watcher must not mark the new run stopped.
    c.expect(bool(Stop(*w.mgr, "demo")), "stop");
    c.expect(bool(Start(*w.mgr, "demo")), "start again");
    c.expect(eventually([&] { return w.launchCount() == 2; }), "launched again");
    // Gives the first run's watcher time to see its launcher end. The new run's state must stay
    // running all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.eq(w.state("demo"), "running", "state after restart");
    c.expect(testing::processAlive(launcherPid(w, "demo")), "new launcher runs");
  });
}

TEST(SandboxLifecycleTest, WatcherRecordsTheEndOfTheApplication) {
  inWorld([](Checks& c, World& w) {
    // The script ends at once, so only the watcher can move the state to stopped.
    if (!w.install(c, "demo", "echo bye\n")) return;
    c.expect(bool(Start(*w.mgr, "demo")), "start");
    c.expect(eventually([&] { return w.state("demo") == "stopped"; }), "stopped by the watcher");
    c.expect(eventually([&] { return contains(readText(w.apps + "/index.json"), "\"state\": \"stopped\""); }),
             "saved by the watcher");
    // The watcher changes the state only; unmounting waits for the next start or stop.
    c.expect(testing::isMounted(w.appDir("demo") + "/merged"), "the overlay stays until the next start or stop");
    c.expect(eventually([&] { return readText(w.appDir("demo") + "/app.stdout.log") == "bye\n"; }), "output");
  });
}

TEST(SandboxLifecycleTest, StartFailures) {
  inWorld([](Checks& c, World& w) {
    // Four installs, each broken differently below. Any failed install ends the test early.
    if (!w.install(c, "nocurrent", testing::kLongRunning) || !w.install(c, "hostnative", testing::kLongRunning) ||
        !w.install(c, "noip", testing::kLongRunning) || !w.install(c, "nomount", testing::kLongRunning))
      return;
    fs::remove(w.appDir("nocurrent") + "/current");
    const int64_t noipUID = w.mgr->uidMap["noip"];
    {
      std::lock_guard lock(w.mgr->mu);
      // runtimeMode 2 makes Start refuse with kHostNativeUnavailable, as the cases below expect.
      w.mgr->index["hostnative"]->runtimeMode = 2;
    }
    // Removing upper makes the overlay mount fail.
    fs::remove_all(w.appDir("nomount") + "/upper");

    struct Case {
      std::string id;
      std::string prefix;
    };
    // Prefixes are matched because the messages can carry further detail after them.
    const std::vector<Case> cases = {
        {"ghost", "app not installed: ghost"},
        {"nocurrent", "resolve current: lstat " + w.appDir("nocurrent") + "/current: No such file or directory"},
        {"hostnative", kHostNativeUnavailable},
        {"nomount", "overlay mount: exit status "},
    };
    for (const auto& k : cases) {
      auto r = Start(*w.mgr, k.id);
      c.expect(!r && r.error().msg.starts_with(k.prefix), k.id + ": " + (r ? "succeeded" : r.error().msg));
      c.expect(!testing::isMounted(w.appDir(k.id) + "/merged"), k.id + ": nothing mounted");
      // No audit log means the failure came before the start record was written.
      c.expect(!fs::exists(w.appDir(k.id) + "/data/nb-audit.log"), k.id + ": no start record");
    }
    c.eq(w.launchCount(), 0, "launches");

    // Without ip on the search path the launch fails after the start record.
    const std::string onlyMount = w.root + "/only-mount";
    fs::create_directories(onlyMount);
    // A PATH holding only mount lets the overlay mount succeed while ip cannot be found.
    fs::create_symlink("/usr/bin/mount", onlyMount + "/mount");
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", onlyMount.c_str(), 1);
    auto r = Start(*w.mgr, "noip");
    ::setenv("PATH", path.c_str(), 1);
    const std::string want = "start: exec: \"ip\": executable file not found in $PATH";
    c.expect(!r && r.error().msg == want, "no ip: " + (r ? "succeeded" : r.error().msg));
    c.expect(contains(readText(w.daemonLog), "[nbpkg] start failed: exec: \"ip\": executable file not found"),
             "start failed line");
    const std::string audit = readText(w.appDir("noip") + "/data/nb-audit.log");
    // The record is written before the launch and names ip as launcher, with arguments from
    // "netns" on and the program in "cmd".
    c.expect(audit.starts_with("{\"app\":\"noip\",\"args\":[\"netns\",\"exec\",\"app-noip\",\"" + w.binDir +
                               "/nb-exec\",\"--rootfs\"") &&
                 contains(audit, "\"cmd\":\"/scripts/start.sh\",\"launcher\":\"ip\",\"name\":\"noip\""),
             "start record before the failed launch:\n" + audit);
    // The audit log is handed to the app's uid.
    c.eq(int64_t(statOf(w.appDir("noip") + "/data/nb-audit.log").st_uid), noipUID, "audit log handed to the app");
    c.eq(w.state("noip"), "installed", "a failed start leaves the state");
    // A failed launch keeps the state installed and does not unmount the overlay.
    c.expect(testing::isMounted(w.appDir("noip") + "/merged"), "a failed launch leaves the overlay mounted");
  });
}

TEST(SandboxLifecycleTest, DevicesFallBackToFilesWhenNodesAreRefused) {
  inWorld([](Checks& c, World& w) {
    if (!w.install(c, "demo", testing::kLongRunning)) return;
    // Take CAP_MKNOD away, as a kernel that refuses device nodes would.
    struct {
      // pid 0 makes capget and capset act on the calling thread.
      uint32_t version = 0x20080522, pid = 0;
    } head;
    struct {
      uint32_t effective, permitted, inheritable;
    } data[2]{};
    ::syscall(SYS_capget, &head, data);
    // The bit is cleared from both the effective and permitted sets, so the process cannot raise
    // it again.
    data[0].effective &= ~(1u << 27);
    data[0].permitted &= ~(1u << 27);
    if (!c.expect(::syscall(SYS_capset, &head, data) == 0, "drop CAP_MKNOD")) return;
    // Existing which stays; readlink is made.
    writeText(w.appDir("demo") + "/upper/bin/which", "mine\n", 0755);

    c.expect(bool(Start(*w.mgr, "demo")), "start goes on");
    const std::string dev = w.appDir("demo") + "/dev/";
    for (const char* name : {"null", "zero", "random", "urandom"}) {
      struct stat st = statOf(dev + name);
      // When mknod is refused, each device becomes an empty regular file with the same mode and
      // owner, and the daemon logs a line for it.
      c.expect(S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0666 && st.st_uid == 1001,
               std::string("fallback file ") + name);
      c.expect(contains(readText(w.daemonLog), std::string("[nbpkg] create ") + dev + name +
                                                   " device failed, using file fallback: mknod " + dev + name +
                                                   ": Operation not permitted\n"),
               std::string("fallback line for ") + name);
    }
    c.eq(readText(w.appDir("demo") + "/merged/bin/which"), "mine\n", "existing which untouched");
    std::error_code ec;
    c.eq(fs::read_symlink(w.appDir("demo") + "/merged/bin/readlink", ec).string(), "busybox", "readlink link");
  });
}

TEST(SandboxLifecycleTest, StopSignalsOnlyTheApplicationsLauncher) {
  inWorld([](Checks& c, World& w) {
    if (!w.install(c, "demo", testing::kLongRunning)) return;
    const std::string dir = w.appDir("demo");
    const std::string ns = appNamespaceName("demo");

    struct Case {
      std::string name;
      std::string nsOfDecoy;  // "" for the test's own namespace
    };
    // app.pid names a process that is not the launcher: another namespace, or
    // the application's namespace but a later start time (a reused number).
    for (const Case& k : std::vector<Case>{{"other namespace", ""}, {"same namespace, other start", ns}}) {
      c.expect(bool(Start(*w.mgr, "demo")), k.name + ": start");
      pid_t launcher = launcherPid(w, "demo");
      // Start times count in clock ticks: let one pass, as it always has when
      // a number comes back for another process.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pid_t decoy = testing::startSleeper(k.nsOfDecoy);
      writeText(dir + "/app.pid", std::to_string(decoy));
      auto t0 = std::chrono::steady_clock::now();
      c.expect(bool(Stop(*w.mgr, "demo")), k.name + ": stop");
      // A quick return shows that Stop sent no signal and so waited for nothing.
      c.expect(std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(900),
               k.name + ": nothing signalled, so no wait");
      c.expect(testing::processAlive(decoy), k.name + ": decoy survives");
      c.expect(testing::processAlive(launcher), k.name + ": the launcher was not named");
      c.eq(w.state("demo"), "stopped", k.name + ": state");
      c.expect(!fs::exists(dir + "/app.pid"), k.name + ": app.pid removed");
      testing::killAndReap(decoy);
      // Ends the real launcher through the run table and waits for its watcher, so the next case
      // starts clean.
      if (auto h = RunTable::instance().launcher(dir)) h->signal(SIGKILL);
      RunTable::instance().waitForWatchers(std::chrono::seconds(5));
    }

    // A launcher left by an earlier run of the daemon: not our child, but in
    // the namespace with the recorded start time.
    pid_t earlier = testing::startSleeper(ns);
    writeText(dir + "/app.pid", std::to_string(earlier));
    // The pid and its true stamp, in the app's namespace, form the record an earlier daemon would
    // have left.
    writeText(dir + "/" + kPidStampFile, encodeStamp(*processStamp(earlier)));
    c.expect(bool(Stop(*w.mgr, "demo")), "stop earlier launcher");
    c.expect(!testing::processAlive(earlier), "the earlier launcher is stopped");
    // Stopping a proven launcher also removes its stamp file.
    c.expect(!fs::exists(dir + "/" + kPidStampFile), "stamp removed");
    testing::killAndReap(earlier);

    // Each text gives no usable pid. Stop still succeeds and removes the file.
    for (const std::string text : {"0", "   ", "abc", "-5"}) {
      writeText(dir + "/app.pid", text);
      c.expect(bool(Stop(*w.mgr, "demo")), "stop with app.pid [" + text + "]");
      c.expect(!fs::exists(dir + "/app.pid"), "app.pid [" + text + "] removed");
    }
    c.expect(bool(Stop(*w.mgr, "demo")), "stop without app.pid");
    auto missing = Stop(*w.mgr, "ghost");
    c.expect(!missing && missing.error().msg == "not installed", "stop of an unknown id");
  });
}

TEST(SandboxLifecycleTest, NativeLayoutStopKillsOnlyProcessesOfTheApplication) {
  inWorld([](Checks& c, World& w) {
    // A native-layout install with an empty script.
    if (!w.install(c, "nat", "", true)) return;
    const std::string state = w.appDir("nat") + "/native-state";
    const std::string ns = appNamespaceName("nat");
    // Three sleepers: one unrelated, one in the app's namespace, and one running as the app's uid
    // 1001.
    pid_t outsider = testing::startSleeper();
    pid_t inNamespace = testing::startSleeper(ns);
    pid_t asAppUser = testing::startSleeper("", 1001);
    // The pid files vary: a bare "1", a trailing newline, surrounding spaces and no number at all.
    // Every file is removed whatever it held.
    writeText(state + "/app-cache/init.pid", "1");
    writeText(state + "/app-cache/outsider.pid", std::to_string(outsider) + "\n");
    writeText(state + "/app-data/server.pid", " " + std::to_string(inNamespace) + " ");
    writeText(state + "/pkg-log/worker.pid", std::to_string(asAppUser));
    writeText(state + "/pkg-log/garbage.pid", "not a number");

    c.expect(bool(Stop(*w.mgr, "nat")), "stop");
    c.expect(eventually([&] { return !testing::processAlive(inNamespace); }), "process in the namespace killed");
    c.expect(eventually([&] { return !testing::processAlive(asAppUser); }), "process of the app's uid killed");
    // A process neither in the namespace nor of the app's uid is left running.
    c.expect(testing::processAlive(outsider), "unrelated process survives");
    for (const char* f : {"app-cache/init.pid", "app-cache/outsider.pid", "app-data/server.pid", "pkg-log/worker.pid",
                          "pkg-log/garbage.pid"})
      c.expect(!fs::exists(state + "/" + f), std::string("pid file removed: ") + f);
    for (pid_t p : {outsider, inNamespace, asAppUser}) testing::killAndReap(p);
  });
}

TEST(SandboxLifecycleTest, NativeLayoutPreparation) {
  inWorld([](Checks& c, World& w) {
    if (!w.install(c, "nat", "", true)) return;
    const std::string dir = w.appDir("nat");
    const std::string pkg = dir + "/v1.0/app";
    // Package data with mode 0640 and a nested file, to be seeded into native-state.
    writeText(pkg + "/data/seed.txt", "seed\n", 0640);
    writeText(pkg + "/data/sub/deep.txt", "deep\n");
    // A symlink in the data, which must not be copied.
    fs::create_symlink("/etc/passwd", pkg + "/data/link");
    writeText(pkg + "/config/app.conf", "conf\n");
    // .env starts read-only at 0400 and supplies the saved environment; both files gain owner read
    // and write.
    writeText(pkg + "/.env", "PORT=9000\n", 0400);
    writeText(pkg + "/environment", "X=1\n", 0440);

    c.expect(bool(Start(*w.mgr, "nat")), "start");
    const std::string state = dir + "/native-state";
    for (const char* rel : {"", "/app-data", "/app-cache", "/app-config", "/pkg-log"}) {
      struct stat st = statOf(state + rel);
      c.expect(S_ISDIR(st.st_mode) && st.st_uid == 1001, std::string("state directory ") + rel);
    }
    c.eq(readText(state + "/app-data/seed.txt"), "seed\n", "seeded data");
    c.eq(statOf(state + "/app-data/seed.txt").st_mode & 0777, 0640u, "seed keeps its bits");
    c.eq(readText(state + "/app-data/sub/deep.txt"), "deep\n", "seeded subdirectory");
    c.expect(statOf(state + "/app-data/sub/deep.txt").st_uid == 1001 && statOf(state + "/app-data/sub").st_uid == 1001,
             "seeded entries handed over");
    // Neither a copy nor a link may appear.
    c.expect(!fs::exists(state + "/app-data/link") && !fs::is_symlink(state + "/app-data/link"), "links skipped");
    c.eq(readText(state + "/app-config/app.conf"), "conf\n", "seeded config");
    c.eq(readText(state + "/app-config/environment"), "PORT=9000\n", "environment from .env");
    c.expect(statOf(state + "/app-config/environment").st_uid == 1001, "environment owner");
    c.eq(statOf(pkg + "/.env").st_mode & 0777, 0600u, ".env gains owner read and write");
    c.eq(statOf(pkg + "/environment").st_mode & 0777, 0640u, "environment gains owner read and write");
    c.expect(statOf(pkg + "/.env").st_uid == 1001 && statOf(pkg).st_uid == 1001, "package app directory handed over");
    // Seeded copies belong to 1001, while the package's own files stay owned by root.
    c.expect(statOf(pkg + "/data/seed.txt").st_uid == 0, "package contents stay root's");
    // merged holds a mount point for /nat itself and for every native bind target.
    for (const char* rel : {"", "/.pkg", "/.pkg/app/data", "/.pkg/app/cache", "/.pkg/app/config", "/.pkg/log",
                            "/config", "/cache", "/log"})
      c.expect(fs::is_directory(dir + "/merged/nat" + rel), std::string("mount point /nat") + rel);
    c.expect(eventually([&] { return w.launchArgs().size() == 32; }), "32 launcher arguments");
    auto args = w.launchArgs();
    if (args.size() == 32) {
      c.eq(args[12], "--bind", "first extra bind option");
      c.eq(args[13], dir + "/v1.0:/nat/.pkg", "first extra bind");
      c.eq(args[31], "/nat/.pkg/scripts/start.sh", "program");
    }
    // The script ends and no pid file names a live process, so the watcher marks the app stopped.
    c.expect(eventually([&] { return w.state("nat") == "stopped"; }), "script ended, no pid file alive");

    // A second start seeds nothing into state that already holds files and
    // keeps the saved environment.
    fs::remove(state + "/app-data/seed.txt");
    // A changed saved environment and a missing seed: neither may be restored by the next start.
    writeText(state + "/app-config/environment", "PORT=9100\n");
    c.expect(bool(Start(*w.mgr, "nat")), "restart");
    c.expect(!fs::exists(state + "/app-data/seed.txt"), "no reseed");
    c.expect(eventually([&] { return w.state("nat") == "stopped"; }), "second run ended");
    c.eq(readText(state + "/app-config/environment"), "PORT=9100\n", "saved environment kept");

    // Missing environment and no .env: an empty file.
    fs::remove(state + "/app-config/environment");
    fs::remove(pkg + "/.env");
    // With no saved environment and no .env, the start writes an empty environment file.
    c.expect(bool(Start(*w.mgr, "nat")), "start without .env");
    c.expect(fs::exists(state + "/app-config/environment") && readText(state + "/app-config/environment").empty(),
             "empty environment");
  });
}

TEST(SandboxLifecycleTest, NativeLayoutStaysRunningWhileItsPidFileLives) {
  inWorld([](Checks& c, World& w) {
    if (!w.install(c, "nat", "", true)) return;
    // The pid file is written before start, naming a live process in the app's namespace.
    pid_t server = testing::startSleeper(appNamespaceName("nat"));
    writeText(w.appDir("nat") + "/native-state/app-cache/server.pid", std::to_string(server));
    c.expect(bool(Start(*w.mgr, "nat")), "start");
    c.expect(eventually([&] { return w.launchCount() == 1; }), "launched");
    RunTable::instance().waitForWatchers(std::chrono::seconds(5));
    // The start script has ended, but a live pid in server.pid keeps the state running.
    c.eq(w.state("nat"), "running", "the start script ended but its server lives");
    c.expect(bool(Stop(*w.mgr, "nat")), "stop");
    c.expect(eventually([&] { return !testing::processAlive(server); }), "server stopped through its pid file");
    testing::killAndReap(server);
  });
}

TEST(SandboxLifecycleTest, UninstallLeavesNothing) {
  inWorld([](Checks& c, World& w) {
    InstalledApp* app = w.install(c, "demo", testing::kLongRunning);
    if (!app) return;
    // The host number is kept so the check below can see that it becomes free.
    const int64_t host = app->hostNum;
    c.expect(bool(Start(*w.mgr, "demo")), "start");
    pid_t launcher = launcherPid(w, "demo");
    c.expect(bool(Uninstall(*w.mgr, "demo")), "uninstall");
    c.expect(eventually([&] { return !testing::processAlive(launcher); }), "launcher stopped");
    // No mountinfo line may name the app directory.
    c.expect(!contains(readText("/proc/self/mountinfo"), w.appDir("demo")), "no mount left");
    c.expect(!fs::exists(w.appDir("demo")), "no directory left");
    c.expect(!fs::exists("/run/netns/app-demo"), "no namespace left");
    c.expect(runCapture({"ip", "link", "show", vethBridgeName("demo")}).error.has_value(), "no veth left");
    {
      std::lock_guard lock(w.mgr->mu);
      c.expect(!w.mgr->index.contains("demo") && !w.mgr->uidMap.contains("demo"), "registry entries removed");
      // Under the manager's lock, allocateHost returning the same number shows that uninstall
      // freed it.
      auto reused = w.mgr->nm->allocateHost();
      c.expect(reused && *reused == host, "host number free again");
    }
    c.expect(!contains(readText(w.apps + "/index.json"), "demo"), "index saved");
    c.expect(!contains(readText(w.apps + "/uid-map.json"), "demo"), "uid map saved");

    // Leftovers of an id that is not installed go too.
    fs::create_directories(w.appDir("ghost") + "/data");
    // Leftovers for an id with no registry entry: a directory and a namespace.
    runCapture({"ip", "netns", "add", "app-ghost"});
    c.expect(bool(Uninstall(*w.mgr, "ghost")), "uninstall of an unknown id succeeds");
    c.expect(!fs::exists(w.appDir("ghost")) && !fs::exists("/run/netns/app-ghost"), "ghost leftovers removed");
  });
}

TEST(SandboxLifecycleTest, StartAllRestartsEnabledApplications) {
  inWorld([](Checks& c, World& w) {
    InstalledApp* one = w.install(c, "one", testing::kLongRunning);
    if (!one || !w.install(c, "two", testing::kLongRunning) || !w.install(c, "three", testing::kLongRunning) ||
        !w.install(c, "four", testing::kLongRunning))
      return;
    const int64_t host = one->hostNum;
    {
      std::lock_guard lock(w.mgr->mu);
      // An address outside the current subnet. StartAll must move it to 172.18.50.<host>.
      one->ip = "10.9.9." + std::to_string(host);  // an address from an earlier subnet
      w.mgr->index["three"]->enabled = false;
    }
    // two's namespace cannot be made again; four cannot start.
    runCapture({"ip", "netns", "del", "app-two"});
    // A directory where the namespace file belongs makes creating it fail.
    fs::create_directory("/run/netns/app-two");
    fs::remove(w.appDir("four") + "/current");
    // one still runs from an earlier run of the daemon.
    pid_t earlier = testing::startSleeper("app-one");
    writeText(w.appDir("one") + "/app.pid", std::to_string(earlier));
    writeText(w.appDir("one") + "/" + kPidStampFile, encodeStamp(*processStamp(earlier)));

    const std::string errPath = w.root + "/stderr";
    // stderr goes to a file while StartAll runs and is restored after, so its lines can be read
    // back.
    int saved = ::dup(2);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(errFd, 2);
    StartAll(*w.mgr);
    ::dup2(saved, 2);
    ::close(errFd);
    ::close(saved);

    const std::string err = readText(errPath);
    // The recorded launcher must be stopped before one starts again.
    c.expect(!testing::processAlive(earlier), "the earlier launcher was stopped first");
    c.eq(w.state("one"), "running", "one");
    c.eq(one->ip, "172.18.50." + std::to_string(host), "one's address in the current subnet");
    c.expect(inNetNamespace(launcherPid(w, "one"), netnsFileOf("one")), "one runs in its rebuilt namespace");
    c.eq(w.state("two"), "failed", "two");
    c.expect(contains(err, "[nb] rebuild netns two: create netns: exit status 1: "), "rebuild line in:\n" + err);
    c.eq(w.state("three"), "installed", "a disabled application is left alone");
    c.eq(w.state("four"), "failed", "four");
    c.expect(contains(err, "[nb] start four: resolve current: lstat "), "start line in:\n" + err);
    // Only the failures print, and without the daemon log's [nbpkg] prefix.
    c.expect(!contains(err, "one") && !contains(err, "three"), "no lines for the others");
    c.expect(err.starts_with("[nb] "), "lines without the log prefix");
    const std::string index = readText(w.apps + "/index.json");
    // One saved index carries both the failed states and the new address.
    c.expect(contains(index, "\"state\": \"failed\"") && contains(index, "\"ip\": \"172.18.50."), "saved once");
    testing::killAndReap(earlier);
  });
}

TEST(SandboxLifecycleTest, EndpointsDriveTheLifecycle) {
  inWorld([](Checks& c, World& w) {
    if (!w.install(c, "demo", testing::kLongRunning)) return;
    // Runs a handler for app=demo with the given method and returns "status body".
    auto call = [&](void (*h)(NbpkgManager&, const Request&, Reply&), const std::string& method) {
      Request q;
      q.method = method;
      q.rawQuery = "app=demo";
      Reply r;
      h(*w.mgr, q, r);
      return std::to_string(r.status) + " " + r.body;
    };
    // Start, stop and uninstall give this reply whatever the method, including a repeated start or
    // stop.
    const std::string ok = R"(200 {"code":0,"msg":"ok"})";
    c.eq(call(handleStartApp, "POST"), ok, "start");
    c.eq(w.state("demo"), "running", "state after start");
    c.eq(call(handleStartApp, "GET"), ok, "start of a running application");
    c.eq(call(handleStopApp, "PUT"), ok, "stop");
    c.eq(w.state("demo"), "stopped", "state after stop");
    c.eq(call(handleStopApp, "GET"), ok, "stop of a stopped application");
    c.eq(call(handleUninstall, "GET"), ok, "uninstall");
    // A second uninstall still answers 200, with code 1 in the body.
    c.eq(call(handleUninstall, "GET"), R"(200 {"code":1,"msg":"not installed"})", "second uninstall");
    c.expect(!fs::exists(w.appDir("demo")), "removed");
  });
}

// With the real launcher beside the test binary and the shared root built by
// scripts/build-rootfs: the application runs as its uid in its namespace on
// the overlay, with exactly its capabilities and without the panel password.
TEST(SandboxLifecycleTest, RealLauncherRunsTheApplicationConfined) {
  // The real nb-exec is looked up in the directory of the running test binary.
  const std::string launcher = fs::read_symlink("/proc/self/exe").parent_path() / "nb-exec";
  const std::string buildRootfs = std::string(NB_SOURCE_DIR) + "/../scripts/build-rootfs";
  if (!fs::exists(launcher) || !fs::exists(buildRootfs) || !fs::exists("/bin/busybox") || !fs::exists("/bin/dash"))
    GTEST_SKIP() << "needs nb-exec built beside the tests, scripts/build-rootfs and busybox-static";
  inWorld([&](Checks& c, World& w) {
    fs::remove(w.binDir + "/nb-exec");
    // The real launcher replaces the one in the world's bin directory.
    fs::copy_file(launcher, w.binDir + "/nb-exec");
    fs::remove_all(w.rootfs);
    // The shared root is rebuilt by the script into w.rootfs.
    RunOutcome built = runCapture({"python3", buildRootfs, w.rootfs});
    if (!c.expect(!built.error, "build-rootfs: " + built.output)) return;
    // exec sleep keeps the app alive under the name the comm check below reads.
    InstalledApp* app = w.install(c, "real",
                                  "echo hello from inside\n"
                                  "id -u > /data/uid\n"
                                  "echo gone > /dev/null && echo ok > /data/devnull\n"
                                  "echo in-root > /rootfile\n"
                                  "exec sleep 600\n");
    if (!app) return;
    const std::string dir = w.appDir("real");
    c.expect(bool(Start(*w.mgr, "real")), "start");
    pid_t pid = launcherPid(w, "real");
    c.expect(eventually([&] { return readText(dir + "/data/uid") == "1001\n"; }), "runs as the registry uid");
    // The script writes these one after another; under load they may trail the uid.
    c.expect(eventually([&] { return readText(dir + "/data/devnull") == "ok\n"; }), "/dev/null works");
    c.expect(eventually([&] { return readText(dir + "/upper/rootfile") == "in-root\n"; }),
             "the root is the overlay");
    c.expect(eventually([&] { return readText("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }),
             "the launched process is the application");
    c.expect(inNetNamespace(pid, netnsFileOf("real")), "in app-<token>");

    uint64_t want = 0;
    // Fifteen bit positions, as many as there are capability names. Both the effective and the
    // bounding set must equal this mask exactly.
    for (int cap : {0, 1, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 18, 21, 26}) want |= uint64_t{1} << cap;
    char hex[32];
    // 16 lowercase hex digits, matching the format of the status lines.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(want));
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    c.expect(contains(status, std::string("CapEff:\t") + hex + "\n") && contains(status, std::string("CapBnd:\t") + hex + "\n"),
             "capabilities are exactly the listed ones:\n" + status);
    std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
    // environ is NUL-separated. The leading "\n" added below lets the first entry match
    // "\nNB_PASS=" too.
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    c.expect(!contains("\n" + environ, "\nNB_PASS=") && contains(environ, "HOST_IP=" + app->ip + "\n"),
             "environment:\n" + environ);
    c.expect(eventually([&] { return contains(readText(dir + "/app.stdout.log"), "hello from inside\n"); }),
             "output");
    const std::string audit = readText(dir + "/data/nb-audit.log");
    // The audit log must begin with the start record.
    c.expect(audit.starts_with("{\"app\":\"real\"") && contains(audit, "\"type\":\"start\""),
             "the audit log starts with the start record:\n" + audit);

    c.expect(bool(Stop(*w.mgr, "real")), "stop");
    c.expect(eventually([&] { return !testing::processAlive(pid); }), "stopped");
    // Stop also unmounts the overlay.
    c.expect(!testing::isMounted(dir + "/merged"), "unmounted");
  });
}

}  // namespace
}  // namespace nb
