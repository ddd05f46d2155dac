// Client address forms shared by every listener of the service: the
// "host:port" text an address is logged and shown as, its host, and the
// share a host is counted under by per-address limits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// addrText is an address as "host:port": IPv4, and IPv4-mapped IPv6, as
// "a.b.c.d:port"; other IPv6 as "[v6]:port"; "" for another family.
std::string addrText(const sockaddr_storage& ss);

// hostOf is the host of a "host:port" or "[v6]:port" text.
std::string hostOf(std::string_view addr);

// shareKey is the share a host is counted under. An address from beyond
// the board's own networks: an IPv4 address as it is, an IPv6 address by
// its /64 ("2001:db8:1:2::/64"), since one device holds as many addresses
// of its /64 as it likes. A neighbour (an IPv6 address that is link-local,
// loopback, or inside a prefix of one of the board's own interfaces) is a
// share of its own ("fe80::1"): on the pilot's network every device takes
// an address in the same /64. It touches only memory.
std::string shareKey(std::string_view host);

// Prefix6 is an IPv6 network: its first address and its length in bits.
struct Prefix6 {
  in6_addr addr{};
  int bits = 0;
};

// interfacePrefixes reads the IPv6 prefixes of this machine's interfaces.
std::vector<Prefix6> interfacePrefixes();

// refreshOwnPrefixes reads the board's own prefixes again (from its
// interfaces, or from the source set by useOwnPrefixes) when those
// shareKey knows are older than maxAge; never on a thread that must not
// wait. The first call reads them whatever maxAge.
void refreshOwnPrefixes(std::chrono::seconds maxAge = std::chrono::seconds(0));

// useOwnPrefixes names where the board's own prefixes come from (for
// tests; null: its interfaces) and reads them from there now.
void useOwnPrefixes(std::function<std::vector<Prefix6>()> source);

}  // namespace base
