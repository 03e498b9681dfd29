// Runs the real launcher as root into a tiny busybox root.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "test_support.h"

namespace nb {
namespace {

namespace fs = std::filesystem;
using namespace nb::testing_support;
using Args = std::vector<std::string>;

const Args kEnv = {"PATH=/bin", "LANG=C"};

// busybox re-executes itself through /proc/self/exe to run most applets, so
// launches whose shell runs more than builtins bind /proc, as the daemon does.
class NbExecLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "needs busybox-static";
    makeTinyRoot(root());
  }

  std::string root() const { return tmp_ / "root"; }

  // nb-exec with the tiny root, then extra options, then "--" and the command.
  RunResult launch(const Args& options, const Args& command, const Args& env = kEnv) {
    Args argv = {NB_EXEC_BINARY, "--rootfs", root()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    RunResult r = runInScratchNamespace(argv, env);
    // Whatever the launch did stayed in its own namespace.
    EXPECT_EQ(r.mountsBefore, r.mountsAfter) << "mounts leaked out of the launcher's namespace";
    return r;
  }

  static Args sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

  TempDir tmp_{"nb-exec-test"};
};

// "CapEff:\t0000000000001020" and friends, by name.
std::map<std::string, std::string> statusFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines(out)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

std::string mask(std::initializer_list<int> caps) {
  unsigned long long m = 0;
  for (int c : caps) m |= 1ULL << c;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", m);
  return buf;
}

TEST_F(NbExecLaunchTest, RunsAsTheUidWithExactlyTheGivenCapabilities) {
  struct Case {
    std::string uid;
    std::optional<std::string> caps;
    std::string want;
  } cases[] = {
      {"1234", std::nullopt, mask({})},
      {"1234", "KILL,NET_ADMIN", mask({CAP_KILL, CAP_NET_ADMIN})},
      // The daemon's full list for an application with every permission.
      {"1001",
       "CHOWN,DAC_OVERRIDE,FOWNER,FSETID,KILL,SETGID,SETUID,SETPCAP,NET_RAW,SYS_CHROOT,"
       "NET_ADMIN,NET_BROADCAST,NET_BIND_SERVICE,SYS_TTY_CONFIG,SYS_ADMIN",
       mask({CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_FSETID, CAP_KILL, CAP_SETGID, CAP_SETUID,
             CAP_SETPCAP, CAP_NET_RAW, CAP_SYS_CHROOT, CAP_NET_ADMIN, CAP_NET_BROADCAST, CAP_NET_BIND_SERVICE,
             CAP_SYS_TTY_CONFIG, CAP_SYS_ADMIN})},
      // uid 0 gets no more than it is given either.
      {"0", std::nullopt, mask({})},
      {"0", "NET_BIND_SERVICE", mask({CAP_NET_BIND_SERVICE})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("uid " + c.uid + " caps " + c.caps.value_or("(none)"));
    Args opts = {"--uid", c.uid, "--bind", "/proc:/proc"};
    if (c.caps) opts.insert(opts.end(), {"--cap", *c.caps});
    // The shell reads its own status: what an exec'd program keeps, not nb-exec.
    RunResult r = launch(opts, sh("echo uid=$(id -u) gid=$(id -g); cat /proc/self/status"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(lines(r.output).at(0), "uid=" + c.uid + " gid=" + c.uid);
    auto f = statusFields(r.output);
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
      EXPECT_EQ(f[set], c.want) << set;
    EXPECT_EQ(f["NoNewPrivs"], "1");
    EXPECT_EQ(f["Groups"], "");
    EXPECT_EQ(f["Uid"], c.uid + "\t" + c.uid + "\t" + c.uid + "\t" + c.uid);
    EXPECT_EQ(f["Gid"], c.uid + "\t" + c.uid + "\t" + c.uid + "\t" + c.uid);
  }
}

TEST_F(NbExecLaunchTest, BindsApplyInOrderSoALaterOneMayLieInsideAnEarlierOne) {
  fs::create_directories(tmp_ / "data/sub");
  writeText(tmp_ / "data/f", "data");
  writeText(tmp_ / "data/sub/hidden", "under the nested bind");
  fs::create_directories(tmp_ / "nested");
  writeText(tmp_ / "nested/n", "nested");
  const std::string data = tmp_ / "data:/data", nested = tmp_ / "nested:/data/sub";

  // /data does not exist in the root: it is made, as a directory like its source.
  RunResult r = launch({"--uid", "1001", "--bind", "/proc:/proc", "--bind", data, "--bind", nested},
                       sh("cat /data/f /data/sub/n; echo; ls /data/sub"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "datanested\nn\n");
  EXPECT_TRUE(fs::is_directory(root() + "/data"));

  // The other order: the later /data bind covers the earlier nested one.
  r = launch({"--uid", "1001", "--bind", "/proc:/proc", "--bind", nested, "--bind", data},
             sh("cat /data/sub/hidden"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "under the nested bind");
}

TEST_F(NbExecLaunchTest, AFileBindCreatesAFileTarget) {
  writeText(tmp_ / "environment", "A=1\n");
  // Parents are made too, inside the root.
  RunResult r = launch(
      {"--uid", "1001", "--bind", "/proc:/proc", "--bind", tmp_ / "environment:/app/.pkg/app/environment"},
      sh("cat /app/.pkg/app/environment; test -f /app/.pkg/app/environment && echo file"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "A=1\nfile\n");
}

TEST_F(NbExecLaunchTest, EntersTheRootAtSlashWithTheOldRootGone) {
  RunResult r = launch({"--uid", "1001", "--bind", "/proc:/proc"},
                       sh("pwd; readlink /proc/self/cwd; readlink /proc/self/root; ls /; "
                          "test -e " +
                          root() +
                          "/bin/busybox && echo host root visible; "
                          "cat /proc/self/mountinfo"));
  ASSERT_EQ(r.status, 0) << r.output;
  auto out = lines(r.output);
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(out[0], "/");
  EXPECT_EQ(out[1], "/");
  EXPECT_EQ(out[2], "/");
  EXPECT_EQ(std::vector<std::string>(out.begin() + 3, out.begin() + 6),
            (std::vector<std::string>{"bin", "etc", "proc"}));
  EXPECT_EQ(r.output.find("host root visible"), std::string::npos);
  // Exactly one mount at "/" (the old root was stacked there and detached),
  // and every mount lies at or below the new root's own entries.
  int slash = 0;
  for (auto it = out.begin() + 6; it != out.end(); ++it) {
    std::istringstream fields(*it);
    std::string id, parent, dev, rootField, mountPoint;
    fields >> id >> parent >> dev >> rootField >> mountPoint;
    if (mountPoint == "/")
      ++slash;
    else
      EXPECT_TRUE(mountPoint.starts_with("/proc")) << *it;
  }
  EXPECT_EQ(slash, 1) << r.output;
}

TEST_F(NbExecLaunchTest, PassesTheEnvironmentThroughUnchanged) {
  const Args env = {"PATH=/bin", "APP_NAME=demo", "HOST_IP=10.0.0.11", "ODD=a b\tc=d"};
  RunResult r = launch({"--uid", "1001"}, {"/bin/busybox", "env"}, env);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(lines(r.output), env);
  // A program without a slash is found through the given PATH.
  r = launch({"--uid", "1001"}, {"busybox", "true"}, env);
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(NbExecLaunchTest, APlantedLinkAtATargetNeverLeadsTheBindOutOfTheRoot) {
  // The outside directory is also bound in, after /data: had the /data bind
  // followed the link on the host, /view would show the data marker.
  const std::string outside = tmp_ / "outside";
  fs::create_directories(outside);
  writeText(outside + "/orig", "x");
  fs::create_directories(tmp_ / "data");
  writeText(tmp_ / "data/nb-exec-marker", "m");
  fs::create_directories(root() + outside);  // the same path inside the root

  struct Case {
    std::string name, link;
    bool launches;
    std::string markerInside;  // where the bind lands when it launches
  } cases[] = {
      {"absolute link", outside, true, outside + "/nb-exec-marker"},
      {"dot-dot link", "../../../../../../../.." + outside, true, outside + "/nb-exec-marker"},
      {"link to /etc", "/etc", true, "/etc/nb-exec-marker"},
      {"dangling link", "/nonexistent/dir", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() + "/data");
    fs::create_symlink(c.link, root() + "/data");
    RunResult r = launch({"--uid", "1001", "--bind", "/proc:/proc", "--bind", tmp_ / "data:/data", "--bind",
                          outside + ":/view"},
                         sh("ls /view; cat " + (c.markerInside.empty() ? "/dev/null" : c.markerInside)));
    if (c.launches) {
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, "orig\nm");
    } else {
      EXPECT_EQ(r.status, 125);
      EXPECT_EQ(r.output,
                "nb-exec: bind " + tmp_.path() + "/data -> /data: open /data: No such file or directory\n");
    }
    // Nothing landed on the host: the outside directory and /etc are as they were.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"orig"});
    EXPECT_FALSE(fs::exists("/etc/nb-exec-marker"));
  }
}

TEST_F(NbExecLaunchTest, ALinkAsTheHostSideIsRefused) {
  // A native layout binds a file from a directory the application writes; a
  // link there must not bind a host file of its choosing.
  fs::create_directories(tmp_ / "state");
  fs::create_symlink("/etc/hostname", tmp_ / "state/environment");
  RunResult r =
      launch({"--uid", "1001", "--bind", tmp_ / "state/environment:/environment"}, sh("cat /environment"));
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.output, "nb-exec: bind " + tmp_ / "state/environment -> /environment: " +
                          tmp_ / "state/environment is a symbolic link\n");
  EXPECT_FALSE(fs::exists(root() + "/environment"));
}

TEST_F(NbExecLaunchTest, FailuresPrintOneLineNamingTheStep) {
  struct Case {
    Args argv;  // after the binary
    int status;
    std::string output;
  } cases[] = {
      {{"--rootfs", root(), "--uid", "x", "--", "/bin/true"}, 2, "nb-exec: --uid \"x\" is not a number\n"},
      {{"--rootfs", root(), "--uid", "1", "--cap", "FLY", "--", "/bin/true"},
       2,
       "nb-exec: unknown capability \"FLY\"\n"},
      {{"--rootfs", root(), "--uid", "1", "--bind", "/tmp", "--", "/bin/true"},
       2,
       "nb-exec: --bind \"/tmp\": expected HOST:SANDBOX\n"},
      {{"--uid", "1", "--", "/bin/true"}, 2, "nb-exec: missing --rootfs\n"},
      {{"--rootfs", root(), "--uid", "1"}, 2, "nb-exec: missing \"--\" and the program to run\n"},
      {{"--rootfs", tmp_ / "nope", "--uid", "1", "--", "/bin/true"},
       125,
       "nb-exec: rootfs: open " + tmp_ / "nope: No such file or directory\n"},
      {{"--rootfs", root(), "--uid", "1", "--bind", tmp_ / "missing:/data", "--", "/bin/true"},
       125,
       "nb-exec: bind " + tmp_ / "missing -> /data: open " + tmp_ / "missing: No such file or directory\n"},
      {{"--rootfs", root(), "--uid", "1", "--", "/bin/nope"},
       127,
       "nb-exec: exec /bin/nope: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Args argv = {NB_EXEC_BINARY};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    RunResult r = runInScratchNamespace(argv, kEnv);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.mountsBefore, r.mountsAfter);
  }
}

}  // namespace
}  // namespace nb
