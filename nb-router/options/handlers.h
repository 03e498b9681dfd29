// /api/options: GET lists an application's options with their effective
// values; POST checks and saves new values to its environment file and
// restarts it. Other methods: 405 with an empty body.
#pragma once

#include "http/message.h"

namespace nb {

class NbpkgManager;

void handleAppOptions(NbpkgManager& mgr, const Request& req, Reply& reply);

}  // namespace nb
