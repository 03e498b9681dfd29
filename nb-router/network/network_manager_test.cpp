/*
 * Tests NetworkManager by putting shell scripts named luajit, ip and iptables first on PATH; they
 * log each command line into a temporary directory, and the tests compare those logs with tables
 * of expected commands. ScopedEnv and TempDir give each test its own environment and files,
 * restored and removed afterwards. The plan tests check address derivation and the host pool, the
 * probe tests the subnet search, and the step tests which failing command ends Setup or an
 * application build and what cleanup follows.
 */
#include "network/network_manager.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "core/files.h"
#include "core/log.h"

namespace nb {
namespace {

using Lines = std::vector<std::string>;

// Records a failed construction as a test failure and returns null, so callers assert on the
// pointer before use.
std::unique_ptr<NetworkManager> mustCreate(const std::string& subnet, const std::vector<int64_t>& hosts = {}) {
  auto nm = NewNetworkManager(subnet, hosts);
  EXPECT_TRUE(nm) << (nm ? "" : nm.error().msg);
  return nm ? std::move(*nm) : nullptr;
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Keeps the old value for the destructor; a variable that was absent is unset again rather
    // than left set.
    if (const char* old = getenv(name)) old_ = old;
    // The overwrite flag 1 replaces any current value.
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/nb-network-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the scripts and logs together with the directory.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void writeScript(const std::string& name, const std::string& text) const {
    // Mode 0755 lets the shell scripts run as commands found on PATH.
    ASSERT_TRUE(writeFileAtomic(path_ + "/" + name, text, 0755));
  }
  Lines readLines(const std::string& name) const {
    Lines lines;
    // A missing file reads as no lines, so a log that was never written equals an empty list.
    std::istringstream in(readFile(path_ + "/" + name).value_or(""));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  std::string path_;
};

// ---- construction, address plan, host numbers ----

TEST(NetworkManagerPlan, DerivesAddressesFromTheSubnet) {
  struct Case {
    std::string subnet, gateway, brIP, host11;
  };
  for (const Case& c : {Case{"10.9.8.0/24", "10.9.8.1", "10.9.8.2", "10.9.8.11"},
                        Case{"10.1.2.0/16", "10.1.2.1", "10.1.2.2", "10.1.2.11"},
                        Case{"10.1.2.3/24", "10.1.2.3.1", "10.1.2.3.2", "10.1.2.3.11"},
                        Case{"10.0.0.0/8", "10.0.0.1", "10.0.0.2", "10.0.0.11"},
                        Case{".0/24", ".1", ".2", ".11"}}) {
    auto nm = mustCreate(c.subnet);
    ASSERT_TRUE(nm);
    EXPECT_EQ(nm->Subnet(), c.subnet);
    EXPECT_EQ(nm->Gateway(), c.gateway) << c.subnet;
    EXPECT_EQ(nm->BridgeIP(), c.brIP) << c.subnet;
    EXPECT_EQ(nm->IPForHost(11), c.host11) << c.subnet;
  }
}

TEST(NetworkManagerPlan, RefusesSubnetWithoutExactlyOneSlash) {
  // None splits into exactly two parts: no slash gives one part, two slashes give three.
  for (std::string bad : {"10.9.8.0", "10.9.8.0/24/1", "//"}) {
    auto nm = NewNetworkManager(bad, {});
    ASSERT_FALSE(nm) << bad;
    EXPECT_EQ(nm.error().msg, "invalid subnet: " + bad);
  }
}

TEST(NetworkManagerPlan, StartsFromTheRegistrysHostsInRange) {
  // Of these only 11 and 254 lie in 11..254, so 11 is taken and 12 is the first free number.
  auto nm = mustCreate("10.9.8.0/24", {5, 300, 11, 0, -1, 254});
  EXPECT_EQ(nm->allocateHost().value(), 12);
  EXPECT_EQ(nm->allocateHost().value(), 13);
}

TEST(NetworkManagerPlan, PoolOf244AndRelease) {
  auto nm = mustCreate("10.9.8.0/24");
  // The 244 numbers 11 through 254 fill the pool in ascending order.
  for (int64_t want = kFirstAppHost; want <= kLastAppHost; ++want) ASSERT_EQ(nm->allocateHost().value(), want);
  auto full = nm->allocateHost();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().msg, "application IP pool exhausted");

  // ReleaseHost ignores numbers outside the range, so the pool stays full.
  for (int64_t outside : {7, 10, 255, 0}) nm->ReleaseHost(outside);
  EXPECT_FALSE(nm->allocateHost());

  nm->ReleaseHost(200);
  nm->ReleaseHost(30);
  // The lowest released number comes back first, whatever the order of release.
  EXPECT_EQ(nm->allocateHost().value(), 30);
  EXPECT_EQ(nm->allocateHost().value(), 200);
  EXPECT_FALSE(nm->allocateHost());
}

// ---- the subnet probe, with a stand-in interpreter ----

class SubnetProbe : public ::testing::Test {
 protected:
  // A luajit that logs "<script> <candidate>" and accepts only `accepted`.
  void standInAccepting(const std::string& accepted) {
    // The script appends "$1 $2", the script path and the candidate, to calls and exits with the
    // result of comparing the candidate to accepted, so only that candidate gets status 0.
    dir_.writeScript("luajit", "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> \"" + dir_.path() +
                                   "/calls\"\n[ \"$2\" = \"" + accepted + "\" ]\n");
  }
  Lines calls() const { return dir_.readLines("calls"); }

