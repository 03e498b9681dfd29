// An application's declared options (option.json of its installed version),
// their effective values, and the web port and login path they may override.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "error.h"
#include "registry/installed_app.h"

namespace nb {

class NbpkgManager;

struct appOption {
  std::string attrName;
  std::optional<Json> defaultValue;  // written null when absent
  std::string type;
  std::optional<Json> min;              // omitted when absent
  std::optional<Json> max;              // omitted when absent
  std::map<std::string, std::string> label;  // omitted when empty
  bool required = false;                // omitted when false
  std::string scope;                    // omitted when empty
  std::string value;                    // omitted when empty
};

// option.json's text as a list; an error when it is not a JSON array of
// option objects whose known members have their types (null is allowed
// anywhere and means absent).
Result<std::vector<appOption>> parseOptions(std::string_view text);
void writeAppOption(JsonWriter& w, const appOption& o);
// A default as the text an environment entry holds.
std::string renderDefault(const Json& v);
// Whether s is an optional sign and decimal digits within the signed 64-bit range.
bool isDecimalInt(std::string_view s);

// Relative to the application directory <apps>/<id>.
std::string optionFileRel(const InstalledApp& app);
inline constexpr char kEnvFileDir[] = "native-state/app-config";
inline constexpr char kEnvFileRel[] = "native-state/app-config/environment";

struct OptionPaths {
  std::string optionFile;
  std::string envFile;
};
OptionPaths optionPaths(const NbpkgManager& mgr, const InstalledApp& app);

struct LoadedOptions {
  std::vector<appOption> options;
  std::string envFile;
};
// The declared options with their effective values: the saved environment
// file's entry, else the package .env entry, else the default. Every file is
// read beneath the application directory without following links.
Result<LoadedOptions> loadAppOptions(const NbpkgManager& mgr, const InstalledApp& app);

struct WebConfig {
  int64_t port = 0;
  std::string loginPath = "/";
};
WebConfig appWebConfig(const NbpkgManager& mgr, const InstalledApp& app);

}  // namespace nb
