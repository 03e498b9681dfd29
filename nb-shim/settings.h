#pragma once

#include <string>

namespace nbshim {

struct Settings {
  std::string realDir = "/usr/lib/nb-shim/real";
  std::string auditLog = "/data/nb-audit.log";
  std::string configPath = "/usr/lib/nb-shim/config.json";
};

// Reads the three settings through `lookup` (getenv in the program); a
// variable that is unset or empty keeps its default.
using EnvLookup = char* (*)(const char*);
Settings loadSettings(EnvLookup lookup);

}  // namespace nbshim
