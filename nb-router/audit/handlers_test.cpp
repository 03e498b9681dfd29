/*
 * Drives handleAuditLog against a manager built over a temporary root. Apps are entered straight
 * into its index, and their logs are written under each app directory's data folder. get sends a
 * request with a raw query and checks status and content type. listedTs parses the body and
 * collects each entry's ts, and line builds one shim-style line ending in a line feed.
 */
#include "audit/handlers.h"

#include <cstdio>

#include "audit/test_tree.h"
#include "core/json_reader.h"
#include "registry/nbpkg_manager.h"

namespace nb {
namespace {

using audittest::writeText;
namespace fs = std::filesystem;

class AuditHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/nb-audit-handler-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    auto m = NewNbpkgManager(root_ + "/apps", root_ + "/rootfs", nullptr, nullptr);
    ASSERT_TRUE(m) << m.error().msg;
    mgr_ = std::move(*m);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Installs id and writes its current and rotated logs (nullopt: no file).
  void install(const std::string& id, std::optional<std::string> current, std::optional<std::string> rotated = {}) {
    auto app = std::make_shared<InstalledApp>();
    app->id = id;
    app->uid = 1001;
    // The handler finds applications only through the index, so this entry is enough for the app
    // to be listed.
    mgr_->index[id] = app;
    std::string data = mgr_->appDir(id) + "/data";
    fs::create_directories(data);
    if (current) writeText(data + "/nb-audit.log", *current);
    if (rotated) writeText(data + "/nb-audit.log.old", *rotated);
  }

  std::string get(const std::string& rawQuery, const std::string& method = "GET") {
    Request req;
    req.method = method;
    req.path = "/api/audit";
    req.rawQuery = rawQuery;
    Reply reply;
    handleAuditLog(*mgr_, req, reply);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    return reply.body;
  }

  // The "ts" of every listed entry, in order.
  std::vector<std::string> listedTs(const std::string& rawQuery) {
    auto doc = parseJson(get(rawQuery));
    EXPECT_TRUE(doc);
    std::vector<std::string> ts;
    // data.data is null, not an empty array, when nothing is listed.
    if (!doc || (*doc)["data"]["data"].is_null()) return ts;
    for (const auto& e : (*doc)["data"]["data"]) ts.push_back(e["ts"].get<std::string>());
    // count must agree with the listed array's length.
    EXPECT_EQ((*doc)["data"]["count"].get<size_t>(), ts.size());
    return ts;
  }

  static std::string line(const std::string& ts) { return R"({"ts":")" + ts + R"(","cmd":"ip","args":[],"result":"executed","reason":"r"})" "\n"; }

