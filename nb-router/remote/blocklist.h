// The app blocklist: application ids and names the app market refuses,
// refreshed from the remote document "blockname.json", consulted at install
// and at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "settings/settings.h"

namespace nb {

inline constexpr const char* kDefaultBlocklistURL = "https://appmarket.nembra.com/download/blockname.json";
inline constexpr int kBlocklistRefreshSeconds = 21'600;
inline constexpr std::string_view kBlockedReason = "插件名在 Nembra Pellucor 黑名单中";

// The remote document.
struct blocklistData {
  std::string comment;  // "_comment"
  std::string format;   // "_format"
  std::string updated;  // "_updated"
  std::vector<std::string> blocked;
};

// A set of lower-case names behind a reader-writer lock. Once disabled it stays
// empty: refreshes no longer fetch and nothing is reported blocked.
class Blocklist {
 public:
  // Lower-cases name (no trimming) and looks it up.
  bool contains(std::string_view name) const;
  // Replaces the whole set with entries trimmed and lower-cased, empty ones skipped.
  void replace(const std::vector<std::string>& entries);
  size_t size() const;
  void disable();
  bool disabled() const { return disabled_.load(); }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> names_;
  std::atomic<bool> disabled_{false};
};

// The process-wide list that the free functions below use.
Blocklist& processBlocklist();

// NB_BLOCKLIST_URL, else kDefaultBlocklistURL.
std::string blocklistURL(const EnvLookup& env = processEnv);

// GET with a total time-out of 10 s, up to 10 redirects; any status but 200
// fails with "EOF".
Result<blocklistData> fetchBlocklist(const std::string& url);

// One refresh: fetch and replace, logging the outcome; a failure keeps the old
// list. Does nothing while list is disabled.
void refreshBlocklist(Blocklist& list, const std::string& url);

// Starts the detached refresher of the process-wide list: once now, then every
// kBlocklistRefreshSeconds, for the life of the process.
void startBlocklistWatcher(const std::string& url);

// Whether the process-wide list holds name, compared case-insensitively.
bool isAppNameBlocked(std::string_view name);

// Empties the process-wide list and keeps it empty for the rest of the run.
void disableBlocklistForTest();

// The start-up switch: NB_DISABLE_BLOCKLIST exactly "1" logs the warning and
// disables list for the whole run. Call it before the log prefix is set.
// Returns whether the list was disabled.
bool applyBlocklistSwitch(const EnvLookup& env, Blocklist& list = processBlocklist());

struct BlockedApp {
  std::string id;  // empty: not blocked
  std::string reason;
};

// Streams through the gzip-compressed tar archive at archivePath up to the
// first entry named "manifest.json" or ending in "/manifest.json", reads that
// manifest (at most kMaxCheckedManifestBytes) and reports its "id" (or "name"
// when "id" is empty) when list holds it. Any failure to read the archive or
// the manifest reports "not blocked"; Install then names the problem.
inline constexpr int64_t kMaxCheckedManifestBytes = 1 << 20;
BlockedApp checkAppBlocked(const std::string& archivePath);
// bytesRead, when given, receives how many bytes of the archive were read.
BlockedApp checkAppBlocked(const std::string& archivePath, const Blocklist& list, uint64_t* bytesRead = nullptr);

}  // namespace nb
