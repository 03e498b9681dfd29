// The permission tier table: each permission a package may request and the
// tier it belongs to ("basic", "network" or "host").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nb {

using PermissionTier = std::string_view;

struct PermissionEntry {
  std::string_view name;
  PermissionTier tier;
};

// The fixed table, in its documented order.
std::span<const PermissionEntry> permissionTable();

// The tier of a permission name; empty for a name the table does not know.
PermissionTier permissionTier(std::string_view name);

// The permissions granted to every package: all names of the table, since
// every tier is granted on every device.
std::vector<std::string> grantedPermissions();

}  // namespace nb
