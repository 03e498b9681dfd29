// Application start, from Start() to the first line of the application's
// output in app.stdout.log, against a floor measured in the same run: the
// overlay mount, `ip netns exec` and the same launcher with the same
// arguments, its output read straight from a pipe. Goal: ratio <= 1.5.
//
// Runs as root inside throwaway mount and network namespaces. Uses the real
// nb-exec and the shared root from scripts/build-rootfs when nb-exec lies
// beside this program, else the tests' stand-in launcher.
//
// Usage: bench-sandbox-start [rounds]   (default 15)
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "network/naming.h"
#include "process.h"
#include "sandbox/launch_plan.h"
#include "sandbox/runs.h"
#include "sandbox/sandbox.h"
#include "sandbox/testing/world.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nb::testing::Checks;
using nb::testing::World;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr const char* kBwrap = "/usr/bin/bwrap";

// The floor: mount, launch in the namespace, first line from the pipe.
double floorRun(World& w, const std::string& id, const std::string& versionDir) {
  const std::string dir = w.appDir(id);
  auto t0 = Clock::now();
  nb::runCapture({"mount", "-t", "overlay", "overlay", "-o",
                  nb::overlayOptions(versionDir, w.rootfs, dir + "/upper", dir + "/work"), dir + "/merged"});
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  nb::SpawnOptions opts;
  opts.outFd = p[1];
  std::vector<std::string> command;
  if (fs::exists(kBwrap)) {
    // The floor's launcher is bwrap doing the same: root, binds, uid, capabilities.
    command = {"ip", "netns", "exec", nb::appNamespaceName(id), kBwrap, "--bind", dir + "/merged", "/",
               "--bind", dir + "/data", "/data", "--bind", dir + "/dev", "/dev", "--bind", "/proc", "/proc",
               "--unshare-user", "--uid", "1001", "--gid", "1001", "--cap-drop", "ALL"};
    for (const auto& cap : nb::appCapabilities({})) {
      command.push_back("--cap-add");
      command.push_back("CAP_" + cap);
    }
    command.push_back("/scripts/start.sh");
  } else {
    auto args = nb::launcherArgs({dir, versionDir, dir + "/merged"}, 1001, nb::appCapabilities({}), {},
                                 "/scripts/start.sh");
    command = nb::launchCommand(nb::appNamespaceName(id), w.binDir + "/nb-exec", args);
  }
  auto pid = nb::spawnProcess(command, opts);
  ::close(p[1]);
  char buf[256];
  ssize_t n = pid ? ::read(p[0], buf, sizeof buf) : -1;
  double ms = msSince(t0);
  ::close(p[0]);
  if (pid) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }
  ::umount2((dir + "/merged").c_str(), MNT_DETACH);
  return n > 0 ? ms : -1;
}

// Ours: Start() until the first line lands in app.stdout.log.
double startRun(World& w, const std::string& id) {
  const std::string log = w.appDir(id) + "/app.stdout.log";
  const auto before = fs::exists(log) ? fs::file_size(log) : 0;
  auto t0 = Clock::now();
  if (!nb::Start(*w.mgr, id)) return -1;
  while (!(fs::exists(log) && fs::file_size(log) > before)) {
    if (msSince(t0) > 10'000) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double ms = msSince(t0);
  if (auto h = nb::RunTable::instance().launcher(w.appDir(id))) h->signal(SIGKILL);
  nb::RunTable::instance().waitForWatchers(std::chrono::seconds(10));
  nb::teardownOverlay(*w.mgr, id);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("bench-sandbox-start: needs root\n");
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string launcher = self.parent_path() / "nb-exec";
  const std::string buildRootfs = fs::path(NB_SOURCE_DIR) / ".." / "scripts" / "build-rootfs";

  std::string failures = nb::testing::runIsolated(
      [&](Checks& c) {
        World w;
        if (!w.create(c)) return;
        bool real = fs::exists(launcher) && fs::exists(buildRootfs);
        if (real) {
          fs::remove(w.binDir + "/nb-exec");
          fs::copy_file(launcher, w.binDir + "/nb-exec");
          fs::remove_all(w.rootfs);
          real = !nb::runCapture({"python3", buildRootfs, w.rootfs}).error;
        }
        if (!w.install(c, "bench", "echo ready\nexec sleep 600\n")) return;
        const std::string versionDir = w.appDir("bench") + "/v1.0";
        // One start makes the directories and devices both runs need.
        if (!c.expect(startRun(w, "bench") > 0, "warm-up start")) return;

        std::vector<double> floor, ours;
        for (int i = 0; i < rounds; ++i) {
          floor.push_back(floorRun(w, "bench", versionDir));
          ours.push_back(startRun(w, "bench"));
        }
        if (std::count(floor.begin(), floor.end(), -1.0) || std::count(ours.begin(), ours.end(), -1.0)) {
          c.expect(false, "a run failed");
          return;
        }
        double f = median(floor), s = median(ours);
        std::printf("launcher: %s\n", real ? "nb-exec with the shared root" : "stand-in script");
        std::printf("floor (mount + ip netns exec + %s, first line from a pipe): median %.2f ms\n",
                    fs::exists(kBwrap) ? "bwrap" : "the same launcher", f);
        std::printf("Start() to the first line in app.stdout.log:                    median %.2f ms\n", s);
        std::printf("ratio: %.2f (goal <= 1.5), %d rounds\n", s / f, rounds);
        std::fflush(stdout);
      },
      600);
  if (!failures.empty()) {
    std::fprintf(stderr, "bench-sandbox-start: %s\n", failures.c_str());
    return 1;
  }
  return 0;
}
