// Downloads against servers at documentation addresses inside the test's own
// network and mount namespaces; names come from a hosts file bound there.
#include "remote/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <cstdio>

#include "core/files.h"
#include "remote/testing/http_server.h"
#include "remote/testing/netns_child.h"

namespace nb {
namespace {

using testing::NetnsSetup;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

constexpr uint64_t k150MB = 150'000'000;

const NetnsSetup kNet = {
    {"198.51.100.10/32", "203.0.113.5/32"},
    "127.0.0.1 localhost\n"
    "198.51.100.10 pkg.test\n"
    "198.51.100.10 rebind.test\n"
    "203.0.113.5 mirror.test\n"
    "198.51.100.10 mixed.test\n"
    "10.9.9.9 mixed.test\n"
    "192.168.5.5 private.test\n",
};

std::string packageBody() {
  std::string s;
  char buf[16];
  for (int i = 0; i < 20000; ++i) {
    std::snprintf(buf, sizeof buf, "%08d", i);
    s += buf;
  }
  return s;
}

// The servers of one test: the package site at pkg.test (port 80), a mirror
// at mirror.test:8080, and a loopback server that must never be reached.
struct Sites {
  std::unique_ptr<TestHttpServer> site, mirror, loopback;
  std::string tmp;

  Sites() {
    auto handler = [this](const TestRequest& r) { return route(r); };
    auto s = TestHttpServer::start("198.51.100.10", 80, handler);
    auto m = TestHttpServer::start("203.0.113.5", 8080, handler);
    auto l = TestHttpServer::start("127.0.0.1", 80, handler);
    EXPECT_TRUE(s && m && l) << "cannot start the test servers";
    if (s) site = std::move(*s);
    if (m) mirror = std::move(*m);
    if (l) loopback = std::move(*l);
    char tmpl[] = "/tmp/nb-remote-dl-XXXXXX";
    tmp = ::mkdtemp(tmpl);
  }
  ~Sites() { std::filesystem::remove_all(tmp); }
  bool ready() const { return site && mirror && loopback; }

  // A redirect chain /chain/N.npkg -> N-1 -> ... -> 0, alternating between the
  // two hosts, relative and absolute Location values mixed.
  TestResponse route(const TestRequest& r) {
    const std::string& t = r.target;
    if (t == "/ok/pkg.npkg" || t == "/chain/0.npkg") {
      TestResponse ok;
      ok.body = packageBody();
      return ok;
    }
    if (t.starts_with("/chain/")) {
      int n = std::stoi(t.substr(7));
      if (n % 2 == 0) return testing::redirectTo("http://mirror.test:8080/chain/" + std::to_string(n - 1) + ".npkg");
      return testing::redirectTo("http://pkg.test/chain/" + std::to_string(n - 1) + ".npkg", n == 1 ? 307 : 301);
    }
    if (t == "/relative.npkg") return testing::redirectTo("ok/pkg.npkg", 303);
    if (t == "/to-private.npkg") return testing::redirectTo("http://10.0.0.1/x.npkg");
    if (t == "/to-loopback.npkg") return testing::redirectTo("http://127.0.0.1/ok/pkg.npkg", 308);
    if (t == "/to-mixed.npkg") return testing::redirectTo("http://mixed.test/ok/pkg.npkg");
    if (t == "/to-zip.npkg") return testing::redirectTo("/ok/pkg.zip");
    if (t == "/no-location.npkg") {
      TestResponse r302;
      r302.status = 302;
      return r302;
    }
    if (t == "/declared-big.npkg") {
      TestResponse big;
      big.generatedBytes = k150MB;
      return big;
    }
    if (t == "/streamed-big.npkg") {
      TestResponse big;
      big.generatedBytes = k150MB;
      big.declareLength = false;
      return big;
    }
    TestResponse missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
  }

  ParsedURL valid(const std::string& url) {
    auto v = validateRemotePackageURL(url);
    EXPECT_TRUE(v) << url << ": " << (v ? "" : v.error().msg);
    return v ? *v : ParsedURL{};
  }

  size_t filesLeft() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp)) ++n;
    return n;
  }
};

