// The install endpoints.
#pragma once

#include "http/message.h"
#include "store/install.h"

namespace nb {

class NbpkgManager;

inline constexpr uint64_t kMaxPackageBytes = 104'857'600;

// "应用 '<id>' 在 Nembra Pellucor 黑名单中: <reason>".
std::string blockedMessage(const std::string& id, const std::string& reason);

// Checks a downloaded package against the blocklist and installs it.
Result<InstallResult> installDownloadedPackage(NbpkgManager& mgr, const std::string& path,
                                               const std::string& displayName);

void handleInstall(NbpkgManager& mgr, const Request& req, Reply& reply);
void handleInstallURL(NbpkgManager& mgr, const Request& req, Reply& reply);

// Whether a file name sent by a client names a package: ".npkg" or ".nbpkg"
// extension, or ending in ".tar.gz", in any letter case.
bool acceptedPackageName(std::string_view filename);

}  // namespace nb
