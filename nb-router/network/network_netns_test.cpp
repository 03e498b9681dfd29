// The network manager against the real ip and iptables, each test in a child
// process with network and mount namespaces of its own: everything it builds
// disappears with the child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "fd.h"
#include "network/network_manager.h"
#include "process.h"

namespace nb {
namespace {

// Collects failed checks inside the child; they travel to the parent as text.
struct Checks {
  // Holds one line per failed check; the parent treats an empty string as a pass, so any text here
  // fails the test.
  std::string failures;
  void expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
  // Puts the whole command output into the message, so the parent's failure shows what was
  // actually printed.
  void contains(const std::string& text, const std::string& part, const std::string& where) {
    expect(text.find(part) != std::string::npos, where + ": missing \"" + part + "\" in:\n" + text);
  }
  void lacks(const std::string& text, const std::string& part, const std::string& where) {
    expect(text.find(part) == std::string::npos, where + ": unexpected \"" + part + "\" in:\n" + text);
  }
};

std::string output(const std::vector<std::string>& argv) { return runCapture(argv).output; }
bool succeeds(const std::vector<std::string>& argv) { return !runCapture(argv).error; }

// Loops because a pipe write may be partial; EINTR retries, while any other error or a zero-byte
// write drops the rest silently.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Private mounts, a fresh /run/netns (so `ip netns add` works and nothing
// lands in the host's), loopback up. Returns an error text; "SKIP ..." when
// the kernel refuses the namespaces.
std::string enterThrowawayNamespaces() {
  // Both namespaces are made in one call, before any mount; a refusal here becomes a skip, since
  // nothing could be isolated.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return std::string("SKIP unshare: ") + std::strerror(errno);
  // Recursive private propagation keeps the tmpfs mounts below from appearing in the host's mount
  // namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make mounts private: ") + std::strerror(errno);
  struct stat st;
  if (stat("/run/netns", &st) != 0) {
    // Creating the directory on the host's /run would outlive the test.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/netns", 0755) != 0)
      return std::string("prepare /run/netns: ") + std::strerror(errno);
  }
  // This mount is made in every case, so `ip netns add` binds its namespace files here and `ip
  // netns list` starts empty in each test.
  if (mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755") != 0)
    return std::string("mount /run/netns: ") + std::strerror(errno);
  RunOutcome lo = runCapture({"ip", "link", "set", "lo", "up"});
  if (lo.error) return "loopback up: " + *lo.error + ": " + lo.output;
  return {};
}

// Runs body in a forked child inside throwaway namespaces; returns the
// child's failure text ("SKIP ..." when isolation is not available).
std::string inThrowawayNamespaces(const std::function<void(Checks&)>& body) {
  // The pipe carries the child's failure text; O_CLOEXEC keeps its ends out of the commands the
  // child runs, so end of file depends only on the child.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  UniqueFd rd(p[0]), wr(p[1]);
  pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    rd.reset();
    std::string err = enterThrowawayNamespaces();
    if (!err.empty()) {
      writeAll(wr.get(), err);
      // Exit 0, because the text alone reports the skip or setup error; _exit keeps the forked
      // copy from running the test process's exit handlers.
      _exit(0);
    }
    Checks checks;
    body(checks);
    writeAll(wr.get(), checks.failures);
    _exit(0);
  }
  // The parent must close its write end, or read would never see end of file after the child
  // exits.
  wr.reset();
  std::string text;
  char buf[4096];
  // Reads until end of file; EINTR retries, and any other error ends with the text read so far.
  for (;;) {
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal or non-zero exit is appended, so a child that crashed inside body fails the test even
  // with an empty report.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) text += "child ended with " + describeWaitStatus(status);
  return text;
}

// Each test's only statement, so a skip here skips the test.
void runIsolated(const std::function<void(Checks&)>& body) {
  // GTEST_SKIP returns only from this function, which is why it must be the test's whole body;
  // unshare and the mounts need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string failures = inThrowawayNamespaces(body);
  if (failures.starts_with("SKIP")) GTEST_SKIP() << failures;
  EXPECT_EQ(failures, "");
}

std::unique_ptr<NetworkManager> create(Checks& c) {
  auto nm = NewNetworkManager("172.18.50.0/24", {});
  c.expect(bool(nm), "create: " + (nm ? std::string() : nm.error().msg));
  return nm ? std::move(*nm) : nullptr;
}

// A listener on the bridge's second address, where applications reach the panel.
UniqueFd listenOn(const char* ip, uint16_t port) {
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  // When bind or listen fails the socket is reset, which the test detects through get() >= 0; the
  // backlog lets the connect below complete without an accept.
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 4) != 0) s.reset();
  return s;
}

// Runs the full life cycle in one namespace: Setup builds br-nb with .1 and .2, and an app gets
// its namespace and veth pair. Then a delete, a second app and Teardown must each leave the
// expected state.
TEST(NetworkNamespaces, SetupAppNetworkDeleteAndTeardown) {
  runIsolated([](Checks& c) {
    auto nm = create(c);
    if (!nm) return;
    auto setup = nm->Setup();
    c.expect(bool(setup), "setup: " + (setup ? std::string() : setup.error().msg));
    // BridgeIP is the second address, .2; .1 is the gateway that the app's default route uses.
    c.expect(nm->BridgeIP() == "172.18.50.2", "bridge ip " + nm->BridgeIP());

    std::string br = output({"ip", "-4", "addr", "show", "dev", "br-nb"});
    c.contains(br, "inet 172.18.50.1/24", "br-nb");
    c.contains(br, "inet 172.18.50.2/24", "br-nb");
    // The leading comma means LOWER_UP alone does not match; the UP flag itself must be in the
    // list.
    c.contains(br, ",UP", "br-nb");
    std::string rules = output({"iptables-save"});
    c.contains(rules, "-A POSTROUTING -s 172.18.50.0/24 -j MASQUERADE", "iptables-save");
    c.contains(rules, "-A FORWARD -i br-nb -j ACCEPT", "iptables-save");
    c.contains(rules, "-A FORWARD -o br-nb -j ACCEPT", "iptables-save");

    std::mutex registryLock;
    // hello_World becomes the token hello-world; the namespace is app-<token>, with veth end
    // v<token>b on the bridge and v<token>a inside, and the first host number is 11.
    auto app = nm->SetupAppNetworkWithHostNum("hello_World", registryLock);
    c.expect(bool(app), "app network: " + (app ? std::string() : app.error().msg));
    if (!app) return;
    c.expect(app->hostNum == 11 && app->ns == "app-hello-world" && app->ip == "172.18.50.11",
             "app network result " + std::to_string(app->hostNum) + " " + app->ns + " " + app->ip);
    c.expect(nm->listAppNamespaces() == std::set<std::string>{"app-hello-world"}, "listing after build");
    std::string vb = output({"ip", "link", "show", "dev", "vhello-worldb"});
    c.contains(vb, "master br-nb", "bridge end");
    c.contains(vb, ",UP", "bridge end");
    const std::vector<std::string> inNs = {"ip", "netns", "exec", "app-hello-world"};
    auto nsRun = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), inNs.begin(), inNs.end());
      return argv;
    };
    std::string va = output(nsRun({"ip", "-4", "addr", "show", "dev", "vhello-worlda"}));
    c.contains(va, "inet 172.18.50.11/24", "app end");
    c.contains(va, ",UP", "app end");
    c.contains(output(nsRun({"ip", "route"})), "default via 172.18.50.1 dev vhello-worlda", "app route");
    c.contains(output(nsRun({"ip", "link", "show", "dev", "lo"})), ",UP", "app loopback");

