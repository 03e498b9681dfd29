// Whole-file reads and crash-safe replacement of daemon-owned files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.h"

namespace nb {

Result<std::string> readFile(const std::string& path);

// Writes a temporary file beside path, syncs it, gives it mode and renames it
// over path, so readers see either the old or the new content, never a mix.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p with the given mode for the directories it creates.
Result<void> makeDirs(const std::string& path, mode_t mode);

// Go-style path helpers: dirName("a") is ".", dirName("/a/b") is "/a".
std::string cleanPath(std::string_view path);
std::string dirName(std::string_view path);

}  // namespace nb
