// Client address forms shared by every listener of the service: the
// "host:port" text an address is logged and shown as, its host, and the
// share a host is counted under by per-address limits.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace base {

// addrText is an address as "host:port": IPv4, and IPv4-mapped IPv6, as
// "a.b.c.d:port"; other IPv6 as "[v6]:port"; "" for another family.
std::string addrText(const sockaddr_storage& ss);

// hostOf is the host of a "host:port" or "[v6]:port" text.
std::string hostOf(std::string_view addr);

// shareKey is the share a host is counted under: an IPv4 address as it is,
// an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one device holds
// as many addresses of its /64 as it likes.
std::string shareKey(std::string_view host);

}  // namespace base
