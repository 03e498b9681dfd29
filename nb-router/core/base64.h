#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nb {

// Standard base64 with padding; line breaks are skipped. nullopt when the text
// is not valid base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace nb
