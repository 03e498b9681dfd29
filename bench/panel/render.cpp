// Rendering "/" with 20 installed applications against GET /api/apps for the
// same registry, in the same run. Every page render runs one `ip netns exec`
// per application, as the daemon does; here the namespaces do not exist, so
// each lookup is a spawn that fails fast.
//
// Usage: bench-panel-render [rounds]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "panel/panel.h"
#include "registry/installed_app.h"
#include "registry/nbpkg_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) rounds = 1;
  char tmpl[] = "/tmp/nb-bench-panel-XXXXXX";
  std::string root = mkdtemp(tmpl);
  nb::NbpkgManager mgr(root + "/apps", root + "/rootfs", nullptr);
  for (int i = 0; i < 20; ++i) {
    auto a = std::make_shared<nb::InstalledApp>();
    a->id = "bench-app-" + std::to_string(i);
    a->name = "Bench App " + std::to_string(i);
    a->version = "1.0." + std::to_string(i);
    a->state = i % 3 == 0 ? "running" : "stopped";
    a->port = 8000 + i;
    a->ip = "172.18.50." + std::to_string(11 + i);
    a->finalPermissions = std::vector<std::string>{"shell", "network-loopback", "net-admin", "modify-system-files"};
    a->manifestSignatureStatus = i % 2 ? "valid" : "unsigned";
    a->runtimeMode = i % 3;
    mgr.index[a->id] = a;
  }
  nb::Request page;
  page.path = "/";
  nb::Request list;
  list.path = "/api/apps";

  // The template alone: rows built without lookups, then rendered.
  nb::PanelPage prebuilt;
  for (const auto& [id, app] : mgr.index)
    prebuilt.apps.push_back(nb::buildPanelRow(
        *app, [](const nb::InstalledApp&) { return std::optional<nb::AppOptionValues>(); },
        [](const std::string&) { return std::string(); }));

  std::vector<double> pageMs, listMs, renderMs;
  size_t pageBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    nb::Reply a, b;
    auto t0 = Clock::now();
    nb::handlePanel(mgr, page, a);
    auto t1 = Clock::now();
    nb::handleListApps(mgr, list, b);
    auto t2 = Clock::now();
    pageMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    listMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    pageBytes = a.body.size();
    auto t3 = Clock::now();
    std::string html = nb::renderPanelPage(prebuilt);
    renderMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t3).count());
  }
  std::filesystem::remove_all(root);
  double p = median(pageMs), l = median(listMs), t = median(renderMs);
  std::printf("panel page (20 apps, %zu bytes): median %.3f ms over %d rounds\n", pageBytes, p, rounds);
  std::printf("GET /api/apps (same registry):   median %.3f ms\n", l);
  std::printf("template render alone:          median %.3f ms\n", t);
  std::printf("ratio page / api-apps: %.1f   (template alone / api-apps: %.1f)\n", l > 0 ? p / l : 0.0,
              l > 0 ? t / l : 0.0);
  return 0;
}
