// Opening and creating names below a directory fd without ever leaving it:
// every lookup refuses symbolic links and "..", so a tree that someone else
// can change cannot redirect our writes elsewhere.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "error.h"
#include "fd.h"

namespace nb {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS
// and O_NOFOLLOW | O_CLOEXEC added to flags; -1 with errno on failure.
int openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode = 0);

// The directory rel (clean, relative, "" for dirFd itself) below dirFd as an
// O_PATH fd. With create, missing directories are made with mode (less the
// umask) on the way. The error carries errno and the path as "what".
Result<UniqueFd> openDirBeneath(int dirFd, std::string_view rel, bool create, mode_t mode);

}  // namespace nb