  TempDir dir_;
  // Members are built in declaration order, so dir_ exists before PATH names it; putting it first
  // makes its luajit the one found.
  ScopedEnv path_{"PATH", dir_.path() + ":" + getenv("PATH")};
  // A fixed script path keeps the logged calls predictable.
  ScopedEnv script_{"NB_ADDRPOOL_SCRIPT", "/pool/check.lua"};
};

TEST_F(SubnetProbe, TakesTheFirstAcceptedCandidateAndStops) {
  standInAccepting("172.18.53.0/24");
  auto nm = mustCreate("");
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->Subnet(), "172.18.53.0/24");
  EXPECT_EQ(nm->Gateway(), "172.18.53.1");
  EXPECT_EQ(nm->BridgeIP(), "172.18.53.2");
  // The probe stops at the first accepted candidate: 50, 51 and 52 are refused and 53 is the
  // fourth and last call.
  EXPECT_EQ(calls(), (Lines{"/pool/check.lua 172.18.50.0/24", "/pool/check.lua 172.18.51.0/24",
                            "/pool/check.lua 172.18.52.0/24", "/pool/check.lua 172.18.53.0/24"}));
}

TEST_F(SubnetProbe, UsesTheFirmwareScriptByDefault) {
  standInAccepting("172.18.50.0/24");
  // An empty value counts as unset, so the default script path is passed.
  ScopedEnv unset("NB_ADDRPOOL_SCRIPT", "");
  auto nm = mustCreate("");
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->Subnet(), "172.18.50.0/24");
  EXPECT_EQ(calls(), Lines{"/usr/nembra/script/utils/check_addrpool.lua 172.18.50.0/24"});
}

TEST_F(SubnetProbe, SkippedWhenTheSubnetIsGiven) {
  standInAccepting("172.18.50.0/24");
  auto nm = mustCreate("10.9.8.0/24");
  EXPECT_EQ(nm->Gateway(), "10.9.8.1");
  // A given subnet skips the probe, so luajit never runs and calls is never written.
  EXPECT_TRUE(calls().empty());
}

TEST_F(SubnetProbe, FailsWithoutAnInterpreter) {
  // With no luajit anywhere on PATH no candidate can be checked, so all count as refused and the
  // probe's range message comes back.
  ScopedEnv only("PATH", dir_.path());  // holds no luajit
  auto nm = NewNetworkManager("", {});
  ASSERT_FALSE(nm);
  EXPECT_EQ(nm.error().msg, "172.18.50-250 范围内未找到可用网段");
}

// ---- the command steps, with stand-in ip and iptables ----

