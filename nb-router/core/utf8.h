// UTF-8 decoding with the rule the JSON writer needs: an invalid sequence is
// one invalid character per byte.
#pragma once

#include <string_view>
#include <utility>

namespace nb {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the first character of s (non-empty). Returns {code point, length};
// for an invalid or truncated sequence, overlong forms, surrogates and values
// above U+10FFFF the result is {kInvalidRune, 1}.
std::pair<char32_t, size_t> decodeUtf8(std::string_view s);

// White space as Unicode defines it (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t r);

// s without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace nb
