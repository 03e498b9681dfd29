/*
 * Decides from the raw address bytes whether a socket address falls in a refused range, and
 * formats socket addresses as text for messages. IPv4 and IPv6 are handled separately. An
 * IPv4-mapped IPv6 address is unwrapped to its IPv4 bytes, and every other family counts as
 * refused.
 */
#include "remote/address_class.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace nb {

namespace {

// a is in network byte order. a[1] & 0xf0 == 16 accepts second octets 16 to 31, so 172.31.x.x is
// refused and 172.32.x.x is not.
bool refusedV4(const uint8_t a[4]) {
  return a[0] == 127                                  // loopback
         || a[0] == 10                                // private
         || (a[0] == 172 && (a[1] & 0xf0) == 16)      // private 172.16.0.0/12
         || (a[0] == 192 && a[1] == 168)              // private
         || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0)  // unspecified
         || (a[0] == 169 && a[1] == 254)              // link-local unicast
         || (a[0] == 224 && a[1] == 0 && a[2] == 0);  // link-local multicast
}

bool refusedV6(const uint8_t a[16]) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Ten zero bytes followed by ff ff marks ::ffff:a.b.c.d, which is judged by its last four bytes.
  if (std::memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0) return refusedV4(a + 12);
  bool zeroUpTo15 = true;
  for (int i = 0; i < 15; ++i) zeroUpTo15 = zeroUpTo15 && a[i] == 0;
  if (zeroUpTo15 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  // Masking the low bit of a[0] matches fc and fd. a[1] & 0xc0 == 0x80 matches fe80 to febf, and
  // the low nibble 2 of a[1] matches ff02, ff12 and ff32 whatever the flags.
  return (a[0] & 0xfe) == 0xfc                  // private fc00::/7
         || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)  // link-local unicast fe80::/10
         || (a[0] == 0xff && (a[1] & 0x0f) == 0x02);  // multicast, link-local scope
}

}  // namespace

bool isRefusedAddress(const sockaddr* sa) {
  if (sa == nullptr) return true;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    uint8_t a[4];
    // The bytes are copied out so the checks read them in network order without casting the
    // struct.
    std::memcpy(a, &in->sin_addr, 4);
    return refusedV4(a);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    uint8_t a[16];
    std::memcpy(a, &in6->sin6_addr, 16);
    return refusedV6(a);
  }
  // A null pointer and any other family, such as AF_UNIX, are refused.
  return true;
}

// Ports are converted from network order, and IPv6 addresses are bracketed so the port separator
// is unambiguous. A null pointer or another family gives "?".
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa != nullptr && sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa != nullptr && sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

}  // namespace nb
