// The application's audit log <app-dir>/data/nb-audit.log: the shim appends one
// line per shimmed command, the daemon one start record per start, and the
// daemon reads both back, leniently for the listing and strictly for the
// level assessment and the reports.
//
// The data directory belongs to the application, which may put a symlink, a
// hard link, a FIFO or a device in place of any file there at any moment. So
// every file below it is opened beneath the daemon-owned application directory
// without following links, and only a regular file with one link is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/utf8.h"
#include "error.h"

namespace nb {

// Relative to the application directory.
inline constexpr std::string_view kAuditLogPath = "data/nb-audit.log";
inline constexpr std::string_view kAuditLogOldPath = "data/nb-audit.log.old";

// The maximum runtime level of the device, recorded in every start record.
inline constexpr int64_t kAuditTestedLevel = 2;

// A line read strictly: a start record or a shim line.
struct auditRec {
  std::string ts;
  std::string cmd;
  std::optional<std::vector<std::string>> args;  // null when the line had none
  std::string result;
  std::string reason;
  int64_t exit = 0;
  std::string type;                    // omitted when empty
  std::vector<std::string> caps;       // omitted when empty
  std::vector<std::string> perms;      // omitted when empty
  std::optional<int64_t> testedLevel;  // omitted when absent
};

// A line read leniently, as the audit listing shows it.
struct entry {
  std::string app;
  std::string ts;
  std::string cmd;
  std::vector<std::string> args;  // null when empty
  std::string result;
  std::string reason;
  int64_t exit = 0;  // always written
  std::string raw;   // omitted when empty; set only for lines that are not an object
};

// What a starter records about one start.
struct StartRecord {
  std::string app;       // application id, written as "app" and as "name"
  std::string cmd;       // the program that starts the application
  std::string launcher;  // "ip" in the sandbox, "host-native" on the host
  std::vector<std::string> args;
  std::vector<std::string> caps;
  std::optional<std::vector<std::string>> perms;  // the record's final_permissions
};

// The start record's line, without its line feed; ts is written as given.
std::string encodeStartRecord(const StartRecord& rec, std::string_view ts);

// Appends the start record, stamped with the current UTC time, to
// <appDir>/data/nb-audit.log in one write, creating the file with mode 0644,
// and then hands the file to uid (owner and group) when uid > 0 so the shim,
// running as the application, can append to it. A missing data directory or
// a file that is not a regular single-link file writes nothing. The start
// goes on whatever happens here, so callers ignore the error; it exists for
// tests. Takes no lock: pass the record's values, not a reference into it.
Result<void> writeStartAudit(const std::string& appDir, int64_t uid, const StartRecord& rec);

// The last n pieces of the file split at every line feed, in file order: a
// file ending in a line feed yields an empty last piece and an empty file one
// empty piece. n <= 0 yields nothing. A file that cannot be read, or that is
// not a regular file with one link, yields nothing. The file is read from its
// end, so only the pieces returned are held in memory. The directory part of
// path is trusted; the file itself is never followed if it is a link.
std::vector<std::string> tailFile(const std::string& path, int64_t n);
// The same for rel reached beneath dirfd without following any link.
std::vector<std::string> tailFileAt(int dirfd, const std::string& rel, int64_t n);

// Strict decoding: an object whose known members all have the right type or
// are null; other lines give nullopt. The line is used as given (not trimmed).
std::optional<auditRec> decodeAuditRec(std::string_view line);
// Lenient decoding of one trimmed, non-empty line of application app.
entry decodeEntry(const std::string& app, std::string_view line);


// The application's records, the rotated file's last 5000 pieces first, then
// the current file's; lines that do not decode strictly are left out.
std::vector<auditRec> readAuditRecords(const std::string& appDir);

// The listing's entries of one application: the rotated file's last 2*limit
// pieces, then the current file's last limit pieces, in file order.
std::vector<entry> readAuditEntries(const std::string& appDir, const std::string& app, int64_t limit);

void writeAuditRec(JsonWriter& w, const auditRec& r);
void writeEntry(JsonWriter& w, const entry& e);

}  // namespace nb
