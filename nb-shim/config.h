#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nbshim {

// The four command lists the decision works from (`shimConfig`).
struct ShimConfig {
  std::vector<std::string> fakeAlways;
  std::vector<std::string> blockAlways;
  std::vector<std::string> hostKeywords;
  std::vector<std::string> passthroughCmds;
};

ShimConfig builtinConfig();

// Lays the lists of a configuration text over the built-in ones. Text that is
// not JSON, or a list key holding the wrong type, leaves every built-in list
// in force; otherwise each list that has at least one entry replaces its
// built-in counterpart.
ShimConfig parseConfig(std::string_view text);

// parseConfig over the file's content; an unreadable file gives the built-in
// lists.
ShimConfig loadConfig(const std::string& path);

}  // namespace nbshim
