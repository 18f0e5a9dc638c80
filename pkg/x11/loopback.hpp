#pragma once
// Whether an address is a loopback one, for IPv4 and IPv6 alike (an
// IPv4-mapped IPv6 address counts as its IPv4 address). Internal to the x11
// package.

#include <arpa/inet.h>
#include <netinet/in.h>

namespace orv::x11 {

inline bool isLoopback(const in_addr& in) { return (ntohl(in.s_addr) >> 24) == 127; }

inline bool isLoopback(const in6_addr& in6) {
  return IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
}

}  // namespace orv::x11
