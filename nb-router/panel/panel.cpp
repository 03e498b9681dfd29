/*
 * Builds the router's panel page and two JSON endpoints from the package registry. handlePanel
 * copies registry records under the manager's lock, then builds one PanelApp per record outside it
 * with buildPanelRow, which merges option values, a live namespace address and permission badges.
 * renderPanelPage feeds those rows to a mustache template that is parsed once per process.
 * handleListApps encodes the index under the same lock, and handleSystem serializes systemInfo,
 * which gathers build, rootfs and network facts. Because renders share one template object, a
 * mutex serializes them.
 */
#include "panel/panel.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <mutex>
#include <thread>

#include <kainjow/mustache.hpp>

#include "process.h"
#include "core/files.h"
#include "core/json_writer.h"
#include "http/envelope.h"
#include "network/naming.h"
#include "network/network_manager.h"
#include "options/app_options.h"
#include "package/permissions.h"
#include "panel/page_html.h"
#include "registry/nbpkg_manager.h"

namespace nb {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// Upper bound on threads building rows at once, the calling thread included; a page with fewer
// records starts fewer.
constexpr size_t kRowWorkers = 8;

// Signed decimal integer, the whole text, nothing around it.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // One leading '+' is stripped because std::from_chars accepts '-' but not '+'; a second '+' is
  // then rejected, so "+12" gives 12 while "++1" and a bare "+" give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Leftover text fails the parse, so "30x" and " 80" both give nullopt; a value out of int64_t
  // range fails through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Drops ASCII whitespace from both ends, so " 2025.03-r4 \n" becomes "2025.03-r4"; text that is
// all blank gives an empty view.
std::string_view trimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Runtime mode 2 maps to the host badge class and 1 to the network one; every other value,
// including 0 and negatives, maps to the basic one.
const char* modeClass(int64_t mode) {
  if (mode == 2) return "badge-host";
  if (mode == 1) return "badge-net";
  return "badge-basic";
}

// Parsed once: a malformed template is a defect of the build and stops start-up.
mustache& pageTemplate() {
  // A function-local static is initialized once even under concurrent first calls, and the
  // template is never deleted, so the returned reference stays valid for the whole process.
  static mustache* tmpl = [] {
    auto* t = new mustache(std::string(kPanelPageTemplate));
    if (!t->is_valid()) {
      std::fprintf(stderr, "panel template: %s\n", t->error_message().c_str());
      std::abort();
    }
    return t;
  }();
  return *tmpl;
}

std::string localTimestamp(time_t t) {
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return {};
  char buf[32];
  // The fixed 19-character format fits the buffer; strftime returns 0 when it does not fit, which
  // would give an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return std::string(buf, n);
}

}  // namespace

std::optional<AppOptionValues> loadPanelOptions(const NbpkgManager& mgr, const InstalledApp& app) {
  Result<LoadedOptions> loaded = loadAppOptions(mgr, app);
  // Any load error becomes nullopt, so callers fall back to registry values instead of failing the
  // row.
  if (!loaded) return std::nullopt;
  AppOptionValues out;
  out.reserve(loaded->options.size());
  // Keeps the loader's order, so that in buildPanelRow a later entry for an attribute can override
  // an earlier one.
  for (const appOption& o : loaded->options) out.emplace_back(o.attrName, o.value);
  return out;
}

std::vector<PermBadge> permBadges(const InstalledApp& app) {
  std::vector<PermBadge> out;
  if (app.finalPermissions) {
    for (const std::string& name : *app.finalPermissions) {
      // A name whose tier is none of the three known ones gets no badge, and an absent permission
      // list adds none.
      PermissionTier tier = permissionTier(name);
      if (tier == "basic")
        out.push_back({"badge badge-basic", name});
      else if (tier == "network")
        out.push_back({"badge badge-net", name});
      else if (tier == "host")
        out.push_back({"badge badge-host", name});
    }
  }
  // Exactly one signature badge always ends the list; an empty or unrecognized status gets the
  // unsigned label with the plain badge class.
  if (app.manifestSignatureStatus == "valid")
    out.push_back({"badge badge-basic", "签名有效"});
  else if (app.manifestSignatureStatus == "invalid")
    out.push_back({"badge badge-host", "签名无效"});
  else
    out.push_back({"badge", "未签名"});
  return out;
}

