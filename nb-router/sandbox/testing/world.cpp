/*
 * Builds the test fixture for the sandbox root tests: a data root under /tmp/nbt, a launcher
 * script that only records how it was called, a network manager and a package registry, plus
 * helpers for reading files, polling and managing test processes. A test calls World::create
 * first, then install for each application, and afterwards inspects launchArgs, launchEnv and
 * launchCount, which read the files the script leaves in binDir. The destructor must run while the
 * registry still exists. It kills each app's launcher, waits for the watchers, and only then
 * removes the overlays.
 */
#include "sandbox/testing/world.h"

#include <dirent.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "network/naming.h"
#include "process.h"
#include "sandbox/runs.h"
#include "sandbox/sandbox.h"

namespace nb::testing {

namespace fs = std::filesystem;

namespace {

// Each launch overwrites launch-args and launch-env through a temporary file and a rename, so a
// reader never sees a half-written file. It also appends one line to launch-count. The program is
// the first argument after "--", resolved inside the --rootfs directory.
constexpr char kStandIn[] = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/launch-args.new" && mv "$here/launch-args.new" "$here/launch-args"
env > "$here/launch-env.new" && mv "$here/launch-env.new" "$here/launch-env"
echo x >> "$here/launch-count"
root=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rootfs) root="$2"; shift 2 ;;
    --) shift; break ;;
    *) shift ;;
  esac
done
# A program that is not in the merged root (a native-layout script lives in
# a bind this stand-in does not make) ends at once.
[ -f "$root$1" ] || exit 0
exec /bin/sh "$root$1"
)";

// Splits on newlines, and a trailing newline adds no empty element: "a\nb\n" gives {"a","b"}. An
// empty text gives no lines, so launchCount is 0 before the first launch.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

// A missing or unreadable file reads as "".
std::string readText(const std::string& path) { return readFile(path).value_or(""); }

// Creates missing parent directories and truncates any existing file.
void writeText(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The order matters: the registry takes the network manager's pointer, so nm must be set up first.
// On each failure the reason goes into c and false is returned.
bool World::create(Checks& c) {
  fs::create_directories(binDir);
  fs::create_directories(rootfs + "/bin");
  writeText(rootfs + "/bin/busybox", "stand-in\n", 0755);
  writeText(binDir + "/nb-exec", kStandIn, 0755);
  sandboxOptions() = SandboxOptions{};
  sandboxOptions().daemonPath = binDir + "/nb-router";
  ::setenv("NB_PASS", "panel-secret", 1);

  // The sink truncates daemon.log, so each World starts with an empty log.
  initEarlyLogger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(daemonLog, true));

  auto n = NewNetworkManager("172.18.50.0/24", {});
  if (!c.expect(bool(n), "network manager: " + (n ? "" : n.error().msg))) return false;
  nm = std::move(*n);
  if (auto r = nm->Setup(); !c.expect(bool(r), "network setup: " + (r ? "" : r.error().msg))) return false;
  auto m = NewNbpkgManager(apps, rootfs, nm.get(), nullptr);
  if (!c.expect(bool(m), "registry: " + (m ? "" : m.error().msg))) return false;
  mgr = std::move(*m);
  return true;
}

// Nothing to undo when create failed before the registry existed.
World::~World() {
  if (!mgr) return;
  std::vector<std::string> ids;
  {
    // The lock is held only to copy the ids, not while signalling or waiting.
    std::lock_guard lock(mgr->mu);
    for (const auto& [id, _] : mgr->index) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (auto h = RunTable::instance().launcher(appDir(id))) h->signal(SIGKILL);
  }
  RunTable::instance().waitForWatchers(std::chrono::seconds(10));
  // Overlays are torn down only after the processes that used them have been killed and their
  // watchers finished.
  for (const auto& id : ids) teardownOverlay(*mgr, id);
}

