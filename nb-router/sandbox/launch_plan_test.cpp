/*
 * Checks each launch_plan function against exact expected lists and strings: capabilities per
 * permission set, the 14- and 32-word argument lists, the namespace command, launcher lookup on
 * disk, environment replacement and overlay options. kBase mirrors the ten base capabilities, so
 * each expectation reads as base plus extras. Only the launcher-path and environment tests touch
 * the outside world, through a temporary directory and the process environment.
 */
#include "sandbox/launch_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "process.h"

namespace nb {
namespace {

// Must match the base list in appCapabilities name for name and in order, because every
// expectation below is built from it.
const std::vector<std::string> kBase = {"CHOWN",  "DAC_OVERRIDE", "FOWNER",  "FSETID",  "KILL",
                                        "SETGID", "SETUID",       "SETPCAP", "NET_RAW", "SYS_CHROOT"};

// Appends after the base, which is the order in which appCapabilities pushes its extras.
std::vector<std::string> basePlus(std::vector<std::string> extra) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

TEST(LaunchPlanTest, CapabilitiesFollowPermissions) {
  struct Case {
    std::vector<std::string> perms;
    std::vector<std::string> caps;
  };
  // The first two cases show that permissions outside the five rules add nothing.
  const std::vector<Case> cases = {
      {{}, kBase},
      {{"network", "firewall"}, kBase},
      {{"net-admin"}, basePlus({"NET_ADMIN", "NET_BROADCAST"})},
      {{"privileged-ports"}, basePlus({"NET_BIND_SERVICE"})},
      {{"device-tty"}, basePlus({"SYS_TTY_CONFIG"})},
      {{"bind-host-fs"}, basePlus({"SYS_ADMIN"})},
      // Both permissions that give SYS_ADMIN give it once.
      {{"bind-host-fs", "modify-system-files"}, basePlus({"SYS_ADMIN"})},
      // The order is the rule's, not the record's.
      {{"modify-system-files", "device-tty", "privileged-ports", "net-admin", "bind-host-fs"},
       basePlus({"NET_ADMIN", "NET_BROADCAST", "NET_BIND_SERVICE", "SYS_TTY_CONFIG", "SYS_ADMIN"})},
  };
  // The label names the permission set, so a failing case can be told apart.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& p : c.perms) label += p + ",";
    EXPECT_EQ(appCapabilities(c.perms), c.caps) << label;
  }
  // Without bind-host-fs the count is still 15: 10 base + 2 from net-admin + 1 + 1 + 1, because
  // modify-system-files alone grants SYS_ADMIN.
  EXPECT_EQ(appCapabilities({"modify-system-files", "device-tty", "privileged-ports", "net-admin"}).size(), 15u);
}

// Field order is appDir, versionDir, merged.
const LaunchPaths kPaths{"/d/apps/demo", "/d/apps/demo/v1.0", "/d/apps/demo/merged"};

TEST(LaunchPlanTest, OrdinaryPackageGetsFourteenArguments) {
  // With no extra binds the list is 12 fixed words plus "--" and the program.
  auto args = launcherArgs(kPaths, 1001, appCapabilities({"net-admin"}), {}, startProgram("demo", false));
  const std::vector<std::string> want = {
      "--rootfs", "/d/apps/demo/merged",
      "--uid",    "1001",
      "--cap",    "CHOWN,DAC_OVERRIDE,FOWNER,FSETID,KILL,SETGID,SETUID,SETPCAP,NET_RAW,SYS_CHROOT,NET_ADMIN,NET_BROADCAST",
      "--bind",   "/d/apps/demo/data:/data",
      "--bind",   "/d/apps/demo/dev:/dev",
      "--bind",   "/proc:/proc",
      "--",       "/scripts/start.sh",
  };
  EXPECT_EQ(args, want);
  EXPECT_EQ(args.size(), 14u);
}

TEST(LaunchPlanTest, NativeLayoutGetsThirtyTwoArguments) {
  auto binds = nativeLayoutBinds("demo", kPaths);
  const std::vector<std::string> wantBinds = {
      "/d/apps/demo/v1.0:/demo/.pkg",
      "/d/apps/demo/native-state/app-data:/demo/.pkg/app/data",
      "/d/apps/demo/native-state/app-cache:/demo/.pkg/app/cache",
      "/d/apps/demo/native-state/app-config:/demo/.pkg/app/config",
      "/d/apps/demo/native-state/app-config/environment:/demo/.pkg/app/environment",
      "/d/apps/demo/native-state/pkg-log:/demo/.pkg/log",
      "/d/apps/demo/config:/demo/config",
      "/d/apps/demo/cache:/demo/cache",
      "/d/apps/demo/log:/demo/log",
  };
  EXPECT_EQ(binds, wantBinds);
  auto args = launcherArgs(kPaths, 1002, kBase, binds, startProgram("demo", true));
  // 14 + 9 × 2 = 32.
  ASSERT_EQ(args.size(), 32u);
  // The extra binds follow the three fixed ones, each behind its own option.
  for (size_t i = 0; i < binds.size(); ++i) {
    // The extras start at index 12, right after the three fixed --bind pairs, and each takes two
    // slots.
    EXPECT_EQ(args[12 + 2 * i], "--bind");
    EXPECT_EQ(args[13 + 2 * i], binds[i]);
  }
  // The last two slots, 30 and 31, are the separator and the program.
  EXPECT_EQ(args[30], "--");
  EXPECT_EQ(args[31], "/demo/.pkg/scripts/start.sh");
}

TEST(LaunchPlanTest, CommandRunsTheLauncherInTheNamespace) {
  auto cmd = launchCommand("app-demo", "/opt/nb/nb-exec", {"--rootfs", "/m", "--", "/p"});
  EXPECT_EQ(cmd, (std::vector<std::string>{"ip", "netns", "exec", "app-demo", "/opt/nb/nb-exec", "--rootfs", "/m",
                                           "--", "/p"}));
  EXPECT_EQ(bracketList({"--uid", "1001", "--", "/p"}), "[--uid 1001 -- /p]");
}

TEST(LaunchPlanTest, LauncherBesideTheDaemonElseThroughPath) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/nb-launch-test-XXXXXX";
  // mkdtemp creates the directory. The first lookup runs while it holds no nb-exec, so the bare
  // name comes back.
  const std::string dir = mkdtemp(tmpl);
  EXPECT_EQ(launcherPath(dir + "/nb-router"), "nb-exec");
  // The contents do not matter, because only existence is tested.
  std::ofstream(dir + "/nb-exec") << "#!/bin/sh\n";
  EXPECT_EQ(launcherPath(dir + "/nb-router"), dir + "/nb-exec");
  // A daemon started by bare name looks in the working directory.
  EXPECT_EQ(launcherPath("nb-router"), fs::exists("nb-exec") ? "./nb-exec" : "nb-exec");
  fs::remove_all(dir);
}

