// The daemon's own request and reply types: handlers never see the HTTP
// library, so editing a handler never recompiles it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace nb {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, matched without regard to letter case; empty when absent.
std::string_view headerValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method;
  std::string target;    // the request-target as sent
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after '?', undecoded
  Headers headers;
  std::string remoteAddr;

  // Reads the next piece of the body into buf; 0 at its end. Absent for
  // requests built without a connection (tests).
  std::function<Result<size_t>(char* buf, size_t len)> readBody;

  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
  // The decoded value of the first query parameter of that name; empty when absent.
  std::string query(std::string_view name) const;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;

  void setHeader(std::string name, std::string value);
  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

using Handler = std::function<void(const Request&, Reply&)>;

// Replies with status and a plain-text body.
void replyText(Reply& r, int status, std::string body);

// Percent-encodes every byte but letters, digits, "-_.~" and those in keep.
std::string percentEncode(std::string_view s, std::string_view keep = {});

// Decodes %XX escapes (and '+' as a blank when plusAsSpace); nullopt when an
// escape is malformed.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

}  // namespace nb
