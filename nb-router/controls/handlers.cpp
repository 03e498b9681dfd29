/*
 * The four maintenance handlers work on the registry in NbpkgManager. restart-all, clear-logs and
 * clear-apps copy the registry ids while holding mgr.mu. They then act on each id with the lock
 * released, through Stop/Start, clearAppLogs or Uninstall. applog holds the lock only to check the
 * id. Each handler that gets past its method check builds its data object with JsonWriter and
 * passes it to writeJSON with a code and a message. Empty lists are written as null rather than
 * [].
 */
#include "controls/handlers.h"

#include <mutex>

#include "audit/audit.h"
#include "controls/clear_logs.h"
#include "core/json_writer.h"
#include "http/envelope.h"
#include "options/app_options.h"
#include "registry/nbpkg_manager.h"
#include "sandbox/app_fs.h"
#include "sandbox/app_paths.h"
#include "sandbox/sandbox.h"

namespace nb {
namespace {

// The default is used when the limit is missing, not decimal, or out of range.
constexpr int64_t kDefaultLogLines = 200;
constexpr int64_t kMaxLogLines = 2000;

// Ids of the applications in the registry, in ascending byte order;
// only those in state when state is given.
std::vector<std::string> snapshotIDs(NbpkgManager& mgr, const char* state = nullptr) {
  // The lock covers only the copy. The returned ids are then acted on while other callers can
  // change the index.
  std::lock_guard lock(mgr.mu);
  std::vector<std::string> ids;
  for (const auto& [id, app] : mgr.index)
    if (!state || app->state == state) ids.push_back(id);
  return ids;
}

// Empty lists are written null.
void listOrNull(JsonWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) w.null();
  else w.stringList(list);
}

// Out-of-range values fall back to the default instead of being clamped. 5000 gives 200, not 2000;
// 0 gives 200.
int64_t logLimit(const std::string& text) {
  if (!isDecimalInt(text)) return kDefaultLogLines;
  int64_t n = std::stoll(text);
  return n < 1 || n > kMaxLogLines ? kDefaultLogLines : n;
}

}  // namespace

void handleRestartAll(NbpkgManager& mgr, const Request&, Reply& reply) {
  std::vector<std::string> restarted, failed;
  for (const auto& id : snapshotIDs(mgr, "running")) {
    // When the stop fails, the start is skipped, so each id appears at most once, with the error
    // of whichever step failed.
    if (auto r = Stop(mgr, id); !r) {
      // Entries are written as "id:msg" with no space. clear-apps writes "id: msg".
      failed.push_back(id + ":" + r.error().msg);
      continue;
    }
    if (auto r = Start(mgr, id); !r) {
      failed.push_back(id + ":" + r.error().msg);
      continue;
    }
    restarted.push_back(id);
  }
  JsonWriter w;
  w.beginObject().key("failed");
  listOrNull(w, failed);
  w.key("restarted");
  listOrNull(w, restarted);
  w.endObject();
  // The code stays 0 even when some applications failed; the failures are reported only in the
  // list.
  writeJSON(reply, 0, "ok", RawJson{w.take()});
}

void handleClearLogs(NbpkgManager& mgr, const Request& req, Reply& reply) {
  // Any method but POST gets 405 with an empty body and no JSON.
  if (req.method != "POST") {
    reply.status = 405;
    reply.body.clear();
    return;
  }
  int64_t cleared = 0;
  for (const auto& id : snapshotIDs(mgr))
    if (auto dir = appDirOf(mgr, id)) cleared += clearAppLogs(*dir);
  JsonWriter w;
  w.beginObject().key("cleared").integer(cleared).endObject();
  writeJSON(reply, 0, "ok", RawJson{w.take()});
}

void handleClearApps(NbpkgManager& mgr, const Request& req, Reply& reply) {
  if (req.method != "POST") {
    reply.status = 405;
    reply.body.clear();
    return;
  }
  std::vector<std::string> removed, failed;
  for (const auto& id : snapshotIDs(mgr)) {
    if (auto r = Uninstall(mgr, id); !r) failed.push_back(id + ": " + r.error().msg);
    else removed.push_back(id);
  }
  JsonWriter w;
  w.beginObject();
  // Unlike restart-all, "failed" is left out entirely when it is empty.
  if (!failed.empty()) w.key("failed").stringList(failed);
  w.key("removed");
  listOrNull(w, removed);
  w.endObject();
  // Any failed uninstall turns the reply into code 1 with the partial-failure message.
  writeJSON(reply, failed.empty() ? 0 : 1, failed.empty() ? "ok" : "部分应用清理失败", RawJson{w.take()});
}

void handleAppLog(NbpkgManager& mgr, const Request& req, Reply& reply) {
  const int64_t limit = logLimit(req.query("limit"));
  const std::string id = req.query("app");
  std::vector<std::string> lines;
  // Whether the app is installed is read under the lock, and its directory is resolved after the
  // lock is released.
  bool installed;
  {
    std::lock_guard lock(mgr.mu);
    installed = mgr.index.contains(id);
  }
  if (auto path = installed ? appDirOf(mgr, id) : std::nullopt)
    if (auto dir = openDaemonDir(*path)) lines = tailFileAt(dir->get(), kOutputFile, limit);
  JsonWriter w;
  w.beginObject().key("count").integer(static_cast<int64_t>(lines.size())).key("lines");
  listOrNull(w, lines);
  w.endObject();
  writeJSON(reply, 0, "ok", RawJson{w.take()});
}

}  // namespace nb
