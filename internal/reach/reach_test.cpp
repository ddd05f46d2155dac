/*
 * Tests the reachability report by building a throwaway sysfs and route-table tree for each test,
 * handing Observer a fake interface list and hidden-address check, and checking the addresses,
 * wired-socket states, texts, JSON layout and log announcements it answers. Fixture points every
 * Observer option at its own members, so a test changes list, hidden or the files between Observe
 * calls and the next report sees the change. Only the last test reads the real system's
 * interfaces.
 */
#include "reach/reach.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.h"

using namespace reach;
using base::testing::TempDir;

namespace {

// A fake "/sys/class/net" and "/proc/net/route" with interfaces the test
// describes.
struct Fixture {
  // Owns the fake tree; every path the fixture hands out lies under it.
  TempDir dir;
  std::vector<Interface> list;
  std::vector<std::string> logged;
  // Unset by default; a test may assign it after obs exists, because the Options lambda reads it
  // at each call.
  std::function<bool(const std::string&, const std::string&)> hidden;
  // Heap-held because the Options lambdas capture this, so the Fixture itself must stay where it
  // was built.
  std::unique_ptr<Observer> obs;

  fs::path net() const { return dir.path / "sys/class/net"; }
  fs::path route() const { return dir.path / "proc/net/route"; }

  Fixture() {
    fs::create_directories(net());
    fs::create_directories(route().parent_path());
    Observer::Options o;
    // Each line the observer logs is kept in order for AnnouncesOnlyChanges.
    o.logf = base::Logger([this](std::string_view m) { logged.emplace_back(m); });
    o.sysClassNet = net();
    o.procNetRoute = route();
    // Answers a copy of list at each call, so interfaces added or cleared later show up in the
    // next Observe.
    o.interfaces = [this]() -> base::Result<std::vector<Interface>> { return list; };
    // Checks hidden is set first, so tests that never set it see nothing hidden.
    o.hidden = [this](const std::string& i, const std::string& ip) { return hidden && hidden(i, ip); };
    obs = std::make_unique<Observer>(o);
  }
  // add lists an interface; wireless and physical make the sysfs entries,
  // carrier ("" for none) the carrier file.
  void add(const std::string& name, std::vector<std::string> ips, bool wireless, bool physical,
           const std::string& carrier) {
    // Added interfaces are never loopback; only OnlyTheAccessPoint pushes one, and without sysfs
    // entries.
    list.push_back(Interface{name, false, std::move(ips)});
    fs::create_directories(net() / name);
    if (wireless) fs::create_directories(net() / name / "phy80211");
    if (physical) fs::create_directories(net() / name / "device");
    // An empty carrier writes no file, which WiredSocketStates expects to read as "unknown".
    if (!carrier.empty()) std::ofstream(net() / name / "carrier") << carrier << "\n";
  }
  // Overwrites the whole route file with text, header included.
  void routes(const std::string& text) { std::ofstream(route()) << text; }
};

// Mirrors the kernel's first line; parseDefaultGateways treats the first line as a header whatever
// it holds.
const char* kRouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Addresses' URLs in report order, for checking the ordering.
std::vector<std::string> urls(const State& s) {
  std::vector<std::string> out;
  for (const auto& a : s.addresses) out.push_back(a.url);
  return out;
}

}  // namespace

