// HTTP basic authentication in front of every route.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"

namespace nb {

struct BasicCredentials {
  std::string user;
  std::string pass;
};

// The credentials of an "Authorization: Basic ..." header; nullopt when the
// header is malformed.
std::optional<BasicCredentials> parseBasicAuth(std::string_view header);

// Compares in time independent of where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Passes requests with the panel user's credentials to next; answers every
// other request with 401.
Handler requireBasicAuth(std::string user, std::string pass, Handler next);

}  // namespace nb
