/*
 * Holds the fixed table of permission names and tiers and answers queries on it by linear search;
 * grantedPermissions returns every name in table order.
 */
#include "package/permissions.h"

#include <array>

namespace nb {
namespace {

constexpr std::array<PermissionEntry, 15> kTable = {{
    {"shell", "basic"},
    {"write-overlay", "basic"},
    {"read-defaults", "basic"},
    {"network-loopback", "basic"},
    {"network-host", "basic"},
    {"raw-socket", "basic"},
    {"port-bind", "basic"},
    {"filesystem-temp", "basic"},
    {"net-admin", "network"},
    {"privileged-ports", "network"},
    {"device-tty", "network"},
    {"modify-system-files", "host"},
    {"bind-host-fs", "host"},
    {"kernel-modules", "host"},
    {"host-network-stack", "host"},
}};

}  // namespace

std::span<const PermissionEntry> permissionTable() { return kTable; }

PermissionTier permissionTier(std::string_view name) {
  for (const auto& p : kTable)
    if (p.name == name) return p.tier;
  // An unknown name gets a default, empty string_view.
  return {};
}

std::vector<std::string> grantedPermissions() {
  std::vector<std::string> out;
  // Exactly one name per row is appended, so the size is known up front.
  out.reserve(kTable.size());
  for (const auto& p : kTable) out.emplace_back(p.name);
  return out;
}

}  // namespace nb
