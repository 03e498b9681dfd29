/*
 * Converts registry records to and from JSON objects. writeInstalledApp leaves out optional keys
 * that hold their default value, but always writes final_permissions. readInstalledApp looks up
 * each known key's position in kFields and uses that position to pick the field to fill.
 * PrimaryArch gives the architecture to use, falling back when a record lists none.
 */
#include "installed_app.h"

#include <array>

namespace nb {

std::string InstalledApp::PrimaryArch() const {
  // An empty architecture list falls back to "amd64"; otherwise the first listed entry wins.
  return architectures.empty() ? "amd64" : architectures.front();
}

void writeInstalledApp(JsonWriter& w, const InstalledApp& a) {
  w.beginObject();
  w.key("id").string(a.id);
  w.key("name").string(a.name);
  w.key("version").string(a.version);
  // Empty lists, port 0 and false flags are omitted, so a reader of this output finds those keys
  // absent and keeps its own defaults.
  if (!a.architectures.empty()) w.key("architectures").stringList(a.architectures);
  w.key("installed_at").string(a.installedAt);
  w.key("enabled").boolean(a.enabled);
  w.key("state").string(a.state);
  if (a.port != 0) w.key("port").integer(a.port);
  w.key("uid").integer(a.uid);
  w.key("host_num").integer(a.hostNum);
  w.key("ip").string(a.ip);
  // Always written: null when the list is absent and an array otherwise, so absent and empty stay
  // distinct.
  w.key("final_permissions");
  if (a.finalPermissions) {
    w.stringList(*a.finalPermissions);
  } else {
    w.null();
  }
  if (!a.unmetPermissions.empty()) w.key("unmet_permissions").stringList(a.unmetPermissions);
  w.key("manifest_signature_status").string(a.manifestSignatureStatus);
  if (!a.manifestSignatureError.empty())
    w.key("manifest_signature_error").string(a.manifestSignatureError);
  if (a.nativeLayout) w.key("native_layout").boolean(true);
  w.key("runtime_mode").integer(a.runtimeMode);
  if (a.l2Confirmed) w.key("l2_confirmed").boolean(true);
  w.endObject();
}

InstalledApp readInstalledApp(const Json& obj) {
  // An array position is the case number in the switch below, so inserting or reordering a name
  // means renumbering the cases and resizing the array.
  static constexpr std::array<std::string_view, 18> kFields = {
      "id",          "name",     "version",  "architectures",     "installed_at",
      "enabled",     "state",    "port",     "uid",               "host_num",
      "ip",          "final_permissions",    "unmet_permissions", "manifest_signature_status",
      "manifest_signature_error",            "native_layout",     "runtime_mode",
      "l2_confirmed"};
  InstalledApp a;
  // Fields the callback never sets keep the defaults of the freshly constructed record.
  forEachField(obj, kFields, [&](size_t field, const Json& v) {
    switch (field) {
      case 0: readString(v, a.id); break;
      case 1: readString(v, a.name); break;
      case 2: readString(v, a.version); break;
      case 3: readStringList(v, a.architectures); break;
      case 4: readString(v, a.installedAt); break;
      case 5: readBool(v, a.enabled); break;
      case 6: readString(v, a.state); break;
      case 7: readInt(v, a.port); break;
      case 8: readInt(v, a.uid); break;
      case 9: readInt(v, a.hostNum); break;
      case 10: readString(v, a.ip); break;
      case 11: readStringList(v, a.finalPermissions); break;
      case 12: readStringList(v, a.unmetPermissions); break;
      case 13: readString(v, a.manifestSignatureStatus); break;
      case 14: readString(v, a.manifestSignatureError); break;
      case 15: readBool(v, a.nativeLayout); break;
      case 16: readInt(v, a.runtimeMode); break;
      case 17: readBool(v, a.l2Confirmed); break;
    }
  });
  return a;
}

}  // namespace nb