// Each stand-in tool logs its command line; a line listed in "fail" makes it
// print "RTNETLINK answers: boom" and exit 2; "ip netns list" prints "netns".
class NetworkSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    // One script serves both tools: basename of $0 restores the tool name, so a log line reads
    // like the command, and grep -qxF fails a command only when it equals a whole line of fail.
    const std::string fake =
        "#!/bin/sh\n"
        "cmd=\"$(basename \"$0\") $*\"\n"
        "d=\"" + dir_.path() + "\"\n"
        "printf '%s\\n' \"$cmd\" >> \"$d/log\"\n"
        "[ \"$cmd\" = 'ip netns list' ] && [ -f \"$d/netns\" ] && cat \"$d/netns\"\n"
        "if [ -f \"$d/fail\" ] && grep -qxF -- \"$cmd\" \"$d/fail\"; then\n"
        "  echo 'RTNETLINK answers: boom' >&2; exit 2\n"
        "fi\n"
        "exit 0\n";
    dir_.writeScript("ip", fake);
    dir_.writeScript("iptables", fake);
    // Log output goes to logged_ so tests can check what Setup warned about.
    initEarlyLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_));
    // Built after the scripts exist; a given subnet means construction runs no command.
    nm_ = mustCreate("172.18.50.0/24");
  }
  void failOn(const Lines& cmds) {
    std::string text;
    for (const auto& c : cmds) text += c + "\n";
    ASSERT_TRUE(writeFileAtomic(dir_.path() + "/fail", text, 0644));
  }
  void listNamespaces(const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(dir_.path() + "/netns", text, 0644));
  }
  Lines commands() const { return dir_.readLines("log"); }

  TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path() + ":" + getenv("PATH")};
  std::ostringstream logged_;
  std::unique_ptr<NetworkManager> nm_;
};

// Setup's commands in order: a failure of the first does not matter, and the last adds the second
// address, 172.18.50.2.
const Lines kSetupCommands = {
    "ip link del br-nb",
    "ip link add br-nb type bridge",
    "ip addr add 172.18.50.1/24 dev br-nb",
    "ip link set br-nb up",
    "iptables -t nat -A POSTROUTING -s 172.18.50.0/24 -j MASQUERADE",
    "iptables -A FORWARD -i br-nb -j ACCEPT",
    "iptables -A FORWARD -o br-nb -j ACCEPT",
    "ip addr add 172.18.50.2/24 dev br-nb",
};

// The build of "hello_World" at host 11; its token is "hello-world".
const Lines kAppCommands = {
    "ip netns del app-hello-world",
    "ip netns add app-hello-world",
    "ip netns exec app-hello-world ip link set lo up",
    "ip link del vhello-worldb",
    "ip link add vhello-worldb type veth peer name vhello-worlda",
    "ip link set vhello-worldb master br-nb",
    "ip link set vhello-worldb up",
    "ip link set vhello-worlda netns app-hello-world",
    "ip netns exec app-hello-world ip addr add 172.18.50.11/24 dev vhello-worlda",
    "ip netns exec app-hello-world ip link set vhello-worlda up",
    "ip netns exec app-hello-world ip route add default via 172.18.50.1",
};

// The expected log when a step fails: the commands up to and including the failing one.
Lines firstN(const Lines& l, size_t n) { return Lines(l.begin(), l.begin() + n); }

TEST_F(NetworkSteps, SetupRunsEveryStepInOrder) {
  ASSERT_TRUE(nm_->Setup());
  EXPECT_EQ(commands(), kSetupCommands);
  EXPECT_EQ(nm_->BridgeIP(), "172.18.50.2");
  EXPECT_EQ(logged_.str(), "");
}

struct StepFailure {
  const char* name;
  std::string failing;  // the command that fails
  std::string error;    // empty: the operation still succeeds
  size_t ran;           // how many of the table's commands ran
  Lines cleanup = {};   // commands run after the failing one
};

void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

class SetupFailure : public NetworkSteps, public ::testing::WithParamInterface<StepFailure> {};

// BridgeIP stays .2 in every case, since either the alias was added or Setup stopped before
// reaching it.
TEST_P(SetupFailure, StopsAtAStrictStepOnly) {
  const StepFailure& c = GetParam();
  failOn({c.failing});
  auto r = nm_->Setup();
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().msg;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
  }
  EXPECT_EQ(commands(), firstN(kSetupCommands, c.ran));
  EXPECT_EQ(nm_->BridgeIP(), "172.18.50.2");
}

