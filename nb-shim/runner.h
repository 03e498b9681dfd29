#pragma once

#include <string>
#include <vector>

namespace nbshim {

struct RunOutcome {
  // The status the program ended with; -1 when a signal ended it, 1 when it
  // could not be started at all.
  int exitCode = 0;
  // Standard output and standard error together, in the order written.
  std::string output;
};

// Runs the program at `path` with `args` (argument zero is `path` itself),
// standard input from the null device, and waits for it to end. It inherits
// the environment and working directory. `defaultSigpipe` gives the program
// the default SIGPIPE action even though the caller ignores it.
RunOutcome runProgram(const std::string& path, const std::vector<std::string>& args,
                      bool defaultSigpipe);

}  // namespace nbshim
