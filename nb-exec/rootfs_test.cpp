// Builds the shared root file system with scripts/build-rootfs and runs
// programs in it through the real launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "test_support.h"

namespace nb {
namespace {

namespace fs = std::filesystem;
using namespace nb::testing_support;
using Args = std::vector<std::string>;

// The script is taken from the source tree, so the tests exercise the checked-out build-rootfs.
const std::string kScript = std::string(NB_SOURCE_DIR) + "/scripts/build-rootfs";

// The shim's built-in lists, and the names among them that busybox provides.
const Args kShimmed = {"mkfs",
                       "fdisk",
                       "parted",
                       "swapon",
                       "swapoff",
                       "reboot",
                       "poweroff",
                       "halt",
                       "shutdown",
                       "systemctl",
                       "service",
                       "initctl",
                       "udevadm",
                       "modprobe",
                       "insmod",
                       "rmmod",
                       "hostname",
                       "iptables",
                       "ip",
                       "ifconfig",
                       "mount",
                       "route",
                       "nslookup",
                       "dig",
                       "host",
                       "ebtables",
                       "tc",
                       "ipset",
                       "conntrack",
                       "iptables-save",
                       "iptables-restore",
                       "netstat",
                       "ss",
                       "lsof"};
// Sorted, as ls prints it: the first test compares the listing of /usr/lib/nb-shim/real with this
// list line by line.
const Args kReal = {"fdisk",    "halt",  "hostname", "ifconfig", "insmod",   "ip",
                    "modprobe", "mount", "netstat",  "nslookup", "poweroff", "reboot",
                    "rmmod",    "route", "swapoff",  "swapon",   "tc"};

// Each test gets a fresh temporary directory holding root, data and the shim script; the fixture
// removes it on destruction.
class RootfsTest : public ::testing::Test {
 protected:
  // The tests are skipped rather than failed when not run as root or when /bin/busybox is missing.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "needs busybox-static";
    fs::create_directories(data());
    // The data directory goes to uid 1001, the uid runInside passes, so the program can write into
    // /data.
    ASSERT_EQ(::chown(data().c_str(), 1001, 1001), 0);
    // A stand-in shim that says under which name it ran.
    writeText(tmp_ / "shim", "#!/bin/sh\necho \"shim ${0##*/} $*\"\n");
    // The shim must be executable: build-rootfs rejects a --shim path that is not an executable
    // file.
    fs::permissions(tmp_ / "shim", fs::perms(0755));
  }

  std::string root() const { return tmp_ / "root"; }
  std::string data() const { return tmp_ / "data"; }

