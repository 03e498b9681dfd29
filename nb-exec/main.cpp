// nb-exec: starts a program inside a prepared root as a given user, with the
// given binds and capabilities. The daemon runs it through `ip netns exec`.
#include <cstdio>
#include <string>
#include <vector>

#include "plan.h"
#include "sandbox.h"

namespace {

int die(const nb::Error& e, int status) {
  std::fprintf(stderr, "nb-exec: %s\n", e.msg.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto plan = nb::parseCommandLine(args);
  if (!plan) return die(plan.error(), nb::kExitUsage);
  if (auto r = nb::enterSandbox(*plan); !r) return die(r.error(), nb::kExitSetup);
  return die(nb::execCommand(plan->command), nb::kExitExec);
}
