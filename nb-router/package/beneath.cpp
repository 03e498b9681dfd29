/*
 * Wraps openat2 so every lookup stays below a given directory fd, and builds on it to open, or
 * create step by step, a directory path below that fd. openDirBeneath tries the whole path in one
 * call. Only on ENOENT with create does it walk the path one component at a time, each step opened
 * from the previous component's fd.
 */
#include "package/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nb {

int openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode) {
  // An empty rel means dirFd itself, opened as ".".
  std::string path(rel.empty() ? "." : rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so mode is dropped
  // otherwise.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    // EAGAIN: a concurrent rename raced the lookup; the kernel asks us to retry.
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) return static_cast<int>(fd);
  }
}

Result<UniqueFd> openDirBeneath(int dirFd, std::string_view rel, bool create, mode_t mode) {
  constexpr int kFlags = O_PATH | O_DIRECTORY;
  // The common case, a directory that is already there, costs one lookup.
  UniqueFd fd(openBeneath(dirFd, rel, kFlags));
  if (fd) return fd;
  if (errno != ENOENT || !create) return sysFail("open", rel, errno);

  // The walk restarts from dirFd itself, so components that already exist are reopened on the way
  // down.
  fd.reset(openBeneath(dirFd, "", kFlags));
  if (!fd) return sysFail("open", ".", errno);
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string name(rel.substr(i, j - i));
    i = j + 1;
    if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return sysFail("mkdir", rel.substr(0, j), errno);
    UniqueFd next(openBeneath(fd.get(), name, kFlags));
    if (!next) return sysFail("open", rel.substr(0, j), errno);
    fd = std::move(next);
  }
  return fd;
}

}  // namespace nb
