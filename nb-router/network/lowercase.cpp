/*
 * Lower-cases code points through a sorted table of runs, and UTF-8 text with it: lowerUnicode
 * decodes one sequence at a time, maps it with lowerRune and re-encodes it with appendUtf8.
 */
#include "network/lowercase.h"

#include <algorithm>

#include "core/utf8.h"

namespace nb {

char32_t lowerRune(char32_t c) {
  // ASCII needs no table: 'A'..'Z' move up by 32, so 'K' (75) gives 'k' (107).
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const detail::LowerRun* end = detail::kLowerRuns + detail::kLowerRunCount;
  // The last run that starts at or before c; runs never interleave.
  auto it = std::upper_bound(detail::kLowerRuns, end, c,
                             [](char32_t v, const detail::LowerRun& r) { return v < r.first; });
  // c lies below the start of the first run.
  if (it == detail::kLowerRuns) return c;
  --it;
  // Past the run's end or off its stride, c has no mapping; a run from 0x100 with stride 2 maps
  // 0x102 but leaves 0x101 as it is.
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + it->delta);
}

namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decodeUtf8(s.substr(i));
    i += n;
    appendUtf8(out, c == kInvalidRune ? U'\uFFFD' : lowerRune(c));
  }
  return out;
}

}  // namespace nb
