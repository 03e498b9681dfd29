// Turning a package archive on disk into an installed application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace nb {

class NbpkgManager;

struct InstallResult {
  std::string AppID;
  std::string Version;
  std::vector<std::string> FinalPerms;
  std::vector<std::string> UnmetPerms;
  std::string IP;
  int64_t UID = 0;
};

// The reply form: {"AppID":..,"Version":..,"FinalPerms":..,"UnmetPerms":..,"IP":..,"UID":..}.
std::string encodeInstallResult(const InstallResult& r);

// Installs (or reinstalls) the package at archivePath; the file is only read.
Result<InstallResult> Install(NbpkgManager& mgr, const std::string& archivePath);

// The system's temporary directory: $TMPDIR, else /tmp.
std::string tempDir();

}  // namespace nb
