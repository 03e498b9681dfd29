// Finding the launcher of an application's earlier start and proving it is
// still that launcher before anything is sent to it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "sandbox/proc_info.h"

namespace nb {

// The pid in app.pid (0 when missing or no number).
pid_t readPidFile(int appfd);

// Replaces app.pid with pid and records beside it when that process started,
// for a later stop to prove it is still the same process.
void writeLaunchRecord(int appfd, pid_t pid);

// A handle on the launcher recorded in app.pid: our own unreaped child, or a
// process in the namespace bound at nsFile whose start time is the recorded
// one (a launcher from an earlier run of the daemon).
std::optional<PidHandle> recordedLauncher(const std::string& appDir, int appfd, const std::string& nsFile,
                                          pid_t pid);

// A handle on pid once owns(pid) held for the process the handle names.
std::optional<PidHandle> provenHandle(pid_t pid, const std::function<bool(pid_t)>& owns);

}  // namespace nb
