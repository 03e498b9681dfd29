/*
 * Turns option.json text into appOption records and back into JSON, and works out each option's
 * effective value. loadAppOptions opens the application directory once and reads option.json
 * beneath it. It parses the text with parseOptions, then fills each value from the saved
 * environment file, the package .env, or renderDefault of the default. appWebConfig reads those
 * loaded options to override the installed port and the login path. writeValue writes every number
 * through double and every object with sorted keys.
 */
#include "options/app_options.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "options/env_file.h"
#include "registry/nbpkg_manager.h"
#include "sandbox/app_fs.h"

namespace nb {
namespace {

// Numbers are written as a JSON encoder of doubles does: plain between 1e-6
// and 1e21, exponent form outside.
void writeNumber(JsonWriter& w, double d) {
  // No precision is given, so to_chars yields the shortest digits that read back: 0.5 stays "0.5",
  // the integer 8080 becomes "8080", and zero takes the fixed branch.
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "e-07" becomes "e-7", as the encoder writes it.
    size_t e = s.find('e');
    // Only a two-digit exponent with a leading zero is shortened: 1e-07 gives 1e-7, while 1e+21
    // and three-digit exponents stay as they are.
    if (e != std::string::npos && s.size() == e + 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  w.raw(s);
}

void writeValue(JsonWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: w.null(); break;
    case Json::value_t::boolean: w.boolean(v.get<bool>()); break;
    case Json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: writeNumber(w, v.get<double>()); break;
    case Json::value_t::array:
      w.beginArray();
      for (const auto& e : v) writeValue(w, e);
      w.endArray();
      break;
    case Json::value_t::object: {
      // Objects are written with sorted keys, as a decoded map would be.
      std::map<std::string, const Json*> sorted;
      // Keys go into a std::map so they come out sorted: {"b":1,"a":2} is written {"a":2,"b":1};
      // the pointers stay valid because v outlives the loop.
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      w.beginObject();
      for (const auto& [k, e] : sorted) {
        w.key(k);
        writeValue(w, *e);
      }
      w.endObject();
      break;
    }
    default: w.null(); break;
  }
}

Result<void> readOption(const Json& obj, appOption& o) {
  static constexpr std::string_view fields[] = {"attrname", "default", "type", "min", "max",
                                                "label", "required", "scope", "value"};
  std::string bad;
  // i is the index into fields of the member found; the test expects a differently cased AttrName
  // to be accepted and an unknown member to be ignored.
  forEachField(obj, fields, [&](size_t i, const Json& v) {
    bool ok = true;
    switch (i) {
      case 0: ok = readString(v, o.attrName); break;
      // A null default, min or max is stored as absent; any other JSON value is kept exactly as
      // given.
      case 1: o.defaultValue = v.is_null() ? std::nullopt : std::optional<Json>(v); break;
      case 2: ok = readString(v, o.type); break;
      case 3: o.min = v.is_null() ? std::nullopt : std::optional<Json>(v); break;
      case 4: o.max = v.is_null() ? std::nullopt : std::optional<Json>(v); break;
      case 5:
        if (v.is_null()) break;
        if (!v.is_object()) {
          ok = false;
          break;
        }
        // Null label entries become empty strings; any other non-string marks the field wrong,
        // though the entries read before it stay in the map.
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (it.value().is_string()) o.label[it.key()] = it.value().get<std::string>();
          else if (it.value().is_null()) o.label[it.key()] = "";
          else ok = false;
        }
        break;
      case 6: ok = readBool(v, o.required); break;
      case 7: ok = readString(v, o.scope); break;
      case 8: ok = readString(v, o.value); break;
    }
    // Only the first wrongly typed field is named; later fields are still read but cannot replace
    // it.
    if (!ok && bad.empty()) bad = std::string(fields[i]);
  });
  if (!bad.empty()) return fail("option field \"" + bad + "\" has the wrong type");
  return {};
}

}  // namespace

Result<std::vector<appOption>> parseOptions(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail("parse option.json: not valid JSON");
  std::vector<appOption> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return fail("parse option.json: not a JSON array");
  for (const auto& e : *doc) {
    appOption o;
    // A null element becomes a default appOption, so the list keeps one entry per array element.
    if (!e.is_null()) {
      if (!e.is_object()) return fail("parse option.json: an element is not an object");
      if (auto r = readOption(e, o); !r) return std::unexpected(r.error().wrap("parse option.json"));
    }
    out.push_back(std::move(o));
  }
  return out;
}

