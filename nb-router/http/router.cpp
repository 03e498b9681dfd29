/*
 * Maps clean request paths to handlers. serve cleans the path and answers 301 when the clean form
 * differs from the request, or when only the slash-ended subtree pattern is registered. Otherwise
 * it calls the handler of the longest matching pattern, or answers 404. Routes keep their
 * registration order, and that order decides only between patterns of equal length.
 */
#include "http/router.h"

#include "core/files.h"

namespace nb {

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  // A relative path is rooted first. The input's trailing slash is then restored on the cleaned
  // result, unless that result is just "/".
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanPath(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// Reserved characters that are legal in a path stay literal. For example, "/a b" becomes "/a%20b"
// and "/<b>" becomes "/%3Cb%3E".
std::string escapePath(std::string_view p) { return percentEncode(p, "$&+,/:;=@"); }

static std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The url goes into Location as given. The HTML body escapes it and is sent only for GET and HEAD;
// other methods keep whatever body the reply had.
void replyRedirect(const Request& req, Reply& reply, const std::string& url) {
  reply.status = 301;
  reply.setHeader("Location", url);
  if (req.method == "GET" || req.method == "HEAD") {
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
    reply.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  }
}

void Router::handle(std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(pattern), std::move(h)});
}

// A subtree pattern matches by prefix and an exact pattern only by equality. With a strict ">",
// the first registered of two equal-length matches wins. For example, "/api/apps/x" matches "/"
// and "/api/" and gets "/api/".
const Router::Route* Router::find(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool subtree = r.pattern.ends_with('/');
    bool hit = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

// Subtree patterns count only as their literal text here; "/ttyd/" is exact for "/ttyd/" alone.
bool Router::hasExact(std::string_view path) const {
  for (const auto& r : routes_)
    if (r.pattern == path) return true;
  return false;
}

const std::string* Router::match(std::string_view path) const {
  const Route* r = find(path);
  return r ? &r->pattern : nullptr;
}

void Router::serve(const Request& req, Reply& reply) const {
  std::string path = cleanRequestPath(req.path);
  std::string query = req.rawQuery.empty() ? "" : "?" + req.rawQuery;
  // A path with no exact route whose slash form is registered, such as "/ttyd", is sent to
  // "/ttyd/". This check runs before the cleanliness check, so an unclean slashless path reaches
  // its final form in one redirect.
  if (!path.ends_with('/') && !hasExact(path) && hasExact(path + "/")) {
    replyRedirect(req, reply, escapePath(path + "/") + query);
    return;
  }
  // req.path is already percent-decoded, so this compares decoded text. For example, "//api//apps"
  // is redirected to "/api/apps", with the query kept.
  if (path != req.path) {
    replyRedirect(req, reply, escapePath(path) + query);
    return;
  }
  if (const Route* r = find(path)) {
    r->handler(req, reply);
    return;
  }
  replyText(reply, 404, "404 page not found\n");
}

}  // namespace nb