TEST(DownloadPackage, SavesTheBodyAndRemovesTheFileWithTheOutcome) {
  testing::runInNetns(kNet, [] {
    Sites s;
    ASSERT_TRUE(s.ready());
    std::string path;
    {
      auto d = downloadPackage(s.valid("http://pkg.test/ok/pkg.npkg"), s.tmp);
      ASSERT_TRUE(d) << d.error().msg;
      path = d->path();
      EXPECT_EQ(std::filesystem::path(path).parent_path(), s.tmp);
      EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("nb-remote-"));
      EXPECT_TRUE(path.ends_with(".npkg"));
      EXPECT_EQ(d->bytes(), static_cast<int64_t>(packageBody().size()));
      EXPECT_EQ(readFile(path).value_or(""), packageBody());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(s.loopback->connections(), 0);
  });
}

TEST(DownloadPackage, StatusOutsideSuccessIsReportedWithoutAFile) {
  testing::runInNetns(kNet, [] {
    Sites s;
    ASSERT_TRUE(s.ready());
    struct {
      const char* url;
      long status;
    } cases[] = {{"http://pkg.test/missing.npkg", 404}, {"http://pkg.test/no-location.npkg", 302}};
    for (const auto& c : cases) {
      auto d = downloadPackage(s.valid(c.url), s.tmp);
      ASSERT_FALSE(d) << c.url;
      EXPECT_EQ(d.error().kind, DownloadFailure::HttpStatus) << c.url;
      EXPECT_EQ(d.error().status, c.status);
      EXPECT_EQ(d.error().msg, "下载服务器返回 HTTP " + std::to_string(c.status));
      EXPECT_EQ(downloadErrorCode(d.error().kind), 3);
    }
    EXPECT_EQ(s.filesLeft(), 0u);
  });
}

TEST(DownloadPackage, DeclaredOversizeIsRefusedBeforeTheBody) {
  testing::runInNetns(kNet, [] {
    Sites s;
    ASSERT_TRUE(s.ready());
    auto d = downloadPackage(s.valid("http://pkg.test/declared-big.npkg"), s.tmp);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, DownloadFailure::TooLarge);
    EXPECT_EQ(d.error().msg, "远程文件超过 100MB");
    EXPECT_EQ(downloadErrorCode(d.error().kind), 4);
    EXPECT_EQ(d.error().written, 0);
    EXPECT_EQ(s.filesLeft(), 0u);
    // The server could only fill the socket buffers before the client went away.
    s.site->stop();
    EXPECT_LT(s.site->bodyBytesSent(), 32u << 20);
  });
}

TEST(DownloadPackage, UndeclaredOversizeStopsOneBytePastTheLimit) {
  testing::runInNetns(kNet, [] {
    Sites s;
    ASSERT_TRUE(s.ready());
    auto d = downloadPackage(s.valid("http://pkg.test/streamed-big.npkg"), s.tmp);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, DownloadFailure::TooLarge);
    EXPECT_EQ(d.error().msg, "远程文件超过 100MB");
    EXPECT_EQ(d.error().written, 104'857'601);
    EXPECT_EQ(s.filesLeft(), 0u);
  });
}

TEST(DownloadPackage, FollowsFourRedirectsAndRefusesTheFifth) {
  testing::runInNetns(kNet, [] {
    Sites s;
    ASSERT_TRUE(s.ready());
    auto four = downloadPackage(s.valid("http://pkg.test/chain/4.npkg"), s.tmp);
    ASSERT_TRUE(four) << four.error().msg;
    EXPECT_EQ(readFile(four->path()).value_or(""), packageBody());
    EXPECT_EQ(s.site->connections() + s.mirror->connections(), 5);

    auto five = downloadPackage(s.valid("http://pkg.test/chain/5.npkg"), s.tmp);
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().kind, DownloadFailure::Request);
    EXPECT_EQ(five.error().msg, "下载失败: Get \"http://mirror.test:8080/chain/1.npkg\": 重定向次数过多");
    EXPECT_EQ(downloadErrorCode(five.error().kind), 3);

    auto rel = downloadPackage(s.valid("http://pkg.test/relative.npkg"), s.tmp);
    ASSERT_TRUE(rel) << rel.error().msg;
    EXPECT_EQ(rel->bytes(), static_cast<int64_t>(packageBody().size()));
  });
}

