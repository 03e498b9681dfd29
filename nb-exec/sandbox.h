// The launcher's steps, in the only order that works: mounts while still
// root with every capability, then the root switch, then the identity, and
// the exec last.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "plan.h"

namespace nb {

// Exit statuses of the launcher itself (a started program's status is its own).
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSetup = 125;
inline constexpr int kExitExec = 127;

// Everything up to the exec. The error names the failed step.
Result<void> enterSandbox(const LaunchPlan& plan);

// Runs the program in place of this process, looked up through PATH when its
// name has no slash, with this process's environment. Returns only on failure.
Error execCommand(const std::vector<std::string>& command);

}  // namespace nb
