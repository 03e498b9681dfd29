/*
 * Plans addresses in one subnet and builds the bridge and per-application namespaces by running ip
 * and iptables through strictStep, lenientStep and runCapture. NewNetworkManager fixes the subnet,
 * given or probed, derives base, gateway and bridge address from it and seeds the set of used host
 * numbers. allocateHost and ReleaseHost then change that set while the caller holds the registry
 * lock. Setup creates the bridge that each application's veth is attached to. All namespace and
 * veth names come from the id's token, so deleteAppNamespace can rebuild a veth name from a
 * namespace name alone.
 */
#include "network/network_manager.h"

#include <cstdlib>

#include "core/log.h"
#include "process.h"

namespace nb {

namespace {

constexpr int kProbeFirst = 50;
constexpr int kProbeLast = 250;
constexpr std::string_view kNsPrefix = "app-";

using Argv = std::vector<std::string>;

// Keeps only the error of strictStep and drops any value it returns, so Setup and the builds can
// hand it back as Result<void>.
Result<void> strict(std::string_view step, const Argv& argv) {
  auto r = strictStep(step, argv);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::string addrPoolScript() {
  const char* env = std::getenv("NB_ADDRPOOL_SCRIPT");
  // An empty NB_ADDRPOOL_SCRIPT counts as unset.
  return env && *env ? env : kDefaultAddrPoolScript;
}

// Keeps empty fields: "//" gives three empty parts and a string without sep gives one part, which
// is how NewNetworkManager rejects both.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t p = s.find(sep);
    parts.emplace_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

}  // namespace

Result<std::string> probeSubnet() {
  const std::string script = addrPoolScript();
  for (int n = kProbeFirst; n <= kProbeLast; ++n) {
    std::string candidate = "172.18." + std::to_string(n) + ".0/24";
    // Only the exit status counts; a missing interpreter or script fails every candidate.
    if (!runCapture({"luajit", script, candidate}).error) return candidate;
  }
  // Reached only when all 201 candidates were refused.
  return fail("172.18." + std::to_string(kProbeFirst) + "-" + std::to_string(kProbeLast) + " 范围内未找到可用网段");
}

Result<std::unique_ptr<NetworkManager>> NewNetworkManager(const std::string& subnetText,
                                                         const std::vector<int64_t>& hostsInUse) {
  std::string subnet = subnetText;
  if (subnet.empty()) {
    auto probed = probeSubnet();
    if (!probed) return std::unexpected(std::move(probed.error()));
    subnet = std::move(*probed);
  }
  // Exactly one '/' is required; the prefix length after it is not read, and subnet_ keeps it as
  // given for the NAT rule.
  auto parts = splitAll(subnet, '/');
  if (parts.size() != 2) return fail("invalid subnet: " + subnet);

  std::unique_ptr<NetworkManager> nm(new NetworkManager());
  nm->base_ = parts[0];
  if (nm->base_.size() >= 2 && nm->base_.ends_with(".0")) nm->base_.resize(nm->base_.size() - 2);
  nm->subnet_ = std::move(subnet);
  nm->gateway_ = nm->base_ + ".1";
  nm->brIP_ = nm->base_ + ".2";
  // Numbers outside 11..254, such as 5 or 300 from the registry, are dropped and never block an
  // allocation.
  for (int64_t n : hostsInUse) {
    if (n >= kFirstAppHost && n <= kLastAppHost) nm->usedHosts_.insert(n);
  }
  return nm;
}

std::string NetworkManager::IPForHost(int64_t n) const { return base_ + "." + std::to_string(n); }

Result<int64_t> NetworkManager::allocateHost() {
  for (int64_t n = kFirstAppHost; n <= kLastAppHost; ++n) {
    // insert succeeds only for a free number, so the scan returns the lowest gap; releasing 30 in
    // a full pool makes 30 the next result.
    if (usedHosts_.insert(n).second) return n;
  }
  return fail("application IP pool exhausted");
}

void NetworkManager::ReleaseHost(int64_t n) {
  // The same range as the constructor, so releasing 7 or 255 changes nothing.
  if (n >= kFirstAppHost && n <= kLastAppHost) usedHosts_.erase(n);
}

Result<void> NetworkManager::Setup() {
  const std::string br = kBridgeName;
  // Removes any bridge left from an earlier run; its failure is ignored, so a missing bridge does
  // not stop Setup.
  lenientStep({"ip", "link", "del", br});
  if (auto r = strict("create bridge", {"ip", "link", "add", br, "type", "bridge"}); !r) return r;
  if (auto r = strict("assign IP", {"ip", "addr", "add", gateway_ + "/24", "dev", br}); !r) return r;
  if (auto r = strict("up bridge", {"ip", "link", "set", br, "up"}); !r) return r;
  if (auto r = strict("NAT", {"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", subnet_, "-j", "MASQUERADE"});
      !r)
    return r;
  // The forwarding rules are lenient: their failure still lets Setup succeed.
  lenientStep({"iptables", "-A", "FORWARD", "-i", br, "-j", "ACCEPT"});
  lenientStep({"iptables", "-A", "FORWARD", "-o", br, "-j", "ACCEPT"});
  // Applications reach the panel at the second address; without it they use the gateway's.
  if (runCapture({"ip", "addr", "add", brIP_ + "/24", "dev", br}).error) {
    brIP_ = gateway_;
    NB_LOG("[nb] warn: cannot add brIP alias, fallback to gateway {}", brIP_);
  }
  return {};
}

void NetworkManager::Teardown() {
  // Namespaces are taken from ip netns list, so every "app-" namespace present is removed, whether
  // or not it is known here.
  for (const std::string& ns : listAppNamespaces()) deleteAppNamespace(ns);
  const std::string br = kBridgeName;
  lenientStep({"ip", "link", "del", br});
  lenientStep({"iptables", "-t", "nat", "-D", "POSTROUTING", "-s", subnet_, "-j", "MASQUERADE"});
  lenientStep({"iptables", "-D", "FORWARD", "-i", br, "-j", "ACCEPT"});
  lenientStep({"iptables", "-D", "FORWARD", "-o", br, "-j", "ACCEPT"});
}

Result<AppNetwork> NetworkManager::SetupAppNetworkWithIP(std::string_view id, const std::string& ip) {
  // Every name comes from the token, so nothing of the id but [a-z0-9-] reaches a command.
  const std::string ns = appNamespaceName(id);
  const std::string vb = vethBridgeName(id);
  const std::string va = vethAppName(id);

  // The old namespace and veth are removed first so a rebuild starts from nothing; these removals
  // may fail when nothing exists.
  lenientStep({"ip", "netns", "del", ns});
  if (auto r = strict("create netns", {"ip", "netns", "add", ns}); !r) return std::unexpected(r.error());
  lenientStep({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"});
  lenientStep({"ip", "link", "del", vb});
  if (auto r = strict("create veth", {"ip", "link", "add", vb, "type", "veth", "peer", "name", va}); !r)
    return std::unexpected(r.error());
  // Only this failure removes what was built; later strict failures leave the namespace and veth
  // in place.
  if (auto r = strict("attach bridge", {"ip", "link", "set", vb, "master", kBridgeName}); !r) {
    lenientStep({"ip", "link", "del", vb});
    lenientStep({"ip", "netns", "del", ns});
    return std::unexpected(r.error());
  }
  if (auto r = strict("up bridge end", {"ip", "link", "set", vb, "up"}); !r) return std::unexpected(r.error());
  if (auto r = strict("move veth to ns", {"ip", "link", "set", va, "netns", ns}); !r)
    return std::unexpected(r.error());
  // Address, link and route steps are lenient: a failure here still returns the AppNetwork.
  lenientStep({"ip", "netns", "exec", ns, "ip", "addr", "add", ip + "/24", "dev", va});
  lenientStep({"ip", "netns", "exec", ns, "ip", "link", "set", va, "up"});
  lenientStep({"ip", "netns", "exec", ns, "ip", "route", "add", "default", "via", gateway_});
  // hostNum stays 0 here; SetupAppNetworkWithHostNum fills it in.
  return AppNetwork{.hostNum = 0, .ns = ns, .ip = ip};
}

Result<AppNetwork> NetworkManager::SetupAppNetworkWithHostNum(std::string_view id, std::mutex& registryLock) {
  Result<int64_t> n;
  {
    std::lock_guard lock(registryLock);
    n = allocateHost();
  }
  if (!n) return std::unexpected(std::move(n.error()));
  auto built = SetupAppNetworkWithIP(id, IPForHost(*n));
  // The lock is taken again to give the number back, so the next allocation can reuse it.
  if (!built) {
    std::lock_guard lock(registryLock);
    ReleaseHost(*n);
    return built;
  }
  built->hostNum = *n;
  return built;
}

void NetworkManager::DeleteAppNetwork(std::string_view id) { deleteAppNamespace(appNamespaceName(id)); }

void NetworkManager::deleteAppNamespace(const std::string& ns) {
  lenientStep({"ip", "netns", "del", ns});
  std::string_view rest = ns;
  // The rest of the name is taken as the token: "app-a" gives "vab" and "other", lacking the
  // prefix, gives "votherb".
  if (rest.starts_with(kNsPrefix)) rest.remove_prefix(kNsPrefix.size());
  // Deleting the bridge end takes its peer with it.
  lenientStep({"ip", "link", "del", vethBridgeName(rest)});
}

std::set<std::string> NetworkManager::listAppNamespaces() const {
  std::set<std::string> names;
  // A failing listing yields an empty set, so Teardown then removes no namespace.
  RunOutcome r = runCapture({"ip", "netns", "list"});
  if (r.error) return names;
  constexpr std::string_view ws = " \t\n\v\f\r";
  for (const std::string& line : splitAll(r.output, '\n')) {
    std::string_view l = line;
    size_t b = l.find_first_not_of(ws);
    if (b == std::string_view::npos) continue;
    l.remove_prefix(b);
    if (!l.starts_with(kNsPrefix)) continue;
    // Only the first word is kept, so "app-a (id: 0)" gives "app-a"; the prefix must open the line
    // after leading blanks, so "myapp-c" is skipped.
    names.emplace(l.substr(0, l.find_first_of(ws)));
  }
  return names;
}

}  // namespace nb