// The loopback entry is skipped and ap0 has no device entry, so the report holds one fixed "ap"
// address and no ports.
TEST(Reach, OnlyTheAccessPoint) {
  Fixture f;
  f.list.push_back(Interface{"lo", true, {"127.0.0.1"}});
  f.add("ap0", {"192.168.4.1"}, true, false, "1");
  auto s = f.obs->Observe();
  ASSERT_EQ(s.addresses.size(), 1u);
  EXPECT_EQ(s.addresses[0].kind, "ap");
  EXPECT_TRUE(s.addresses[0].fixed);
  EXPECT_EQ(s.addresses[0].label, "The Vevaruri's own Wi-Fi");
  EXPECT_EQ(s.detail, "There is one address that reaches the Vevaruri right now.");
  EXPECT_TRUE(s.ports.empty());
  // ordered_json keeps insertion order, so the key checks prove fields are written in declaration
  // order and that an empty ports list becomes null.
  json j = s;
  auto keys = [](const json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  EXPECT_EQ(keys(j), (std::vector<std::string>{"addresses", "ports", "detail"}));
  EXPECT_EQ(keys(j["addresses"][0]), (std::vector<std::string>{"ip", "url", "iface", "kind", "fixed", "label", "hint"}));
  EXPECT_EQ(j["ports"], nullptr);
}

// Interfaces are listed wireless, wired, access point; the report still orders them access point,
// wired, wireless.
TEST(Reach, AccessPointThenWiredThenWireless) {
  Fixture f;
  f.add("wlan0", {"192.168.1.23"}, true, true, "1");
  f.add("eth0", {"10.1.2.3"}, false, true, "1");
  f.add("ap0", {"192.168.4.1"}, true, false, "1");
  // eth0 has two default routes; the first, 0102010A read little-endian, is 10.1.2.1. The wlan0
  // line has a non-zero destination, so it is no default route.
  f.routes(std::string(kRouteHeader) +
           "eth0\t00000000\t0102010A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0202010A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
           "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n");
  auto s = f.obs->Observe();
  EXPECT_EQ(urls(s), (std::vector<std::string>{"http://192.168.4.1", "http://10.1.2.3", "http://192.168.1.23"}));
  EXPECT_EQ(s.addresses[1].kind, "wired");
  EXPECT_EQ(s.addresses[1].label, "The network the Vevaruri is plugged into");
  EXPECT_EQ(s.addresses[2].kind, "wireless");
  EXPECT_EQ(s.addresses[2].label, "The Wi-Fi network the Vevaruri has joined");
  EXPECT_EQ(s.detail,
            "There are 3 addresses that reach the Vevaruri right now. Which one works depends on how the phone or "
            "computer in your hand is connected.");
  // wlan0 is physical too but wireless, so only eth0 is a wired socket.
  ASSERT_EQ(s.ports.size(), 1u);
  EXPECT_EQ(s.ports[0].iface, "eth0");
  EXPECT_EQ(s.ports[0].state, "connected");
  EXPECT_EQ(s.ports[0].address, "10.1.2.3");
  EXPECT_EQ(s.ports[0].gateway, "10.1.2.1");  // the first default route wins
  EXPECT_EQ(s.ports[0].detail, "The Vevaruri is plugged into a network and can be reached on it at http://10.1.2.3.");
  EXPECT_NE(s.ports[0].advice.find("open http://10.1.2.3 instead"), std::string::npos);
}

TEST(Reach, HiddenAddressesAreLeftOut) {
  Fixture f;
  f.add("ap0", {"192.168.4.1"}, true, false, "1");
  f.add("wlan0", {"10.0.0.200", "192.168.1.23"}, true, true, "1");
  f.add("eth0", {"10.0.0.200"}, false, true, "1");
  f.hidden = [](const std::string& i, const std::string& ip) { return i == "wlan0" && ip == "10.0.0.200"; };
  auto s = f.obs->Observe();
  EXPECT_EQ(urls(s), (std::vector<std::string>{"http://192.168.4.1", "http://10.0.0.200", "http://192.168.1.23"}));
  EXPECT_EQ(s.addresses[1].iface, "eth0");
  EXPECT_EQ(s.addresses[2].iface, "wlan0");
}

// Each case pairs the addresses and carrier text with the expected state and reported address.
TEST(Reach, WiredSocketStates) {
  struct Case {
    std::vector<std::string> ips;
    std::string carrier, state, address;
  };
  const std::vector<Case> cases = {
      {{"192.168.50.7"}, "", "unknown", ""},  // the driver has no carrier entry
      {{}, "0", "empty", ""},
      {{}, "garbled", "unknown", ""},
      {{}, "1", "waiting", ""},
      {{"169.254.3.4"}, "1", "selfassigned", "169.254.3.4"},
      {{"169.254.3.4", "192.168.50.7"}, "1", "connected", "192.168.50.7"},
  };
  for (const auto& c : cases) {
    // A fresh Fixture per case, so no files or interfaces carry over.
    Fixture f;
    f.add("eth0", c.ips, false, true, c.carrier);
    // Has a carrier but no device entry, so ports must still hold eth0 alone.
    f.add("usb0", {}, false, false, "1");  // not physical: no port
    auto s = f.obs->Observe();
    ASSERT_EQ(s.ports.size(), 1u) << c.state;
    EXPECT_EQ(s.ports[0].state, c.state);
    EXPECT_EQ(s.ports[0].address, c.address) << c.state;
    EXPECT_FALSE(s.ports[0].detail.empty());
    // Only the unknown and empty states come without advice.
    EXPECT_EQ(s.ports[0].advice.empty(), c.state == "unknown" || c.state == "empty") << c.state;
  }
}

// A link-local wired address sorts after the joined Wi-Fi one and gets the plugged-straight-in
// label.
TEST(Reach, CableStraightToALaptop) {
  Fixture f;
  f.add("eth0", {"169.254.3.4"}, false, true, "1");
  f.add("wlan0", {"192.168.1.23"}, true, true, "1");
  f.add("ap0", {"192.168.4.1"}, true, false, "1");
  auto s = f.obs->Observe();
  EXPECT_EQ(urls(s), (std::vector<std::string>{"http://192.168.4.1", "http://192.168.1.23", "http://169.254.3.4"}));
  EXPECT_EQ(s.addresses[2].kind, "wired");
  EXPECT_EQ(s.addresses[2].label, "For a computer plugged straight in");
  EXPECT_EQ(s.ports[0].state, "selfassigned");
  EXPECT_EQ(s.ports[0].detail,
            "Something is plugged into the Vevaruri's network socket but handed out no address, so the Vevaruri "
            "chose its own: http://169.254.3.4.");
}

TEST(Reach, RouteTable) {
  // Both hex cases are accepted; seven digits, a non-hex digit, or an all-zero field give "".
  EXPECT_EQ(hexLEToIPv4("0101A8C0"), "192.168.1.1");
  EXPECT_EQ(hexLEToIPv4("0101a8c0"), "192.168.1.1");
  EXPECT_EQ(hexLEToIPv4("00000000"), "");
  EXPECT_EQ(hexLEToIPv4("0101A8C"), "");
  EXPECT_EQ(hexLEToIPv4("0101A8CG"), "");
  auto g = parseDefaultGateways(std::string(kRouteHeader) +
                                "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // no gateway
                                "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // not default
                                "wlan1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n"
                                "short\t00000000\t0101A8C0\n");
  EXPECT_EQ(g.count("wlan0"), 0u);
  EXPECT_EQ(g["eth0"], "");
  EXPECT_EQ(g["wlan1"], "192.168.1.1");
  EXPECT_EQ(g.count("short"), 0u);
  // The header line is never a route, whatever it says.
  EXPECT_TRUE(parseDefaultGateways("eth0 00000000 0101A8C0 0 0 0 0 00000000\n").empty());
}

TEST(Reach, AnnouncesOnlyChanges) {
  Fixture f;
  // With no interfaces at all, the first report logs nothing.
  f.obs->Observe();  // no address at the first report: nothing logged
  EXPECT_TRUE(f.logged.empty());
  f.add("ap0", {"192.168.4.1"}, true, false, "1");
  f.obs->Observe();
  // A report identical to the last is not logged again.
  f.obs->Observe();
  f.add("eth0", {"10.1.2.3"}, false, true, "1");
  f.obs->Observe();
  // Clearing the list leaves the files in place, but with no interfaces the report has no address,
  // and that change is announced.
  f.list.clear();
  f.obs->Observe();
  EXPECT_EQ(f.logged, (std::vector<std::string>{
                          "reach: the Vevaruri can be reached at http://192.168.4.1",
                          "reach: the Vevaruri can be reached at http://192.168.4.1, http://10.1.2.3",
                          "reach: the Vevaruri has no address at all — nothing can reach it",
                      }));
  auto s = f.obs->Observe();
  // An empty address list is written as null.
  EXPECT_EQ(json(s)["addresses"], nullptr);
  EXPECT_EQ(s.detail,
            "The Vevaruri has no network address right now, so nothing can reach it. Its own Wi-Fi is the way back in "
            "— see System → Power if it will not start.");
}

TEST(Reach, TheSystemsOwnInterfaces) {
  // The real interface list has the loopback interface, which the report
  // skips.
  auto list = listInterfaces();
  ASSERT_TRUE(list.ok());
  bool loopback = false;
  // Looks for a loopback interface whose first IPv4 address is 127.0.0.1.
  for (const auto& i : *list) loopback = loopback || (i.loopback && !i.ipv4.empty() && i.ipv4[0] == "127.0.0.1");
  EXPECT_TRUE(loopback);
  // Default options: the real sysfs and route paths, listInterfaces, and nothing hidden.
  Observer::Options o;
  Observer obs(o);
  // readLinks leaves the loopback interface out.
  for (const auto& l : obs.readLinks()) EXPECT_NE(l.name, "lo");
}
