// The restarts done by saving options and by restart-all, with real starts in
// the sandbox's throwaway namespaces (root only).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "controls/handlers.h"
#include "options/handlers.h"
#include "registry/nbpkg_manager.h"
#include "sandbox/runs.h"
#include "sandbox/sandbox.h"
#include "sandbox/testing/world.h"

namespace nb {
namespace {

using testing::Checks;
using testing::World;

// The result is 0 when RunTable holds no launcher for the application's directory.
pid_t launcherPid(World& w, const std::string& id) {
  auto h = RunTable::instance().launcher(w.appDir(id));
  return h ? h->pid() : 0;
}

std::string call(World& w, void (*h)(NbpkgManager&, const Request&, Reply&), const std::string& method,
                 const std::string& query, const std::string& body = "") {
  Request q;
  q.method = method;
  q.rawQuery = query;
  // The body is handed out in chunks of at most len bytes, with the offset kept in the mutable
  // lambda. Once the body is used up, the function returns 0.
  q.readBody = [body, off = size_t{0}](char* buf, size_t len) mutable -> Result<size_t> {
    size_t n = std::min(len, body.size() - off);
    std::copy_n(body.data() + off, n, buf);
    off += n;
    return n;
  };
  Reply r;
  h(*w.mgr, q, r);
  // The status and the body are joined with a space, so one comparison checks both.
  return std::to_string(r.status) + " " + r.body;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ControlsLifecycleTest, SavingOptionsAndRestartAllRestart) {
  NB_RUN_ISOLATED([](Checks& c) {
    ::umask(022);
    World w;
    if (!w.create(c)) return;
    if (!w.install(c, "demo", testing::kLongRunning)) return;
    // The option file declares PORT with a default. Saving {"PORT":"9100"} must then write the
    // environment file as PORT=9100.
    std::ofstream(w.appDir("demo") + "/v1.0/app/option.json") << R"([{"attrname":"PORT","default":8080,"type":"integer"}])";

    // A stopped application is started by the save.
    c.eq(call(w, handleAppOptions, "POST", "app=demo", R"({"PORT":"9100"})"),
         R"(200 {"code":0,"msg":"配置已保存并重启"})", "save");
    c.eq(w.state("demo"), "running", "state after save");
    c.eq(readAll(w.appDir("demo") + "/native-state/app-config/environment"), "PORT=9100\n", "saved file");
    // The launcher pid is recorded so the later steps can prove that a new launcher was started.
    pid_t first = launcherPid(w, "demo");
    c.expect(first > 0, "launcher after save");

    // A running one is stopped and started again.
    c.eq(call(w, handleAppOptions, "POST", "app=demo", R"({"PORT":"9200"})"),
         R"(200 {"code":0,"msg":"配置已保存并重启"})", "second save");
    pid_t second = launcherPid(w, "demo");
    // A different pid shows that the second save stopped the running launcher and started a new
    // one.
    c.expect(second > 0 && second != first, "a new launcher after the second save");

    c.eq(call(w, handleRestartAll, "GET", ""),
         R"(200 {"code":0,"data":{"failed":null,"restarted":["demo"]},"msg":"ok"})", "restart-all");
    c.eq(w.state("demo"), "running", "state after restart-all");
    // restart-all must also replace the launcher left by the second save.
    c.expect(launcherPid(w, "demo") != second, "a new launcher after restart-all");
    (void)Stop(*w.mgr, "demo");
  });
}

}  // namespace
}  // namespace nb
