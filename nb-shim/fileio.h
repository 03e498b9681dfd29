#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nbshim {

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Writes all of `data`, retrying short writes and interrupted calls.
bool writeAll(int fd, std::string_view data);

// The text of an errno value in lower case ("permission denied"), the form in
// which the shim's messages print system errors.
std::string errnoText(int err);

}  // namespace nbshim
