/*
 * Validates a URL offered for a package download, running cheap checks before any network lookup.
 * First the raw text must name a host. Then libcurl's parse must give an http or https scheme, a
 * non-empty host and a path that decodes and ends in ".npkg" or ".tar.gz". Only then is the host
 * resolved, and the URL is refused if any resolved address is refused. Each failure returns the
 * message for the step that failed, and on success the result carries the normalised text, its
 * parts and the distinct resolved addresses.
 */
#include "remote/remote_url.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "remote/address_class.h"
#include "remote/curl_easy.h"

namespace nb {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns -1 for any character that is not a hex digit, letting the caller reject the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// libcurl leaves malformed escapes alone and refuses to decode control
// characters; a path is decoded here so that "%00" decodes and "%zz" does not.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the '%'. For "x.npkg%2", the '%' is at i=6 and the size
    // is 8, so i+2=8 fails and the path is rejected.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%00" yields a NUL byte. The suffix check then sees "x.npkg\0" and refuses it.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// libcurl reads "http:///a.npkg" and "http:/a.npkg" as naming host "a.npkg";
// such a URL has no host and is refused before libcurl sees it.
bool hasAuthority(std::string_view text) {
  size_t colon = text.find(':');
  // Requires "//" right after the first colon, so "http:/a.npkg" and "http:a.npkg" fail here.
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return false;
  std::string_view rest = text.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !hostPort.empty() && hostPort[0] != ':';
}

struct AddrinfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

// Trailing slashes are dropped, but a lone "/" is kept: "/a/b//" gives "b", "/" gives "/" and an
// empty path gives ".".
std::string ParsedURL::lastPathElement() const {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

Result<ParsedURL> validateRemotePackageURL(std::string_view text) {
  auto invalid = [] { return fail(std::string(kMsgInvalidURL)); };
  if (!hasAuthority(text)) return invalid();
  CurlUrl u = parseCurlUrl(text);
  if (!u) return invalid();
  ParsedURL out;
  out.scheme = lower(curlUrlPart(u.get(), CURLUPART_SCHEME));
  out.host = curlUrlPart(u.get(), CURLUPART_HOST);
  // Brackets are stripped so that getaddrinfo receives a plain IPv6 literal such as "2001:db8::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty() || (out.scheme != "http" && out.scheme != "https")) return invalid();
  // The path is decoded before the suffix test, so "x%2Enpkg" passes. Query and fragment are
  // separate parts, so "?file=x.npkg" does not count.
  auto path = percentDecode(curlUrlPart(u.get(), CURLUPART_PATH));
  if (!path) return invalid();
  out.path = std::move(*path);
  // The URL text comes from libcurl's normalised form, which lowercases the scheme but keeps
  // escapes such as "%20".
  out.text = curlUrlPart(u.get(), CURLUPART_URL);

  std::string lowPath = lower(out.path);
  if (!endsWith(lowPath, ".npkg") && !endsWith(lowPath, ".tar.gz")) return fail(std::string(kMsgBadPackagePath));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service is passed, so every returned address carries port 0.
  if (::getaddrinfo(out.host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
    return fail(std::string(kMsgUnresolvable));
  std::unique_ptr<addrinfo, AddrinfoDeleter> owner(res);
  bool refused = false;
  // Every address is examined, and a single refused one fails the whole URL, even if the others
  // are public.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    refused = refused || isRefusedAddress(a->ai_addr);
    std::string addr = addressText(a->ai_addr);
    // Cuts at the last colon, then removes enclosing brackets, so a form like "[2001:db8::1]:0"
    // becomes "2001:db8::1".
    addr = addr.substr(0, addr.rfind(':'));  // the port is always 0 here
    if (addr.size() >= 2 && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
    // Each address is kept once, in resolver order.
    if (std::find(out.addresses.begin(), out.addresses.end(), addr) == out.addresses.end())
      out.addresses.push_back(addr);
  }
  if (refused) return fail(std::string(kMsgRefusedAddress));
  return out;
}

}  // namespace nb
