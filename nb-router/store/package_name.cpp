/*
 * Classifies an uploaded file name as a package by its extension, ignoring letter case.
 */
#include <cctype>

#include "store/handlers.h"

namespace nb {

bool acceptedPackageName(std::string_view filename) {
  std::string name(filename);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash doesn't count, so "x.npkg/a" has no extension.
  std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? name.substr(dot) : "";
  return ext == ".npkg" || ext == ".nbpkg" || name.ends_with(".tar.gz");
}

}  // namespace nb
