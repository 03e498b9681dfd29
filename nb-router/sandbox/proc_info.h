// Facts about processes read from /proc, and signals that reach exactly the
// process they were aimed at. A number read from a pid file may name any
// process by now; nothing is signalled before it is proven to be the
// application's, and the proof and the signal go through one pidfd so the
// number cannot be reused in between.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fd.h"

namespace nb {

inline constexpr char kProcRoot[] = "/proc";

// A pid file's number: decimal, surrounding white space ignored; 0 when the
// text is no number.
int64_t parsePidText(std::string_view text);

// Field 22 (start time in clock ticks since boot) of a /proc/<pid>/stat text.
std::optional<uint64_t> parseStatStartTime(std::string_view stat);

// When a launcher was started: its start time and the boot it belongs to, so
// a number left over from before a reboot never matches.
struct StartStamp {
  uint64_t startTime = 0;
  std::string bootID;
  bool operator==(const StartStamp&) const = default;
};
std::string encodeStamp(const StartStamp& s);
std::optional<StartStamp> parseStamp(std::string_view text);

std::string currentBootID();
std::optional<StartStamp> processStamp(pid_t pid, const std::string& procRoot = kProcRoot);

// Whether the process's network namespace is the one bound at nsFile
// (/run/netns/<name>): same device and inode.
bool inNetNamespace(pid_t pid, const std::string& nsFile, const std::string& procRoot = kProcRoot);

// Whether the real or the effective user id of the process is uid.
bool runsAsUID(pid_t pid, int64_t uid, const std::string& procRoot = kProcRoot);

// The launcher recorded in app.pid is still that launcher: in the
// application's namespace and started at the recorded time.
bool isRecordedLauncher(pid_t pid, const std::string& nsFile, const StartStamp& recorded,
                        const std::string& procRoot = kProcRoot);

// A process named by an application's own pid file belongs to it: it runs as
// the application's uid or inside its namespace.
bool belongsToApp(pid_t pid, int64_t uid, const std::string& nsFile, const std::string& procRoot = kProcRoot);

// A handle on one process. Signals sent through it never reach a later
// process that got the same number.
class PidHandle {
 public:
  // nullopt when the process does not exist (or pidfds are unavailable and
  // signal 0 fails).
  static std::optional<PidHandle> open(pid_t pid);

  pid_t pid() const { return pid_; }
  // A signal-0 probe.
  bool alive() const { return signal(0); }
  // Whether the signal was delivered.
  bool signal(int sig) const;

 private:
  PidHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  UniqueFd fd_;  // empty on kernels without pidfds: plain kill()
};

}  // namespace nb
