/*
 * Decodes one UTF-8 character at a time using strict lead and continuation byte ranges. It uses
 * that decoder to trim Unicode white space from both ends of a text.
 */
#include "utf8.h"

namespace nb {

std::pair<char32_t, size_t> decodeUtf8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // s must be non-empty, because b(0) reads without a bounds check.
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // cont checks that the index is in range, so a truncated sequence fails instead of reading past
  // s.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // E0 must not be overlong; ED must not encode a surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 the second byte must be at least 90 to exclude overlong forms. After F4 it must be
    // at most 8F to stay within U+10FFFF, so F4 90 80 80 is invalid.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                    ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
              4};
  }
  return {kInvalidRune, 1};
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  // begin starts at s.size() as a "no non-space seen" marker, and end tracks the byte after the
  // last non-space character.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeUtf8(s.substr(i));
    // kInvalidRune is not a space, so invalid bytes are kept.
    if (!isUnicodeSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  // An empty or all-space input yields an empty view.
  return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

}  // namespace nb
