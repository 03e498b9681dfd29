// checkAppBlocked: look at a package's manifest without unpacking the package.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "core/json_reader.h"
#include "fd.h"
#include "remote/blocklist.h"

namespace nb {

namespace {

// Gzip decompression feeding the tar reader in small pieces. libarchive's own
// gzip filter inflates 64 KiB ahead, which would read that much of a package
// whose manifest sits in its first few kilobytes.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd) {}
  ~GzipSource() {
    if (started_) inflateEnd(&zs_);
  }
  bool start() {
    started_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
    return started_;
  }
  uint64_t bytesRead() const { return bytesRead_; }

  // Next piece of the tar stream: its size, 0 at the end, -1 on failure.
  ssize_t next(const void** out) {
    for (;;) {
      if (zs_.avail_in == 0 && !inputEnded_) {
        ssize_t n = ::read(fd_, in_.data(), in_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        bytesRead_ += static_cast<uint64_t>(n);
        inputEnded_ = n == 0;
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(n);
      }
      if (memberEnded_) {
        if (zs_.avail_in == 0) return 0;
        // Another gzip member follows.
        if (inflateReset(&zs_) != Z_OK) return -1;
        memberEnded_ = false;
      }
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = out_.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (rc == Z_BUF_ERROR) {
        if (inputEnded_ && zs_.avail_in == 0 && produced == 0) return -1;  // truncated
      } else if (rc != Z_OK) {
        return -1;
      }
      if (produced > 0) {
        *out = out_.data();
        return static_cast<ssize_t>(produced);
      }
      if (inputEnded_ && zs_.avail_in == 0 && !memberEnded_) return -1;
    }
  }

 private:
  int fd_;
  z_stream zs_{};
  bool started_ = false;
  bool inputEnded_ = false;
  bool memberEnded_ = false;
  uint64_t bytesRead_ = 0;
  std::array<Bytef, 4096> in_;
  std::array<Bytef, 4096> out_;
};

ssize_t readPiece(archive* a, void* data, const void** buf) {
  ssize_t n = static_cast<GzipSource*>(data)->next(buf);
  if (n < 0) archive_set_error(a, EIO, "gzip: invalid or truncated stream");
  return n;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool isManifestEntry(std::string_view name) {
  constexpr std::string_view kName = "manifest.json";
  if (name == kName) return true;
  return name.size() > kName.size() && name.ends_with(kName) && name[name.size() - kName.size() - 1] == '/';
}

// The manifest's text, or nothing when it cannot be read whole within the cap.
std::optional<std::string> readEntry(archive* a) {
  std::string text;
  std::array<char, 16384> buf;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (static_cast<int64_t>(text.size()) + n > kMaxCheckedManifestBytes) return std::nullopt;
    text.append(buf.data(), static_cast<size_t>(n));
  }
}

// The first manifest's text, or nothing.
std::optional<std::string> findManifest(GzipSource& src) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return std::nullopt;
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &src, nullptr, readPiece, nullptr) != ARCHIVE_OK) return std::nullopt;
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::nullopt;
    const char* name = archive_entry_pathname(e);
    if (name == nullptr || !isManifestEntry(name)) continue;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > kMaxCheckedManifestBytes) return std::nullopt;
    return readEntry(a.get());
  }
}

// The candidate name of a manifest: "id", or "name" when "id" is empty.
std::string candidateOf(std::string_view manifest) {
  auto doc = parseJson(manifest);
  if (!doc || !doc->is_object()) return {};
  static constexpr std::array<std::string_view, 2> kFields = {"id", "name"};
  std::string id, name;
  bool ok = true;
  forEachField(*doc, kFields, [&](size_t i, const Json& v) { ok = readString(v, i == 0 ? id : name) && ok; });
  if (!ok) return {};
  return id.empty() ? name : id;
}

}  // namespace

BlockedApp checkAppBlocked(const std::string& archivePath, const Blocklist& list, uint64_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  GzipSource src(fd.get());
  if (!src.start()) return {};
  auto manifest = findManifest(src);
  if (bytesRead) *bytesRead = src.bytesRead();
  if (!manifest) return {};
  std::string candidate = candidateOf(*manifest);
  if (candidate.empty() || !list.contains(candidate)) return {};
  return BlockedApp{candidate, std::string(kBlockedReason)};
}

BlockedApp checkAppBlocked(const std::string& archivePath) {
  return checkAppBlocked(archivePath, processBlocklist());
}

}  // namespace nb