// A lenient failure (old bridge removal, either FORWARD rule) still runs all 8 commands; a strict
// one stops right after itself, such as the NAT rule as the 5th.
INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(
        StepFailure{"oldBridgeMissing", "ip link del br-nb", "", 8},
        StepFailure{"createBridge", "ip link add br-nb type bridge",
                    "create bridge: exit status 2: RTNETLINK answers: boom\n", 2},
        StepFailure{"assignIP", "ip addr add 172.18.50.1/24 dev br-nb",
                    "assign IP: exit status 2: RTNETLINK answers: boom\n", 3},
        StepFailure{"upBridge", "ip link set br-nb up", "up bridge: exit status 2: RTNETLINK answers: boom\n", 4},
        StepFailure{"nat", "iptables -t nat -A POSTROUTING -s 172.18.50.0/24 -j MASQUERADE",
                    "NAT: exit status 2: RTNETLINK answers: boom\n", 5},
        StepFailure{"forwardIn", "iptables -A FORWARD -i br-nb -j ACCEPT", "", 8},
        StepFailure{"forwardOut", "iptables -A FORWARD -o br-nb -j ACCEPT", "", 8}),
    [](const auto& info) { return info.param.name; });

TEST_F(NetworkSteps, SetupFallsBackToTheGatewayWhenTheSecondAddressIsRefused) {
  // Only the alias fails: Setup still succeeds, BridgeIP falls back to the gateway .1 and a
  // warning is logged.
  failOn({"ip addr add 172.18.50.2/24 dev br-nb"});
  ASSERT_TRUE(nm_->Setup());
  EXPECT_EQ(commands(), kSetupCommands);
  EXPECT_EQ(nm_->BridgeIP(), "172.18.50.1");
  EXPECT_NE(logged_.str().find("[nb] warn: cannot add brIP alias, fallback to gateway 172.18.50.1\n"),
            std::string::npos)
      << logged_.str();
}

TEST_F(NetworkSteps, SetupReportsAMissingTool) {
  // With no tools on PATH the first strict step reports the exec failure; the lenient removal
  // before it stays silent.
  ScopedEnv only("PATH", dir_.path() + "/nowhere");
  auto r = nm_->Setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "create bridge: exec: \"ip\": executable file not found in $PATH: ");
}

TEST_F(NetworkSteps, AppNetworkRunsEveryStepInOrder) {
  auto r = nm_->SetupAppNetworkWithIP("hello_World", "172.18.50.11");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->ns, "app-hello-world");
  EXPECT_EQ(r->ip, "172.18.50.11");
  EXPECT_EQ(commands(), kAppCommands);
}

class AppNetworkFailure : public NetworkSteps, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(AppNetworkFailure, StopsAtAStrictStepOnly) {
  const StepFailure& c = GetParam();
  failOn({c.failing});
  auto r = nm_->SetupAppNetworkWithIP("hello_World", "172.18.50.11");
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().msg;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
  }
  // Cleanup commands follow those that ran; only attachBridge has any.
  Lines want = firstN(kAppCommands, c.ran);
  want.insert(want.end(), c.cleanup.begin(), c.cleanup.end());
  EXPECT_EQ(commands(), want);
}

// Lenient steps (old namespace and veth removal, loopback, address, link up, route) still run all
// 11 commands; a strict one stops there, and a failing attach also removes the veth and namespace.
INSTANTIATE_TEST_SUITE_P(
    Steps, AppNetworkFailure,
    ::testing::Values(
        StepFailure{"oldNamespaceMissing", kAppCommands[0], "", 11},
        StepFailure{"createNetns", kAppCommands[1], "create netns: exit status 2: RTNETLINK answers: boom\n", 2},
        StepFailure{"loopback", kAppCommands[2], "", 11},
        StepFailure{"oldVethMissing", kAppCommands[3], "", 11},
        StepFailure{"createVeth", kAppCommands[4], "create veth: exit status 2: RTNETLINK answers: boom\n", 5},
        StepFailure{"attachBridge", kAppCommands[5], "attach bridge: exit status 2: RTNETLINK answers: boom\n", 6,
                    {"ip link del vhello-worldb", "ip netns del app-hello-world"}},
        StepFailure{"upBridgeEnd", kAppCommands[6], "up bridge end: exit status 2: RTNETLINK answers: boom\n", 7},
        StepFailure{"moveVeth", kAppCommands[7], "move veth to ns: exit status 2: RTNETLINK answers: boom\n", 8},
        StepFailure{"address", kAppCommands[8], "", 11},
        StepFailure{"vethUp", kAppCommands[9], "", 11},
        StepFailure{"defaultRoute", kAppCommands[10], "", 11}),
    [](const auto& info) { return info.param.name; });

