#include "network/naming.h"

#include "core/utf8.h"
#include "network/lowercase.h"

namespace nb {

namespace {

constexpr size_t kTokenBytes = 12;
constexpr size_t kIfNameBytes = 15;  // IFNAMSIZ less the terminating NUL

bool keptInToken(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::string vethName(std::string_view id, char end) {
  std::string name = "v" + sanitizeAppID(id) + end;
  if (name.size() > kIfNameBytes) name.resize(kIfNameBytes);
  return name;
}

}  // namespace

std::string sanitizeAppID(std::string_view id) {
  std::string token;
  // The token is ASCII, one byte per character of the id, so it is cut only
  // after the whole id has been turned into characters of one byte.
  for (size_t i = 0; i < id.size() && token.size() < kTokenBytes;) {
    auto [c, n] = decodeUtf8(id.substr(i));
    i += n;
    if (c != kInvalidRune) c = lowerRune(c);
    token.push_back(keptInToken(c) ? static_cast<char>(c) : '-');
  }
  return token;
}

std::string appNamespaceName(std::string_view id) { return "app-" + sanitizeAppID(id); }

std::string vethBridgeName(std::string_view id) { return vethName(id, 'b'); }

std::string vethAppName(std::string_view id) { return vethName(id, 'a'); }

}  // namespace nb