TEST(LaunchPlanTest, EnvironmentReplacesInheritedEntriesAndAppendsInOrder) {
  // The inherited HOST_IP and APP_NAME must vanish. APP_NAMES only shares a prefix and keeps its
  // place.
  std::vector<std::string> base = {"PATH=/bin", "HOST_IP=10.0.0.1", "APP_NAMES=keep", "APP_NAME=old", "HOME=/root"};
  auto env = appEnvironment(base, "demo", "172.18.50.11");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "APP_NAMES=keep", "HOME=/root", "APP_PATH=/demo",
                                           "APP_NAME=demo", "HOST_IP=172.18.50.11"}));
}

TEST(LaunchPlanTest, EnvironmentNeverCarriesThePanelPassword) {
  ::setenv("NB_PASS", "secret", 1);
  ::setenv("NB_PASSWORD_HINT", "kept", 1);
  // childEnvironment reads the process environment, so NB_PASS is set just before and removed
  // right after.
  auto env = appEnvironment(childEnvironment(), "demo", "172.18.50.11");
  ::unsetenv("NB_PASS");
  ::unsetenv("NB_PASSWORD_HINT");
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("NB_PASS=")) << e;
  // Only the exact name NB_PASS is dropped. A variable that merely starts with those letters is
  // kept.
  EXPECT_NE(std::find(env.begin(), env.end(), "NB_PASSWORD_HINT=kept"), env.end());
  // The application's own entries are appended last, and HOST_IP is the final one.
  EXPECT_EQ(env.back(), "HOST_IP=172.18.50.11");
}

TEST(LaunchPlanTest, OverlayOptionsPutTheVersionAboveTheSharedRoot) {
  EXPECT_EQ(overlayOptions("/a/demo/v1", "/r/rootfs", "/a/demo/upper", "/a/demo/work"),
            "lowerdir=/a/demo/v1:/r/rootfs,upperdir=/a/demo/upper,workdir=/a/demo/work");
}

}  // namespace
}  // namespace nb
