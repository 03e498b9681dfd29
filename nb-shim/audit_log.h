#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "audit_line.h"

namespace nbshim {

// A log larger than this is moved aside to "<log>.old" before the next line.
inline constexpr long long kRotateAbove = 1048576;

// Appends one encoded line to the log at `path`, creating it with mode 0644,
// after moving it aside when it has grown past kRotateAbove. Safe against
// other processes doing the same at once: each line lands whole in the
// current log, and a log that crosses the limit is moved aside exactly once.
// The error names the failed step, path and cause ("open <path>: <cause>").
std::expected<void, std::string> appendAuditLine(const std::string& path, std::string_view line);

// Encodes `e` and appends it; a failure is reported on standard error and
// otherwise ignored, since the command's outcome must not depend on the log.
void writeAudit(const std::string& path, const AuditEntry& e);

}  // namespace nbshim