PanelApp buildPanelRow(const InstalledApp& app, const OptionsLoader& options, const IPLookup& lookupIP) {
  PanelApp row;
  row.id = app.id;
  row.name = app.name;
  row.version = app.version;
  row.state = app.state;
  row.ip = app.ip;
  row.runtimeMode = app.runtimeMode;

  // A nullopt leaves webPath at its "/" default and leaves the port to the registry fallback
  // below.
  std::optional<AppOptionValues> opts = options(app);
  if (opts) {
    for (const auto& [attr, value] : *opts) {
      // Only absolute paths are taken, and each accepted entry overwrites the previous one, so the
      // last valid one in file order wins; a relative value such as "nope" is ignored.
      if (attr == "APP_WEB_LOGIN_URI" && !value.empty() && value.front() == '/') row.webPath = value;
      // Only native-layout apps read their port from options, and both names feed one field:
      // APP_PORT_WEB=8080 followed by PORT=3000 shows 3000, while a non-decimal value is skipped
      // and the earlier one is kept.
      if (app.nativeLayout && (attr == "APP_PORT_WEB" || attr == "PORT"))
        if (auto n = parseDecimal(value)) row.port = *n;
    }
  }
  // The namespace address wins over the registry copy unless the lookup found nothing or only
  // loopback.
  if (std::string live = lookupIP(app.id); !live.empty() && live != "127.0.0.1") row.ip = live;
  // The registry port is used only when no option set one; an option value of "0" also falls
  // through to it.
  if (row.port == 0) row.port = app.port;
  row.permBadges = permBadges(app);
  // Joins unmet permissions with ", ", so {"net-admin","device-tty"} becomes "net-admin,
  // device-tty".
  for (size_t i = 0; i < app.unmetPermissions.size(); ++i) {
    if (i) row.unmet += ", ";
    row.unmet += app.unmetPermissions[i];
  }
  return row;
}

std::string parseInetAddress(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline is still examined: find returns npos, the whole remainder
    // becomes the line, and output becomes empty.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    // Lines starting with "inet6" do not match, because the pattern needs a space right after
    // "inet".
    size_t at = line.find("inet ");
    if (at == std::string_view::npos) continue;
    std::string_view addr = trimBlank(line.substr(at + 5));
    addr = addr.substr(0, addr.find('/'));
    // The runner hands back standard error too; an address is dotted digits
    // only, so a stray diagnostic that mentions "inet " is not mistaken for one.
    addr = addr.substr(0, addr.find_first_of(" \t"));
    if (addr.empty() || addr.find_first_not_of("0123456789.") != std::string_view::npos) continue;
    // Loopback is skipped and scanning continues, so the first other address wins, even on a later
    // interface.
    if (addr != "127.0.0.1") return std::string(addr);
  }
  return {};
}

std::string lookupAppIP(const std::string& appID) {
  RunOutcome run = runCapture({"ip", "netns", "exec", appNamespaceName(appID), "ip", "-4", "addr", "show"});
  // A failed run gives "" without parsing its output.
  if (run.error) return {};
  return parseInetAddress(run.output);
}

std::string renderPanelPage(const PanelPage& page) {
  data ctx;
  ctx.set("Subnet", page.subnet);
  ctx.set("Gateway", page.gateway);
  ctx.set("AppCount", std::to_string(page.apps.size()));
  data apps{data::type::list};
  for (const PanelApp& a : page.apps) {
    data row;
    row.set("ID", a.id);
    // IDQuery and IDPath receive the same percent-encoded id, while ID is passed unencoded.
    row.set("IDQuery", percentEncode(a.id));
    row.set("IDPath", percentEncode(a.id));
    row.set("Name", a.name);
    row.set("Version", a.version);
    row.set("IP", a.ip);
    // The boolean keys drive template sections: HasIP, HasPort and HasUnmet are false for empty
    // strings and for port 0.
    row.set("HasIP", data(!a.ip.empty()));
    row.set("Port", std::to_string(a.port));
    row.set("HasPort", data(a.port != 0));
    row.set("WebPath", a.webPath);
    row.set("Unmet", a.unmet);
    row.set("HasUnmet", data(!a.unmet.empty()));
    row.set("RuntimeMode", std::to_string(a.runtimeMode));
    row.set("ModeClass", std::string(modeClass(a.runtimeMode)));
    // Running, Failed and Other exclude one another and together cover every state string, so each
    // row has exactly one of them true.
    row.set("Running", data(a.state == "running"));
    row.set("Failed", data(a.state == "failed"));
    row.set("Other", data(a.state != "running" && a.state != "failed"));
    row.set("L2", data(a.runtimeMode == 2));
    data badges{data::type::list};
    for (const PermBadge& b : a.permBadges) {
      data badge;
      badge.set("Class", b.cls);
      badge.set("Label", b.label);
      badges.push_back(badge);
    }
    row.set("PermBadges", badges);
    apps.push_back(row);
  }
  ctx.set("Apps", apps);
  // A rendering keeps its error text in the template object.
  static std::mutex renderMu;
  // Only the render call holds the lock; building the context above runs concurrently across
  // requests.
  std::lock_guard lock(renderMu);
  return pageTemplate().render(ctx);
}

