// The panel page, the read-only registry listing and the system information.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "settings/settings.h"

namespace nb {

class NbpkgManager;
struct InstalledApp;

struct PermBadge {
  std::string cls;
  std::string label;
};

// One row of the application list.
struct PanelApp {
  std::string id;
  std::string name;
  std::string version;
  std::string state;
  std::string ip;
  int64_t port = 0;
  std::string webPath = "/";
  std::string unmet;
  std::vector<PermBadge> permBadges;
  int64_t runtimeMode = 0;
};

struct PanelPage {
  std::string subnet;
  std::string gateway;
  std::vector<PanelApp> apps;
};

// An application's options as (attrname, effective value) in file order;
// nullopt when they cannot be loaded.
using AppOptionValues = std::vector<std::pair<std::string, std::string>>;
using OptionsLoader = std::function<std::optional<AppOptionValues>(const InstalledApp&)>;
using IPLookup = std::function<std::string(const std::string& appID)>;

// The options the panel reads for a row: attrname and effective value, in
// option.json order; nullopt when they cannot be loaded.
std::optional<AppOptionValues> loadPanelOptions(const NbpkgManager& mgr, const InstalledApp& app);

// The permission badges, then the signature badge.
std::vector<PermBadge> permBadges(const InstalledApp& app);

// One row from a registry record. Runs the lookups: call it without the
// registry lock.
PanelApp buildPanelRow(const InstalledApp& app, const OptionsLoader& options, const IPLookup& lookupIP);

// The first IPv4 address other than 127.0.0.1 in `ip -4 addr show` output.
std::string parseInetAddress(std::string_view output);

// The live address inside the application's network namespace; "" when there
// is none or the namespace cannot be entered.
std::string lookupAppIP(const std::string& appID);

// The HTML of the page; every value is HTML-escaped.
std::string renderPanelPage(const PanelPage& page);

// "/" and every path no other route takes: only "/" is the page.
void handlePanel(NbpkgManager& mgr, const Request& req, Reply& reply);

void handleListApps(NbpkgManager& mgr, const Request& req, Reply& reply);
void handleSystem(const Settings& settings, NbpkgManager& mgr, const Request& req, Reply& reply);

// The system information object of /api/system, keys sorted.
std::vector<std::pair<std::string, std::string>> systemInfo(const Settings& settings, NbpkgManager& mgr,
                                                             const EnvLookup& env);

}  // namespace nb
