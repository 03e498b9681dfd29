#include "options/handlers.h"

#include <fcntl.h>

#include "http/envelope.h"
#include "options/app_options.h"
#include "options/env_file.h"
#include "registry/nbpkg_manager.h"
#include "sandbox/app_fs.h"
#include "sandbox/app_paths.h"
#include "sandbox/sandbox.h"

namespace nb {
namespace {

constexpr size_t kMaxBody = 65536;

// The body when it fits the limit; nullopt when it is longer or unreadable.
std::optional<std::string> readLimitedBody(const Request& req) {
  std::string body;
  if (!req.readBody) return body;
  char buf[8192];
  for (;;) {
    auto n = req.readBody(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return body;
    body.append(buf, *n);
    if (body.size() > kMaxBody) return std::nullopt;
  }
}

// The new value of every declared option, in declaration order, or the
// reply's message for the first one that fails.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> checkValues(
    const std::vector<appOption>& options, const Json& body) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& o : options) {
    std::string value = o.value;
    if (auto it = body.find(o.attrName); it != body.end()) value = it->get<std::string>();
    if (!isEnvKey(o.attrName) || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected("invalid option: " + o.attrName);
    if (o.required && value.empty()) return std::unexpected("required: " + o.attrName);
    if (o.type == "integer" && !isDecimalInt(value)) return std::unexpected("not integer: " + o.attrName);
    lines.emplace_back(o.attrName, std::move(value));
  }
  return lines;
}

// Replaces the environment file with a fresh one: the directory belongs to
// the application, so the old entry may be anything and is never written
// through.
Result<void> saveEnvFile(const std::string& appDir, int64_t uid, const std::string& content) {
  auto dir = openDaemonDir(appDir);
  if (!dir) return std::unexpected(dir.error());
  if (auto d = makeDirsBeneath(dir->get(), kEnvFileDir, 0755); !d) return std::unexpected(d.error());
  auto fd = createFreshBeneath(dir->get(), kEnvFileRel, 0644);
  if (!fd) return std::unexpected(fd.error());
  if (auto m = chmodFd(fd->get(), 0644); !m) return m;
  if (auto w = writeAllFd(fd->get(), content); !w) return w;
  // The application reads its own settings; a failure leaves them root's.
  (void)chownFd(fd->get(), uid);
  return {};
}

}  // namespace

void handleAppOptions(NbpkgManager& mgr, const Request& req, Reply& reply) {
  const std::string id = req.query("app");
  auto app = recordOf(mgr, id);
  if (!app) {
    writeJSON(reply, 3, "app not found");
    return;
  }
  auto loaded = loadAppOptions(mgr, *app);
  if (!loaded) {
    writeJSON(reply, 4, "option.json not found or invalid: " + loaded.error().msg);
    return;
  }
  if (req.method == "GET") {
    JsonWriter w;
    w.beginObject().key("options");
    if (loaded->options.empty()) {
      w.null();
    } else {
      w.beginArray();
      for (const auto& o : loaded->options) writeAppOption(w, o);
      w.endArray();
    }
    w.endObject();
    writeJSON(reply, 0, "ok", RawJson{w.take()});
    return;
  }
  if (req.method != "POST") {
    reply.status = 405;
    reply.body.clear();
    return;
  }
  auto body = readLimitedBody(req);
  std::optional<Json> doc = body ? parseJson(*body) : std::nullopt;
  bool valid = doc && doc->is_object();
  if (valid)
    for (const auto& v : *doc) valid = valid && v.is_string();
  if (!valid) {
    writeJSON(reply, 3, "invalid json");
    return;
  }
  auto lines = checkValues(loaded->options, *doc);
  if (!lines) {
    writeJSON(reply, 3, lines.error());
    return;
  }
  if (auto s = saveEnvFile(mgr.appDir(id), app->uid, encodeEnv(*lines)); !s) {
    writeJSON(reply, 5, s.error().msg);
    return;
  }
  // The application reads its environment only when it starts.
  (void)Stop(mgr, id);
  if (auto r = Start(mgr, id); !r) {
    writeJSON(reply, 5, "saved, restart failed: " + r.error().msg);
    return;
  }
  writeJSON(reply, 0, "配置已保存并重启");
}

}  // namespace nb
