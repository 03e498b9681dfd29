#include "panel/panel.h"

#include <mutex>

#include "http/envelope.h"
#include "registry/nbpkg_manager.h"

namespace nb {

void handlePanel(const Request& req, Reply& reply) {
  if (req.path != "/") {
    replyText(reply, 404, "404 page not found");
    return;
  }
  reply.status = 200;
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  reply.body =
      "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">"
      "<title>Nembra Pellucor</title><link rel=\"icon\" href=\"/favicon.ico\"></head>"
      "<body><h1>Nembra Pellucor</h1><p>控制台页面尚未就绪；API 位于 /api/apps。</p></body></html>\n";
}

void handleListApps(NbpkgManager& mgr, const Request&, Reply& reply) {
  std::string data;
  {
    std::lock_guard lock(mgr.mu);
    data = encodeIndexCompact(mgr.index);
  }
  writeJSON(reply, 0, "ok", RawJson{std::move(data)});
}

}  // namespace nb
