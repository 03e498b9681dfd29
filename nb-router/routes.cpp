/*
 * Builds the daemon's single request handler. A Router maps each path to a lambda that forwards
 * the Request and Reply along with the NbpkgManager, and also the Settings for /api/system. The
 * router is then wrapped so that requireBasicAuth, given the configured user and password, and a
 * cross-origin check stand in front of every route. The manager and settings are captured by
 * reference, so both must outlive the returned Handler. The router is held by shared_ptr and stays
 * alive through the copy in the final lambda.
 */
#include "routes.h"

#include <memory>

#include "audit/handlers.h"
#include "controls/handlers.h"
#include "http/auth.h"
#include "http/cross_origin.h"
#include "http/router.h"
#include "panel/favicon.h"
#include "options/handlers.h"
#include "panel/panel.h"
#include "sandbox/handlers.h"
#include "store/handlers.h"

namespace nb {

Handler buildRoutes(const Settings& settings, NbpkgManager& mgr) {
  auto router = std::make_shared<Router>();
  // The favicon is registered as a plain function because it needs neither the manager nor the
  // settings.
  router->handle("/favicon.ico", handleFavicon);
  router->handle("/", [&mgr](const Request& q, Reply& r) { handlePanel(mgr, q, r); });
  router->handle("/api/apps", [&mgr](const Request& q, Reply& r) { handleListApps(mgr, q, r); });
  router->handle("/api/install", [&mgr](const Request& q, Reply& r) { handleInstall(mgr, q, r); });
  router->handle("/api/install-url", [&mgr](const Request& q, Reply& r) { handleInstallURL(mgr, q, r); });
  router->handle("/api/start", [&mgr](const Request& q, Reply& r) { handleStartApp(mgr, q, r); });
  router->handle("/api/stop", [&mgr](const Request& q, Reply& r) { handleStopApp(mgr, q, r); });
  router->handle("/api/uninstall", [&mgr](const Request& q, Reply& r) { handleUninstall(mgr, q, r); });
  router->handle("/api/system", [&settings, &mgr](const Request& q, Reply& r) { handleSystem(settings, mgr, q, r); });
  router->handle("/api/restart-all", [&mgr](const Request& q, Reply& r) { handleRestartAll(mgr, q, r); });
  router->handle("/api/clear-logs", [&mgr](const Request& q, Reply& r) { handleClearLogs(mgr, q, r); });
  router->handle("/api/clear-apps", [&mgr](const Request& q, Reply& r) { handleClearApps(mgr, q, r); });
  router->handle("/api/applog", [&mgr](const Request& q, Reply& r) { handleAppLog(mgr, q, r); });
  router->handle("/api/options", [&mgr](const Request& q, Reply& r) { handleAppOptions(mgr, q, r); });
  router->handle("/api/audit", [&mgr](const Request& q, Reply& r) { handleAuditLog(mgr, q, r); });
  // The terminal and the application proxies mount here; until they are
  // served, their subtrees answer as unknown pages do.
  for (const char* subtree : {"/ttyd/", "/web/"})
    router->handle(subtree, [](const Request&, Reply& r) { replyText(r, 404, "404 page not found"); });
  // Browsers send the panel's credentials on requests other sites make them
  // send: those are refused before any handler runs.
  return requireBasicAuth(settings.user, settings.pass, [router](const Request& q, Reply& r) {
    // This check runs inside the handler passed to requireBasicAuth and before router->serve, so a
    // refused cross-origin request gets 403 and reaches no route.
    if (crossOriginRefused(q)) {
      replyText(r, 403, "Forbidden\n");
      return;
    }
    router->serve(q, r);
  });
}

}  // namespace nb
