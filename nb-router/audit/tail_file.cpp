#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "audit/audit.h"
#include "audit/plain_file.h"
#include "safe_fs.h"

namespace nb {

namespace {

constexpr size_t kTailBlock = 64 * 1024;

bool preadFull(int fd, char* buf, size_t len, off_t at) {
  while (len > 0) {
    ssize_t r = ::pread(fd, buf, len, at);
    if (r < 0 && errno == EINTR) continue;
    // 0 means the file was cut short (emptied by the clear-logs action) under us.
    if (r <= 0) return false;
    buf += r;
    len -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> pieces;
  for (;;) {
    size_t lf = s.find('\n');
    if (lf == std::string_view::npos) {
      pieces.emplace_back(s);
      return pieces;
    }
    pieces.emplace_back(s.substr(0, lf));
    s.remove_prefix(lf + 1);
  }
}

// Where the last n pieces start: just after the n-th line feed from the end,
// or 0 when the file has fewer. Reads backwards from size, one block at a
// time, so nothing before that point is read.
std::optional<off_t> tailStart(int fd, off_t size, int64_t n) {
  std::string block(kTailBlock, '\0');
  int64_t feeds = 0;
  for (off_t pos = size; pos > 0;) {
    size_t len = static_cast<size_t>(std::min<off_t>(pos, kTailBlock));
    pos -= static_cast<off_t>(len);
    if (!preadFull(fd, block.data(), len, pos)) return std::nullopt;
    const char* base = block.data();
    for (size_t upto = len; upto > 0;) {
      auto* lf = static_cast<const char*>(::memrchr(base, '\n', upto));
      if (!lf) break;
      if (++feeds == n) return pos + (lf - base) + 1;
      upto = static_cast<size_t>(lf - base);
    }
  }
  return 0;
}

std::vector<std::string> tailOpenFile(int fd, off_t size, int64_t n) {
  auto start = tailStart(fd, size, n);
  if (!start) return {};
  std::string tail(static_cast<size_t>(size - *start), '\0');
  if (!preadFull(fd, tail.data(), tail.size(), *start)) return {};
  return splitLines(tail);
}

}  // namespace

std::vector<std::string> tailFileAt(int dirfd, const std::string& rel, int64_t n) {
  if (n <= 0) return {};
  // O_NONBLOCK: opening a FIFO the application planted must not wait for a writer.
  auto fd = openBeneath(dirfd, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return {};
  auto st = statPlainFile(fd->get(), rel);
  if (!st) return {};
  return tailOpenFile(fd->get(), st->st_size, n);
}

std::vector<std::string> tailFile(const std::string& path, int64_t n) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return {};
  return tailFileAt(dirfd.get(), base, n);
}

}  // namespace nb
