#include "decision.h"

#include <algorithm>

namespace nbshim {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

Decision decideAction(const ShimConfig& cfg, std::string_view name,
                      const std::vector<std::string>& args) {
  const std::string n(name);
  if (contains(cfg.blockAlways, name)) return {Action::Block, n + " is destructive (blocked)"};
  if (contains(cfg.fakeAlways, name)) {
    return {Action::Fake, n + " is a system-control command (fake OK)"};
  }
  if (contains(cfg.passthroughCmds, name)) {
    // Keywords are searched in the arguments joined by single blanks, so a
    // configured keyword that holds a blank can span two arguments.
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += args[i];
    }
    for (const auto& keyword : cfg.hostKeywords) {
      if (joined.find(keyword) != std::string::npos) {
        return {Action::Fake, "references host resource (" + keyword + ")"};
      }
    }
    return {Action::Passthrough, "executing in sandbox namespace"};
  }
  return {Action::Passthrough, "default passthrough"};
}

}  // namespace nbshim
