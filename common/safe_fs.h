// File operations for trees that an application can write to. Such a tree may
// hold symbolic links, hard links to host files, FIFOs or mount points at any
// moment, so nothing here follows a link or crosses a mount.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fd.h"

namespace nb {

// openat2 beneath dirfd with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|RESOLVE_NO_MAGICLINKS;
// O_NOFOLLOW|O_CLOEXEC are always added.
Result<UniqueFd> openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// The directory rel (relative, "" for dirfd itself) below dirfd as an O_PATH
// fd. With create, missing directories are made with mode (less the umask) on
// the way, each opened without following links before the next step.
Result<UniqueFd> openDirBeneath(int dirfd, std::string_view rel, bool create, mode_t mode);

// The names in the directory open at dirfd, without "." and "..", in byte order.
Result<std::vector<std::string>> listNames(int dirfd);

// Removes path and everything below it without following links and without
// entering another file system (a mount point inside stays, with what leads
// to it). A missing path is success.
Result<void> removeTree(const std::string& path);

}  // namespace nb
