// Starting external programs: argument lists, never a shell unless the caller
// runs one by name; standard input from /dev/null; the daemon's environment
// without the panel password.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace nb {

struct SpawnOptions {
  std::string dir;        // working directory; empty keeps the daemon's
  int outFd = -1;         // where stdout and stderr go; -1 means /dev/null
  bool newSession = false;  // start the child in its own session and process group
  std::optional<std::vector<std::string>> env;  // NAME=value list; default: childEnvironment()
};

// The daemon's environment less NB_PASS.
std::vector<std::string> childEnvironment();

// Starts argv[0] (looked up through PATH when it has no slash). The caller reaps.
Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// The text a failed run reports: "exit status 2", "signal: killed".
std::string describeWaitStatus(int status);

struct RunOutcome {
  std::string output;                // stdout and stderr together, in the order written
  std::optional<std::string> error;  // set when the program could not run or did not exit 0
};

// Runs to completion and captures the combined output.
RunOutcome runCapture(const std::vector<std::string>& argv, const std::string& dir = {});

// A strict step fails with "<step>: <run error>: <output>".
Result<std::string> strictStep(std::string_view step, const std::vector<std::string>& argv);

// A lenient step discards the output and ignores the outcome.
void lenientStep(const std::vector<std::string>& argv);

}  // namespace nb
