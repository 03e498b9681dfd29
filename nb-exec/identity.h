// Becoming the application: its uid and gid, no supplementary groups, and
// exactly the capabilities it was granted, kept across the exec that follows.
#pragma once

#include <sys/types.h>

#include <vector>

#include "error.h"

namespace nb {

// Sets groups, gid and uid to uid and leaves caps (and nothing else) in the
// bounding, permitted, effective, inheritable and ambient sets. Must run as
// root with every capability it is asked to keep.
Result<void> becomeUser(uid_t uid, const std::vector<int>& caps);

// Forbids gaining privileges through exec (set-uid files, file capabilities).
Result<void> forbidNewPrivileges();

}  // namespace nb
