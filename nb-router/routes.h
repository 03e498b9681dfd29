// The route table of the daemon behind the authentication check.
#pragma once

#include "http/message.h"
#include "settings/settings.h"

namespace nb {

class NbpkgManager;

Handler buildRoutes(const Settings& settings, NbpkgManager& mgr);

}  // namespace nb
