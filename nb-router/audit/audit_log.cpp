#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "audit/audit.h"
#include "audit/plain_file.h"
#include "core/timefmt.h"
#include "safe_fs.h"

namespace nb {

Result<void> writeStartAudit(const std::string& appDir, int64_t uid, const StartRecord& rec) {
  auto dir = openAppDir(appDir);
  if (!dir) return std::unexpected(dir.error());
  const std::string rel(kAuditLogPath);
  // O_NONBLOCK: a FIFO put there must neither block the start nor be written.
  auto fd = openBeneath(dir->get(), rel, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644);
  if (!fd) return std::unexpected(fd.error());
  if (auto st = statPlainFile(fd->get(), rel); !st) return std::unexpected(st.error());

  std::string line = encodeStartRecord(rec, formatRFC3339Nano(timespec{::time(nullptr), 0}, true));
  line += '\n';
  // One write, so the shim's concurrent appends never land inside the record.
  ssize_t n;
  do {
    n = ::write(fd->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int writeErr = errno;

  // A failed change of owner only keeps the shim from appending; the start goes on.
  if (uid > 0 && uid <= std::numeric_limits<uid_t>::max())
    (void)::fchown(fd->get(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));

  if (n < 0) return sysFail("write", rel, writeErr);
  if (static_cast<size_t>(n) != line.size()) return fail("write " + rel + ": short write", EIO);
  return {};
}

namespace {

// Saturating, so a huge limit reads everything instead of overflowing.
int64_t twice(int64_t n) {
  if (n <= 0) return 0;
  return n > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max() : 2 * n;
}

// The rotated file's pieces, then the current file's, trimmed, empty ones dropped.
template <typename Fn>
void forEachLine(const std::string& appDir, int64_t oldN, int64_t curN, Fn&& fn) {
  auto dir = openAppDir(appDir);
  if (!dir) return;
  for (auto [rel, n] : {std::pair{kAuditLogOldPath, oldN}, std::pair{kAuditLogPath, curN}}) {
    for (const auto& piece : tailFileAt(dir->get(), std::string(rel), n)) {
      std::string_view line = trimUnicodeSpace(piece);
      if (!line.empty()) fn(line);
    }
  }
}

}  // namespace

std::vector<auditRec> readAuditRecords(const std::string& appDir) {
  std::vector<auditRec> records;
  forEachLine(appDir, 5000, 5000, [&](std::string_view line) {
    if (auto r = decodeAuditRec(line)) records.push_back(std::move(*r));
  });
  return records;
}

std::vector<entry> readAuditEntries(const std::string& appDir, const std::string& app, int64_t limit) {
  std::vector<entry> entries;
  forEachLine(appDir, twice(limit), limit,
              [&](std::string_view line) { entries.push_back(decodeEntry(app, line)); });
  return entries;
}

}  // namespace nb
