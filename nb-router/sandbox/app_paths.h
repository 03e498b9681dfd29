// The names of one application's files, the one place they are spelled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "registry/installed_app.h"

namespace nb {

class NbpkgManager;

inline constexpr char kPidFile[] = "app.pid";
// When the launcher in app.pid started, so that a later stop (perhaps by a
// later run of the daemon) can tell it from a process that reused the number.
inline constexpr char kPidStampFile[] = "app.pid.start";
inline constexpr char kOutputFile[] = "app.stdout.log";
inline constexpr char kNativeState[] = "native-state";

// <apps>/<id>, or nullopt for an id that is not one plain name (it would
// reach outside the registry directory).
std::optional<std::string> appDirOf(const NbpkgManager& mgr, std::string_view id);

// A copy of the record, taken under the registry lock.
std::optional<InstalledApp> recordOf(NbpkgManager& mgr, const std::string& id);

// /run/netns/app-<token>: the file that holds the application's namespace.
std::string netnsFileOf(std::string_view id);

}  // namespace nb
