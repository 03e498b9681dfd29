// Which URLs the daemon agrees to download a package from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nb {

inline constexpr std::string_view kMsgInvalidURL = "仅支持有效的 HTTP/HTTPS URL";
inline constexpr std::string_view kMsgBadPackagePath = "URL 路径必须以 .npkg 或 .tar.gz 结尾";
inline constexpr std::string_view kMsgUnresolvable = "无法解析下载主机";
inline constexpr std::string_view kMsgRefusedAddress = "禁止访问本机或内网下载地址";

struct ParsedURL {
  std::string text;    // the URL in normalised form, as it is requested and reported
  std::string scheme;  // "http" or "https"
  std::string host;    // without port and without the brackets of an IPv6 literal
  std::string path;    // percent-decoded
  std::vector<std::string> addresses;  // what host resolved to, as text

  // The last element of the path: the package's display name.
  std::string lastPathElement() const;
};

// Accepts an http or https URL whose decoded path ends in ".npkg" or ".tar.gz"
// (any letter case) and whose host resolves only to addresses that
// isRefusedAddress lets through. The error's text is one of the kMsg texts.
Result<ParsedURL> validateRemotePackageURL(std::string_view text);

}  // namespace nb
