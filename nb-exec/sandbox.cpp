/*
 * Carries out a launch plan inside the launcher process, then replaces that process with the
 * command. enterSandbox runs its steps in a fixed order: a private mount namespace, the prepared
 * root, each bind, the root switch, the user identity and finally no new privileges. Any failure
 * stops the sequence, and most errors are wrapped with the name of the step that failed.
 */
#include "sandbox.h"

#include <unistd.h>

#include <cerrno>

#include "identity.h"
#include "mounts.h"

extern char** environ;

namespace nb {

Result<void> enterSandbox(const LaunchPlan& plan) {
  if (auto r = enterPrivateMountNamespace(); !r) return r;
  auto root = prepareRoot(plan.rootfs);
  if (!root) return std::unexpected(std::move(root.error()).wrap("rootfs"));
  for (const BindMount& bind : plan.binds)
    if (auto r = applyBind(root->get(), bind); !r) return r;
  if (auto r = enterRoot(root->get()); !r) return std::unexpected(std::move(r.error()).wrap("enter root"));
  root.value().reset();
  if (auto r = becomeUser(plan.uid, plan.caps); !r) return std::unexpected(std::move(r.error()).wrap("user"));
  return forbidNewPrivileges();
}

Error execCommand(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  // execvpe takes char* const*, hence the const_cast. The strings are never written, and command
  // outlives the call.
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvpe(argv[0], argv.data(), environ);
  // execvpe returns only on failure, so errno still holds its cause.
  return sysFail("exec", command[0], errno).error();
}

}  // namespace nb
