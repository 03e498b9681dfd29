/*
 * Tests the panel's row building, badges, address parsing, rendering and handlers. The row tests
 * call buildPanelRow with canned loaders from options() and liveIP(), so no process runs and no
 * file is read. The badge and parser tests feed fixed input to permBadges and parseInetAddress,
 * and the render tests check renderPanelPage's HTML by substring. PanelManagerTest builds a real
 * NbpkgManager over a temporary directory and drives handlePanel, systemInfo and handleSystem from
 * start to finish.
 */
#include "panel/panel.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "core/files.h"
#include "registry/installed_app.h"
#include "registry/nbpkg_manager.h"

namespace nb {
namespace {

// A minimal stopped record with a fixed registry address; native and port select between the
// option path and the fallback path of buildPanelRow.
InstalledApp record(std::string id, bool native = false, int64_t port = 0) {
  InstalledApp a;
  a.id = std::move(id);
  a.name = "Demo";
  a.version = "1.0.0";
  a.state = "stopped";
  a.ip = "172.18.50.11";
  a.port = port;
  a.nativeLayout = native;
  return a;
}

// The loader ignores the app and returns v every time; passing nullopt mimics a failed options
// load.
OptionsLoader options(std::optional<AppOptionValues> v) {
  return [v](const InstalledApp&) { return v; };
}
// The lookup returns ip for any app id; "" stands for a namespace with no address.
IPLookup liveIP(std::string ip) {
  return [ip](const std::string&) { return ip; };
}

// Each case pairs a layout, a registry port and option values with the expected port: a later
// decimal option overrides an earlier one, the registry port is used only when options yield none,
// and non-native apps ignore options entirely.
TEST(PanelRowTest, PortFromOptionsOnlyForNativeLayout) {
  AppOptionValues portOpts = {{"APP_PORT_WEB", "8080"}, {"PORT", "3000"}, {"OTHER", "9"}};
  struct Case {
    const char* name;
    bool native;
    int64_t registryPort;
    std::optional<AppOptionValues> opts;
    int64_t want;
  } cases[] = {
      {"last of the file wins", true, 0, portOpts, 3000},
      {"options beat the registry", true, 5000, AppOptionValues{{"PORT", "3000"}}, 3000},
      {"not decimal is skipped", true, 0, AppOptionValues{{"APP_PORT_WEB", "8080"}, {"PORT", "30x"}}, 8080},
      {"blank around is not decimal", true, 7, AppOptionValues{{"PORT", " 80"}}, 7},
      {"not native: registry only", false, 5000, portOpts, 5000},
      {"options fail to load", true, 4000, std::nullopt, 4000},
      {"no port anywhere", true, 0, AppOptionValues{}, 0},
  };
  for (const Case& c : cases) {
    // The live lookup returns "", so only options and the registry decide the port.
    PanelApp row = buildPanelRow(record("demo", c.native, c.registryPort), options(c.opts), liveIP(""));
    EXPECT_EQ(row.port, c.want) << c.name;
  }
}

TEST(PanelRowTest, LiveAddressReplacesRegistryAddress) {
  struct Case {
    std::string live, want;
  } cases[] = {{"172.18.50.99", "172.18.50.99"}, {"", "172.18.50.11"}, {"127.0.0.1", "172.18.50.11"}};
  for (const Case& c : cases)
    EXPECT_EQ(buildPanelRow(record("demo"), options({}), liveIP(c.live)).ip, c.want) << c.live;
}

TEST(PanelRowTest, WebPathUnmetAndCopiedFields) {
  InstalledApp a = record("demo");
  a.state = "running";
  a.runtimeMode = 2;
  a.unmetPermissions = {"net-admin", "device-tty"};
  // The second APP_WEB_LOGIN_URI is relative and is rejected, so the first entry, "/login",
  // survives.
  PanelApp row = buildPanelRow(
      a, options(AppOptionValues{{"APP_WEB_LOGIN_URI", "/login"}, {"APP_WEB_LOGIN_URI", "nope"}}), liveIP(""));
  EXPECT_EQ(row.webPath, "/login");
  EXPECT_EQ(row.unmet, "net-admin, device-tty");
  EXPECT_EQ(row.state, "running");
  EXPECT_EQ(row.runtimeMode, 2);
  // A failed options load leaves the web path at "/".
  EXPECT_EQ(buildPanelRow(a, options(std::nullopt), liveIP("")).webPath, "/");
}

// "no-such-perm" has no tier and gets no badge; the other badges keep input order, and the
// signature badge comes last in every case, including an empty or unknown status.
TEST(PanelBadgeTest, TiersThenSignature) {
  struct Case {
    std::optional<std::vector<std::string>> perms;
    std::string sig;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {std::vector<std::string>{"net-admin", "shell", "no-such-perm", "modify-system-files"},
       "valid",
       {{"badge badge-net", "net-admin"},
        {"badge badge-basic", "shell"},
        {"badge badge-host", "modify-system-files"},
        {"badge badge-basic", "签名有效"}}},
      {std::nullopt, "invalid", {{"badge badge-host", "签名无效"}}},
      {std::vector<std::string>{}, "unsigned", {{"badge", "未签名"}}},
      {std::nullopt, "", {{"badge", "未签名"}}},
  };
  for (const Case& c : cases) {
    InstalledApp a = record("demo");
    a.finalPermissions = c.perms;
    a.manifestSignatureStatus = c.sig;
    std::vector<std::pair<std::string, std::string>> got;
    for (const PermBadge& b : permBadges(a)) got.emplace_back(b.cls, b.label);
    EXPECT_EQ(got, c.want) << c.sig;
  }
}

// The cases cover loopback-only output, two interfaces, empty text, a last line without a newline,
// a namespace error, a diagnostic that mentions "inet ", and an inet6 line.
TEST(LookupAppIPTest, ParsesFirstNonLoopbackAddress) {
  const std::string loopback =
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
      "    inet 127.0.0.1/8 scope host lo\n"
      "       valid_lft forever preferred_lft forever\n";
  const std::string app =
      "2: vdemoa@if7: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n"
      "    inet 172.18.50.11/24 brd 172.18.50.255 scope global vdemoa\n"
      "    inet 172.18.50.12/24 scope global secondary vdemoa\n";
  struct Case {
    std::string out, want;
  } cases[] = {
      {loopback, ""},
      {loopback + app, "172.18.50.11"},
      {"", ""},
      {"    inet 10.0.0.5/32 scope global x", "10.0.0.5"},  // no final newline
      {"Cannot open network namespace \"app-x\": No such file or directory\n", ""},
      {"warning: inet device busy\n" + app, "172.18.50.11"},
      {"    inet6 fe80::1/64 scope link\n" + loopback, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseInetAddress(c.out), c.want) << c.out;
}

TEST(LookupAppIPTest, MissingNamespaceGivesEmpty) {
  // No such namespace exists, so the lookup must degrade to "" and not fail.
  EXPECT_EQ(lookupAppIP("no-such-app-for-panel-test"), "");
}

// Puts apps on a page with a fixed subnet and gateway, which EmptyPage then finds in the header
// text.
std::string render(std::vector<PanelApp> apps) {
  PanelPage page;
  page.subnet = "172.18.50.0/24";
  page.gateway = "172.18.50.1";
  page.apps = std::move(apps);
  return renderPanelPage(page);
}

// Returns s from the first match of from up to, but not including, the next match of to; it
// returns "" when from is absent and the rest of s when to is absent.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  size_t b = s.find(from);
  if (b == std::string::npos) return {};
  size_t e = s.find(to, b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// With no rows, the page must show the empty-list message and a count of 0; the audit selector
// holds only its catch-all option, and no data-app attribute appears.
TEST(PanelRenderTest, EmptyPage) {
  std::string html = render({});
  EXPECT_NE(html.find("还没有安装应用"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"count\" id=\"app-count\">0</span>"), std::string::npos);
  EXPECT_EQ(between(html, "<select id=\"audit-app\">", "</select>"),
            "<select id=\"audit-app\"><option value=\"\">全部</option>");
  EXPECT_NE(html.find("网段 172.18.50.0/24 · 网关 172.18.50.1"), std::string::npos);
  EXPECT_EQ(html.find("data-app="), std::string::npos);
}

// A row with a fixed id, address and login path; each case varies the state, port and runtime
// mode.
PanelApp row(std::string state, int64_t port, int64_t mode = 0) {
  PanelApp a;
  a.id = "demo";
  a.name = "Demo";
  a.version = "1.2";
  a.state = std::move(state);
  a.ip = "172.18.50.11";
  a.port = port;
  a.runtimeMode = mode;
  a.webPath = "/login";
  return a;
}

// The state actions and mode badge text differ by state and runtime mode: a running row with port
// 0 has neither an open link nor address:port text, and the L2 text appears only in the failed
// mode-2 case.
TEST(PanelRenderTest, ActionsByState) {
  struct Case {
    PanelApp app;
    std::vector<std::string> present, absent;
  } cases[] = {
      {row("running", 8080),
       {"href=\"/web/demo/login\"", ">停止<", "172.18.50.11:8080", "badge-basic\">运行 L0"},
       {">启动<", "启动失败", "L2监控"}},
      {row("running", 0), {">停止<"}, {"打开", "172.18.50.11:"}},
      {row("failed", 0, 2), {"启动失败", ">重试<", ">L2监控<", "badge-host\">运行 L2"}, {">停止<", ">启动<"}},
      {row("stopped", 0, 1), {">启动<", "badge-net\">运行 L1"}, {">停止<", "启动失败", "L2监控"}},
  };
  for (const Case& c : cases) {
    std::string html = render({c.app});
    // The search covers only the span from the row's opening div to the upload section, so text
    // elsewhere on the page cannot satisfy or fail a check.
    std::string r = between(html, "<div class=\"app-row\"", "<div class=\"upload\">");
    for (const auto& s : c.present) EXPECT_NE(r.find(s), std::string::npos) << c.app.state << ": " << s;
    for (const auto& s : c.absent) EXPECT_EQ(r.find(s), std::string::npos) << c.app.state << ": " << s;
    // These actions and links appear in every state; the audit link's '&' must be escaped inside
    // its attribute.
    for (const char* always : {">调试<", ">配置<", ">详情<", ">导出交付包<", ">审计报告<", ">卸载<",
                               "/api/export-submission?app=demo\"",
                               "/api/audit-report?app=demo&amp;format=html\""})
      EXPECT_NE(r.find(always), std::string::npos) << always;
    // Any row must suppress the empty-list message.
    EXPECT_EQ(html.find("还没有安装应用"), std::string::npos);
  }
}

// Every displayed field gets text full of markup and quotes. It must come out escaped in
// attributes and element text and percent-encoded in the export link, and no element or handler
// may be created from it.
TEST(PanelRenderTest, HostileValuesStayText) {
  const std::string evil = "<img src=x onerror=alert(1)>\"'$(touch /tmp/pwned)&";
  PanelApp a = row("running", 80);
  a.id = evil;
  a.name = evil;
  a.version = evil;
  a.ip = evil;
  a.unmet = evil;
  a.webPath = "/\"><script>alert(2)</script>";
  a.permBadges = {{"badge \" onmouseover=alert(3) x=\"", evil}};
  std::string html = render({a});
  const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;&quot;&apos;$(touch /tmp/pwned)&amp;";
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("\" onmouseover"), std::string::npos);
  EXPECT_NE(html.find("data-app=\"" + escaped + "\""), std::string::npos);
  EXPECT_NE(html.find("<option value=\"" + escaped + "\">" + escaped + "</option>"), std::string::npos);
  EXPECT_NE(html.find("/api/export-submission?app=%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%27%24%28touch%20"
                      "%2Ftmp%2Fpwned%29%26\""),
            std::string::npos);
  // Only the page's own script block exists, and no element carries a handler.
  size_t scripts = 0;
  for (size_t p = html.find("<script"); p != std::string::npos; p = html.find("<script", p + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
  // Quoted attribute values are dropped first: hostile text inside one is inert.
  std::string body = std::regex_replace(html.substr(0, html.find("<script>")), std::regex("\"[^\"]*\""), "\"\"");
  EXPECT_FALSE(std::regex_search(body, std::regex("<[^>]*\\son[a-z]+=", std::regex::icase)));
}

class PanelManagerTest : public ::testing::Test {
 protected:
  // mkdtemp creates a unique directory and rewrites tmpl in place. The manager's data directory is
  // apps/ and its rootfs path sits under the same root, so systemInfo looks for the version file
  // in root_.
  void SetUp() override {
    char tmpl[] = "/tmp/nb-panel-XXXXXX";
    root_ = mkdtemp(tmpl);
    makeDirs(root_ + "/apps", 0755);
    mgr_ = std::make_unique<NbpkgManager>(root_ + "/apps", root_ + "/rootfs", nullptr);
  }
  // Removes the whole temporary tree, including files a test wrote.
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  std::unique_ptr<NbpkgManager> mgr_;
};

TEST_F(PanelManagerTest, OnlyRootIsThePage) {
  // Each non-root path, whether it looks like a page or an API route, gets the plain-text 404.
  for (const char* path : {"/index.html", "/x", "/api/nope"}) {
    Request q;
    q.path = path;
    Reply r;
    handlePanel(*mgr_, q, r);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found");
  }
  // No namespace exists for this id, so the live lookup yields nothing; the markup in the name
  // must render escaped.
  auto app = std::make_shared<InstalledApp>(record("no-such-ns-app"));
  app->name = "<b>x</b>";
  mgr_->index["no-such-ns-app"] = app;
  Request q;
  q.path = "/";
  Reply r;
  handlePanel(*mgr_, q, r);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<span class=\"count\" id=\"app-count\">1</span>"), std::string::npos);
  // The namespace does not exist: the registry address is shown.
  EXPECT_NE(r.body.find("<span class=\"ip\">172.18.50.11</span>"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
}

TEST_F(PanelManagerTest, NativeLayoutPortAndLoginPathFromOptionFile) {
  const std::string appDir = root_ + "/apps/web";
  ASSERT_TRUE(makeDirs(appDir + "/v1.0.0/app", 0755));
  // The file holds only defaults, and the test expects them as effective values; PORT follows
  // APP_PORT_WEB, so for a native app it wins.
  ASSERT_TRUE(writeFileAtomic(appDir + "/v1.0.0/app/option.json",
                              R"([{"attrname":"APP_PORT_WEB","type":"integer","default":8080},
                                  {"attrname":"PORT","type":"string","default":"3000"},
                                  {"attrname":"APP_WEB_LOGIN_URI","type":"string","default":"/ui"}])",
                              0644));
  for (bool native : {true, false}) {
    // The registry port 9000 shows only in the non-native case, while the "/ui" login path comes
    // from options in both cases because only the port depends on the layout.
    auto app = std::make_shared<InstalledApp>(record("web", native, 9000));
    app->state = "running";
    mgr_->index = {{"web", app}};
    Request q;
    q.path = "/";
    Reply r;
    handlePanel(*mgr_, q, r);
    std::string want = native ? "172.18.50.11:3000" : "172.18.50.11:9000";
    EXPECT_NE(r.body.find(want), std::string::npos) << native;
    EXPECT_NE(r.body.find("href=\"/web/web/ui\""), std::string::npos) << native;
  }
}

TEST_F(PanelManagerTest, SystemInformation) {
  // The blanks around the version must be trimmed in the reported value.
  ASSERT_TRUE(writeFileAtomic(root_ + "/.nb_rootfs_v1", " 2025.03-r4 \n", 0644));
  ASSERT_TRUE(writeFileAtomic(root_ + "/daemon", "x", 0755));
  // Fixed file times make the build stamp predictable, and TZ is forced to UTC so localtime_r does
  // not depend on the host's zone.
  struct timespec times[2] = {{1741529100, 0}, {1741529100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/daemon").c_str(), times, 0), 0);
  setenv("TZ", "UTC", 1);
  tzset();
  Settings s;
  s.argv0 = root_ + "/daemon";
  s.version = "1.4.0";
  std::map<std::string, std::string> env;
  auto lookup = [&env](const char* n) { return env.count(n) ? env[n] : std::string(); };
  // Keys must come back in this sorted order; the network fields are empty in this fixture, and
  // panel_port comes from the default Settings.
  std::vector<std::pair<std::string, std::string>> want = {
      {"bridge_ip", ""},       {"data_dir", root_ + "/apps"},          {"gateway", ""},
      {"gwid", ""},            {"panel_port", "7600"},                 {"rootfs_ver", "2025.03-r4"},
      {"router_build", "2025-03-09 14:05:00"}, {"subnet", ""},        {"version", "1.4.0"},
  };
  EXPECT_EQ(systemInfo(s, *mgr_, lookup), want);

  // NB_GWID must pass through untrimmed, and a missing executable or version file must give empty
  // values.
  env["NB_GWID"] = " GW-1 ";
  s.argv0 = root_ + "/missing";
  std::filesystem::remove(root_ + "/.nb_rootfs_v1");
  auto got = systemInfo(s, *mgr_, lookup);
  std::map<std::string, std::string> m(got.begin(), got.end());
  EXPECT_EQ(m["gwid"], " GW-1 ");
  EXPECT_EQ(m["router_build"], "");
  EXPECT_EQ(m["rootfs_ver"], "");

  Reply r;
  handleSystem(s, *mgr_, Request{}, r);
  // The envelope must begin with code 0 and the data object's alphabetically first key.
  EXPECT_EQ(r.body.rfind("{\"code\":0,\"data\":{\"bridge_ip\":\"\",\"data_dir\":", 0), 0u) << r.body;
  // Restores the process time zone for later tests.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace nb
