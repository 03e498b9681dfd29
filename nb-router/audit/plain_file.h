// Helpers for files that lie in a tree an application can write to.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"

namespace nb {

// The daemon-owned application directory, as the anchor for openBeneath.
Result<UniqueFd> openAppDir(const std::string& appDir);

// The status of what fd holds, only for a regular file with exactly one link:
// a FIFO or device must not be read or written, and a second link may be a
// host file that the application linked into its tree.
Result<struct stat> statPlainFile(int fd, std::string_view path);

}  // namespace nb
