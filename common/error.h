// The one error value of the daemon and the launcher. Context is added where a
// failure starts (the call, the path, errno); each layer above adds one short
// lower-case prefix with wrap().
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace nb {

struct Error {
  std::string msg;
  int code = 0;  // errno where the failure came from a system call, else 0

  Error wrap(std::string_view prefix) const& {
    return Error{std::string(prefix) + ": " + msg, code};
  }
  Error wrap(std::string_view prefix) && {
    msg.insert(0, std::string(prefix) + ": ");
    return std::move(*this);
  }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg, int code = 0) {
  return std::unexpected(Error{std::move(msg), code});
}

// "open /x/y: No such file or directory", keeping errno for callers that branch on it.
std::unexpected<Error> sysFail(std::string_view what, std::string_view path, int err);

}  // namespace nb
