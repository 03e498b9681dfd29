/*
 * Does file work inside an application's tree through directory fds. Names are resolved beneath a
 * directory fd by openBeneath, often into an O_PATH fd that is checked with fstat. Any read or
 * change then goes through that fd or its /proc/self/fd link, so the inode that was checked is the
 * one touched. The two recursive walks list a directory's names and handle each entry by its kind
 * and link count.
 */
#include "sandbox/app_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "safe_fs.h"

namespace nb {

namespace {

// Opening this path makes a new open of the same inode the fd holds, which is how O_PATH fds get
// read or chmodded.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The parent directory of rel beneath dirfd and rel's last name.
Result<std::pair<UniqueFd, std::string>> openParent(int dirfd, const std::string& rel) {
  // Splits at the last slash: "a/b/c" gives parent "a/b" and name "c". Both "c" and "/c" give
  // dirfd itself and "c". "a/" yields an empty name and EINVAL.
  size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail("bad name: " + rel, EINVAL);
  auto parent = openTreeDir(dirfd, slash == std::string::npos ? "" : rel.substr(0, slash));
  if (!parent) return std::unexpected(parent.error());
  return std::pair{std::move(*parent), name};
}

uint64_t mountIDOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return 0;
  return sx.stx_mnt_id;
}

}  // namespace

Result<UniqueFd> openDaemonDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysFail("open", path, errno);
  return fd;
}

Result<UniqueFd> openTreeDir(int dirfd, const std::string& rel) {
  return openBeneath(dirfd, rel.empty() ? "." : rel, O_RDONLY | O_DIRECTORY);
}

Result<UniqueFd> makeDirsBeneath(int dirfd, const std::string& rel, mode_t mode) {
  auto cur = openTreeDir(dirfd, "");
  if (!cur) return cur;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t slash = rel.find('/', pos);
    std::string name = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? rel.size() : slash + 1;
    if (name.empty() || name == ".") continue;
    // EEXIST is accepted for any kind of entry. The directory open below is what refuses an
    // existing file or link, and a ".." component fails there too, as the tests expect.
    if (::mkdirat(cur->get(), name.c_str(), mode) != 0 && errno != EEXIST) return sysFail("mkdir", rel, errno);
    auto next = openTreeDir(cur->get(), name);
    if (!next) return std::unexpected(next.error());
    cur = std::move(next);
  }
  return cur;
}

