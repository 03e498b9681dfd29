/*
 * Writes tar and gzip streams for tests through libarchive, into a string or a file. Each public
 * function configures a Writer's format, filter and last-block size, opens the output, then calls
 * writeEntries, which writes each header and body and closes the archive. Writer frees the handle
 * on scope exit and turns any result other than OK or WARN into a runtime_error with libarchive's
 * message.
 */
#include "package/test_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <stdexcept>

namespace nb::testing {
namespace {

struct Writer {
  struct archive* a = archive_write_new();
  ~Writer() { archive_write_free(a); }
  void check(int r, const char* what) {
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* msg = archive_error_string(a);
      throw std::runtime_error(std::string(what) + ": " + (msg ? msg : "?"));
    }
  }
};

// Write callback for archive_write_open2: appends each block to the std::string given as client
// data and reports every byte as written.
la_ssize_t appendCb(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

void writeEntries(Writer& w, const std::vector<TarEntry>& entries) {
  for (const auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.perm);
    // Every entry gets the same fixed mtime.
    archive_entry_set_mtime(e, 1700000000, 0);
    // The header size counts data plus zero padding; types that carry no body reset it to 0 below.
    uint64_t size = t.data.size() + t.zeroBytes;
    switch (t.type) {
      case EntryType::File: archive_entry_set_filetype(e, AE_IFREG); break;
      case EntryType::Dir: archive_entry_set_filetype(e, AE_IFDIR); size = 0; break;
      case EntryType::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_copy_symlink(e, t.link.c_str());
        size = 0;
        break;
      // A hard link keeps the computed size, so data may follow its header.
      case EntryType::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_copy_hardlink(e, t.link.c_str());
        break;
      case EntryType::CharDev:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        size = 0;
        break;
      case EntryType::BlockDev:
        archive_entry_set_filetype(e, AE_IFBLK);
        archive_entry_set_rdev(e, makedev(8, 0));
        size = 0;
        break;
      case EntryType::Fifo: archive_entry_set_filetype(e, AE_IFIFO); size = 0; break;
    }
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    w.check(archive_write_header(w.a, e), "write header");
    archive_entry_free(e);
    if (size == 0) continue;
    // archive_write_data returns a negative value on failure, which check turns into an exception
    // carrying the archive's message.
    if (!t.data.empty() && archive_write_data(w.a, t.data.data(), t.data.size()) < 0)
      w.check(ARCHIVE_FATAL, "write data");
    static const std::string zeros(64 * 1024, '\0');
    // Zero padding is streamed from one shared 64 KiB buffer, so a large zeroBytes needs no buffer
    // of its size; 100000 zero bytes go out as 65536 then 34464.
    for (uint64_t left = t.zeroBytes; left > 0;) {
      size_t n = left < zeros.size() ? left : zeros.size();
      if (archive_write_data(w.a, zeros.data(), n) < 0) w.check(ARCHIVE_FATAL, "write data");
      left -= n;
    }
  }
  w.check(archive_write_close(w.a), "close");
}

}  // namespace

std::string tarBytes(const std::vector<TarEntry>& entries) {
  Writer w;
  std::string out;
  w.check(archive_write_set_format_pax_restricted(w.a), "format");
  w.check(archive_write_add_filter_none(w.a), "filter");
  // A last-block size of 1 keeps the output from being padded to a full block after the archive
  // ends.
  w.check(archive_write_set_bytes_in_last_block(w.a, 1), "block");
  w.check(archive_write_open2(w.a, &out, nullptr, appendCb, nullptr, nullptr), "open");
  writeEntries(w, entries);
  return out;
}

std::string gzipBytes(std::string_view data) {
  Writer w;
  std::string out;
  // Raw format with a gzip filter compresses the single entry's data with no tar header around it.
  w.check(archive_write_set_format_raw(w.a), "format");
  w.check(archive_write_add_filter_gzip(w.a), "filter");
  w.check(archive_write_set_bytes_in_last_block(w.a, 1), "block");
  w.check(archive_write_open2(w.a, &out, nullptr, appendCb, nullptr, nullptr), "open");
  writeEntries(w, {TarEntry{"data", EntryType::File, 0644, std::string(data)}});
  return out;
}

void writeBytes(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) break;
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void writeTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  Writer w;
  w.check(archive_write_set_format_pax_restricted(w.a), "format");
  w.check(archive_write_add_filter_gzip(w.a), "filter");
  w.check(archive_write_set_bytes_in_last_block(w.a, 1), "block");
  w.check(archive_write_open_filename(w.a, path.c_str()), "open");
  writeEntries(w, entries);
}

}  // namespace nb::testing
