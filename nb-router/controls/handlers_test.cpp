/*
 * Drives the four handlers through the RegistryTest fixture. addApp registers records, call
 * invokes a handler with a method and a query, and the exact JSON body is compared. The test
 * records cannot really start, so restarts end in the listed start errors.
 */
#include "controls/handlers.h"

#include <gtest/gtest.h>

#include "options/test_registry.h"

namespace nb {
namespace {

class ControlsHandlerTest : public testing::RegistryTest {};

TEST_F(ControlsHandlerTest, RestartAll) {
  // With an empty registry, both lists are written as null.
  EXPECT_EQ(call(handleRestartAll, "GET", "").body, R"({"code":0,"data":{"failed":null,"restarted":null},"msg":"ok"})");
  addApp("idle", "stopped");
  addApp("broken", "failed");
  // Only "running" applications are picked up. The stopped and failed ones are left untouched, and
  // GET and POST are handled alike.
  EXPECT_EQ(call(handleRestartAll, "POST", "").body, R"({"code":0,"data":{"failed":null,"restarted":null},"msg":"ok"})");
  // The test records cannot start: the stop happens, the start's error is listed.
  addApp("a", "running");
  addApp("b", "running");
  EXPECT_EQ(call(handleRestartAll, "POST", "").body,
            R"({"code":0,"data":{"failed":["a:host-native mode not available","b:host-native mode not available"],"restarted":null},"msg":"ok"})");
  // "a" was stopped before its start failed, so it stays stopped.
  EXPECT_EQ(mgr_->index["a"]->state, "stopped");
  EXPECT_EQ(mgr_->index["idle"]->state, "stopped");
  EXPECT_EQ(mgr_->index["broken"]->state, "failed");
}

TEST_F(ControlsHandlerTest, ClearLogs) {
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    Reply r = call(handleClearLogs, m, "");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, "") << m;
  }
  EXPECT_EQ(call(handleClearLogs, "POST", "").body, R"({"code":0,"data":{"cleared":0},"msg":"ok"})");
  addApp("one");
  addApp("two");
  write(appDir("one") + "/app.stdout.log", "x\n");
  write(appDir("two") + "/app.stdout.log", "y\n");
  // Each application has one output log, so the count is 2.
  EXPECT_EQ(call(handleClearLogs, "POST", "").body, R"({"code":0,"data":{"cleared":2},"msg":"ok"})");
  EXPECT_EQ(read(appDir("one") + "/app.stdout.log"), "");
  write(appDir("two") + "/log/a.log", "z");
  write(appDir("two") + "/data/nb-audit.log", "z");
  // The two output logs, already empty, are truncated again and counted along with the two new
  // files, which gives 4.
  EXPECT_EQ(call(handleClearLogs, "POST", "").body, R"({"code":0,"data":{"cleared":4},"msg":"ok"})");
}

TEST_F(ControlsHandlerTest, ClearApps) {
  Reply r = call(handleClearApps, "GET", "");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(call(handleClearApps, "POST", "").body, R"({"code":0,"data":{"removed":null},"msg":"ok"})");
  addApp("b");
  addApp("a");
  addApp("B");
  // Ids come out in ascending byte order, so the uppercase "B" comes before "a".
  EXPECT_EQ(call(handleClearApps, "POST", "").body, R"({"code":0,"data":{"removed":["B","a","b"]},"msg":"ok"})");
  EXPECT_TRUE(mgr_->index.empty());
  EXPECT_FALSE(std::filesystem::exists(appDir("a")));
}

TEST_F(ControlsHandlerTest, AppLog) {
  addApp("demo");
  std::string text;
  for (int i = 1; i <= 300; ++i) text += "line " + std::to_string(i) + "\n";
  write(appDir("demo") + "/app.stdout.log", text);
  auto lines = [&](const std::string& query) {
    Reply r = call(handleAppLog, "GET", query);
    auto doc = parseJson(r.body);
    EXPECT_TRUE(doc && (*doc)["code"] == 0) << r.body;
    auto data = (*doc)["data"];
    EXPECT_EQ(data["count"], data["lines"].is_null() ? 0 : data["lines"].size());
    return data["lines"];
  };
  // The file ends in a line feed: the last piece is empty.
  for (const char* q : {"app=demo", "app=demo&limit=0", "app=demo&limit=5000", "app=demo&limit=x", "app=demo&limit=-1"}) {
    auto l = lines(q);
    ASSERT_EQ(l.size(), 200u) << q;
    EXPECT_EQ(l[0], "line 102") << q;
    EXPECT_EQ(l[199], "") << q;
  }
  EXPECT_EQ(lines("app=demo&limit=2"), parseJson(R"(["line 300",""])"));
  // 2000 exceeds the 301 pieces, so every piece is returned.
  EXPECT_EQ(lines("app=demo&limit=2000").size(), 301u);
  // An id that is not registered gets the same empty answer as a missing file.
  EXPECT_EQ(call(handleAppLog, "GET", "app=ghost").body, R"({"code":0,"data":{"count":0,"lines":null},"msg":"ok"})");
  std::filesystem::remove(appDir("demo") + "/app.stdout.log");
  EXPECT_EQ(call(handleAppLog, "GET", "app=demo").body, R"({"code":0,"data":{"count":0,"lines":null},"msg":"ok"})");
  write(appDir("demo") + "/app.stdout.log", "");
  // An empty file gives one empty piece, so count is 1.
  EXPECT_EQ(call(handleAppLog, "GET", "app=demo").body, R"({"code":0,"data":{"count":1,"lines":[""]},"msg":"ok"})");
}

}  // namespace
}  // namespace nb
