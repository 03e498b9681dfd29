#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nbshim {

// One shim line of the audit log (`auditEntry`).
struct AuditEntry {
  std::string ts;
  std::string cmd;
  std::vector<std::string> args;
  std::string result;
  std::string reason;
  int exit = 0;
};

// The line as the daemon reads it back: compact JSON, keys in fixed order,
// "exit" left out when 0, ended by a newline.
std::string encodeAuditLine(const AuditEntry& e);

// Appends `s` as a quoted JSON string, escaped the way the daemon escapes:
// HTML-sensitive characters and the JavaScript line separators as \u escapes,
// and every byte that is not part of valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// RFC 3339 for the instant `unixSec`.`nsec` seen at UTC offset `offsetSec`:
// up to nine fraction digits without trailing zeros, none when the fraction
// is zero, and "Z" for a zero offset.
std::string formatTimestamp(std::int64_t unixSec, long nsec, long offsetSec);

// The current wall-clock time in the local time zone.
std::string localTimestampNow();

}  // namespace nbshim
