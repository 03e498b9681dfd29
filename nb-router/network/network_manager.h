// The bridge network br-nb and one network namespace per application, built by
// running ip and iptables; the plan of host numbers inside the /24 subnet.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "network/naming.h"

namespace nb {

inline constexpr char kBridgeName[] = "br-nb";
inline constexpr int64_t kFirstAppHost = 11;
inline constexpr int64_t kLastAppHost = 254;
// Where the firmware keeps the address-pool script; NB_ADDRPOOL_SCRIPT overrides it.
inline constexpr char kDefaultAddrPoolScript[] = "/usr/nembra/script/utils/check_addrpool.lua";

// What an application network build gives back. hostNum is set only by
// SetupAppNetworkWithHostNum.
struct AppNetwork {
  int64_t hostNum = 0;
  std::string ns;
  std::string ip;
};

class NetworkManager {
 public:
  const std::string& Subnet() const { return subnet_; }
  const std::string& Gateway() const { return gateway_; }
  const std::string& BridgeIP() const { return brIP_; }
  // base, a dot and n.
  std::string IPForHost(int64_t n) const;

  // Builds the bridge and the NAT and forwarding rules. The first failing
  // strict step ends it; what was built stays.
  Result<void> Setup();
  // Removes every "app-" namespace, the bridge and the rules. Never fails.
  void Teardown();

  // Builds (or rebuilds from any state) the application's namespace, veth pair,
  // address and default route. Runs commands: never call it holding the
  // registry lock.
  Result<AppNetwork> SetupAppNetworkWithIP(std::string_view id, const std::string& ip);
  // Takes the lowest free host number and builds the network at its address;
  // a failed build gives the number back. registryLock is taken around the
  // change of the used host numbers only, so the caller must not hold it.
  Result<AppNetwork> SetupAppNetworkWithHostNum(std::string_view id, std::mutex& registryLock);
  // Removes the application's namespace and veth pair. Never fails.
  void DeleteAppNetwork(std::string_view id);

  // The caller holds the registry lock (NbpkgManager::mu) for both.
  Result<int64_t> allocateHost();
  void ReleaseHost(int64_t n);

  // Lenient removal of a namespace and of the veth pair named after it.
  void deleteAppNamespace(const std::string& ns);
  // The names of the namespaces that begin with "app-".
  std::set<std::string> listAppNamespaces() const;

 private:
  friend Result<std::unique_ptr<NetworkManager>> NewNetworkManager(const std::string&,
                                                                    const std::vector<int64_t>&);
  NetworkManager() = default;

  std::string subnet_;
  std::string gateway_;
  std::string brIP_;
  std::string base_;
  std::set<int64_t> usedHosts_;
};

// subnet is NB_SUBNET (empty: probe for a free one); hostsInUse are the host
// numbers of the registry file. Runs no command but the probe.
Result<std::unique_ptr<NetworkManager>> NewNetworkManager(const std::string& subnet,
                                                         const std::vector<int64_t>& hostsInUse);

// The first of 172.18.50.0/24 ... 172.18.250.0/24 that the address-pool script
// accepts (exit status 0).
Result<std::string> probeSubnet();

}  // namespace nb
