#include "package/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "safe_fs.h"
#include "core/files.h"
#include "fd.h"

namespace nb {
namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr mode_t kDirMode = 0755;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

std::unexpected<Error> archiveFail(struct archive* a) {
  const char* msg = archive_error_string(a);
  int err = archive_errno(a);
  return fail(msg ? msg : "unreadable archive", err > 0 ? err : 0);
}

std::string entryName(struct archive_entry* e) {
  if (const char* p = archive_entry_pathname(e)) return p;
  if (const char* p = archive_entry_pathname_utf8(e)) return p;
  return {};
}

// Streams the entry's data into fd block by block, so an entry of any size
// costs one block of memory.
Result<void> copyData(struct archive* a, int fd, const std::string& target) {
  int64_t end = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) {
      // A sparse entry may end in a hole: EOF then reports the real size.
      if (offset > end && ::ftruncate(fd, offset) != 0) return sysFail("truncate", target, errno);
      return {};
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveFail(a);
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysFail("write", target, errno);
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
    end = std::max<int64_t>(end, offset);
  }
}

// Creates the regular file rel (below root) afresh and fills it. Whatever was
// at that name before is unlinked first, so a later entry of the same name
// never writes through an older one.
Result<void> extractFile(struct archive* a, int root, const std::string& rel,
                         const std::string& target, mode_t perm) {
  if (rel.empty()) return sysFail("open", target, EISDIR);
  size_t slash = rel.rfind('/');
  std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);

  auto parent = openDirBeneath(root, parentRel, /*create=*/true, kDirMode);
  if (!parent) return sysFail("open", target, parent.error().code);
  if (::unlinkat(parent->get(), base.c_str(), 0) != 0 && errno != ENOENT)
    return sysFail("open", target, errno);
  auto fd = openBeneath(parent->get(), base, O_WRONLY | O_CREAT | O_EXCL, perm);
  if (!fd) return sysFail("open", target, fd.error().code);
  return copyData(a, fd->get(), target);
}

}  // namespace

Result<void> extractTarGz(const std::string& archivePath, const std::string& destDir) {
  UniqueFd in(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sysFail("open", archivePath, errno);
  std::error_code ec;
  const std::string dest = cleanPath(std::filesystem::absolute(destDir, ec).string());
  if (ec) return sysFail("open", destDir, ec.value());
  UniqueFd root(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return sysFail("open", dest, errno);
  const std::string below = dest == "/" ? dest : dest + "/";

  ArchivePtr a(archive_read_new());
  if (!a) return fail("out of memory", ENOMEM);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open_fd(a.get(), in.get(), kReadBlock) != ARCHIVE_OK) return archiveFail(a.get());
  // Exactly one gzip layer over the tar stream: a plain tar, or anything
  // compressed twice, is not a package.
  if (archive_filter_count(a.get()) != 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail("not a gzip stream");

  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveFail(a.get());

    const std::string name = entryName(e);
    const std::string target = cleanPath(dest + "/" + name);
    if (target != dest && !target.starts_with(below)) return fail("path traversal: " + name);
    const std::string rel = target == dest ? "" : target.substr(below.size());

    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) continue;
    // Paths the kernel could not name in one piece are refused the way a
    // plain open would refuse them.
    const bool tooLong = target.size() >= PATH_MAX;
    if (type == AE_IFDIR) {
      if (!tooLong) (void)openDirBeneath(root.get(), rel, /*create=*/true, kDirMode);  // best effort
      continue;
    }
    if (tooLong) return sysFail("open", target, ENAMETOOLONG);
    const mode_t perm = archive_entry_perm(e) & 0777;
    if (auto w = extractFile(a.get(), root.get(), rel, target, perm); !w) return w;
  }
}

}  // namespace nb
