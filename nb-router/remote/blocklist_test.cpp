/*
 * Tests the blocklist in memory, then fetches from a loopback test HTTP server whose answers each
 * test sets per path. The log is captured into a string to check the messages. The cases cover
 * tolerant parsing, HTTP and parse failures, the redirect limit, keeping the old list on failure,
 * the disable switch and the URL setting.
 */
#include "remote/blocklist.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <map>
#include <sstream>

#include "core/log.h"
#include "remote/testing/http_server.h"

namespace nb {
namespace {

using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

TEST(Blocklist, EntriesAreTrimmedAndLowerCasedLookupsOnlyLowerCased) {
  Blocklist list;
  // Three names survive: the em-space entry (U+2003) trims to empty like the blank and whitespace
  // entries, and the no-break and ideographic spaces around "Ünïcode" are trimmed too.
  list.replace({" My-App ", "\tOTHER\n", "", "   ", "\u00a0Ünïcode\u3000", "\u2003"});
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(list.contains("my-app"));
  EXPECT_TRUE(list.contains("MY-APP"));
  EXPECT_TRUE(list.contains("other"));
  EXPECT_FALSE(list.contains(" my-app"));  // lookups are not trimmed
  EXPECT_FALSE(list.contains(""));
  EXPECT_TRUE(list.contains("ünïcode"));
  EXPECT_TRUE(list.contains("ÜNÏCODE"));

  // replace swaps the whole set instead of merging, so "my-app" is gone.
  list.replace({"next"});
  EXPECT_FALSE(list.contains("my-app"));
  EXPECT_TRUE(list.contains("next"));
}

// Serves blockname.json variants on loopback and captures the log.
class BlocklistFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fetch honours proxy settings; these tests talk to loopback only.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    // Routes log output into log_ until TearDown restores the default logger.
    initEarlyLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // Port 0 lets the system pick a free port; origin() reports the chosen one.
    auto s = TestHttpServer::start("127.0.0.1", 0, [this](const TestRequest& r) { return route(r); });
    ASSERT_TRUE(s) << s.error().msg;
    server_ = std::move(*s);
  }
  void TearDown() override {
    server_.reset();
    initEarlyLogger();
  }

  TestResponse route(const TestRequest& r) {
    // mu_ guards docs_ between serve in the test body and route as the server answers.
    std::lock_guard lock(mu_);
    if (r.target.starts_with("/hop/")) {
      // /hop/N redirects to /hop/N-1 and /hop/0 to /good.json, so /hop/9 takes ten redirects and
      // /hop/10 takes eleven.
      int n = std::stoi(r.target.substr(5));
      return n == 0 ? testing::redirectTo("/good.json") : testing::redirectTo("/hop/" + std::to_string(n - 1));
    }
    auto it = docs_.find(r.target);
    if (it == docs_.end()) {
      TestResponse missing;
      missing.status = 404;
      return missing;
    }
    return it->second;
  }
  // Serving a target again replaces its earlier response, which lets one test change the document
  // between refreshes.
  void serve(const std::string& target, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    TestResponse r;
    r.status = status;
    r.body = std::move(body);
    docs_[target] = r;
  }
  std::string url(const std::string& target) const { return server_->origin() + target; }
  std::string takeLog() {
    std::string s = log_.str();
    // Clears the captured text so each check sees only the messages logged since the previous
    // take.
    log_.str("");
    return s;
  }

  std::ostringstream log_;
  std::mutex mu_;
  std::map<std::string, TestResponse> docs_;
  std::unique_ptr<TestHttpServer> server_;
};

TEST_F(BlocklistFetch, ReadsTheDocumentTolerantly) {
  serve("/good.json", R"({"_comment":"c","_format":"f","_updated":"u","blocked":["A"," b "],"extra":1})");
  // Neither member is spelled "blocked", yet "y" is read: member names are matched
  // case-insensitively, and the later one wins.
  serve("/cased.json", R"({"BLOCKED":["x"],"Blocked":["y"]})");
  serve("/null.json", "null");
  serve("/null-list.json", R"({"blocked":null})");

  auto good = fetchBlocklist(url("/good.json"));
  ASSERT_TRUE(good) << good.error().msg;
  EXPECT_EQ(good->comment, "c");
  EXPECT_EQ(good->format, "f");
  EXPECT_EQ(good->updated, "u");
  EXPECT_EQ(good->blocked, (std::vector<std::string>{"A", " b "}));

  auto cased = fetchBlocklist(url("/cased.json"));
  ASSERT_TRUE(cased) << cased.error().msg;
  // Entries come back as sent, untrimmed; trimming happens only in Blocklist::replace.
  EXPECT_EQ(cased->blocked, std::vector<std::string>{"y"});  // the later member wins

  // A null document and a null "blocked" both parse as an empty list instead of failing.
  for (const char* t : {"/null.json", "/null-list.json"}) {
    auto r = fetchBlocklist(url(t));
    ASSERT_TRUE(r) << t << ": " << r.error().msg;
    EXPECT_TRUE(r->blocked.empty()) << t;
  }
}

