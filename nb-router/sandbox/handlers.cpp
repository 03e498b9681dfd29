/*
 * Serves start, stop and uninstall using the first "app" value. Replies go through writeJSON with
 * code 0 and "ok", code 1 and the error message, or code 2 for a blocklisted start.
 */
#include "sandbox/handlers.h"

#include <mutex>

#include "http/envelope.h"
#include "registry/nbpkg_manager.h"
#include "remote/blocklist.h"
#include "sandbox/sandbox.h"

namespace nb {

void handleStartApp(NbpkgManager& mgr, const Request& req, Reply& reply) {
  const std::string app = req.query("app");
  if (isAppNameBlocked(app)) {
    writeJSON(reply, 2, "应用 '" + app + "' 在 Nembra Pellucor 黑名单中");
    return;
  }
  if (auto r = Start(mgr, app); !r) {
    writeJSON(reply, 1, r.error().msg);
    return;
  }
  writeJSON(reply, 0, "ok");
}

void handleStopApp(NbpkgManager& mgr, const Request& req, Reply& reply) {
  if (auto r = Stop(mgr, req.query("app")); !r) {
    writeJSON(reply, 1, r.error().msg);
    return;
  }
  writeJSON(reply, 0, "ok");
}

void handleUninstall(NbpkgManager& mgr, const Request& req, Reply& reply) {
  const std::string app = req.query("app");
  bool installed;
  {
    std::lock_guard lock(mgr.mu);
    // The lock is released before Uninstall runs, and an unknown id such as ".." is answered
    // without calling it.
    installed = mgr.index.contains(app);
  }
  if (!installed) {
    writeJSON(reply, 1, "not installed");
    return;
  }
  if (auto r = Uninstall(mgr, app); !r) {
    writeJSON(reply, 1, r.error().msg);
    return;
  }
  writeJSON(reply, 0, "ok");
}

}  // namespace nb
