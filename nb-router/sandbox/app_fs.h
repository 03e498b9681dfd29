// File work inside an application's tree. Everything below the daemon-owned
// application directory can be swapped by the application at any moment for
// a symbolic link, a hard link to a host file, a FIFO or a device node, so
// every name is reached from a directory fd without following links or
// leaving that directory, checked with fstat, and changed only through its fd.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "safe_fs.h"
#include "fd.h"

namespace nb {

// The daemon-owned directory at path, as a directory fd (its last name must
// not be a link).
Result<UniqueFd> openDaemonDir(const std::string& path);

// An existing directory rel beneath dirfd ("" or "." for dirfd itself).
Result<UniqueFd> openTreeDir(int dirfd, const std::string& rel);

// mkdir -p beneath dirfd: missing components are made with mode (the umask
// applies), existing ones must be real directories. Returns the last one.
Result<UniqueFd> makeDirsBeneath(int dirfd, const std::string& rel, mode_t mode);

// One entry, held by an O_PATH fd so that what was checked is what is changed.
struct TreeEntry {
  UniqueFd fd;
  struct stat st {};
};
Result<TreeEntry> lookupBeneath(int dirfd, const std::string& rel);

// Owner and group both set to uid (retried while interrupted). Works on
// O_PATH fds too.
Result<void> chownFd(int fd, int64_t uid);
// Exact mode, umask aside; works on O_PATH fds too.
Result<void> chmodFd(int fd, mode_t mode);

// A new regular file at rel beneath dirfd opened with flags (O_WRONLY and the
// like): the old entry of that name goes first, then O_CREAT|O_EXCL.
Result<UniqueFd> createFreshBeneath(int dirfd, const std::string& rel, mode_t mode, int flags = O_WRONLY);

// The contents of rel beneath dirfd when it is a regular file with one link,
// at most maxBytes of them.
Result<std::string> readFileBeneath(int dirfd, const std::string& rel, size_t maxBytes = 1 << 20);

// Writes all of data to fd, retrying interrupted and short writes.
Result<void> writeAllFd(int fd, std::string_view data);


// Gives every entry below the directory open at dirfd (not dirfd itself) to
// uid: directories and single-link files, links themselves (never their
// targets); files with more than one link and other mounts are left alone.
void chownTreeBeneath(int dirfd, int64_t uid);

// Copies the tree below srcfd into dstfd in lexical order: directories with
// the source's permission bits, single-link regular files into fresh files
// with the source's permission bits; symbolic links, files with a second name
// and every other kind of entry are skipped. The first error ends the walk.
Result<void> copyTreeBeneath(int srcfd, int dstfd);

}  // namespace nb