// attrname, default and type are always written, in that order, and the rest only when set; label
// keys come out sorted because label is a std::map.
void writeAppOption(JsonWriter& w, const appOption& o) {
  w.beginObject();
  w.key("attrname").string(o.attrName);
  w.key("default");
  if (o.defaultValue) writeValue(w, *o.defaultValue);
  else w.null();
  w.key("type").string(o.type);
  if (o.min) writeValue(w.key("min"), *o.min);
  if (o.max) writeValue(w.key("max"), *o.max);
  if (!o.label.empty()) {
    w.key("label").beginObject();
    for (const auto& [k, v] : o.label) w.key(k).string(v);
    w.endObject();
  }
  if (o.required) w.key("required").boolean(true);
  if (!o.scope.empty()) w.key("scope").string(o.scope);
  if (!o.value.empty()) w.key("value").string(o.value);
  w.endObject();
}

std::string renderDefault(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) {
    // Shortest digits that read back; exponent form outside 1e-4 .. 1e6.
    double d = v.get<double>();
    char buf[64];
    // The shortest scientific digits decide the form: 1000000 is 1e+06, exponent 6, and stays
    // scientific; 123456 has exponent 5 and is redone fixed; 0.0001, exponent -4, is fixed, while
    // 0.00001 stays 1e-05.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // atoi accepts the sign after e, so "+06" reads as 6.
    int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
    if (exp < -4 || exp >= 6) return sci;
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  // Arrays and objects: their compact JSON text.
  JsonWriter w;
  writeValue(w, v);
  return w.take();
}

bool isDecimalInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // from_chars into an unsigned type takes no sign, spaces or non-ASCII digits, and it fails past
  // 64 bits, so only plain digits pass; leading zeros are allowed.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative value may reach one past the int64 maximum, so -9223372036854775808 passes and
  // 9223372036854775808 does not.
  return v <= max + (neg ? 1 : 0);
}

std::string optionFileRel(const InstalledApp& app) { return "v" + app.version + "/app/option.json"; }

OptionPaths optionPaths(const NbpkgManager& mgr, const InstalledApp& app) {
  const std::string dir = mgr.appDir(app.id);
  return {dir + "/" + optionFileRel(app), dir + "/" + kEnvFileRel};
}

Result<LoadedOptions> loadAppOptions(const NbpkgManager& mgr, const InstalledApp& app) {
  auto paths = optionPaths(mgr, app);
  auto dir = openDaemonDir(mgr.appDir(app.id));
  if (!dir) return std::unexpected(dir.error());
  const std::string rel = optionFileRel(app);
  auto text = readFileBeneath(dir->get(), rel);
  if (!text) {
    // Name the file in full: the reply shows this text to the developer.
    Error e = text.error();
    if (size_t at = e.msg.find(rel); at != std::string::npos) e.msg.replace(at, rel.size(), paths.optionFile);
    return std::unexpected(std::move(e));
  }
  auto options = parseOptions(*text);
  if (!options) return std::unexpected(options.error());
  const EnvMap saved = readEnvAt(dir->get(), kEnvFileRel);
  const EnvMap pkg = readEnvAt(dir->get(), "v" + app.version + "/app/.env");
  // An option with no entry in either file keeps its own value field; an empty saved entry still
  // wins and gives "".
  for (auto& o : *options) {
    if (auto it = saved.find(o.attrName); it != saved.end()) o.value = it->second;
    else if (auto it = pkg.find(o.attrName); it != pkg.end()) o.value = it->second;
    else if (o.defaultValue) o.value = renderDefault(*o.defaultValue);
  }
  return LoadedOptions{std::move(*options), paths.envFile};
}

WebConfig appWebConfig(const NbpkgManager& mgr, const InstalledApp& app) {
  WebConfig c;
  c.port = app.port;
  auto loaded = loadAppOptions(mgr, app);
  // If option.json cannot be read or parsed, the installed port and the login path / are kept.
  if (!loaded) return c;
  for (const auto& o : loaded->options) {
    // Later matches overwrite earlier ones, so the last valid PORT or APP_PORT_WEB in the list
    // wins; stoll cannot throw here because isDecimalInt has already checked the range.
    if ((o.attrName == "PORT" || o.attrName == "APP_PORT_WEB") && isDecimalInt(o.value)) c.port = std::stoll(o.value);
    if (o.attrName == "APP_WEB_LOGIN_URI" && !o.value.empty() && o.value[0] == '/') c.loginPath = o.value;
  }
  return c;
}

}  // namespace nb