  RunResult build(Args extra = {}) {
    Args argv = {kScript, root()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runHere(argv);
  }

  // As the daemon starts an application, without capabilities: a shimmed name
  // that wrongly reached its busybox applet could do nothing to the host.
  RunResult runInside(const std::string& script) {
    // Runs in a scratch namespace, so a mount leaked by the launcher never reaches the test. The
    // PATH is spelled out because that helper passes exactly the given environment.
    return runInScratchNamespace(
        {NB_EXEC_BINARY, "--rootfs", root(), "--uid", "1001", "--bind", data() + ":/data", "--bind",
         "/proc:/proc", "--bind", "/dev/null:/dev/null", "--", "/bin/sh", "-c", script},
        {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
  }

  // Every entry below the root: type, mode and link target or size.
  std::map<std::string, std::string> snapshot() const {
    // Each entry maps its relative path to "mode detail". Comparing two snapshots therefore
    // catches changes of type, permission, link target or file size, but not same-sized content
    // changes.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      // lstat describes a link itself rather than what it points to.
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // A link to ../bin/busybox gives "41471 ../bin/busybox" (S_IFLNK|0777 in decimal). A
      // directory gives its mode and a trailing space only.
      std::string what = std::to_string(st.st_mode) + " ";
      if (S_ISLNK(st.st_mode))
        what += fs::read_symlink(e.path()).string();
      else if (S_ISREG(st.st_mode))
        what += std::to_string(st.st_size);
      out[e.path().lexically_relative(root()).string()] = what;
    }
    return out;
  }

  TempDir tmp_{"nb-rootfs-test"};
};

std::string hostName() {
  // The last byte stays zero, so the result is terminated even if gethostname truncates.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(RootfsTest, EveryShimmedNameRunsTheShimAndTheRealDirRunsBusybox) {
  // The version file is checked only for its prefix; the busybox part after it varies.
  RunResult b = build({"--shim", tmp_ / "shim", "--version-file", tmp_ / ".nb_rootfs_v1"});
  ASSERT_EQ(b.status, 0) << b.output;
  EXPECT_TRUE(readText(tmp_ / ".nb_rootfs_v1").starts_with("1+busybox-"));

  // id checks the uid switch, and ls lists the real directory. Each shimmed name called with a1
  // must print "shim <name> a1". The real hostname must reach busybox, and the last ls checks that
  // ordinary applet links still exist.
  std::string script = "id; ls /usr/lib/nb-shim/real;";
  for (const std::string& name : kShimmed) script += name + " a1;";
  script += "/usr/lib/nb-shim/real/hostname; ls /bin/ls /usr/bin/id >/dev/null && echo applets ok";
  RunResult r = runInside(script);
  ASSERT_EQ(r.status, 0) << r.output;

  // The expected lines follow the script's order: id, the real directory, one line per shimmed
  // name, the host name, then the final marker.
  Args want = {"uid=1001 gid=1001"};
  want.insert(want.end(), kReal.begin(), kReal.end());
  // The shell is dash: each name is found through PATH, none runs busybox's applet.
  for (const std::string& name : kShimmed) want.push_back("shim " + name + " a1");
  want.push_back(hostName());
  want.push_back("applets ok");
  EXPECT_EQ(lines(r.output), want);
}

// Builds plain, then twice with the shim, then plain again; the tree must be identical each time
// the same options are used.
TEST_F(RootfsTest, RebuildingConvergesOnTheSameTree) {
  ASSERT_EQ(build().status, 0);
  const auto plain = snapshot();
  // Links are relative so they resolve inside the new root: one level up from sbin, four from
  // usr/lib/nb-shim/real.
  EXPECT_EQ(plain.at("sbin/ip"), std::to_string(S_IFLNK | 0777) + " ../bin/busybox");
  EXPECT_EQ(plain.at("usr/lib/nb-shim/real/ip"), std::to_string(S_IFLNK | 0777) + " ../../../../bin/busybox");
  // For tmp only the mode before the first space is compared: a directory with the sticky bit and
  // 0777.
  EXPECT_EQ(plain.at("tmp").substr(0, plain.at("tmp").find(' ')), std::to_string(S_IFDIR | 01777));

  ASSERT_EQ(build({"--shim", tmp_ / "shim"}).status, 0);
  const auto shimmed = snapshot();
  // With a shim, shimmed names point at the shim installed at usr/lib/nb-shim/nb-shim instead of
  // busybox.
  EXPECT_EQ(shimmed.at("sbin/ip"), std::to_string(S_IFLNK | 0777) + " ../usr/lib/nb-shim/nb-shim");
  EXPECT_EQ(shimmed.at("usr/sbin/iptables"),
            std::to_string(S_IFLNK | 0777) + " ../../usr/lib/nb-shim/nb-shim");
  ASSERT_EQ(build({"--shim", tmp_ / "shim"}).status, 0);
  EXPECT_EQ(snapshot(), shimmed);

  // Without the shim again, the applet links come back and the shim's own go.
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(snapshot(), plain);
}

// Every case must exit nonzero with its message somewhere in the combined output.
TEST_F(RootfsTest, RefusesBadInput) {
  writeText(tmp_ / "file", "");
  struct Case {
    Args argv;
    std::string says;
  } cases[] = {
      {{kScript}, "build-rootfs: error: the following arguments are required: dest"},
      {{kScript, "/"}, "build-rootfs: refusing to build into /"},
      {{kScript, tmp_ / "r", "--bogus"}, "build-rootfs: error: unrecognized arguments: --bogus"},
      {{kScript, tmp_ / "r", "--shim"}, "build-rootfs: error: argument --shim: expected one argument"},
      {{kScript, tmp_ / "r", "--shim", tmp_ / "nope"},
       "build-rootfs: --shim " + tmp_ / "nope is not an executable file"},
      {{kScript, tmp_ / "file"}, "build-rootfs: " + tmp_ / "file exists and is not a directory"},
  };
  for (const Case& c : cases) {
    RunResult r = runHere(c.argv);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // None of the rejected invocations may create the destination.
  EXPECT_FALSE(fs::exists(tmp_ / "r"));
}

// A link planted at root/usr that leads outside the tree must stop the build with status 1 and
// leave the outside directory empty.
TEST_F(RootfsTest, NeverWritesThroughALinkInsideTheTree) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directories(root());
  fs::create_directory_symlink(tmp_ / "elsewhere", root() + "/usr");
  RunResult r = build();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("build-rootfs: refusing to follow the symbolic link " + root() + "/usr"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

#ifdef NB_SHIM_BINARY
// Compiled only when the shim binary is built. hostname is faked (no output, status 0), fdisk is
// blocked (a message and status 1), and ip is executed.
TEST_F(RootfsTest, TheRealShimDecidesAndAudits) {
  ASSERT_EQ(build({"--shim", NB_SHIM_BINARY}).status, 0);
  RunResult r = runInside(
      "hostname; echo hostname=$?; fdisk -l; echo fdisk=$?; ip link show lo >/dev/null; echo ip=$?");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "hostname=0\nfdisk: blocked by Nembra Pellucor: fdisk is destructive (blocked)\nfdisk=1\nip=0\n");
  // One audit line per command, in order. Only substrings are checked, because fields such as ts
  // vary.
  auto audit = lines(readText(data() + "/nb-audit.log"));
  ASSERT_EQ(audit.size(), 3u) << readText(data() + "/nb-audit.log");
  EXPECT_NE(audit[0].find(R"("cmd":"hostname","args":[],"result":"faked")"), std::string::npos) << audit[0];
  EXPECT_NE(audit[1].find(R"("cmd":"fdisk","args":["-l"],"result":"blocked")"), std::string::npos)
      << audit[1];
  EXPECT_NE(audit[2].find(R"("cmd":"ip","args":["link","show","lo"],"result":"executed")"), std::string::npos)
      << audit[2];
}
#endif

}  // namespace
}  // namespace nb
