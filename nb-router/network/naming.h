// How an application id becomes the names of its network: one token, used by
// every subsystem that needs the namespace or the veth names of an application.
#pragma once

#include <string>
#include <string_view>

namespace nb {

// Lower-cases the id (Unicode), replaces every character other than a-z, 0-9
// and '-' by one '-' (each invalid UTF-8 byte being one character) and keeps
// the first 12 bytes. Distinct ids may share a token.
std::string sanitizeAppID(std::string_view id);

// "app-" followed by the token.
std::string appNamespaceName(std::string_view id);

// "v<token>b", the end enslaved to the bridge, and "v<token>a", the end moved
// into the application's namespace.
std::string vethBridgeName(std::string_view id);
std::string vethAppName(std::string_view id);

}  // namespace nb
