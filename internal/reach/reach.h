// The reachability report: every address at which the Vevaruri can be
// reached right now, what each one is for, and what is plugged into its
// wired sockets. Built afresh on every call from the kernel's view of the
// interfaces and the routing table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace reach {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The access point's interface.
inline constexpr const char* kAPInterface = "ap0";

struct Address {
  std::string ip, url, iface, kind;
  bool fixed = false;
  std::string label, hint;
};

struct Port {
  std::string iface, state, address, gateway, detail, advice;
};

struct State {
  std::vector<Address> addresses;
  std::vector<Port> ports;
  std::string detail;
};

void to_json(json& j, const Address& a);
void to_json(json& j, const Port& p);
// Empty lists are written as null.
void to_json(json& j, const State& s);

// Interface is one entry of the system's interface list.
struct Interface {
  std::string name;
  bool loopback = false;
  std::vector<std::string> ipv4;  // dotted, in the order the system lists them
};

// listInterfaces reads the system's interfaces and their IPv4 addresses
// (getifaddrs).
base::Result<std::vector<Interface>> listInterfaces();

enum class Carrier { yes, no, unreadable };

// link is what the report knows of one interface.
struct link {
  std::string name;
  bool wireless = false;
  bool physical = false;
  Carrier carrier = Carrier::unreadable;
  std::vector<std::string> ipv4;
  std::string gateway;
};

// parseDefaultGateways reads "/proc/net/route": the first default route's
// gateway of each interface.
std::map<std::string, std::string> parseDefaultGateways(std::string_view text);
// hexLEToIPv4: the route table's little-endian gateway field in dotted
// form; "" when it is not 8 hexadecimal digits or is all zeros.
std::string hexLEToIPv4(std::string_view field);
Carrier readCarrier(const fs::path& netDir, const std::string& iface);

// parseIPv4 reads a dotted address (host byte order).
std::optional<uint32_t> parseIPv4(std::string_view dotted);
bool linkLocal(std::string_view ip);

// describe turns the links into the report. hidden says which address of
// which interface is left out (the backpack link's).
State describe(const std::vector<link>& links,
               const std::function<bool(const std::string& iface, const std::string& ip)>& hidden);

// outboundIP is the local address the system would use for outside
// traffic; "" when there is none.
std::string outboundIP();

class Observer {
 public:
  struct Options {
    base::Logger logf;
    fs::path sysClassNet = "/sys/class/net";
    fs::path procNetRoute = "/proc/net/route";
    // The interface list; unset: listInterfaces.
    std::function<base::Result<std::vector<Interface>>()> interfaces;
    // hidden tells which address of which interface the report leaves
    // out: the radio backpack's link (the service asks its network
    // manager). Unset: none.
    std::function<bool(const std::string& iface, const std::string& ip)> hidden;
  };

  explicit Observer(Options o) : o_(std::move(o)) {}

  // Observe reads the links, describes them, announces a changed address
  // list in the log and answers the report.
  State Observe();

  // readLinks is the first step (tests).
  std::vector<link> readLinks() const;

 private:
  void announce(const State& s);

  Options o_;
  std::mutex mu_;  // over lastAnnounce_
  std::string lastAnnounce_;
};

}  // namespace reach
