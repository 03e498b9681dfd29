/*
 * Helpers behind Request and Reply: case-blind header lookup, header replacement on replies,
 * plain-text replies, and percent encoding and decoding. Request::query uses the decoder to read
 * query parameters.
 */
#include "http/message.h"

#include <cctype>

namespace nb {

// Linear scan that returns the first header whose name matches ignoring ASCII case. The view
// points into the vector's string, so it stays valid only while that header is unchanged.
std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return {};
}

// Names are compared exactly here, unlike headerValue. Setting "content-type" after "Content-Type"
// appends a second entry instead of replacing the first.
void Reply::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void replyText(Reply& r, int status, std::string body) {
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
}

// Each other byte becomes %XX in upper-case hex. For example, ' ' (0x20) gives '%', kHex[2] and
// kHex[0], so "a b/" with keep "/" becomes "a%20b/".
std::string percentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after '%'. A trailing "%" or "%2" fails, while "%2F"
      // decodes to '/'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Pairs are split on '&' and the keys decoded with '+' as a blank. The first key that matches
// decides the result, except that a malformed value is skipped and the search goes on. A key
// without '=' yields "".
std::string Request::query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    auto value = percentDecode(pair.substr(eq + 1), true);
    if (value) return *value;
  }
  return "";
}

}  // namespace nb
