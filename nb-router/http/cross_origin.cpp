#include "http/cross_origin.h"

#include <cctype>
#include <string>

namespace nb {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A browser opening a page in a tab: no script sees the answer, and the page
// itself does the checked requests.
bool topLevelNavigation(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (req.path != "/" && req.path != "/web" && !req.path.starts_with("/web/")) return false;
  std::string_view mode = req.header("Sec-Fetch-Mode"), dest = req.header("Sec-Fetch-Dest");
  return (mode.empty() || equalFold(mode, "navigate")) && (dest.empty() || equalFold(dest, "document"));
}

// "scheme://host[:port]" names the same server as the Host header.
bool originMatchesHost(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || host.empty()) return false;
  return equalFold(origin.substr(sep + 3), host);
}

}  // namespace

bool crossOriginRefused(const Request& req) {
  if (topLevelNavigation(req)) return false;
  std::string_view site = req.header("Sec-Fetch-Site");
  if (equalFold(site, "cross-site") || equalFold(site, "same-site")) return true;
  if (equalFold(site, "same-origin") || equalFold(site, "none")) return false;
  std::string_view origin = req.header("Origin");
  if (origin.empty()) return false;
  return !originMatchesHost(origin, req.header("Host"));
}

}  // namespace nb
