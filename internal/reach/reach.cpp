/*
 * Turns the machine's network interfaces into a list of IPv4 addresses that reach it and a
 * description of each wired socket. Observer::readLinks collects interfaces, either from an
 * injected lister or from getifaddrs, and drops loopback ones. For each link it adds wireless and
 * physical flags and the carrier state from sysfs, and the default gateway from the route table.
 * describe labels, filters and sorts the addresses and describes the ports. Observe hands the
 * result to announce, which logs only when the set of URLs changes, comparing under mu_.
 * outboundIP separately finds the local address the kernel would pick for outgoing traffic.
 */
#include "reach/reach.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"

namespace reach {

void to_json(json& j, const Address& a) {
  j = json{{"ip", a.ip},     {"url", a.url},     {"iface", a.iface}, {"kind", a.kind},
           {"fixed", a.fixed}, {"label", a.label}, {"hint", a.hint}};
}

void to_json(json& j, const Port& p) {
  j = json{{"iface", p.iface},     {"state", p.state},   {"address", p.address},
           {"gateway", p.gateway}, {"detail", p.detail}, {"advice", p.advice}};
}

void to_json(json& j, const State& s) {
  j = json::object();
  // An empty list is written as JSON null rather than an empty array, for both addresses and
  // ports.
  j["addresses"] = s.addresses.empty() ? json(nullptr) : json(s.addresses);
  j["ports"] = s.ports.empty() ? json(nullptr) : json(s.ports);
  j["detail"] = s.detail;
}

// getifaddrs yields one entry per address, so one interface appears several times. entry merges
// these by name and keeps first-seen order. Any entry carrying IFF_LOOPBACK marks the whole
// interface as loopback, and only AF_INET addresses are kept. On failure the error carries
// strerror(errno).
base::Result<std::vector<Interface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::errorf("getifaddrs: {}", std::strerror(errno));
  std::vector<Interface> out;
  auto entry = [&](const char* name) -> Interface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back(Interface{name, false, {}});
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Interface& i = entry(a->ifa_name);
    if (a->ifa_flags & IFF_LOOPBACK) i.loopback = true;
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) i.ipv4.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<uint32_t> parseIPv4(std::string_view dotted) {
  in_addr a{};
  std::string s(dotted);
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

namespace {

bool inNet(std::string_view ip, uint32_t net, int prefix) {
  auto v = parseIPv4(ip);
  if (!v) return false;
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For example,
  // prefix 16 gives the mask 0xFFFF0000. An unparsable ip is never in any net.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return (*v & mask) == (net & mask);
}

bool loopbackAddress(std::string_view ip) { return inNet(ip, 0x7F000000u, 8); }

}  // namespace

bool linkLocal(std::string_view ip) { return inNet(ip, 0xA9FE0000u, 16); }

// Accepts exactly eight hex digits in either case. Any other length or character, or a value of
// zero, gives "". Example: "0101A8C0" becomes v = 0x0101A8C0, and its low byte first reads
// 192.168.1.1.
std::string hexLEToIPv4(std::string_view field) {
  if (field.size() != 8) return "";
  uint32_t v = 0;
  for (char c : field) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return "";
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  if (v == 0) return "";
  // The field is the address in memory order printed as a number: its last
  // two digits are the first byte.
  return fmt::format("{}.{}.{}.{}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF);
}

// Expects the kernel's route table layout: the first line is a header and fields are split on
// whitespace. A row is a default route when its destination (f[1]) and mask (f[7]) are both all
// zeros. The first such row per interface wins, and a zero gateway field maps to "".
std::map<std::string, std::string> parseDefaultGateways(std::string_view text) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    if (out.count(f[0])) continue;
    out[f[0]] = hexLEToIPv4(f[2]);
  }
  return out;
}

// A missing file or any text other than "1" or "0" reads as unreadable, so the port shows as
// unknown rather than empty.
Carrier readCarrier(const fs::path& netDir, const std::string& iface) {
  auto text = base::readFile(netDir / iface / "carrier");
  if (!text) return Carrier::unreadable;
  std::string t = base::trimSpace(*text);
  if (t == "1") return Carrier::yes;
  if (t == "0") return Carrier::no;
  return Carrier::unreadable;
}

