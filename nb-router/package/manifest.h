// The package manifest (manifest.json) and the rule that finds the package
// root among the unpacked files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "error.h"

namespace nb {

struct ManifestPort {
  std::string name;
  int64_t defaultPort = 0;  // "default"
  std::string protocol;
};

struct NbpkgManifest {
  std::string id;  // empty: the router's standard package layout
  std::string name;
  std::string version;
  std::vector<std::string> architectures;
  std::string entrypoint;
  std::vector<ManifestPort> ports;
  std::vector<std::string> permissions;
  std::string network;
  Json integrity = Json::object();
};

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kManifestSigFile = "manifest.json.sig";

// Member names match regardless of letter case, an exact match preferred;
// unknown members are ignored and null leaves a member empty. Text that is
// not a JSON object, or a member of another JSON type than the manifest
// declares, is an error.
Result<NbpkgManifest> parseManifest(std::string_view text);

struct PackageRoot {
  std::string dir;                    // the package root
  std::vector<std::string> topLevel;  // names in the unpacked directory, byte order
};

// The package root of an unpacked archive: its only top-level entry when that
// is a directory, else the unpacked directory itself, which must then hold
// manifest.json ("invalid nbpkg: expected app directory or root
// manifest.json"). A failure to list unpackedDir is returned as it is.
Result<PackageRoot> findPackageRoot(const std::string& unpackedDir);

}  // namespace nb