    // The application reaches the panel's address over the bridge.
    UniqueFd panel = listenOn("172.18.50.2", 7600);
    c.expect(panel.get() >= 0, "listen on 172.18.50.2:7600");
    // Bash's /dev/tcp path opens a TCP connection, so exec succeeds only if the connect does;
    // timeout bounds a connect that hangs.
    c.expect(succeeds(nsRun({"timeout", "5", "bash", "-c", "exec 3<>/dev/tcp/172.18.50.2/7600"})),
             "connect from the app namespace to 172.18.50.2:7600");

    nm->DeleteAppNetwork("hello_World");
    c.expect(nm->listAppNamespaces().empty(), "listing after delete");
    c.expect(!succeeds({"ip", "link", "show", "dev", "vhello-worldb"}), "bridge end left after delete");

    auto second = nm->SetupAppNetworkWithHostNum("Second", registryLock);
    c.expect(second && second->hostNum == 12, "second app takes host 12");
    nm->Teardown();
    c.expect(output({"ip", "netns", "list"}).empty(), "namespaces left after teardown");
    std::string links = output({"ip", "link", "show"});
    c.lacks(links, "br-nb", "links after teardown");
    c.lacks(links, "vsecond", "links after teardown");
    rules = output({"iptables-save"});
    c.lacks(rules, "MASQUERADE", "iptables-save after teardown");
    c.lacks(rules, "br-nb", "iptables-save after teardown");
  });
}

// Without Setup br-nb is missing, so attaching the bridge end fails; the namespace and both ends
// of the x pair must be gone afterwards.
TEST(NetworkNamespaces, FailedAttachLeavesNeitherNamespaceNorVeth) {
  runIsolated([](Checks& c) {
    auto nm = create(c);  // no Setup: there is no bridge to attach to
    if (!nm) return;
    auto r = nm->SetupAppNetworkWithIP("x", "172.18.50.11");
    c.expect(!r && r.error().msg.starts_with("attach bridge: exit status "),
             "attach failure: " + (r ? std::string("succeeded") : r.error().msg));
    c.expect(output({"ip", "netns", "list"}).empty(), "namespace left");
    c.expect(!succeeds({"ip", "link", "show", "dev", "vxb"}), "bridge end left");
    c.expect(!succeeds({"ip", "link", "show", "dev", "vxa"}), "app end left");
  });
}

// Setup must cope with its own leftovers, and two names with one token must share one namespace
// whose app end carries only the later address.
TEST(NetworkNamespaces, RebuildsOverLeftoversAndSharedTokens) {
  runIsolated([](Checks& c) {
    auto nm = create(c);
    if (!nm) return;
    // A second start finds the first one's bridge and builds it again.
    c.expect(bool(nm->Setup()) && bool(nm->Setup()), "setup twice");
    c.contains(output({"ip", "-4", "addr", "show", "dev", "br-nb"}), "inet 172.18.50.2/24", "br-nb");

    // Demo.App and demo-app both map to the token demo-app, so the second build reuses
    // app-demo-app and drops .11.
    c.expect(bool(nm->SetupAppNetworkWithIP("Demo.App", "172.18.50.11")), "first build");
    auto r = nm->SetupAppNetworkWithIP("demo-app", "172.18.50.12");
    c.expect(r && r->ns == "app-demo-app", "second build");
    c.expect(nm->listAppNamespaces() == std::set<std::string>{"app-demo-app"}, "one shared namespace");
    std::string addr = output({"ip", "netns", "exec", "app-demo-app", "ip", "-4", "addr", "show", "dev", "vdemo-appa"});
    c.contains(addr, "inet 172.18.50.12/24", "rebuilt app end");
    c.lacks(addr, "172.18.50.11", "rebuilt app end");
    nm->Teardown();
  });
}

}  // namespace
}  // namespace nb
