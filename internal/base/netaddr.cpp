/*
 * Turns socket addresses into text, takes the host out of a "host:port" text, and builds shareKey,
 * the key under which client addresses are grouped. IPv4 addresses are kept as they are, and
 * IPv4-mapped IPv6 addresses become IPv4. Link-local and loopback addresses, and addresses inside
 * one of the board's own prefixes, keep their full IPv6 text; every other IPv6 address collapses
 * to its /64. The own prefixes are a process-wide snapshot, refreshed at most once per maxAge from
 * the interfaces or from a source set by useOwnPrefixes, and shareKey only reads that snapshot.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace base {

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family != AF_INET6) return "";
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
  }
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = addr.rfind(':');
  return std::string(addr.substr(0, colon));
}

namespace {

using Prefixes = std::vector<Prefix6>;

// The board's own prefixes as last read, swapped whole; shareKey only
// reads them.
struct Own {
  // The snapshot is replaced whole, so a reader takes a consistent list with one atomic load and
  // no lock.
  std::atomic<std::shared_ptr<const Prefixes>> now{std::make_shared<const Prefixes>()};
  std::atomic<int64_t> readAt{0};  // steady clock; 0: never
  std::mutex mu;                   // one reading at a time, and the source
  std::function<Prefixes()> source;
};

Own& own() {
  static Own o;
  return o;
}

// Compares the whole bytes, then the masked part of the next byte: 52 bits gives 6 whole bytes and
// mask 0xf0 on byte 6.
bool inside(const in6_addr& a, const Prefix6& p) {
  int bits = std::clamp(p.bits, 0, 128);
  int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a.s6_addr, p.addr.s6_addr, static_cast<size_t>(whole)) != 0) return false;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.s6_addr[whole] & mask) == (p.addr.s6_addr[whole] & mask);
}

// Counts the leading one bits of a netmask: eight 0xff bytes then zeros give 64, and a byte 0xc0
// adds 2 and ends the count.
int maskBits(const in6_addr& m) {
  int bits = 0;
  for (uint8_t b : m.s6_addr) {
    if (b == 0xff) {
      bits += 8;
      continue;
    }
    while (b & 0x80) bits++, b = static_cast<uint8_t>(b << 1);
    break;
  }
  return bits;
}

}  // namespace

std::vector<Prefix6> interfacePrefixes() {
  Prefixes out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !i->ifa_netmask) continue;
    Prefix6 p;
    p.addr = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    p.bits = maskBits(reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
    out.push_back(p);
  }
  ::freeifaddrs(list);
  return out;
}

// Checks the age without the lock, then again under mu, so callers racing past a stale snapshot
// read the source only once.
void refreshOwnPrefixes(std::chrono::seconds maxAge) {
  auto& o = own();
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t at = o.readAt.load(std::memory_order_relaxed);
  if (at != 0 && now - at < std::chrono::nanoseconds(maxAge).count()) return;
  std::lock_guard lock(o.mu);
  at = o.readAt.load(std::memory_order_relaxed);
  if (at != 0 && now - at < std::chrono::nanoseconds(maxAge).count()) return;
  o.now.store(std::make_shared<const Prefixes>(o.source ? o.source() : interfacePrefixes()));
  // Stores at least 1, because 0 means never read.
  o.readAt.store(std::max<int64_t>(now, 1), std::memory_order_relaxed);
}

void useOwnPrefixes(std::function<std::vector<Prefix6>()> source) {
  auto& o = own();
  {
    std::lock_guard lock(o.mu);
    o.source = std::move(source);
    // Clearing readAt makes the refresh below read the new source at once, whatever its age.
    o.readAt.store(0);
  }
  refreshOwnPrefixes();
}

std::string shareKey(std::string_view host) {
  std::string text(host);
  in6_addr a6;
  // Text without a colon, or text that does not parse as IPv6 (IPv4 or a name), is returned
  // unchanged.
  if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  char out[INET6_ADDRSTRLEN] = {0};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ::inet_ntop(AF_INET, a6.s6_addr + 12, out, sizeof out);
    return out;
  }
  bool neighbour = IN6_IS_ADDR_LINKLOCAL(&a6) || IN6_IS_ADDR_LOOPBACK(&a6);
  if (!neighbour) {
    auto prefixes = own().now.load(std::memory_order_acquire);
    for (const auto& p : *prefixes)
      if (inside(a6, p)) {
        neighbour = true;
        break;
      }
  }
  if (neighbour) {
    ::inet_ntop(AF_INET6, &a6, out, sizeof out);
    return out;
  }
  // Zeroes the low 64 bits, so 2001:db8:1:2:aa::1 becomes "2001:db8:1:2::/64", shared by its whole
  // /64.
  std::memset(a6.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &a6, out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace base
