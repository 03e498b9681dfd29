// The registry record of one installed application, as stored in index.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace nb {

struct InstalledApp {
  std::string id;
  std::string name;
  std::string version;
  std::vector<std::string> architectures;  // omitted when empty
  std::string installedAt;
  bool enabled = false;
  std::string state;
  int64_t port = 0;  // omitted when 0
  int64_t uid = 0;
  int64_t hostNum = 0;
  std::string ip;
  std::optional<std::vector<std::string>> finalPermissions;  // null when absent
  std::vector<std::string> unmetPermissions;                 // omitted when empty
  std::string manifestSignatureStatus;
  std::string manifestSignatureError;  // omitted when empty
  bool nativeLayout = false;           // omitted when false
  int64_t runtimeMode = 0;
  bool l2Confirmed = false;  // omitted when false

  // The first declared architecture, "amd64" when none is declared.
  std::string PrimaryArch() const;
};

void writeInstalledApp(JsonWriter& w, const InstalledApp& app);

// Fills the members that obj names; a member of the wrong type stays empty.
InstalledApp readInstalledApp(const Json& obj);

}  // namespace nb
