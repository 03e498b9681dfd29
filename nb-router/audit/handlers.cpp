/*
 * Serves the audit listing. It copies the wanted ids from the manager's index under its mutex,
 * then reads each application's entries with the lock released. It merges the entries and writes a
 * count and data array into the reply envelope. The limit is applied per file by readAuditEntries
 * and, for an all-applications listing, once more after sorting.
 */
#include "audit/handlers.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "audit/audit.h"
#include "core/json_writer.h"
#include "http/envelope.h"
#include "registry/nbpkg_manager.h"

namespace nb {

namespace {

constexpr int64_t kDefaultListLimit = 100;
constexpr int64_t kMaxListLimit = 1000;

// A decimal integer with an optional sign, in 1..1000; anything else is 100.
int64_t listLimit(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultListLimit;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || negative || v < 1 || v > kMaxListLimit) return kDefaultListLimit;
  return v;
}

}  // namespace

void handleAuditLog(NbpkgManager& mgr, const Request& req, Reply& reply) {
  const int64_t limit = listLimit(req.query("limit"));
  const std::string app = req.query("app");

  std::vector<std::string> ids;
  {
    std::lock_guard lock(mgr.mu);
    if (!app.empty()) {
      // An unknown id leaves ids empty, so the reply is an empty listing rather than an error.
      if (mgr.index.contains(app)) ids.push_back(app);
    } else {
      for (const auto& [id, rec] : mgr.index) ids.push_back(id);
    }
  }

  std::vector<entry> entries;
  for (const auto& id : ids) {
    auto more = readAuditEntries(mgr.appDir(id), id, limit);
    entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // One application's entries stay in file order; the merged listing is ordered by time.
  if (app.empty()) {
    // ts compares as bytes, so entries with no ts sort first, and the erase keeps the last limit
    // entries in that order.
    std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.ts < b.ts; });
    if (entries.size() > static_cast<size_t>(limit))
      entries.erase(entries.begin(), entries.end() - limit);
  }

  JsonWriter w;
  w.beginObject().key("count").integer(static_cast<int64_t>(entries.size())).key("data");
  if (entries.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& e : entries) writeEntry(w, e);
    w.endArray();
  }
  w.endObject();
  writeJSON(reply, 0, "ok", RawJson{w.take()});
}

}  // namespace nb