TEST(DownloadPackage, RedirectTargetsAreValidated) {
  testing::runInNetns(kNet, [] {
    Sites s;
    ASSERT_TRUE(s.ready());
    struct {
      const char* url;
      std::string want;
    } cases[] = {
        {"http://pkg.test/to-private.npkg",
         "下载失败: Get \"http://pkg.test/to-private.npkg\": 禁止访问本机或内网下载地址"},
        {"http://pkg.test/to-loopback.npkg",
         "下载失败: Get \"http://pkg.test/to-loopback.npkg\": 禁止访问本机或内网下载地址"},
        {"http://pkg.test/to-mixed.npkg", "下载失败: Get \"http://pkg.test/to-mixed.npkg\": 禁止访问本机或内网下载地址"},
        {"http://pkg.test/to-zip.npkg", "下载失败: Get \"http://pkg.test/to-zip.npkg\": URL 路径必须以 .npkg 或 .tar.gz 结尾"},
        {"http://user:secret@pkg.test/to-private.npkg",
         "下载失败: Get \"http://user:***@pkg.test/to-private.npkg\": 禁止访问本机或内网下载地址"},
    };
    for (const auto& c : cases) {
      auto d = downloadPackage(s.valid(c.url), s.tmp);
      ASSERT_FALSE(d) << c.url;
      EXPECT_EQ(d.error().kind, DownloadFailure::Request);
      EXPECT_EQ(d.error().msg, c.want);
    }
    EXPECT_EQ(s.loopback->connections(), 0);
    EXPECT_EQ(s.filesLeft(), 0u);
  });
}

TEST(DownloadPackage, NamesAreJudgedByEveryAddress) {
  testing::runInNetns(kNet, [] {
    struct {
      const char* url;
      std::string_view error;
    } cases[] = {
        {"http://pkg.test/a.npkg", {}},
        {"http://mirror.test:8080/a.tar.gz", {}},
        {"http://mixed.test/a.npkg", kMsgRefusedAddress},
        {"http://private.test/a.npkg", kMsgRefusedAddress},
        {"http://localhost/a.npkg", kMsgRefusedAddress},
        {"http://unknown.test/a.npkg", kMsgUnresolvable},
    };
    for (const auto& c : cases) {
      auto v = validateRemotePackageURL(c.url);
      if (c.error.empty()) {
        EXPECT_TRUE(v) << c.url << ": " << (v ? "" : v.error().msg);
      } else {
        ASSERT_FALSE(v) << c.url;
        EXPECT_EQ(v.error().msg, c.error) << c.url;
      }
    }
    auto mixedParts = validateRemotePackageURL("http://pkg.test/a.npkg");
    ASSERT_TRUE(mixedParts);
    EXPECT_EQ(mixedParts->addresses, std::vector<std::string>{"198.51.100.10"});
  });
}

// The name passes validation, then resolves elsewhere by the time the
// connection is made.
TEST(DownloadPackage, ConnectionsToRefusedAddressesAreRefusedAtConnectTime) {
  testing::runInNetns(kNet, [] {
    Sites s;
    ASSERT_TRUE(s.ready());
    ParsedURL url = s.valid("http://rebind.test/ok/pkg.npkg");
    testing::rewriteHosts("127.0.0.1 localhost\n127.0.0.1 rebind.test\n");
    auto d = downloadPackage(url, s.tmp);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, DownloadFailure::Request);
    EXPECT_EQ(d.error().msg,
              "下载失败: Get \"http://rebind.test/ok/pkg.npkg\": dial tcp 127.0.0.1:80: 禁止访问本机或内网下载地址");
    EXPECT_EQ(s.loopback->connections(), 0);
    EXPECT_EQ(s.site->connections(), 0);

    // Refused addresses are skipped, the public one is used.
    testing::rewriteHosts("127.0.0.1 rebind.test\n198.51.100.10 rebind.test\n");
    auto mixed = downloadPackage(url, s.tmp);
    EXPECT_TRUE(mixed) << mixed.error().msg;
    EXPECT_EQ(s.loopback->connections(), 0);
    EXPECT_EQ(s.site->connections(), 1);
  });
}

TEST(DownloadPackage, ProxyVariablesAreIgnored) {
  testing::runInNetns(kNet, [] {
    Sites s;
    ASSERT_TRUE(s.ready());
    auto proxy = TestHttpServer::start("203.0.113.5", 3128, [](const TestRequest&) { return TestResponse{}; });
    ASSERT_TRUE(proxy);
    for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::setenv(var, "http://203.0.113.5:3128", 1);
    auto d = downloadPackage(s.valid("http://pkg.test/ok/pkg.npkg"), s.tmp);
    EXPECT_TRUE(d) << d.error().msg;
    EXPECT_EQ((*proxy)->connections(), 0);
    EXPECT_EQ(s.site->connections(), 1);
  });
}

}  // namespace
}  // namespace nb
