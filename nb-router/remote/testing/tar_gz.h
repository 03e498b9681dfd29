// Writing gzip-compressed tar archives for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace nb::testing {

struct TarEntry {
  std::string name;
  std::string data;
  uint64_t randomBytes = 0;  // when non-zero: this many pseudo-random bytes instead of data
  bool directory = false;
};

// level: gzip compression level (1 fast .. 9 small).
Result<void> writeTarGz(const std::string& path, const std::vector<TarEntry>& entries, int level = 1);

}  // namespace nb::testing
