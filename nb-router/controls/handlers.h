// The maintenance endpoints: /api/restart-all (any method), /api/clear-logs
// and /api/clear-apps (POST only, else 405 with an empty body), and
// /api/applog (any method) for an application's output log.
#pragma once

#include "http/message.h"

namespace nb {

class NbpkgManager;

void handleRestartAll(NbpkgManager& mgr, const Request& req, Reply& reply);
void handleClearLogs(NbpkgManager& mgr, const Request& req, Reply& reply);
void handleClearApps(NbpkgManager& mgr, const Request& req, Reply& reply);
void handleAppLog(NbpkgManager& mgr, const Request& req, Reply& reply);

}  // namespace nb
