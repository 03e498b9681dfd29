#pragma once

#include <string>

#include "http/message.h"

namespace nb {

extern const char* const kFaviconBase64;

// The icon's PNG bytes, decoded once; start-up aborts when the embedded text
// does not decode, which would be a defect of the build.
const std::string& faviconPNG();

void handleFavicon(const Request& req, Reply& reply);

}  // namespace nb
