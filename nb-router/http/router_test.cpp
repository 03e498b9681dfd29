/*
 * Tests the router against a copy of the daemon's route table, along with the redirect body, the
 * JSON envelope and query decoding. Each table handler writes its own pattern into the body, so a
 * case can name the route it expects. For 301 cases the expected text is the Location instead.
 */
#include <gtest/gtest.h>

#include "http/envelope.h"
#include "http/router.h"

namespace nb {
namespace {

// The daemon's table, each handler answering with its pattern.
Router tableRouter() {
  Router r;
  // "/api" is registered both exactly and as a subtree, so it is served directly. "/ttyd" and
  // "/web" exist only as subtrees and are redirected.
  for (const char* p : {"/api/", "/api", "/favicon.ico", "/", "/api/apps", "/api/install", "/ttyd/", "/web/"}) {
    std::string name = p;
    r.handle(p, [name](const Request&, Reply& reply) { reply.body = name; });
  }
  return r;
}

// bodyOrLocation holds the Location for 301 cases and the body otherwise.
struct RouteCase {
  const char* path;
  const char* query;
  int status;
  const char* bodyOrLocation;
};

class RouterTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTest, Routes) {
  const auto& c = GetParam();
  Router r = tableRouter();
  Request req;
  req.method = "GET";
  req.path = c.path;
  req.rawQuery = c.query;
  Reply reply;
  r.serve(req, reply);
  EXPECT_EQ(reply.status, c.status) << c.path;
  if (c.status == 301) {
    EXPECT_EQ(reply.header("Location"), c.bodyOrLocation) << c.path;
  } else {
    EXPECT_EQ(reply.body, c.bodyOrLocation) << c.path;
  }
}

// "/favicon.ico/" falls to "/" because favicon has no subtree. "/a b" is served because the path
// is already clean. "/x/../a b" redirects with the blank encoded as %20. "/.." cleans to "/". A
// query such as "q=1" is carried onto the redirect.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    ::testing::Values(RouteCase{"/api/apps", "", 200, "/api/apps"},
                      RouteCase{"/api/apps/", "", 200, "/api/"},
                      RouteCase{"/api/apps/x", "", 200, "/api/"},
                      RouteCase{"/api/unknown", "", 200, "/api/"},
                      RouteCase{"/api", "", 200, "/api"},
                      RouteCase{"/api/", "", 200, "/api/"},
                      RouteCase{"/ttyd", "", 301, "/ttyd/"},
                      RouteCase{"/web", "a=1", 301, "/web/?a=1"},
                      RouteCase{"/web/x/y", "", 200, "/web/"},
                      RouteCase{"/a/../api/apps", "", 301, "/api/apps"},
                      RouteCase{"//api//apps", "", 301, "/api/apps"},
                      RouteCase{"/api/./install", "q=1", 301, "/api/install?q=1"},
                      RouteCase{"/ttyd/../web/", "", 301, "/web/"},
                      RouteCase{"/..", "", 301, "/"},
                      RouteCase{"/a b", "", 200, "/"},
                      RouteCase{"/x/../a b", "", 301, "/a%20b"},
                      RouteCase{"/favicon.ico", "", 200, "/favicon.ico"},
                      RouteCase{"/favicon.ico/", "", 200, "/"},
                      RouteCase{"/index.html", "", 200, "/"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The cleaned path "/<b>" is percent-encoded for Location. The HTML body then has nothing left to
// escape, so it repeats the encoded form.
TEST(Router, RedirectBodyIsEscapedHtml) {
  Router r = tableRouter();
  Request req;
  req.method = "GET";
  req.path = "/x/../<b>";
  Reply reply;
  r.serve(req, reply);
  EXPECT_EQ(reply.header("Location"), "/%3Cb%3E");
  EXPECT_EQ(reply.body, "<a href=\"/%3Cb%3E\">Moved Permanently</a>.\n\n");
}

TEST(Envelope, DataPresentOnlyWhenSupplied) {
  Reply a, b, c;
  writeJSON(a, 0, "ok");
  writeJSON(b, 0, "ok", RawJson{"null"});
  writeJSON(c, 3, "bad <id> & more");
  EXPECT_EQ(a.body, R"({"code":0,"msg":"ok"})");
  EXPECT_EQ(b.body, R"({"code":0,"data":null,"msg":"ok"})");
  EXPECT_EQ(c.body, R"({"code":3,"msg":"bad \u003cid\u003e \u0026 more"})");
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.status, 200);
}

// "app" takes its first occurrence and decodes "%2F" and '+'. "empty" has no '=' and gives "".
// "bad" has a malformed escape and no later pair, so it also gives "".
TEST(Request, QueryValuesAreDecoded) {
  Request req;
  req.rawQuery = "app=a%2Fb+c&limit=5&empty&app=second&bad=%zz";
  EXPECT_EQ(req.query("app"), "a/b c");
  EXPECT_EQ(req.query("limit"), "5");
  EXPECT_EQ(req.query("empty"), "");
  EXPECT_EQ(req.query("missing"), "");
  EXPECT_EQ(req.query("bad"), "");
}

}  // namespace
}  // namespace nb
