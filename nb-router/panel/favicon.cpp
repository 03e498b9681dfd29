/*
 * Serves the embedded PNG at /favicon.ico, decoding its base64 text once into a function-local
 * static and answering any other path with a plain 404.
 */
#include "panel/favicon.h"

#include <cstdlib>

#include "core/base64.h"

namespace nb {

const std::string& faviconPNG() {
  static const std::string png = [] {
    auto decoded = base64Decode(kFaviconBase64);
    // A failed decode aborts on first use instead of serving an empty icon.
    if (!decoded) std::abort();
    return std::move(*decoded);
  }();
  return png;
}

void handleFavicon(const Request& req, Reply& reply) {
  if (req.path != "/favicon.ico") {
    replyText(reply, 404, "404 page not found");
    return;
  }
  reply.status = 200;
  reply.setHeader("Content-Type", "image/png");
  reply.setHeader("Cache-Control", "public, max-age=86400");
  reply.body = faviconPNG();
}

}  // namespace nb
