// Which network addresses a package download may never reach: the router
// itself and the networks behind it.
#pragma once

#include <sys/socket.h>

#include <string>

namespace nb {

// True for loopback (127.0.0.0/8, ::1), private (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, fc00::/7), unspecified (0.0.0.0, ::), link-local unicast
// (169.254.0.0/16, fe80::/10) and link-local multicast (224.0.0.0/24, ffX2::/16)
// addresses. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is judged as its IPv4
// address. Anything that is not an IPv4 or IPv6 address is refused as well.
bool isRefusedAddress(const sockaddr* sa);

// "192.0.2.1:80" or "[2001:db8::1]:443", for messages.
std::string addressText(const sockaddr* sa);

}  // namespace nb