namespace {

constexpr const char* kAPLabel = "The Vevaruri's own Wi-Fi";
constexpr const char* kAPHint =
    "For anyone joined to the Vevaruri's own network. This address belongs to the Vevaruri, so it does not change, "
    "and it keeps working whatever else you plug in — it is the way back in when nothing else answers.";
constexpr const char* kLinkLocalLabel = "For a computer plugged straight in";
constexpr const char* kLinkLocalHint =
    "Nothing on that network handed out an address, so the Vevaruri chose its own. This reaches the Vevaruri from a "
    "computer connected directly to it by cable. If you expected a router here, it may still be starting up.";
constexpr const char* kWirelessLabel = "The Wi-Fi network the Vevaruri has joined";
constexpr const char* kWirelessHint =
    "For anyone on that same Wi-Fi. That network gave the Vevaruri this address, so it can change.";
constexpr const char* kWiredLabel = "The network the Vevaruri is plugged into";
constexpr const char* kWiredHint =
    "For anyone on that same network, over its Wi-Fi or by cable. That network gave the Vevaruri this address, so it "
    "can change if you plug the Vevaruri into a different one.";

// The access-point interface is checked first, so its addresses are always kind "ap" and fixed,
// even if link-local. Other link-local addresses keep a wired or wireless kind but get the
// direct-cable label and hint.
Address addressFor(const link& l, const std::string& ip) {
  Address a;
  a.ip = ip;
  a.url = "http://" + ip;
  a.iface = l.name;
  if (l.name == kAPInterface) {
    a.kind = "ap";
    a.fixed = true;
    a.label = kAPLabel;
    a.hint = kAPHint;
  } else if (linkLocal(ip)) {
    a.kind = l.wireless ? "wireless" : "wired";
    a.label = kLinkLocalLabel;
    a.hint = kLinkLocalHint;
  } else if (l.wireless) {
    a.kind = "wireless";
    a.label = kWirelessLabel;
    a.hint = kWirelessHint;
  } else {
    a.kind = "wired";
    a.label = kWiredLabel;
    a.hint = kWiredHint;
  }
  return a;
}

// Carrier is checked before addresses: with no carrier, or an unreadable one, the port gets no
// address or advice. Otherwise the first routable address is preferred over the first link-local
// one, and no address at all means "waiting".
Port describePort(const link& l) {
  Port p;
  p.iface = l.name;
  p.gateway = l.gateway;
  if (l.carrier == Carrier::unreadable) {
    p.state = "unknown";
    p.detail = "The Vevaruri cannot tell whether anything is plugged into its network socket.";
    return p;
  }
  if (l.carrier == Carrier::no) {
    p.state = "empty";
    p.detail = "Nothing is plugged into the Vevaruri's network socket.";
    return p;
  }
  std::string routable, local;
  for (const auto& ip : l.ipv4) {
    if (linkLocal(ip)) {
      if (local.empty()) local = ip;
    } else if (routable.empty()) {
      routable = ip;
    }
  }
  if (!routable.empty()) {
    p.state = "connected";
    p.address = routable;
    p.detail = fmt::format("The Vevaruri is plugged into a network and can be reached on it at http://{}.", routable);
    p.advice = fmt::format(
        "Viewers can join that network's Wi-Fi and open http://{} instead of joining the Vevaruri's own Wi-Fi, which "
        "leaves the Vevaruri's own radio free for your ExpressLRS link. The Vevaruri's own Wi-Fi stays on the whole "
        "time, so joining that is always a way back in. This address came from that network rather than from the "
        "Vevaruri, so expect it to change if you plug the Vevaruri into something else.",
        routable);
  } else if (!local.empty()) {
    p.state = "selfassigned";
    p.address = local;
    p.detail = fmt::format(
        "Something is plugged into the Vevaruri's network socket but handed out no address, so the Vevaruri chose "
        "its own: http://{}.",
        local);
    p.advice =
        "If you ran a cable straight from a computer to the Vevaruri, that address is how you reach it. If you "
        "plugged in a router, it is either still starting up or not handing out addresses. Either way the Vevaruri's "
        "own Wi-Fi is unaffected.";
  } else {
    p.state = "waiting";
    p.detail =
        "Something is plugged into the Vevaruri's network socket, but that network has not given the Vevaruri an "
        "address on it yet.";
    p.advice =
        "If you have just plugged in a router, give it a minute to finish starting up. If nothing changes, that "
        "network is not handing out addresses — the Vevaruri's own Wi-Fi is unaffected, so you can still reach it "
        "that way.";
  }
  return p;
}

// Sort rank: AP 0, wired 1, wireless 2, link-local 3. Because kind "ap" is tested first, a
// link-local AP address still ranks 0.
int rank(const Address& a) {
  if (a.kind == "ap") return 0;
  if (linkLocal(a.ip)) return 3;
  if (a.kind == "wired") return 1;
  return 2;
}

}  // namespace

