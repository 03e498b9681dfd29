// What a sandbox start hands to the launcher: the capability list, the
// launcher's path and arguments, the extra binds of a native-layout package
// and the application's environment. Pure functions, so the exact lists can be
// checked without starting anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nb {

// The base capabilities, then the ones the granted permissions add.
std::vector<std::string> appCapabilities(const std::vector<std::string>& permissions);

// "nb-exec" beside the daemon's invocation path when that file exists, else
// the bare name, for PATH to find.
std::string launcherPath(const std::string& daemonPath);

// Paths of one start. versionDir is the resolved target of <app-dir>/current.
struct LaunchPaths {
  std::string appDir;
  std::string versionDir;
  std::string merged;
};

// The nine host:sandbox binds of a native-layout package, in launcher order.
std::vector<std::string> nativeLayoutBinds(const std::string& id, const LaunchPaths& p);

// The program the launcher runs: the package's own start script.
std::string startProgram(const std::string& id, bool nativeLayout);

// Everything after the launcher path: 14 words for an ordinary package, 32
// with the nine extra binds.
std::vector<std::string> launcherArgs(const LaunchPaths& p, int64_t uid, const std::vector<std::string>& caps,
                                      const std::vector<std::string>& extraBinds, const std::string& program);

// "ip netns exec <ns> <launcher> <launcher args...>".
std::vector<std::string> launchCommand(const std::string& ns, const std::string& launcher,
                                       const std::vector<std::string>& args);

// base (the daemon's environment less NB_PASS) with APP_PATH, APP_NAME and
// HOST_IP replacing any inherited entries of those names, appended in that order.
std::vector<std::string> appEnvironment(std::vector<std::string> base, const std::string& id,
                                        const std::string& ip);

// The overlay's mount options: the version directory above the shared root.
std::string overlayOptions(const std::string& versionDir, const std::string& rootfs, const std::string& upper,
                           const std::string& work);

// A list as the start log line shows it: "[a b c]".
std::string bracketList(const std::vector<std::string>& items);

}  // namespace nb
