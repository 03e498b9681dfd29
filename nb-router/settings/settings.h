// The daemon's process-wide settings, fixed during start-up and only read
// afterwards.
#pragma once

#include <functional>
#include <string>

#include "error.h"

namespace nb {

inline constexpr const char* kDefaultDataRoot = "/etc/log/apps/pellucor";
inline constexpr const char* kFirmwareTtyd = "/etc/log/apps/pellucor/.pkg/app/bin/ttyd";

struct Settings {
  std::string argv0;
  std::string version = "unknown";
  std::string port = "7600";
  std::string user = "admin";
  std::string pass;
  std::string dataRoot = kDefaultDataRoot;
  std::string ttydPath;  // empty: the debug terminal is disabled
};

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(const char*)>;
std::string processEnv(const char* name);

// The version from NB_VERSION, else from manifest.json three directories above
// argv0, else "unknown".
std::string resolveVersion(const std::string& argv0, const EnvLookup& env);

// NB_TTYD_BIN, else the first candidate that exists and is not a directory.
std::string resolveTtyd(const std::string& argv0, const std::string& dataRoot, const EnvLookup& env);

// Everything but the password.
Settings readSettings(const std::string& argv0, const EnvLookup& env);

// NB_PASS; else the first line of the password file (NB_PASS_FILE, default
// <data root>/.panel-password); else a new random password written there with
// mode 0600. generatedPath is set when a new file was written.
Result<std::string> resolvePassword(const std::string& dataRoot, const EnvLookup& env,
                                    std::string* generatedPath);

}  // namespace nb
