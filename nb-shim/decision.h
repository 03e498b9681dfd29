#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace nbshim {

enum class Action { Passthrough, Fake, Block };

struct Decision {
  Action action;
  std::string reason;

  bool operator==(const Decision&) const = default;
};

// Block, fake or pass through the command `name` called with `args`; the first
// rule that applies wins.
Decision decideAction(const ShimConfig& cfg, std::string_view name,
                      const std::vector<std::string>& args);

}  // namespace nbshim
