// The mount side of the sandbox: a private namespace, the new root, the binds
// into it and the switch to it. Everything inside the new root belongs to the
// application and may hold symbolic links planted to lead a bind elsewhere, so
// paths there are resolved by the kernel with the new root as "/".
#pragma once

#include <string>

#include "error.h"
#include "fd.h"
#include "plan.h"

namespace nb {

// Detaches from the caller's mount namespace; nothing done afterwards
// propagates back to it.
Result<void> enterPrivateMountNamespace();

// Bind-mounts rootfs onto itself (pivot_root needs a mount point there) and
// returns an O_PATH handle on that new mount.
Result<UniqueFd> prepareRoot(const std::string& rootfs);

// Mounts bind.host (recursively) at bind.sandbox inside the root open at
// rootFd, creating a missing target of the source's kind.
Result<void> applyBind(int rootFd, const BindMount& bind);

// Makes the root open at rootFd the process's "/" and cwd, with the old root
// detached and unreachable.
Result<void> enterRoot(int rootFd);

}  // namespace nb
