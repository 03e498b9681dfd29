/*
 * Writes a gzip-compressed tar file through libarchive, one entry after another in the given
 * order. Each entry is a directory, a regular file holding data, or a file of pseudo-random bytes
 * from a xorshift generator. The generator's state carries across entries, so the same entry list
 * always yields the same bytes. Every failing step returns the libarchive error text, and the
 * unique_ptr deleters free the writer and each entry on every return.
 */
#include "remote/testing/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace nb::testing {

namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

Result<void> writeTarGz(const std::string& path, const std::vector<TarEntry>& entries, int level) {
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  std::string opt = "gzip:compression-level=" + std::to_string(level);
  archive_write_set_options(a.get(), opt.c_str());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
    return fail("open " + path + ": " + archive_error_string(a.get()));
  // Any nonzero start works here, since a xorshift state of zero would stay zero forever.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  std::string chunk(1 << 16, '\0');
  for (const auto& t : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), t.name.c_str());
    archive_entry_set_filetype(e.get(), t.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), t.directory ? 0755 : 0644);
    // The size in the header must match the bytes written next: a directory gets 0, a random entry
    // gets randomBytes, and any other entry gets data.size(). For example, randomBytes 100000 with
    // data "x" records 100000 and ignores data.
    uint64_t size = t.directory ? 0 : (t.randomBytes ? t.randomBytes : t.data.size());
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
      return fail("write header " + t.name + ": " + archive_error_string(a.get()));
    if (t.directory) continue;
    if (!t.randomBytes) {
      if (archive_write_data(a.get(), t.data.data(), t.data.size()) < 0)
        return fail("write " + t.name + ": " + archive_error_string(a.get()));
      continue;
    }
    // Example: 100000 random bytes take two writes, 65536 and then 34464, and the second write
    // uses only the front of a fully refilled chunk.
    for (uint64_t left = t.randomBytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      // 65536 is a multiple of 8, so each round refills the whole chunk.
      for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        __builtin_memcpy(&chunk[i], &seed, 8);
      }
      if (archive_write_data(a.get(), chunk.data(), n) < 0)
        return fail("write " + t.name + ": " + archive_error_string(a.get()));
      left -= n;
    }
  }
  // Closing flushes the gzip stream and the tar trailer, so the file is complete only once this
  // succeeds.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("close " + path + ": " + archive_error_string(a.get()));
  return {};
}

}  // namespace nb::testing
