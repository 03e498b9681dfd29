// Running a test body in network and mount namespaces of its own, so that
// servers can live at public-looking documentation addresses and names can
// come from a hosts file, with nothing reaching the machine's own network.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nb::testing {

struct NetnsSetup {
  std::vector<std::string> addresses;  // put on lo, e.g. "198.51.100.10/32"
  std::string hosts;                   // content of /etc/hosts inside
};

// Forks a child that makes the namespaces (mounts private, lo up, the addresses
// on lo, hosts bind-mounted over /etc/hosts and a resolv.conf that points at
// nothing), runs body there and reports the gtest failures of body back to
// the calling test. The test is skipped when the namespaces cannot be made
// (not root, unshare refused).
void runInNetns(const NetnsSetup& setup, const std::function<void()>& body);

// Inside body: the file bound over /etc/hosts, to change name resolution on
// the fly (it is rewritten in place, so the bind mount sees the change).
void rewriteHosts(const std::string& hosts);

}  // namespace nb::testing
