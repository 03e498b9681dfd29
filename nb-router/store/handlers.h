// The install endpoints.
#pragma once

#include "http/message.h"

namespace nb {

class NbpkgManager;

inline constexpr uint64_t kMaxPackageBytes = 104'857'600;

void handleInstall(NbpkgManager& mgr, const Request& req, Reply& reply);
void handleInstallURL(NbpkgManager& mgr, const Request& req, Reply& reply);

// Whether a file name sent by a client names a package: ".npkg" or ".nbpkg"
// extension, or ending in ".tar.gz", in any letter case.
bool acceptedPackageName(std::string_view filename);

}  // namespace nb
