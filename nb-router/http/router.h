// The route table: exact paths and subtrees (patterns ending in "/"), the
// longest match wins; unclean paths and subtree roots without their slash are
// redirected.
#pragma once

#include <string>
#include <vector>

#include "http/message.h"

namespace nb {

class Router {
 public:
  void handle(std::string pattern, Handler h);
  void serve(const Request& req, Reply& reply) const;

  // The pattern that serves this clean path, or nullptr.
  const std::string* match(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* find(std::string_view path) const;
  bool hasExact(std::string_view path) const;

  std::vector<Route> routes_;
};

// "/a/./b//c/../" becomes "/a/b/": rooted, no dot elements, no repeated
// slashes, a trailing slash kept.
std::string cleanRequestPath(std::string_view p);

// Escapes a path for a Location header.
std::string escapePath(std::string_view p);

// A 301 to url, with the short HTML body that GET and HEAD requests get.
void replyRedirect(const Request& req, Reply& reply, const std::string& url);

}  // namespace nb
