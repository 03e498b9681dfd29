#include "http/cross_origin.h"

#include <gtest/gtest.h>

namespace nb {
namespace {

// Rows are grouped by the rule they exercise: fetch metadata, the Origin fallback, neither header,
// WebSocket upgrades and the top-level navigation exemption.
TEST(CrossOriginTest, Table) {
  struct Case {
    std::string method, path;
    Headers headers;
    bool refused;
  };
  // One shared Host line. The rows that pass it alone, or pass nothing, model clients that send
  // neither Sec-Fetch-Site nor Origin.
  const Headers host = {{"Host", "192.168.1.1:8080"}};
  // Host goes first and the row's own headers follow it, so lookups of other names are unaffected
  // by the order.
  auto with = [&](Headers extra) {
    Headers h = host;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::vector<Case> cases = {
      // Fetch metadata decides when present.
      {"POST", "/api/start", with({{"Sec-Fetch-Site", "cross-site"}}), true},
      {"POST", "/api/start", with({{"Sec-Fetch-Site", "same-site"}}), true},
      {"POST", "/api/start", with({{"sec-fetch-site", "Cross-Site"}}), true},
      {"POST", "/api/start", with({{"Sec-Fetch-Site", "same-origin"}}), false},
      {"GET", "/api/apps", with({{"Sec-Fetch-Site", "none"}}), false},
      {"POST", "/api/start", with({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://192.168.1.1:8080"}}), true},
      // Without it, the Origin must be the request's own host.
      {"POST", "/api/start", with({{"Origin", "http://evil.example"}}), true},
      {"POST", "/api/start", with({{"Origin", "null"}}), true},
      {"POST", "/api/start", with({{"Origin", "http://192.168.1.1"}}), true},
      {"POST", "/api/start", with({{"Origin", "http://192.168.1.1:8080"}}), false},
      {"POST", "/api/start", with({{"Origin", "HTTPS://192.168.1.1:8080"}}), false},
      {"POST", "/api/start", {{"Origin", "http://192.168.1.1:8080"}}, true},
      {"POST", "/api/start", with({{"Sec-Fetch-Site", "unknown"}, {"Origin", "http://evil.example"}}), true},
      // Neither header: curl and scripts.
      {"POST", "/api/clear-apps", host, false},
      {"POST", "/api/clear-apps", {}, false},
      // WebSocket upgrades to the terminal.
      {"GET", "/ttyd/demo/ws", with({{"Upgrade", "websocket"}, {"Origin", "http://evil.example"}}), true},
      {"GET", "/ttyd/demo/ws", with({{"Upgrade", "websocket"}, {"Sec-Fetch-Site", "cross-site"}}), true},
      {"GET", "/ttyd/demo/ws", with({{"Upgrade", "websocket"}, {"Origin", "http://192.168.1.1:8080"}}), false},
      // Top-level navigations to the panel and to an application's page.
      {"GET", "/", with({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}), false},
      {"GET", "/web/demo/", with({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}), false},
      {"GET", "/web", with({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}), false},
      {"GET", "/", with({{"Origin", "http://evil.example"}}), false},
      // ... but not framed, fetched by script, posted, or elsewhere.
      {"GET", "/", with({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}), true},
      {"GET", "/web/demo/api", with({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}), true},
      {"POST", "/web/demo/", with({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}), true},
      {"GET", "/api/apps", with({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}), true},
      {"GET", "/ttyd/demo/", with({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}), true},
  };
  // Every row runs independently. The Request is built fresh each time, and readBody stays unset
  // because the check never reads a body.
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    // The failure message lists the method, the path and every header, so a failing row can be
    // found in the table.
    std::string desc = c.method + " " + c.path;
    for (const auto& [k, v] : c.headers) desc += " " + k + "=" + v;
    EXPECT_EQ(crossOriginRefused(req), c.refused) << desc;
  }
}

}  // namespace
}  // namespace nb
