// Refusal of requests that a browser sends on behalf of another site. The
// browser attaches the panel's basic-auth credentials to cross-site requests
// too, so without this any page the developer visits could drive the API.
#pragma once

#include "http/message.h"

namespace nb {

// True when the request is to be answered 403: Sec-Fetch-Site "cross-site"
// or "same-site", or, without a usable Sec-Fetch-Site, an Origin that is not
// the request's own Host (WebSocket upgrades included). Requests with neither
// header (curl, scripts) pass, and so do top-level GET navigations to "/" and
// below "/web/", so links to the panel and to an application's page work.
bool crossOriginRefused(const Request& req);

}  // namespace nb
