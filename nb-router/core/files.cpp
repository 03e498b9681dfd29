/*
 * File helpers. readFile reads a whole file. writeFileAtomic replaces a file by writing a
 * temporary beside it and renaming it over the target. makeDirs creates the missing directories
 * along a path, shallowest first. cleanPath and dirName normalize paths by text alone, without
 * touching the disk; the other helpers rely on them. Failures come back through sysFail with the
 * operation and the path.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "fd.h"

namespace nb {

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysFail("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    // The file is read 64 KiB at a time until end of file. EINTR is retried.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return sysFail("read", path, errno);
    }
  }
}

// The loop continues after a partial write, advancing past what was written. EINTR is retried.
static Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The random suffix keeps the temporary file in the same directory, so the rename stays on one
  // filesystem. O_EXCL fails instead of reusing a name that already exists.
  std::string tmp = path + ".tmp-" + std::to_string(rng() % 1000000000);
  // The file is created with mode 0600 and given the requested mode only after all the data is
  // written.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sysFail("create", tmp, errno);
  auto cleanup = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = writeAll(fd.get(), data, tmp); !r) return cleanup(r.error());
  if (::fchmod(fd.get(), mode) != 0) return cleanup(sysFail("chmod", tmp, errno).error());
  // fsync runs before the rename, so the data is on disk before the new name makes the file
  // visible.
  if (::fsync(fd.get()) != 0) return cleanup(sysFail("fsync", tmp, errno).error());
  // The descriptor is closed before the rename.
  fd.reset();
  // A failed rename removes the temporary file and leaves the target as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(sysFail("rename", tmp, errno).error());
  // Make the rename itself durable.
  UniqueFd dir(::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed directory fsync is ignored, since the rename has already happened.
  if (dir) ::fsync(dir.get());
  return {};
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  std::string p = cleanPath(path);
  std::vector<std::string> missing;
  struct stat st;
  // The loop walks upward until a path exists. For /a/b/c where only /a exists, it collects
  // /a/b/c, then /a/b.
  while (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysFail("mkdir", path, errno);
    missing.push_back(p);
    std::string parent = dirName(p);
    // The walk stops where dirName returns its input, as at "/" or ".".
    if (parent == p) break;
    p = parent;
  }
  // ENOTDIR is reported up front only when the full path itself exists. An ancestor that is a file
  // makes mkdir fail later instead.
  if (missing.empty() && !S_ISDIR(st.st_mode)) return sysFail("mkdir", path, ENOTDIR);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Directories are created parent first. EEXIST is tolerated, so a directory created in the
    // meantime by another caller is accepted.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return sysFail("mkdir", *it, errno);
  }
  return {};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
      // skip
    } else if (e == "..") {
      // ".." removes a real element before it. A leading ".." is kept in relative paths and
      // dropped at the root: "a/../../b" gives "../b", and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // Everything up to and including the last slash is cleaned: "a/b" gives "a", "/x" gives "/", and
  // "file" gives ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

}  // namespace nb
