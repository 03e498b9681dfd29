// The registry of installed applications and the user id table, with the one
// lock that serialises every read, change and save of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "registry/installed_app.h"

namespace nb {

class NetworkManager;

using AppIndex = std::map<std::string, std::shared_ptr<InstalledApp>>;
using UIDMap = std::map<std::string, int64_t>;

// Outcome of a package signature check: status and error text.
struct SignatureCheck {
  std::string status;
  std::string error;
};
using SignatureChecker = std::function<SignatureCheck(const std::string& versionDir)>;

inline constexpr int64_t kFirstAppUID = 1001;

// Table readers: a missing, unreadable or malformed file gives an empty table.
AppIndex loadIndex(const std::string& dataDir);
UIDMap loadUIDMap(const std::string& dataDir);

// The host numbers above 0 recorded in the registry file at path.
std::vector<int64_t> loadExistingHosts(const std::string& indexPath);

// The files' exact bytes: members sorted by id, two-space indentation.
std::string encodeIndex(const AppIndex& index);
std::string encodeUIDMap(const UIDMap& uids);
// The registry as one compact object, as the API lists it.
std::string encodeIndexCompact(const AppIndex& index);

class NbpkgManager {
 public:
  NbpkgManager(std::string dataDir, std::string rootfs, NetworkManager* nm)
      : dataDir(std::move(dataDir)), rootfs(std::move(rootfs)), nm(nm) {}

  // Every member below is guarded by mu.
  std::mutex mu;
  const std::string dataDir;
  const std::string rootfs;
  NetworkManager* const nm;
  UIDMap uidMap;
  AppIndex index;

  // Callers hold mu.
  int64_t assignUID(const std::string& id);
  void saveIndex();
  void saveUIDMap();

  std::string appDir(const std::string& id) const { return dataDir + "/" + id; }
};

// Creates the directories, loads both tables, re-checks every package's
// signature and saves index.json.
Result<std::unique_ptr<NbpkgManager>> NewNbpkgManager(const std::string& dataDir,
                                                      const std::string& rootfs,
                                                      NetworkManager* nm,
                                                      const SignatureChecker& check);

}  // namespace nb
