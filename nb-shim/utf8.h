#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nbshim {

// Decodes the UTF-8 sequence at the start of `s`. Returns its length in bytes
// and stores the code point in `cp`, or returns 0 when the first byte does not
// start a valid sequence (overlong forms, surrogates, values above U+10FFFF and
// truncated sequences are all invalid). `s` must not be empty.
std::size_t decodeRune(std::string_view s, char32_t& cp);

void appendUtf8(std::string& out, char32_t cp);

}  // namespace nbshim
