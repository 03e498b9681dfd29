// The panel page and the read-only registry listing.
#pragma once

#include "http/message.h"

namespace nb {

class NbpkgManager;

void handlePanel(const Request& req, Reply& reply);
void handleListApps(NbpkgManager& mgr, const Request& req, Reply& reply);

}  // namespace nb