void handlePanel(NbpkgManager& mgr, const Request& req, Reply& reply) {
  // Any path other than "/" gets the plain 404, since this handler also receives routes that
  // nothing else matched.
  if (req.path != "/") {
    replyText(reply, 404, "404 page not found");
    return;
  }
  PanelPage page;
  std::vector<InstalledApp> records;
  {
    // The lock covers only reading the network values and copying records by value, so rows are
    // built from a snapshot that later registry changes cannot alter.
    std::lock_guard lock(mgr.mu);
    if (mgr.nm) {
      page.subnet = mgr.nm->Subnet();
      page.gateway = mgr.nm->Gateway();
    }
    records.reserve(mgr.index.size());
    // Null registry entries are skipped and produce no row.
    for (const auto& [id, app] : mgr.index)
      if (app) records.push_back(*app);
  }
  // The lookups run processes and read files: never under the registry lock.
  // One `ip netns exec` per application dominates a render, so a few rows are
  // built at once; the rows keep the registry's order.
  page.apps.resize(records.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each fetch_add hands out a distinct index, so every record is built exactly once and
    // page.apps needs no lock; a thread stops once the counter passes the end.
    for (size_t i; (i = next.fetch_add(1)) < records.size();)
      page.apps[i] = buildPanelRow(
          records[i], [&mgr](const InstalledApp& a) { return loadPanelOptions(mgr, a); }, lookupAppIP);
  };
  {
    std::vector<std::jthread> workers;
    // With 20 records n is 8, so seven extra threads start and the calling thread is the eighth;
    // with 0 or 1 records no extra thread starts.
    size_t n = std::min<size_t>(kRowWorkers, records.size());
    for (size_t i = 1; i < n; ++i) workers.emplace_back(work);
    // Leaving this block joins every jthread, so all rows are complete before rendering.
    work();
  }
  reply.status = 200;
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  reply.body = renderPanelPage(page);
}

void handleListApps(NbpkgManager& mgr, const Request&, Reply& reply) {
  std::string data;
  {
    std::lock_guard lock(mgr.mu);
    // Only the encoding runs under the lock; the reply is written after the lock is released.
    data = encodeIndexCompact(mgr.index);
  }
  writeJSON(reply, 0, "ok", RawJson{std::move(data)});
}

std::vector<std::pair<std::string, std::string>> systemInfo(const Settings& settings, NbpkgManager& mgr,
                                                             const EnvLookup& env) {
  std::string rootfsVer;
  // The version file is looked up in the parent directory of the rootfs path and its text is
  // trimmed; a missing file leaves the value empty.
  if (auto text = readFile(dirName(mgr.rootfs) + "/.nb_rootfs_v1")) rootfsVer = std::string(trimBlank(*text));
  std::string build;
  struct stat st {};
  // The build stamp is the local-time modification time of the file named by argv0; an empty argv0
  // or a failed stat leaves it empty.
  if (!settings.argv0.empty() && ::stat(settings.argv0.c_str(), &st) == 0) build = localTimestamp(st.st_mtime);
  std::string subnet, bridge, gateway;
  {
    std::lock_guard lock(mgr.mu);
    // When the manager has no network manager, subnet, bridge and gateway stay empty.
    if (mgr.nm) {
      subnet = mgr.nm->Subnet();
      bridge = mgr.nm->BridgeIP();
      gateway = mgr.nm->Gateway();
    }
  }
  // The entries are written in sorted key order and handleSystem emits them as given, so a new key
  // must go in its sorted place; NB_GWID is passed through untrimmed.
  return {
      {"bridge_ip", bridge},        {"data_dir", mgr.dataDir},   {"gateway", gateway},
      {"gwid", env("NB_GWID")},     {"panel_port", settings.port}, {"rootfs_ver", rootfsVer},
      {"router_build", build},      {"subnet", subnet},          {"version", settings.version},
  };
}

void handleSystem(const Settings& settings, NbpkgManager& mgr, const Request&, Reply& reply) {
  JsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : systemInfo(settings, mgr, processEnv)) w.key(k).string(v);
  w.endObject();
  writeJSON(reply, 0, "ok", RawJson{w.take()});
}

}  // namespace nb