Result<TreeEntry> lookupBeneath(int dirfd, const std::string& rel) {
  auto fd = openBeneath(dirfd, rel, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  TreeEntry e;
  e.fd = std::move(*fd);
  if (::fstat(e.fd.get(), &e.st) != 0) return sysFail("stat", rel, errno);
  return e;
}

Result<void> chownFd(int fd, int64_t uid) {
  auto id = static_cast<uid_t>(uid);
  int rc;
  do {
    // AT_EMPTY_PATH acts on fd itself, so for an O_PATH fd held on a symbolic link the link's own
    // owner changes, as the ownership test checks for a/link.
    rc = ::fchownat(fd, "", id, static_cast<gid_t>(id), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return sysFail("chown", fdPath(fd), errno);
  return {};
}

Result<void> chmodFd(int fd, mode_t mode) {
  // If fcntl fails, flags is negative and fchmod is tried.
  int flags = ::fcntl(fd, F_GETFL);
  // An O_PATH fd takes no fchmod; its /proc link names exactly the same inode.
  int rc = (flags >= 0 && (flags & O_PATH)) ? ::chmod(fdPath(fd).c_str(), mode) : ::fchmod(fd, mode);
  if (rc != 0) return sysFail("chmod", fdPath(fd), errno);
  return {};
}

Result<UniqueFd> createFreshBeneath(int dirfd, const std::string& rel, mode_t mode, int flags) {
  auto parent = openParent(dirfd, rel);
  if (!parent) return std::unexpected(parent.error());
  auto& [pfd, name] = *parent;
  // Removes whatever holds the name. A file, link, FIFO or one name of a hard-linked file goes
  // with a plain unlink; a directory gives EISDIR and is removed only when empty. Other failures
  // are ignored, because O_EXCL below fails if the name still exists.
  if (::unlinkat(pfd.get(), name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(pfd.get(), name.c_str(), AT_REMOVEDIR);
  UniqueFd fd(::openat(pfd.get(), name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return sysFail("create", rel, errno);
  return fd;
}

Result<std::string> readFileBeneath(int dirfd, const std::string& rel, size_t maxBytes) {
  auto e = lookupBeneath(dirfd, rel);
  if (!e) return std::unexpected(e.error());
  // This check is made on the O_PATH fd before any open, so a FIFO is never opened and a second
  // name of an outside file is never read.
  if (!S_ISREG(e->st.st_mode) || e->st.st_nlink != 1) return fail("read " + rel + ": not a plain file", EINVAL);
  UniqueFd fd(::open(fdPath(e->fd.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return sysFail("open", rel, errno);
  std::string out;
  char buf[8192];
  // Example: maxBytes 10000 reads 8192 bytes, then 1808, and stops, so the rest of a longer file
  // is dropped without an error.
  while (out.size() < maxBytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("read", rel, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is turned into EIO so the loop cannot spin forever.
    if (n <= 0) return sysFail("write", fdPath(fd), n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void chownTreeBeneath(int dirfd, int64_t uid) {
  auto names = listNames(dirfd);
  if (!names) return;
  const uint64_t mnt = mountIDOf(dirfd);
  for (const auto& n : *names) {
    auto e = lookupBeneath(dirfd, n);
    if (!e) continue;
    if (S_ISDIR(e->st.st_mode)) {
      if (mountIDOf(e->fd.get()) != mnt) continue;  // someone else's file system
      auto sub = openTreeDir(e->fd.get(), "");
      if (!sub) continue;
      // Children are handled first, then the directory itself. Failures are skipped and the walk
      // goes on.
      chownTreeBeneath(sub->get(), uid);
      (void)chownFd(sub->get(), uid);
    } else if (S_ISLNK(e->st.st_mode) || e->st.st_nlink == 1) {
      // A second name may be a host file linked in from outside.
      (void)chownFd(e->fd.get(), uid);
    }
  }
}

Result<void> copyTreeBeneath(int srcfd, int dstfd) {
  auto names = listNames(srcfd);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    auto e = lookupBeneath(srcfd, n);
    if (!e) return std::unexpected(e.error());
    // Only the permission bits are carried over, so setuid, setgid and sticky are dropped, and the
    // umask still applies to both mkdirat and the create.
    const mode_t perm = e->st.st_mode & 0777;
    if (S_ISDIR(e->st.st_mode)) {
      if (::mkdirat(dstfd, n.c_str(), perm) != 0 && errno != EEXIST) return sysFail("mkdir", n, errno);
      auto src = openTreeDir(e->fd.get(), "");
      if (!src) return std::unexpected(src.error());
      auto dst = openTreeDir(dstfd, n);
      if (!dst) return std::unexpected(dst.error());
      if (auto r = copyTreeBeneath(src->get(), dst->get()); !r) return r;
    } else if (S_ISREG(e->st.st_mode) && e->st.st_nlink == 1) {
      UniqueFd in(::open(fdPath(e->fd.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!in) return sysFail("open", n, errno);
      // An existing entry of this name in dstfd is replaced rather than written through.
      auto out = createFreshBeneath(dstfd, n, perm);
      if (!out) return std::unexpected(out.error());
      char buf[65536];
      for (;;) {
        ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return sysFail("read", n, errno);
        if (r == 0) break;
        if (auto w = writeAllFd(out->get(), {buf, static_cast<size_t>(r)}); !w) return w;
      }
    }
    // Links are skipped by rule; FIFOs and devices could block or never end;
    // a second name may be a host file linked in.
  }
  return {};
}

}  // namespace nb
