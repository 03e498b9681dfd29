// Test-only builder of tar.gz archives with arbitrary entries, including the
// hostile ones (escaping names, links, devices, odd modes) a real tool would
// refuse to produce.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb::testing {

enum class EntryType { File, Dir, Symlink, Hardlink, CharDev, BlockDev, Fifo };

struct TarEntry {
  std::string name;
  EntryType type = EntryType::File;
  mode_t perm = 0644;  // may carry set-uid, set-gid and sticky bits
  std::string data;
  std::string link;        // target of a symbolic or hard link
  uint64_t zeroBytes = 0;  // appended to data, streamed in blocks
};

inline TarEntry file(std::string name, std::string data, mode_t perm = 0644) {
  return {std::move(name), EntryType::File, perm, std::move(data)};
}
inline TarEntry dir(std::string name, mode_t perm = 0755) {
  return {std::move(name), EntryType::Dir, perm};
}
inline TarEntry symlink(std::string name, std::string target) {
  return {std::move(name), EntryType::Symlink, 0777, {}, std::move(target)};
}
inline TarEntry hardlink(std::string name, std::string target, std::string data = {}) {
  return {std::move(name), EntryType::Hardlink, 0644, std::move(data), std::move(target)};
}

// The uncompressed tar (pax) stream of entries.
std::string tarBytes(const std::vector<TarEntry>& entries);
// data as one gzip member.
std::string gzipBytes(std::string_view data);
void writeBytes(const std::string& path, std::string_view data);
// A streamed tar.gz of entries at path: no entry is ever held in memory whole.
void writeTarGz(const std::string& path, const std::vector<TarEntry>& entries);

}  // namespace nb::testing
