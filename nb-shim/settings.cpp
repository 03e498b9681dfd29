/*
 * Builds Settings from built-in defaults and replaces each of the three fields with its
 * environment variable when that variable is set and not empty.
 */
#include "settings.h"

namespace nbshim {
namespace {

void override(std::string& field, EnvLookup lookup, const char* name) {
  const char* v = lookup(name);
  if (v != nullptr && *v != '\0') field = v;
}

}  // namespace

Settings loadSettings(EnvLookup lookup) {
  Settings s;
  override(s.realDir, lookup, "NB_SHIM_REAL_DIR");
  override(s.auditLog, lookup, "NB_SHIM_AUDIT_LOG");
  override(s.configPath, lookup, "NB_SHIM_CONFIG");
  return s;
}

}  // namespace nbshim
