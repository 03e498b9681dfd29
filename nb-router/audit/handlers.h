// The audit listing endpoint.
#pragma once

#include "http/message.h"

namespace nb {

class NbpkgManager;

// "/api/audit", any method: query parameters app and limit.
void handleAuditLog(NbpkgManager& mgr, const Request& req, Reply& reply);

}  // namespace nb
