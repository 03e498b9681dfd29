#include "decision.h"

#include <gtest/gtest.h>

namespace nbshim {
namespace {

using Args = std::vector<std::string>;

TEST(DecideAction, FollowsTheRulesInOrder) {
  struct Case {
    std::string name;
    Args args;
    Decision want;
  };
  const Case cases[] = {
      {"mkfs", {"/dev/sda1"}, {Action::Block, "mkfs is destructive (blocked)"}},
      // Blocking goes by name alone, even for a harmless listing.
      {"fdisk", {"-l"}, {Action::Block, "fdisk is destructive (blocked)"}},
      {"swapoff", {}, {Action::Block, "swapoff is destructive (blocked)"}},
      {"reboot", {}, {Action::Fake, "reboot is a system-control command (fake OK)"}},
      {"hostname", {"eth0"}, {Action::Fake, "hostname is a system-control command (fake OK)"}},
      {"iptables",
       {"-t", "nat", "-A", "POSTROUTING", "-j", "MASQUERADE"},
       {Action::Fake, "references host resource (POSTROUTING)"}},
      // Keywords are case-sensitive.
      {"iptables",
       {"-t", "nat", "-a", "postrouting", "-j", "masquerade"},
       {Action::Passthrough, "executing in sandbox namespace"}},
      // Substring match: eth10 holds eth1 but not eth0.
      {"ip", {"link", "set", "eth10", "up"}, {Action::Fake, "references host resource (eth1)"}},
      // The earlier keyword in list order wins, not the earlier position in the text.
      {"ip", {"link", "eth0", "master", "br-lan"}, {Action::Fake, "references host resource (br-lan)"}},
      {"ifconfig", {"br-nb0"}, {Action::Fake, "references host resource (br-nb)"}},
      {"iptables", {"-N", "DOCKER-USER"}, {Action::Fake, "references host resource (DOCKER)"}},
      {"ip", {"addr"}, {Action::Passthrough, "executing in sandbox namespace"}},
      {"ip", {}, {Action::Passthrough, "executing in sandbox namespace"}},
      // Only arguments are scanned, never the name.
      {"iptables-save", {}, {Action::Passthrough, "executing in sandbox namespace"}},
      // Names outside every list are passed through without a keyword scan.
      {"cat", {"/sys/class/net/eth0/address"}, {Action::Passthrough, "default passthrough"}},
      {"true", {}, {Action::Passthrough, "default passthrough"}},
      // Names compare exactly.
      {"Reboot", {}, {Action::Passthrough, "default passthrough"}},
      {"mkfs.ext4", {"/dev/sda1"}, {Action::Passthrough, "default passthrough"}},
  };
  const ShimConfig cfg = builtinConfig();
  for (const auto& c : cases) {
    EXPECT_EQ(decideAction(cfg, c.name, c.args), c.want) << c.name;
  }
}

TEST(DecideAction, BlockBeatsFakeAndFakeBeatsPassthrough) {
  ShimConfig cfg = builtinConfig();
  cfg.blockAlways.push_back("both");
  cfg.fakeAlways.push_back("both");
  cfg.fakeAlways.push_back("ip");
  EXPECT_EQ(decideAction(cfg, "both", {}), (Decision{Action::Block, "both is destructive (blocked)"}));
  EXPECT_EQ(decideAction(cfg, "ip", {"addr"}),
            (Decision{Action::Fake, "ip is a system-control command (fake OK)"}));
}

TEST(DecideAction, KeywordsCanSpanArgumentsJoinedByOneBlank) {
  ShimConfig cfg = builtinConfig();
  cfg.hostKeywords = {"-o wan"};
  EXPECT_EQ(decideAction(cfg, "ip", {"link", "-o", "wan9"}).action, Action::Fake);
  EXPECT_EQ(decideAction(cfg, "ip", {"link", "-o  wan9"}).action, Action::Passthrough);
}

}  // namespace
}  // namespace nbshim
