/*
 * Decodes standard padded base64. Line breaks are removed first, and the rest must be a multiple
 * of four characters. Each group of four sextets builds a 24-bit value, from which one to three
 * bytes are taken. Padding is accepted only in the final group.
 */
#include "core/base64.h"

namespace nb {

// Any other character gives -1, including '='. So padding anywhere but the end of the last group
// makes the decode fail.
static int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // One trailing '=' drops one byte, and two drop two. An '=' at position 2 with no '=' at
    // position 3 leaves pad at 0 and fails.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions add zero bits.
      int x = k >= 4 - pad ? 0 : sextet(s[i + k]);
      if (x < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(x);
    }
    // The top byte is always kept. "QQ==" builds v = 0x410000 and yields only 0x41.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace nb
