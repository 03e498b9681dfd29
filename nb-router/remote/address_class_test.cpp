/*
 * Table-driven tests of the refused-address ranges, with entries just inside and just outside each
 * edge. Further tests cover non-IP families and the text form of addresses. Addresses are parsed
 * into a zeroed sockaddr_storage so the functions see exactly what a resolver would hand them.
 */
#include "remote/address_class.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>

namespace nb {
namespace {

sockaddr_storage parse(const std::string& text) {
  // Zero-initialised, so the port and every other unset field stay 0.
  sockaddr_storage ss{};
  if (text.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr), 1) << text;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a->sin_addr), 1) << text;
  }
  return ss;
}

struct AddressCase {
  const char* address;
  bool refused;
};

// Both sides of every range edge, so an off-by-one in a mask shows.
const AddressCase kAddresses[] = {
    // loopback
    {"127.0.0.1", true},
    {"127.255.255.254", true},
    {"126.255.255.255", false},
    {"128.0.0.1", false},
    {"::1", true},
    {"::2", false},
    // private IPv4
    {"10.0.0.0", true},
    {"10.255.255.255", true},
    {"9.255.255.255", false},
    {"11.0.0.0", false},
    {"172.15.255.255", false},
    {"172.16.0.0", true},
    {"172.31.255.255", true},
    {"172.32.0.0", false},
    {"192.168.0.1", true},
    {"192.168.255.255", true},
    {"192.167.255.255", false},
    {"192.169.0.0", false},
    // private IPv6: fc00::/7
    {"fc00::", true},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fe00::", false},
    // unspecified
    {"0.0.0.0", true},
    {"0.0.0.1", false},
    {"::", true},
    // link-local unicast
    {"169.254.0.0", true},
    {"169.254.255.255", true},
    {"169.253.255.255", false},
    {"169.255.0.0", false},
    {"fe80::1", true},
    {"febf:ffff::1", true},
    {"fe7f:ffff::1", false},
    {"fec0::1", false},
    // link-local multicast
    {"224.0.0.1", true},
    {"224.0.0.255", true},
    {"224.0.1.1", false},
    {"239.255.255.250", false},
    {"ff02::1", true},
    {"ff12::1:2", true},
    {"ff32::fb", true},
    {"ff05::1", false},
    {"ff01::1", false},
    {"ff0e::101", false},
    // IPv4 written as IPv6 is judged as IPv4
    {"::ffff:127.0.0.1", true},
    {"::ffff:10.1.2.3", true},
    {"::ffff:172.16.5.4", true},
    {"::ffff:192.168.1.1", true},
    {"::ffff:169.254.169.254", true},
    {"::ffff:0.0.0.0", true},
    {"::ffff:224.0.0.251", true},
    {"::ffff:8.8.8.8", false},
    {"::ffff:172.32.0.1", false},
    // IPv4-compatible and NAT64 forms are not IPv4 in this sense
    {"::127.0.0.1", false},
    {"64:ff9b::a00:1", false},
    // public and documentation addresses
    {"8.8.8.8", false},
    {"1.1.1.1", false},
    {"198.51.100.10", false},
    {"203.0.113.5", false},
    {"100.64.0.1", false},
    {"255.255.255.255", false},
    {"2001:db8::10", false},
    {"2606:4700::1111", false},
};

TEST(RefusedAddress, Table) {
  for (const auto& c : kAddresses) {
    sockaddr_storage ss = parse(c.address);
    EXPECT_EQ(isRefusedAddress(reinterpret_cast<const sockaddr*>(&ss)), c.refused) << c.address;
  }
}

TEST(RefusedAddress, NonIPFamiliesAreRefused) {
  // An AF_UNIX address has no IP bytes at all; the function must refuse it without reading past
  // its family.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_TRUE(isRefusedAddress(reinterpret_cast<const sockaddr*>(&un)));
  // Null is refused instead of dereferenced.
  EXPECT_TRUE(isRefusedAddress(nullptr));
}

TEST(RefusedAddress, TextNamesAddressAndPort) {
  sockaddr_storage v4 = parse("198.51.100.10");
  // The port is stored in network order, as a real socket address would hold it, and addressText
  // must turn it back into 8080.
  reinterpret_cast<sockaddr_in*>(&v4)->sin_port = htons(8080);
  EXPECT_EQ(addressText(reinterpret_cast<const sockaddr*>(&v4)), "198.51.100.10:8080");
  sockaddr_storage v6 = parse("2001:db8::1");
  reinterpret_cast<sockaddr_in6*>(&v6)->sin6_port = htons(443);
  EXPECT_EQ(addressText(reinterpret_cast<const sockaddr*>(&v6)), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace nb