TEST_F(NetworkSteps, HostNumBuildTakesTheLowestFreeNumber) {
  std::mutex registryLock;
  auto r = nm_->SetupAppNetworkWithHostNum("hello_World", registryLock);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->hostNum, 11);
  EXPECT_EQ(r->ns, "app-hello-world");
  EXPECT_EQ(r->ip, "172.18.50.11");
  EXPECT_EQ(commands(), kAppCommands);
  // Number 11 stays taken after a successful build.
  EXPECT_EQ(nm_->allocateHost().value(), 12);
}

TEST_F(NetworkSteps, HostNumBuildGivesTheNumberBackWhenItFails) {
  failOn({"ip netns add app-hello-world"});
  std::mutex registryLock;
  auto r = nm_->SetupAppNetworkWithHostNum("hello_World", registryLock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "create netns: exit status 2: RTNETLINK answers: boom\n");
  // The failed build gave 11 back, so it is allocated again.
  EXPECT_EQ(nm_->allocateHost().value(), 11);
}

TEST_F(NetworkSteps, HostNumBuildRunsNothingWhenThePoolIsExhausted) {
  // 244 allocations take every number from 11 to 254.
  for (int i = 0; i < 244; ++i) ASSERT_TRUE(nm_->allocateHost());
  std::mutex registryLock;
  auto r = nm_->SetupAppNetworkWithHostNum("hello_World", registryLock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "application IP pool exhausted");
  // The allocation fails before any command is started.
  EXPECT_TRUE(commands().empty());
}

TEST_F(NetworkSteps, DeleteRemovesNamespaceAndBridgeEnd) {
  failOn({"ip netns del app-com-example-"});  // a missing namespace does not stop the veth removal
  nm_->DeleteAppNetwork("Com.Example.Demo");
  // A name without "app-" is used whole as the token, giving "votherb".
  nm_->deleteAppNamespace("other");
  EXPECT_EQ(commands(), (Lines{"ip netns del app-com-example-", "ip link del vcom-example-b",
                               "ip netns del other", "ip link del votherb"}));
}

TEST_F(NetworkSteps, ListingKeepsTheFirstWordOfAppLines) {
  // Covers a trailing "(id: N)" note, leading blanks with a trailing tab, an empty line and the
  // prefix inside a word.
  listNamespaces("app-a (id: 0)\nother\n   app-b\t\n\nmyapp-c\n");
  EXPECT_EQ(nm_->listAppNamespaces(), (std::set<std::string>{"app-a", "app-b"}));
  // A failing listing yields no names rather than an error.
  failOn({"ip netns list"});
  EXPECT_TRUE(nm_->listAppNamespaces().empty());
}

TEST_F(NetworkSteps, TeardownRunsEveryStepWhateverFails) {
  // Listed in reverse order; the set sorts them, so app-a is removed before app-b.
  listNamespaces("app-b (id: 1)\napp-a (id: 0)\nlan\n");
  const Lines want = {
      "ip netns list",
      "ip netns del app-a",
      "ip link del vab",
      "ip netns del app-b",
      "ip link del vbb",
      "ip link del br-nb",
      "iptables -t nat -D POSTROUTING -s 172.18.50.0/24 -j MASQUERADE",
      "iptables -D FORWARD -i br-nb -j ACCEPT",
      "iptables -D FORWARD -o br-nb -j ACCEPT",
  };
  nm_->Teardown();
  EXPECT_EQ(commands(), want);

  // Every command after the listing now fails, yet Teardown still runs them all in the same order.
  failOn(Lines(want.begin() + 1, want.end()));
  // Removing the log lets the second run be compared on its own.
  std::filesystem::remove(dir_.path() + "/log");
  nm_->Teardown();
  EXPECT_EQ(commands(), want);
}

}  // namespace
}  // namespace nb