// hidden may be empty, and then no address is filtered out. Ports are made only for physical,
// non-wireless links, so Wi-Fi links never get a port entry.
State describe(const std::vector<link>& links,
               const std::function<bool(const std::string& iface, const std::string& ip)>& hidden) {
  State s;
  for (const auto& l : links) {
    for (const auto& ip : l.ipv4)
      if (!(hidden && hidden(l.name, ip))) s.addresses.push_back(addressFor(l, ip));
    if (l.physical && !l.wireless) s.ports.push_back(describePort(l));
  }
  std::stable_sort(s.addresses.begin(), s.addresses.end(), [](const Address& a, const Address& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    if (a.iface != b.iface) return a.iface < b.iface;
    return a.ip < b.ip;
  });
  std::stable_sort(s.ports.begin(), s.ports.end(), [](const Port& a, const Port& b) { return a.iface < b.iface; });
  // The summary text depends only on how many addresses survived the hidden filter.
  if (s.addresses.empty())
    s.detail =
        "The Vevaruri has no network address right now, so nothing can reach it. Its own Wi-Fi is the way back in — "
        "see System → Power if it will not start.";
  else if (s.addresses.size() == 1)
    s.detail = "There is one address that reaches the Vevaruri right now.";
  else
    s.detail = fmt::format(
        "There are {} addresses that reach the Vevaruri right now. Which one works depends on how the phone or "
        "computer in your hand is connected.",
        s.addresses.size());
  return s;
}

// A failing interface lister gives an empty list. An unreadable route file just leaves every
// gateway blank.
std::vector<link> Observer::readLinks() const {
  auto list = o_.interfaces ? o_.interfaces() : listInterfaces();
  if (!list) return {};
  std::map<std::string, std::string> gateways;
  if (auto route = base::readFile(o_.procNetRoute)) gateways = parseDefaultGateways(*route);
  std::vector<link> out;
  for (const auto& i : *list) {
    if (i.loopback) continue;
    link l;
    l.name = i.name;
    std::error_code ec;
    const fs::path dir = o_.sysClassNet / i.name;
    // fs::exists with an error_code reports false on errors instead of throwing, so an unreadable
    // sysfs entry counts as absent.
    l.wireless = fs::exists(dir / "phy80211", ec) || fs::exists(dir / "wireless", ec);
    l.physical = fs::exists(dir / "device", ec);
    l.carrier = readCarrier(o_.sysClassNet, i.name);
    for (const auto& ip : i.ipv4)
      if (!loopbackAddress(ip)) l.ipv4.push_back(ip);
    if (auto g = gateways.find(i.name); g != gateways.end()) l.gateway = g->second;
    out.push_back(std::move(l));
  }
  return out;
}

State Observer::Observe() {
  State s = describe(readLinks(), o_.hidden);
  announce(s);
  return s;
}

// The text is the URLs joined in describe's sorted order, so a reordering alone counts as a
// change.
void Observer::announce(const State& s) {
  std::string text;
  for (const auto& a : s.addresses) {
    if (!text.empty()) text += ", ";
    text += a.url;
  }
  {
    std::lock_guard lock(mu_);
    // Only the compare-and-store runs under the lock; the log call happens after the lock is
    // released.
    if (text == lastAnnounce_) return;
    lastAnnounce_ = text;
  }
  if (!text.empty())
    o_.logf("reach: the Vevaruri can be reached at {}", text);
  else
    o_.logf("reach: the Vevaruri has no address at all — nothing can reach it");
}

// Connecting a UDP socket only selects a route and a local address, so getsockname then reveals
// the source address for outbound traffic. Any failure, such as having no route, returns "".
std::string outboundIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "1.1.1.1", &dst.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {0};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
      out = buf;
  }
  ::close(fd);
  return out;
}

}  // namespace reach
