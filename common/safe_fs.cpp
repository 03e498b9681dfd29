/*
 * Opens and removes paths inside directory trees without following symbolic links or crossing
 * mounts. openBeneath is the single opener: it resolves through openat2, so the kernel refuses
 * links, magic links and any escape above dirfd. openDirBeneath calls it step by step when it must
 * create directories. removeTree checks the top path with lstat, then passes an open descriptor to
 * removeContents. removeContents recurses through listNames and compares each subdirectory's
 * MountKey with the one taken at the top before entering it. Removal keeps going after a failure
 * and reports the first error.
 */
#include "safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace nb {

Result<UniqueFd> openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // The kernel rejects a non-zero mode unless the flags create a file, so a mode is passed only
  // with O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EAGAIN || errno == EINTR) continue;  // a concurrent rename raced the lookup
    return sysFail("open", rel, errno);
  }
}

Result<UniqueFd> openDirBeneath(int dirfd, std::string_view rel, bool create, mode_t mode) {
  constexpr int kFlags = O_PATH | O_DIRECTORY;
  // The common case, a directory that is already there, costs one lookup.
  auto fd = openBeneath(dirfd, rel.empty() ? "." : std::string(rel), kFlags);
  if (fd) return fd;
  // Any error other than a missing component, such as a link or an escape, is returned unchanged.
  if (fd.error().code != ENOENT || !create) return fd;

  fd = openBeneath(dirfd, ".", kFlags);
  if (!fd) return fd;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string name(rel.substr(i, j - i));
    i = j + 1;
    // Empty components are skipped, so "a//b" makes a and then b.
    if (name.empty()) continue;
    // An existing directory (EEXIST) is simply opened. An error names the path up to the failing
    // component, e.g. "mkdir a/b" when rel is a/b/c.
    if (::mkdirat(fd->get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return sysFail("mkdir", rel.substr(0, j), errno);
    auto next = openBeneath(fd->get(), name, kFlags);
    if (!next) return sysFail("open", rel.substr(0, j), next.error().code);
    fd = std::move(next);
  }
  return fd;
}

Result<std::vector<std::string>> listNames(int dirfd) {
  // The duplicate lets closedir free the DIR without closing dirfd. It shares dirfd's read offset,
  // hence the rewind before reading.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return sysFail("dup", "directory", errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return sysFail("opendir", "directory", errno);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no set order, so sorting here produces the byte order.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Identifies the mount an entry lies on. Bind mounts of the same file system
// share st_dev, so the mount id is what tells them apart.
struct MountKey {
  dev_t dev = 0;
  // Zero when the kernel did not fill STATX_MNT_ID, which leaves st_dev alone to tell mounts
  // apart.
  uint64_t mnt = 0;
  // Set when the entry is the root of a mount; it takes no part in equality.
  bool mountRoot = false;
  bool operator==(const MountKey& o) const { return dev == o.dev && mnt == o.mnt; }
};

bool mountKey(int dirfd, const char* name, MountKey& key) {
  struct statx sx {};
  // An empty name means the entry is dirfd itself, which statx reaches only with AT_EMPTY_PATH.
  int flags = AT_SYMLINK_NOFOLLOW | (name[0] ? 0 : AT_EMPTY_PATH);
  if (::statx(dirfd, name, flags, STATX_MNT_ID, &sx) != 0) return false;
  key.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  key.mnt = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  key.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return true;
}

// Empties the directory open at dirfd, staying on its mount.
Result<void> removeContents(int dirfd, const MountKey& dev, const std::string& where) {
  auto names = listNames(dirfd);
  if (!names) return std::unexpected(names.error().wrap(where));
  Result<void> result;
  for (const auto& n : *names) {
    struct stat st;
    // An entry that cannot be examined, for example one already gone, is skipped without an error.
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      MountKey key;
      // A mount point: never cross it, and leave the way to it standing.
      if (!mountKey(sub.get(), "", key) || key.mountRoot || !(key == dev)) {
        // Only the first error is kept; later ones are dropped, but the walk goes on.
        if (result) result = fail("remove " + where + "/" + n + ": mount point", EBUSY);
        continue;
      }
      auto r = removeContents(sub.get(), dev, where + "/" + n);
      if (!r && result) result = r;
      // This fails when a mount point was left inside. The error recorded earlier is the one that
      // gets reported.
      if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && result)
        result = sysFail("remove", where + "/" + n, errno);
    } else if (::unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = sysFail("remove", where + "/" + n, errno);
    }
  }
  return result;
}

}  // namespace

Result<void> removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sysFail("remove", path, errno);
  }
  // To lstat, a symbolic link, even one to a directory, is not a directory, so only the link is
  // unlinked.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysFail("remove", path, errno);
    return {};
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysFail("open", path, errno);
  MountKey key;
  if (!mountKey(fd.get(), "", key)) return sysFail("stat", path, errno);
  // A top path that is itself a mount root is refused before anything is removed.
  if (key.mountRoot) return fail("remove " + path + ": mount point", EBUSY);
  auto r = removeContents(fd.get(), key, path);
  // The contents' error takes precedence; a rmdir failure is reported only when the contents were
  // removed cleanly.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && r) return sysFail("remove", path, errno);
  return r;
}

}  // namespace nb
