/*
 * Builds the error for a failed system call: "what path: strerror(err)", keeping errno as the
 * code.
 */
#include "error.h"

#include <cstring>

namespace nb {

std::unexpected<Error> sysFail(std::string_view what, std::string_view path, int err) {
  std::string msg(what);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  return std::unexpected(Error{std::move(msg), err});
}

}  // namespace nb
