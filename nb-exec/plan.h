// What one run of the launcher will do, read from its command line before any
// of it is done: a bad option never leaves a half-built sandbox behind.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nb {

struct BindMount {
  std::string host;     // as given; the last component must not be a symbolic link
  std::string sandbox;  // absolute, resolved inside the new root
};

struct LaunchPlan {
  std::string rootfs;
  uid_t uid = 0;                     // the group id is the same number
  std::vector<int> caps;             // capability numbers, in the order first named
  std::vector<BindMount> binds;      // applied in this order
  std::vector<std::string> command;  // program, then its arguments
};

// Reads the arguments after the program name:
//   --rootfs DIR --uid N [--cap NAME,...]... [--bind HOST:SANDBOX]... -- PROGRAM [ARG]...
Result<LaunchPlan> parseCommandLine(std::span<const std::string> args);

// "NET_ADMIN" (any letter case, without the kernel's CAP_ prefix) to its number.
Result<int> capabilityByName(std::string_view name);

// Splits "host:sandbox" at the one ':' that starts an absolute sandbox path.
Result<BindMount> parseBind(std::string_view text);

}  // namespace nb
