// Unicode lower-casing by the simple (one code point to one code point)
// mapping of the Unicode character database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nb {

// The lower-case form of one code point; itself when it has none.
char32_t lowerRune(char32_t c);

// Lower-cases UTF-8 text code point by code point; each byte that is not part
// of a valid sequence becomes U+FFFD.
std::string lowerUnicode(std::string_view s);

namespace detail {
// Code points first..last, every stride-th, map to themselves plus delta.
struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t stride;
};
extern const LowerRun kLowerRuns[];
extern const size_t kLowerRunCount;
}  // namespace detail

}  // namespace nb
