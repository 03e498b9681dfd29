// The lifecycle endpoints: /api/start, /api/stop and /api/uninstall. Any
// method; the application is the first "app" query value.
#pragma once

#include "http/message.h"

namespace nb {

class NbpkgManager;

void handleStartApp(NbpkgManager& mgr, const Request& req, Reply& reply);
void handleStopApp(NbpkgManager& mgr, const Request& req, Reply& reply);
void handleUninstall(NbpkgManager& mgr, const Request& req, Reply& reply);

}  // namespace nb
