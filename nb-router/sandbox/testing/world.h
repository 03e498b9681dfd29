// A data root, a network and a registry for the sandbox's root tests, inside
// the namespaces of runIsolated. The launcher beside the test's "daemon" is a
// stand-in script: it records how it was called and runs the program with the
// host's shell from the merged root, as the real launcher would inside it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "network/network_manager.h"
#include "registry/nbpkg_manager.h"
#include "sandbox/testing/isolated.h"

namespace nb::testing {

inline constexpr char kLongRunning[] = "echo hello from app\nexec sleep 600\n";

struct World {
  std::string root = "/tmp/nbt";
  std::string dataRoot = root + "/data";
  std::string apps = dataRoot + "/apps";
  std::string rootfs = dataRoot + "/rootfs";
  std::string binDir = root + "/bin";
  std::string daemonLog = root + "/daemon.log";
  std::unique_ptr<NetworkManager> nm;
  std::unique_ptr<NbpkgManager> mgr;

  // Everything in place; false (with the reason in c) when it could not be made.
  bool create(Checks& c);
  // Kills what the sandbox still runs and waits for the watchers.
  ~World();

  // An installed application: version directory with scripts/start.sh,
  // current link, upper, data, its namespace and its registry record.
  InstalledApp* install(Checks& c, const std::string& id, const std::string& startScript, bool nativeLayout = false);
  std::string appDir(const std::string& id) const { return apps + "/" + id; }

  // How the stand-in was called last: its arguments, one per line, and its environment.
  std::vector<std::string> launchArgs() const;
  std::vector<std::string> launchEnv() const;
  int launchCount() const;

  std::string state(const std::string& id);
};

// File facts compared before and after.
struct FileFacts {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec mtime{};
  std::string content;  // regular files; a directory's sorted names
  bool operator==(const FileFacts& o) const;
};
FileFacts factsOf(const std::string& path);
std::string describe(const FileFacts& f);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644);
bool isMounted(const std::string& path);
// Waits up to ms for pred.
bool eventually(const std::function<bool()>& pred, int ms = 5000);
// A process the test starts itself; in ns when given.
pid_t startSleeper(const std::string& ns = "", uid_t uid = 0);
bool processAlive(pid_t pid);
void killAndReap(pid_t pid);

}  // namespace nb::testing