TEST_F(BlocklistFetch, Failures) {
  serve("/gone.json", R"({"blocked":["a"]})", 404);
  serve("/error.json", R"({"blocked":["a"]})", 500);
  // 201 is a success status but still counts as a failure, since only 200 is accepted.
  serve("/created.json", R"({"blocked":["a"]})", 201);
  serve("/broken.json", R"({"blocked":["a")");
  serve("/wrong.json", R"({"blocked":"a"})");
  serve("/wrong-item.json", R"({"blocked":["a",1]})");
  serve("/array.json", R"(["a"])");

  for (const char* t : {"/gone.json", "/error.json", "/created.json"}) {
    auto r = fetchBlocklist(url(t));
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().msg, "EOF") << t;
  }
  for (const char* t : {"/broken.json", "/wrong.json", "/wrong-item.json", "/array.json"})
    EXPECT_FALSE(fetchBlocklist(url(t))) << t;

  // Nobody listens on the port of a stopped server.
  std::string dead = url("/good.json");
  // Stopping the server leaves its port closed, so the request fails at connection time with
  // curl's error.
  server_.reset();
  auto r = fetchBlocklist(dead);
  ASSERT_FALSE(r);
  // The connection error message starts with Get and the quoted URL.
  EXPECT_TRUE(r.error().msg.starts_with("Get \"" + dead + "\": ")) << r.error().msg;
}

TEST_F(BlocklistFetch, FollowsUpToTenRedirects) {
  serve("/good.json", R"({"blocked":["a"]})");
  auto ten = fetchBlocklist(url("/hop/9"));
  ASSERT_TRUE(ten) << ten.error().msg;
  EXPECT_EQ(ten->blocked, std::vector<std::string>{"a"});
  // Eleven redirects exceed the limit of ten, so the fetch fails.
  EXPECT_FALSE(fetchBlocklist(url("/hop/10")));
}

TEST_F(BlocklistFetch, FailedRefreshKeepsTheOldList) {
  Blocklist list;
  serve("/list.json", R"({"blocked":[" Evil-App ","OTHER"]})");
  refreshBlocklist(list, url("/list.json"));
  EXPECT_TRUE(list.contains("evil-app"));
  std::string logged = takeLog();
  // The count in the message is the size after trimming and lower-casing.
  EXPECT_NE(logged.find("[nb] blocklist 已刷新，共 2 个名字\n"), std::string::npos) << logged;

  serve("/list.json", "", 503);
  refreshBlocklist(list, url("/list.json"));
  EXPECT_TRUE(list.contains("evil-app"));
  EXPECT_TRUE(list.contains("other"));
  // The failure message carries the fetch error, here "EOF" from the 503.
  EXPECT_NE(takeLog().find("[nb] blocklist: 拉 blockname.json 失败（用旧数据）: EOF\n"), std::string::npos);

  serve("/list.json", R"({"blocked":"evil-app"})");
  refreshBlocklist(list, url("/list.json"));
  // A wrong-typed "blocked" fails parsing, so both old names stay.
  EXPECT_EQ(list.size(), 2u);

  serve("/list.json", R"({"blocked":[]})");
  refreshBlocklist(list, url("/list.json"));
  // A well-formed empty list does replace, so refreshing can clear the set.
  EXPECT_EQ(list.size(), 0u);
}

TEST_F(BlocklistFetch, SwitchDisablesForTheWholeRun) {
  serve("/list.json", R"({"blocked":["evil-app"]})");
  for (const char* value : {"", "0", "true", "1 ", "yes"}) {
    Blocklist list;
    // Each near-miss value leaves the list enabled, and a refresh still fills it.
    EXPECT_FALSE(applyBlocklistSwitch([&](const char*) { return std::string(value); }, list)) << value;
    refreshBlocklist(list, url("/list.json"));
    EXPECT_TRUE(list.contains("evil-app")) << value;
  }
  takeLog();

  Blocklist list;
  list.replace({"evil-app"});
  // The server's connection count shows whether the disabled refresh makes any request.
  int before = server_->connections();
  auto env = [](const char* name) { return std::string(name) == "NB_DISABLE_BLOCKLIST" ? "1" : ""; };
  EXPECT_TRUE(applyBlocklistSwitch(env, list));
  EXPECT_EQ(takeLog().find("[nb] ⚠ blocklist 已通过 NB_DISABLE_BLOCKLIST=1 禁用（仅 debug 用）\n") != std::string::npos,
            true);
  EXPECT_FALSE(list.contains("evil-app"));
  refreshBlocklist(list, url("/list.json"));
  // After disable, replace is ignored too, so the name stays absent.
  list.replace({"evil-app"});
  EXPECT_FALSE(list.contains("evil-app"));
  EXPECT_EQ(server_->connections(), before);  // the refresher no longer fetches
}

TEST(BlocklistURL, SettingOrDefault) {
  EXPECT_EQ(blocklistURL([](const char*) { return std::string(); }),
            "https://appmarket.nembra.com/download/blockname.json");
  // Any value of the variable is used as given, without validation.
  auto env = [](const char* n) { return std::string(n) == "NB_BLOCKLIST_URL" ? "http://127.0.0.1:9/b.json" : ""; };
  EXPECT_EQ(blocklistURL(env), "http://127.0.0.1:9/b.json");
}

}  // namespace
}  // namespace nb
