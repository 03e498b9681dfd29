// The lifecycle endpoints' replies where no application runs; the successful
// paths run as root in lifecycle_test.cpp.
#include "sandbox/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "registry/nbpkg_manager.h"
#include "remote/blocklist.h"

namespace nb {
namespace {

// Each test gets a fresh manager over a temporary registry and a blocklist holding only
// "evil-app".
class SandboxHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-sandbox-handlers-XXXXXX";
    root_ = mkdtemp(tmpl);
    auto m = NewNbpkgManager(root_ + "/apps", root_ + "/rootfs", nullptr, nullptr);
    ASSERT_TRUE(m);
    mgr_ = std::move(*m);
    processBlocklist().replace({"evil-app"});
  }
  void TearDown() override {
    // The blocklist is reset here so later tests do not see "evil-app".
    processBlocklist().replace({});
    std::filesystem::remove_all(root_);
  }
  // Builds a bare Request with the given method and raw query and passes it straight to the
  // handler, skipping routing and authentication.
  Reply call(void (*h)(NbpkgManager&, const Request&, Reply&), const std::string& method, const std::string& query) {
    Request q;
    q.method = method;
    q.path = "/api/x";
    q.rawQuery = query;
    Reply r;
    h(*mgr_, q, r);
    return r;
  }
  std::string root_;
  std::unique_ptr<NbpkgManager> mgr_;
};

TEST_F(SandboxHandlersTest, Replies) {
  struct Case {
    void (*handler)(NbpkgManager&, const Request&, Reply&);
    std::string method, query, body;
  };
  // "EVIL-APP" is expected to be blocked too, so the match ignores case. When app appears twice,
  // the first value counts. An empty query gives an empty id that Start reports, and ".." never
  // gets past the index lookup.
  const std::vector<Case> cases = {
      {handleStartApp, "POST", "app=EVIL-APP", R"({"code":2,"msg":"应用 'EVIL-APP' 在 Nembra Pellucor 黑名单中"})"},
      {handleStartApp, "GET", "app=evil-app&app=ghost", R"({"code":2,"msg":"应用 'evil-app' 在 Nembra Pellucor 黑名单中"})"},
      {handleStartApp, "GET", "app=ghost", R"({"code":1,"msg":"app not installed: ghost"})"},
      {handleStartApp, "POST", "", R"({"code":1,"msg":"app not installed: "})"},
      {handleStopApp, "DELETE", "app=ghost", R"({"code":1,"msg":"not installed"})"},
      {handleUninstall, "GET", "app=ghost", R"({"code":1,"msg":"not installed"})"},
      {handleUninstall, "POST", "app=..", R"({"code":1,"msg":"not installed"})"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.handler, c.method, c.query);
    // Failures are reported in the JSON code, while the HTTP status stays 200.
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "/apps")) << "an unknown id touches nothing";
}

}  // namespace
}  // namespace nb
