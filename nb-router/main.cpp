// nb-router: the daemon. Start-up reads as the list of its steps.
#include <cstdlib>
#include <exception>

#include "core/log.h"
#include "http/server.h"
#include "network/network_manager.h"
#include "package/verify.h"
#include "remote/blocklist.h"
#include "panel/favicon.h"
#include "registry/nbpkg_manager.h"
#include "routes.h"
#include "sandbox/sandbox.h"
#include "settings/settings.h"

namespace {

// Set once the bridge exists: every later way out of start-up removes it.
nb::NetworkManager* g_builtNetwork = nullptr;

// Logs, removes the bridge if it was built, and exits with status 1. std::exit does not unwind
// run's stack, so cleanup of its locals does not run.
[[noreturn]] void fatal(const std::string& msg) {
  NB_LOG("{}", msg);
  if (g_builtNetwork) g_builtNetwork->Teardown();
  std::exit(1);
}

int run(char** argv) {
  using namespace nb;
  initEarlyLogger();
  faviconPNG();  // decoded once; a defect of the build aborts here
  applyBlocklistSwitch(processEnv);

  setLogPrefix();
  // argv[0] can be null when the process is started with an empty argument list.
  Settings settings = readSettings(argv[0] ? argv[0] : "", processEnv);
  std::string generated;
  auto pass = resolvePassword(settings.dataRoot, processEnv, &generated);
  if (!pass) fatal("panel password: " + pass.error().msg);
  settings.pass = *pass;
  // Children inherit the environment; the password must not reach them.
  ::unsetenv("NB_PASS");
  if (!generated.empty()) NB_LOG("[nb] generated a panel password; it is in {}", generated);
  if (settings.ttydPath.empty()) NB_LOG("warning: ttyd binary not found; debug terminal disabled");

  // Trusted keys must load before the blocklist watcher starts and before any package is verified.
  if (auto r = loadTrustedKeys(); !r) fatal("load trusted keys: " + r.error().msg);
  startBlocklistWatcher(blocklistURL());

  const std::string appsDir = settings.dataRoot + "/apps";
  auto nm = NewNetworkManager(processEnv("NB_SUBNET"), loadExistingHosts(appsDir + "/index.json"));
  if (!nm) fatal("init network: " + nm.error().msg);
  if (auto r = (*nm)->Setup(); !r) fatal("setup network: " + r.error().msg);
  // This is recorded only after Setup succeeds, so a failure inside Setup exits without Teardown.
  g_builtNetwork = nm->get();
  NB_LOG("[nb] network: {} gateway={} br-ip={}", (*nm)->Subnet(), (*nm)->Gateway(), (*nm)->BridgeIP());

  // The verification callback passes on only the manifest signature status and its error.
  auto mgr = NewNbpkgManager(appsDir, settings.dataRoot + "/rootfs", nm->get(), [](const std::string& dir) {
    VerifyResult v = VerifyPackage(dir);
    return SignatureCheck{v.ManifestSignatureStatus, v.ManifestSignatureError};
  });
  if (!mgr) fatal("init nbpkg mgr: " + mgr.error().msg);

  sandboxOptions().daemonPath = settings.argv0;
  // Applications are started before the routes are built and before the port is opened.
  StartAll(**mgr);

  Handler routes = buildRoutes(settings, **mgr);

  NB_LOG("[nb] panel listening on http://0.0.0.0:{}/ (br-nb: http://{}/)", settings.port,
         (*nm)->BridgeIP());
  auto listener = listenTCP("0.0.0.0", settings.port);
  if (!listener) fatal(listener.error().msg);
  // serveHTTP returns only when accepting fails, and that failure tears the bridge down through
  // fatal.
  Error err = serveHTTP(*listener, std::move(routes));
  fatal(err.msg);
}

}  // namespace

// Exceptions that escape run also go through fatal, so the bridge is removed for them too.
int main(int, char** argv) {
  try {
    return run(argv);
  } catch (const std::exception& e) {
    fatal(std::string("fatal: ") + e.what());
  } catch (...) {
    fatal("fatal: unexpected failure");
  }
}