// Requires a successful create. Installing the same id twice throws, because create_symlink fails
// on an existing link. The returned pointer stays valid while the registry index holds the record.
InstalledApp* World::install(Checks& c, const std::string& id, const std::string& startScript, bool nativeLayout) {
  const std::string dir = appDir(id);
  writeText(dir + "/v1.0/scripts/start.sh", "#!/bin/sh\n" + startScript, 0755);
  fs::create_directories(dir + "/v1.0/app");
  fs::create_directories(dir + "/upper");
  fs::create_directories(dir + "/data");
  // A relative target, so "current" resolves to v1.0 inside the app directory.
  fs::create_symlink("v1.0", dir + "/current");
  auto net = nm->SetupAppNetworkWithHostNum(id, mgr->mu);
  if (!c.expect(bool(net), "network of " + id + ": " + (net ? "" : net.error().msg))) return nullptr;
  auto app = std::make_shared<InstalledApp>();
  app->id = id;
  app->name = id;
  app->version = "1.0";
  app->enabled = true;
  app->state = "installed";
  app->hostNum = net->hostNum;
  app->ip = net->ip;
  app->finalPermissions =
      std::vector<std::string>{"net-admin", "privileged-ports", "device-tty", "modify-system-files", "bind-host-fs"};
  app->manifestSignatureStatus = "unsigned";
  app->nativeLayout = nativeLayout;
  // The UID is assigned and the index saved under the same lock that guards index.
  std::lock_guard lock(mgr->mu);
  app->uid = mgr->assignUID(id);
  mgr->index[id] = app;
  mgr->saveIndex();
  return app.get();
}

std::vector<std::string> World::launchArgs() const { return lines(readText(binDir + "/launch-args")); }
std::vector<std::string> World::launchEnv() const { return lines(readText(binDir + "/launch-env")); }
int World::launchCount() const { return static_cast<int>(lines(readText(binDir + "/launch-count")).size()); }

std::string World::state(const std::string& id) {
  std::lock_guard lock(mgr->mu);
  auto it = mgr->index.find(id);
  return it == mgr->index.end() ? "<none>" : it->second->state;
}

// mtime is compared down to the nanosecond, so even touching a file without changing it breaks
// equality.
bool FileFacts::operator==(const FileFacts& o) const {
  // The link count is left out: planting and removing a hard link change it.
  return exists == o.exists && mode == o.mode && uid == o.uid && gid == o.gid && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && content == o.content;
}

// Uses lstat, so a symlink is described by itself: its mode and owner, with empty content. A
// missing path gives the default facts with exists false.
FileFacts factsOf(const std::string& path) {
  FileFacts f;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.mode = st.st_mode;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.mtime = st.st_mtim;
  if (S_ISREG(st.st_mode)) {
    f.content = readText(path);
  } else if (S_ISDIR(st.st_mode)) {
    // Directory entries {"b","a"} become the content "a\nb\n".
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) f.content += n + "\n";
  }
  return f;
}

// The mode is printed in octal: a regular file with 0644 shows as "mode 100644".
std::string describe(const FileFacts& f) {
  if (!f.exists) return "missing";
  std::ostringstream s;
  s << std::oct << "mode " << f.mode << std::dec << " uid " << f.uid << " gid " << f.gid
    << " mtime " << f.mtime.tv_sec << "." << f.mtime.tv_nsec << " content [" << f.content << "]";
  return s.str();
}

// The fifth field of each mountinfo line is the mount point. Matching is exact, so the path must
// be written the way the kernel lists it.
bool isMounted(const std::string& path) {
  std::istringstream in(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mountPoint;
    fields >> id >> parent >> dev >> root >> mountPoint;
    if (mountPoint == path) return true;
  }
  return false;
}

// Polls every 20 ms and then makes one final check: ms=5000 gives up to 250 polls plus one.
bool eventually(const std::function<bool()>& pred, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// With ns "a" and uid 1000 the command is: ip netns exec a setpriv --reuid=1000 --regid=1000
// --clear-groups sleep 600. Returns -1 when spawning fails.
pid_t startSleeper(const std::string& ns, uid_t uid) {
  std::vector<std::string> argv;
  if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
  if (uid != 0) {
    const std::string n = std::to_string(uid);
    argv.insert(argv.end(), {"setpriv", "--reuid=" + n, "--regid=" + n, "--clear-groups"});
  }
  argv.push_back("sleep");
  argv.push_back("600");
  // The result of the wait is not checked, so after 5 s the pid is returned even if it has not yet
  // become sleep.
  auto pid = spawnProcess(argv);
  if (!pid) return -1;
  // The wrappers exec into sleep; wait until they have.
  eventually([&] { return readText("/proc/" + std::to_string(*pid) + "/comm") == "sleep\n"; });
  return *pid;
}

// Reads the state letter two characters after the last ')'; rfind is used because the command name
// may contain ')'. A zombie or a missing process counts as dead.
bool processAlive(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// waitpid reaps only children of the caller; for any other pid it fails at once and the loop ends.
void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace nb::testing
