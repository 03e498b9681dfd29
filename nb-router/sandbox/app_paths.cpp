/*
 * Spells out where an application's files and network namespace live. appDirOf rejects any id that
 * is not one plain name before asking the manager. recordOf copies the record under mgr.mu, so
 * callers keep nothing pointing into the index.
 */
#include "sandbox/app_paths.h"

#include <mutex>

#include "network/naming.h"
#include "registry/nbpkg_manager.h"

namespace nb {

std::optional<std::string> appDirOf(const NbpkgManager& mgr, std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return std::nullopt;
  return mgr.appDir(std::string(id));
}

std::optional<InstalledApp> recordOf(NbpkgManager& mgr, const std::string& id) {
  std::lock_guard lock(mgr.mu);
  auto it = mgr.index.find(id);
  if (it == mgr.index.end()) return std::nullopt;
  return *it->second;
}

std::string netnsFileOf(std::string_view id) { return "/run/netns/" + appNamespaceName(id); }

}  // namespace nb
