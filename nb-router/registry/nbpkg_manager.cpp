/*
 * Loads the two JSON registry tables, index.json (apps by id) and uid-map.json (user id by app
 * id), from a data directory into ordered maps, and writes them back whole with atomic file
 * writes. NewNbpkgManager creates the directories, then takes the manager's lock and loads the uid
 * map, then the index. It then refreshes each app's signature status from its version directory
 * and saves the index. assignUID and the save methods expect the caller to hold that same lock.
 * Both encoders walk std::map, so the output is always sorted by id.
 */
#include "registry/nbpkg_manager.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/json_writer.h"

namespace nb {

namespace {

std::string indexPath(const std::string& dataDir) { return dataDir + "/index.json"; }
std::string uidMapPath(const std::string& dataDir) { return dataDir + "/uid-map.json"; }

// The parsed object of a registry file, or nullopt when there is none to read.
std::optional<Json> readTable(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto doc = parseJson(*text);
  // Valid JSON whose top level is null, an array or a scalar counts as no table, so the caller
  // starts empty.
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace

AppIndex loadIndex(const std::string& dataDir) {
  AppIndex index;
  auto doc = readTable(indexPath(dataDir));
  if (!doc) return index;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_object()) continue;
    // The map key is the member name of the top-level object; a member whose value is not an
    // object is dropped.
    index[it.key()] = std::make_shared<InstalledApp>(readInstalledApp(it.value()));
  }
  return index;
}

UIDMap loadUIDMap(const std::string& dataDir) {
  UIDMap uids;
  auto doc = readTable(uidMapPath(dataDir));
  if (!doc) return uids;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    int64_t uid = 0;
    // A member survives only if readInt accepts its value: the tests show a string "1002" and
    // 1003.5 are skipped along with null.
    if (it.value().is_null() || !readInt(it.value(), uid)) continue;
    uids[it.key()] = uid;
  }
  return uids;
}

// Takes the full file path, not the data directory, and reads only hostNum from each app object; 0
// and negative values are left out.
std::vector<int64_t> loadExistingHosts(const std::string& path) {
  std::vector<int64_t> hosts;
  auto doc = readTable(path);
  if (!doc) return hosts;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_object()) continue;
    InstalledApp app = readInstalledApp(it.value());
    if (app.hostNum > 0) hosts.push_back(app.hostNum);
  }
  return hosts;
}

// indent chooses between the on-disk layout and the one-line form; std::map iteration yields
// members in ascending id order.
static std::string encodeIndexWith(const AppIndex& index, bool indent) {
  JsonWriter w(indent);
  w.beginObject();
  for (const auto& [id, app] : index) {
    w.key(id);
    writeInstalledApp(w, *app);
  }
  w.endObject();
  return w.take();
}

std::string encodeIndex(const AppIndex& index) { return encodeIndexWith(index, true); }
std::string encodeIndexCompact(const AppIndex& index) { return encodeIndexWith(index, false); }

std::string encodeUIDMap(const UIDMap& uids) {
  JsonWriter w(true);
  w.beginObject();
  for (const auto& [id, uid] : uids) w.key(id).integer(uid);
  w.endObject();
  return w.take();
}

// A failed save leaves the tables in memory authoritative; the next save
// writes everything again.
void NbpkgManager::saveIndex() { (void)writeFileAtomic(indexPath(dataDir), encodeIndex(index), 0644); }

void NbpkgManager::saveUIDMap() {
  (void)writeFileAtomic(uidMapPath(dataDir), encodeUIDMap(uidMap), 0644);
}

// Returns the id's existing uid unchanged. Otherwise it takes the lowest number at or above
// kFirstAppUID that no entry uses; with {second: 1002} the next id gets 1001. The new entry is
// saved at once.
int64_t NbpkgManager::assignUID(const std::string& id) {
  if (auto it = uidMap.find(id); it != uidMap.end()) return it->second;
  int64_t uid = kFirstAppUID;
  for (;;) {
    bool taken = false;
    for (const auto& [_, used] : uidMap) taken = taken || used == uid;
    if (!taken) break;
    ++uid;
  }
  uidMap[id] = uid;
  saveUIDMap();
  return uid;
}

Result<std::unique_ptr<NbpkgManager>> NewNbpkgManager(const std::string& dataDir,
                                                      const std::string& rootfs,
                                                      NetworkManager* nm,
                                                      const SignatureChecker& check) {
  // Both directories are made with mode 0755; the first failure (for example "Not a directory") is
  // returned and no manager is built.
  for (const auto& dir : {dataDir, rootfs}) {
    if (auto r = makeDirs(dir, 0755); !r) return std::unexpected(r.error());
  }
  auto mgr = std::make_unique<NbpkgManager>(dataDir, rootfs, nm);
  // The manager is not yet shared, but saveIndex expects mu to be held.
  std::lock_guard lock(mgr->mu);
  mgr->uidMap = loadUIDMap(dataDir);
  mgr->index = loadIndex(dataDir);
  for (auto& [id, app] : mgr->index) {
    std::string versionDir = mgr->appDir(id) + "/v" + app->version;
    struct stat st;
    // A missing version directory resets the status to "unsigned" and clears any old error.
    // Without a checker, an existing directory keeps the stored status.
    if (::stat(versionDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      app->manifestSignatureStatus = "unsigned";
      app->manifestSignatureError.clear();
    } else if (check) {
      SignatureCheck sc = check(versionDir);
      app->manifestSignatureStatus = sc.status;
      app->manifestSignatureError = sc.error;
    }
  }
  // Always saves, so a fresh data directory ends up with an index.json holding "{}".
  mgr->saveIndex();
  return mgr;
}

}  // namespace nb