  std::string root_;
  std::unique_ptr<NbpkgManager> mgr_;
};

// POST works like GET. Rotated lines come before current ones, < and > in cmd are escaped, missing
// members take defaults, and the array line becomes unknown with raw.
TEST_F(AuditHandlerTest, OneApplicationGolden) {
  install("alpha",
          R"j({"ts":"2026-07-20T22:19:17.0042+02:00","cmd":"iptables","args":["-t","nat","-A","POSTROUTING"],"result":"faked","reason":"references host resource (POSTROUTING)"})j"
          "\n[1,2]\n",
          R"({"ts":"2026-07-19T01:00:00Z","cmd":"<x>","exit":-1,"result":"executed"})" "\n");
  EXPECT_EQ(get("app=alpha", "POST"),
            R"({"code":0,"data":{"count":3,"data":[)"
            R"({"app":"alpha","ts":"2026-07-19T01:00:00Z","cmd":"\u003cx\u003e","args":null,"result":"executed","reason":"","exit":-1},)"
            R"j({"app":"alpha","ts":"2026-07-20T22:19:17.0042+02:00","cmd":"iptables","args":["-t","nat","-A","POSTROUTING"],"result":"faked","reason":"references host resource (POSTROUTING)","exit":0},)j"
            R"({"app":"alpha","ts":"","cmd":"","args":null,"result":"unknown","reason":"","exit":0,"raw":"[1,2]"}]},"msg":"ok"})");
}

TEST_F(AuditHandlerTest, EmptyListingsAreNull) {
  install("alpha", line("t1"));
  install("quiet", std::nullopt);
  const std::string empty = R"({"code":0,"data":{"count":0,"data":null},"msg":"ok"})";
  EXPECT_EQ(get("app=ghost"), empty);
  // This id is not in the index whether decoded or not, so no directory is read for it.
  EXPECT_EQ(get("app=..%2Falpha"), empty);
  // An application without a log file lists nothing.
  EXPECT_EQ(get("app=quiet"), empty);
  mgr_->index.erase("alpha");
  EXPECT_EQ(get(""), empty);
}

// One application: file order, rotated lines first, not sorted and not cut to the limit.
TEST_F(AuditHandlerTest, OneApplicationInFileOrder) {
  install("alpha", line("c2") + line("c1") + line("c3"), line("o9") + line("o1") + line("o5"));
  // limit 3 gives the rotated file 6 pieces, all of them, but the current file only its last 3:
  // c1, c3 and the empty piece, so c2 is left out.
  EXPECT_EQ(listedTs("app=alpha&limit=3"), (std::vector<std::string>{"o9", "o1", "o5", "c1", "c3"}));
  EXPECT_EQ(listedTs("app=alpha"), (std::vector<std::string>{"o9", "o1", "o5", "c2", "c1", "c3"}));
}

// All applications: merged, sorted by ts as bytes, the last limit kept;
// unknown entries have no ts and sort first.
TEST_F(AuditHandlerTest, AllApplicationsSortedAndCut) {
  install("alpha", line("2026-07-20T10:00:00Z") + "garbage\n" + line("2026-07-20T12:00:00Z"));
  install("beta", line("2026-07-20T11:00:00Z") + line("2026-07-20T09:00:00+02:00"), line("2026-07-19T23:00:00Z"));
  // The garbage line has an empty ts and sorts first; stamps with an offset sort by their text.
  EXPECT_EQ(listedTs(""), (std::vector<std::string>{"", "2026-07-19T23:00:00Z", "2026-07-20T09:00:00+02:00",
                                                    "2026-07-20T10:00:00Z", "2026-07-20T11:00:00Z",
                                                    "2026-07-20T12:00:00Z"}));
  // Each current file gives its last 2 pieces, the empty one after the final
  // line feed included, before the merge.
  EXPECT_EQ(listedTs("limit=2"), (std::vector<std::string>{"2026-07-20T09:00:00+02:00", "2026-07-20T12:00:00Z"}));
}

TEST_F(AuditHandlerTest, LimitRules) {
  // 1500 lines and no final line feed: the current file yields exactly limit entries.
  std::string text;
  char ts[32];
  for (int i = 0; i < 1500; ++i) {
    std::snprintf(ts, sizeof ts, "t%04d", i);
    text += line(ts);
  }
  // pop_back removes the line feed that line() put after the last line.
  text.pop_back();
  install("bulk", text);
  // +3 gives 100 but %2B3 gives 3; 007 reads as 7, and with a repeated parameter the first value
  // is used.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 100},          {"limit=", 100},     {"limit=0", 100},     {"limit=abc", 100},
      {"limit=1001", 100}, {"limit=1000", 1000}, {"limit=1", 1},       {"limit=-5", 100},
      {"limit=-0", 100},   {"limit=%2B3", 3},    {"limit=+3", 100},    {"limit=3%20", 100},
      {"limit=0x10", 100}, {"limit=1e2", 100},   {"limit=007", 7},     {"limit=99999999999999999999", 100},
      {"limit=5&limit=7", 5},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    auto got = listedTs("app=bulk&" + query);
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.back(), "t1499");
  }
}

}  // namespace
}  // namespace nb
