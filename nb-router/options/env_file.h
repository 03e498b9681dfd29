// The per-application environment file: NAME=value lines, read leniently and
// written one line per declared option.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nb {

inline constexpr char envKeyPattern[] = "^[A-Za-z_][A-Za-z0-9_]*$";
// Whether name matches envKeyPattern.
bool isEnvKey(std::string_view name);

using EnvMap = std::unordered_map<std::string, std::string>;

// Reads lines from fd until its end or a line of 64 KiB or more (which ends
// the reading; what came before stays). Never fails.
EnvMap readEnvFd(int fd);
// The entries of the file at path; empty when it cannot be opened or is not a
// regular file. A last link in path is not followed.
EnvMap readEnv(const std::string& path);
// The same for rel beneath dirfd, reached without following any link; only a
// regular file with one link is read, since the application can plant links
// to host files in its own tree.
EnvMap readEnvAt(int dirfd, const std::string& rel);

// The file's bytes: every NAME=value followed by "\n"; "\n" alone when empty.
std::string encodeEnv(const std::vector<std::pair<std::string, std::string>>& lines);

}  // namespace nb
