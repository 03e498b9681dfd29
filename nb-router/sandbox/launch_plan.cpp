/*
 * Turns one application start into plain strings and lists: capability names from the granted
 * permissions, the launcher's location, the nine extra binds of a native-layout package, the
 * launcher's argument list, the command that runs it in a network namespace, the environment and
 * the overlay options. appCapabilities and nativeLayoutBinds feed launcherArgs, and launchCommand
 * puts that result after the namespace and the launcher path. No function keeps state, and only
 * launcherPath looks at the file system.
 */
#include "sandbox/launch_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "core/files.h"

namespace nb {

namespace {

// Exact, whole-string match: "net-admin" does not match "net-admin2".
bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The separator goes only between items: {"a","b"} with "," gives "a,b", and an empty list gives
// "".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Added names follow the order of the checks below, not the order of perms, and each check runs
// once. A repeated permission therefore adds nothing, and the result holds at most 10 + 5 = 15
// names.
std::vector<std::string> appCapabilities(const std::vector<std::string>& perms) {
  std::vector<std::string> caps = {"CHOWN",  "DAC_OVERRIDE", "FOWNER",  "FSETID",  "KILL",
                                   "SETGID", "SETUID",       "SETPCAP", "NET_RAW", "SYS_CHROOT"};
  if (has(perms, "net-admin")) {
    caps.push_back("NET_ADMIN");
    caps.push_back("NET_BROADCAST");
  }
  if (has(perms, "privileged-ports")) caps.push_back("NET_BIND_SERVICE");
  if (has(perms, "device-tty")) caps.push_back("SYS_TTY_CONFIG");
  // One condition, so holding both permissions still pushes SYS_ADMIN only once.
  if (has(perms, "modify-system-files") || has(perms, "bind-host-fs")) caps.push_back("SYS_ADMIN");
  return caps;
}

std::string launcherPath(const std::string& daemonPath) {
  // stat only tests that the path exists. It does not test whether the file can be executed.
  std::string beside = dirName(daemonPath) + "/nb-exec";
  struct stat st;
  return ::stat(beside.c_str(), &st) == 0 ? beside : "nb-exec";
}

std::vector<std::string> nativeLayoutBinds(const std::string& id, const LaunchPaths& p) {
  const std::string state = p.appDir + "/native-state";
  const std::string pkg = "/" + id + "/.pkg";
  // Entries are "host:sandbox". The package bind to /<id>/.pkg comes before the binds onto paths
  // beneath it.
  return {
      p.versionDir + ":" + pkg,
      state + "/app-data:" + pkg + "/app/data",
      state + "/app-cache:" + pkg + "/app/cache",
      state + "/app-config:" + pkg + "/app/config",
      state + "/app-config/environment:" + pkg + "/app/environment",
      state + "/pkg-log:" + pkg + "/log",
      p.appDir + "/config:/" + id + "/config",
      p.appDir + "/cache:/" + id + "/cache",
      p.appDir + "/log:/" + id + "/log",
  };
}

std::string startProgram(const std::string& id, bool nativeLayout) {
  // For id "demo" and native layout this gives "/demo/.pkg/scripts/start.sh". Other packages run
  // /scripts/start.sh.
  return nativeLayout ? "/" + id + "/.pkg/scripts/start.sh" : "/scripts/start.sh";
}

std::vector<std::string> launcherArgs(const LaunchPaths& p, int64_t uid, const std::vector<std::string>& caps,
                                      const std::vector<std::string>& extraBinds, const std::string& program) {
  // Twelve fixed words. The capabilities travel as one comma-joined word.
  std::vector<std::string> args = {
      "--rootfs", p.merged,
      "--uid",    std::to_string(uid),
      "--cap",    join(caps, ","),
      "--bind",   p.appDir + "/data:/data",
      "--bind",   p.appDir + "/dev:/dev",
      "--bind",   "/proc:/proc",
  };
  // Each extra bind takes two words, so nine binds give 12 + 18 + "--" + program = 32.
  for (const auto& b : extraBinds) {
    args.push_back("--bind");
    args.push_back(b);
  }
  args.push_back("--");
  args.push_back(program);
  return args;
}

std::vector<std::string> launchCommand(const std::string& ns, const std::string& launcher,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ip", "netns", "exec", ns, launcher};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

std::vector<std::string> appEnvironment(std::vector<std::string> env, const std::string& id,
                                        const std::string& ip) {
  const std::vector<std::string> added = {"APP_PATH=/" + id, "APP_NAME=" + id, "HOST_IP=" + ip};
  // Drops inherited entries whose name, including the '=', equals one of the three.
  // "APP_NAMES=keep" survives because its first nine characters, "APP_NAMES", differ from
  // "APP_NAME=".
  std::erase_if(env, [&](const std::string& e) {
    return std::any_of(added.begin(), added.end(), [&](const std::string& a) {
      size_t eq = a.find('=');
      return e.compare(0, eq + 1, a, 0, eq + 1) == 0;
    });
  });
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

std::string overlayOptions(const std::string& versionDir, const std::string& rootfs, const std::string& upper,
                           const std::string& work) {
  // The version directory is the leftmost lowerdir, so overlayfs shows its files above the shared
  // rootfs.
  return "lowerdir=" + versionDir + ":" + rootfs + ",upperdir=" + upper + ",workdir=" + work;
}

std::string bracketList(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

}  // namespace nb
