#include "mounts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nb {
namespace {

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opens rel (relative, no leading '/') with the root at rootFd standing in for
// "/": absolute links and ".." stop at it, magic links are refused.
Result<UniqueFd> openInRoot(int rootFd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_PATH | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const std::string path = rel.empty() ? "." : rel;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EAGAIN || errno == EINTR) continue;  // a concurrent rename raced the lookup
    return sysFail("open", "/" + rel, errno);
  }
}

std::vector<std::string> components(const std::string& sandboxPath) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= sandboxPath.size()) {
    size_t j = sandboxPath.find('/', i);
    if (j == std::string::npos) j = sandboxPath.size();
    std::string part = sandboxPath.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    i = j + 1;
  }
  return parts;
}

// Creates what is missing along the path, one entry at a time inside its
// already resolved parent: mkdirat and O_CREAT|O_EXCL never follow a link, so
// a link planted at a missing name makes the open after it fail instead.
Result<UniqueFd> openOrCreateTarget(int rootFd, const std::vector<std::string>& parts, bool wantDir) {
  std::string rel;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string parentRel = rel;
    rel += (rel.empty() ? "" : "/") + parts[i];
    const bool last = i + 1 == parts.size();
    auto fd = openInRoot(rootFd, rel, 0);
    if (fd) {
      if (last) return fd;
      continue;
    }
    if (fd.error().code != ENOENT) return fd;
    auto parent = openInRoot(rootFd, parentRel, O_DIRECTORY);
    if (!parent) return parent;
    if (!last || wantDir) {
      if (::mkdirat(parent->get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return sysFail("mkdir", "/" + rel, errno);
    } else {
      const int f = ::openat(parent->get(), parts[i].c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (f < 0 && errno != EEXIST) return sysFail("create", "/" + rel, errno);
      if (f >= 0) ::close(f);
    }
    fd = openInRoot(rootFd, rel, 0);
    if (!fd) return fd;
    if (last) return fd;
  }
  return openInRoot(rootFd, "", O_DIRECTORY);  // not reached: parseBind refuses the root
}

}  // namespace

Result<void> enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return sysFail("unshare", "mount namespace", errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return sysFail("make private", "/", errno);
  return {};
}

Result<UniqueFd> prepareRoot(const std::string& rootfs) {
  const int dir = ::open(rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return sysFail("open", rootfs, errno);
  UniqueFd before(dir);
  if (::mount(fdPath(dir).c_str(), fdPath(dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return sysFail("bind", rootfs, errno);
  // The walk by name ends on the topmost mount, the bind just made.
  const int root = ::open(rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return sysFail("open", rootfs, errno);
  return UniqueFd(root);
}

Result<void> applyBind(int rootFd, const BindMount& bind) {
  const auto wrap = [&](Error e) {
    return std::unexpected(std::move(e).wrap("bind " + bind.host + " -> " + bind.sandbox));
  };
  // The host side is the caller's path, but its last entry may lie in a
  // directory that the application writes (a native layout's environment
  // file): a link there would bind a host file of the application's choosing.
  const int src = ::open(bind.host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) return wrap(sysFail("open", bind.host, errno).error());
  UniqueFd source(src);
  struct stat st {};
  if (::fstat(src, &st) != 0) return wrap(sysFail("stat", bind.host, errno).error());
  if (S_ISLNK(st.st_mode)) return wrap(Error{bind.host + " is a symbolic link"});

  auto target = openOrCreateTarget(rootFd, components(bind.sandbox), S_ISDIR(st.st_mode));
  if (!target) return wrap(target.error());
  if (::mount(fdPath(src).c_str(), fdPath(target->get()).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return wrap(sysFail("mount", "", errno).error());
  return {};
}

Result<void> enterRoot(int rootFd) {
  if (::fchdir(rootFd) != 0) return sysFail("chdir", "new root", errno);
  // pivot_root(".", ".") stacks the old root on top of the new one; detaching
  // that top mount leaves nothing of the host's tree reachable.
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return sysFail("pivot_root", "", errno);
  if (::umount2(".", MNT_DETACH) != 0) return sysFail("detach", "old root", errno);
  if (::chdir("/") != 0) return sysFail("chdir", "/", errno);
  return {};
}

}  // namespace nb
