#include <arpa/inet.h>
#include <sys/socket.h>

#include <random>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

// batteryFrame is a CRSF battery frame: 16.8 V, 12.3 A, 1234 mAh, 56 %.
std::string batteryFrame() {
  std::string f = {'\xC8', 10, 0x08, 0, (char)168, 0, (char)123, 0, 0x04, (char)0xD2, 56};
  f.push_back(static_cast<char>(telemetry::crc8(reinterpret_cast<const uint8_t*>(f.data()) + 2, f.size() - 2)));
  return f;
}

// crsf is a CRSF frame of the given type and payload.
std::string crsf(char type, const std::string& payload) {
  std::string f = {'\xC8', static_cast<char>(payload.size() + 2), type};
  f += payload;
  f.push_back(static_cast<char>(telemetry::crc8(reinterpret_cast<const uint8_t*>(f.data()) + 2, f.size() - 2)));
  return f;
}

size_t flightLogs(const base::Config& cfg) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(cfg.flightsDir(), ec)) n += e.path().extension() == ".ndjson";
  return n;
}

// Radio sends datagrams from one socket, as the radio's backpack does.
struct Radio {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~Radio() { close(fd); }
  void send(int port, const std::string& d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // address is where its datagrams come from, once it has sent one.
  std::string address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
};

}  // namespace

TEST(TelemetryService, BatteryFrameReachesTheStatusAndAFlightLog) {
  Service s;
  s.start();
  std::string owner = s.owner();
  int port = s.app->telemetryMonitor->Port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(s.log.contains("telemetry: listening for ELRS CRSF on UDP 127.0.0.1:0"));
  Radio radio;
  nlohmann::json t;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    radio.send(port, batteryFrame());
    auto a = s.req("GET", "/api/status", owner);
    t = nlohmann::json::parse(a->body)["telemetry"];
    if (t["online"] == true && t["voltageV"].get<double>() > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(t["online"], true);
  EXPECT_DOUBLE_EQ(t["voltageV"].get<double>(), 16.8);
  EXPECT_EQ(t["batteryPct"], 56);
  EXPECT_EQ(t["source"], radio.address());
  // The live telemetry starts a flight log.
  bool logged = base::testing::eventually([&] {
    radio.send(port, batteryFrame());
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(s.cfg().flightsDir(), ec))
      if (e.path().extension() == ".ndjson" && e.file_size() > 0) return true;
    return false;
  }, base::testing::kPatience, 200ms);
  EXPECT_TRUE(logged) << "no flight log";
}

TEST(TelemetryService, FaultRouteOnlyInDevelopmentBuilds) {
  Service rel;
  rel.start();
  EXPECT_FALSE(rel.app->routes.has("/api/dev/telemetry-faults"));

  Service dev("development");
  dev.start();
  EXPECT_TRUE(dev.app->routes.has("/api/dev/telemetry-faults"));
  EXPECT_EQ(dev.req("GET", "/api/dev/telemetry-faults")->status, 401);
  std::string token = base::readTrim(dev.cfg().devTokenPath());
  ASSERT_FALSE(token.empty());
  std::string hdr = "X-Dravel-Dev-Token: " + token + "\r\n";
  auto post = dev.req("POST", "/api/dev/telemetry-faults", hdr, R"({"suppress":{"battery":true}})");
  ASSERT_EQ(post->status, 200) << post->body;
  EXPECT_EQ(nlohmann::json::parse(post->body)["suppress"]["battery"], true);
  EXPECT_TRUE(dev.log.contains("telemetry fault injection ACTIVE"));
  EXPECT_EQ(dev.req("PUT", "/api/dev/telemetry-faults", hdr)->header("allow"), "GET, POST");
}

// Random bytes on the telemetry port holding frames that pass their
// checksum but not what their type can hold (3025.9 V at 130 %, a flight
// mode of one byte): the status keeps the link offline with no value and
// no flight log starts; the radio's own frames then bring the link up.
TEST(TelemetryService, ImpossibleFramesInNoiseLeaveStatusAndFlightLogAlone) {
  Service s;
  s.start();
  std::string owner = s.owner();
  int port = s.app->telemetryMonitor->Port();
  ASSERT_GT(port, 0);
  const std::string impossible = crsf(0x08, std::string({0x76, 0x33, 0, 0, 0, 0, 0, (char)130}));
  const std::string oneByteMode = crsf(0x21, "X");
  std::mt19937 rng(54);
  auto noise = [&](size_t n) {
    std::string d(n, '\0');
    for (auto& c : d) c = static_cast<char>(rng() % 0xC0);  // no sync byte, so no other frame
    return d;
  };
  // Sent in pairs, each pair read before the next, so none is lost to a
  // full socket buffer.
  Radio radio;
  uint64_t sent = s.app->telemetryMonitor->Datagrams();
  for (int i = 0; i < 150; i++) {
    radio.send(port, noise(i % 40) + impossible + noise(7) + oneByteMode + noise(i % 13));
    radio.send(port, impossible + oneByteMode);
    sent += 2;
    ASSERT_TRUE(base::testing::eventually([&] { return s.app->telemetryMonitor->Datagrams() >= sent; },
                                          base::testing::kPatience, 1ms))
        << "awaited " << sent << " datagrams; the listener read " << s.app->telemetryMonitor->Datagrams();
  }
  // Two more status passes: the flight recorder has seen what the noise did.
  for (int pass = 0; pass < 2; pass++) {
    std::string was = s.app->status.get().time;
    ASSERT_TRUE(base::testing::eventually([&] { return s.app->status.get().time != was; })) << "awaited a status pass";
  }
  auto a = s.req("GET", "/api/status", owner);
  ASSERT_TRUE(a);
  auto t = nlohmann::json::parse(a->body)["telemetry"];
  EXPECT_EQ(t["online"], false);
  EXPECT_EQ(t["voltageV"], 0);
  EXPECT_EQ(t["batteryPct"], 0);
  EXPECT_EQ(t["flightMode"], "");
  EXPECT_EQ(t["updated"], "");
  EXPECT_EQ(t["have"], nlohmann::json::parse(R"({"battery":false,"gps":false,"baro":false,"attitude":false,"mode":false,"link":false})"));
  EXPECT_EQ(flightLogs(s.cfg()), 0u) << "the noise started a flight log";

  bool online = base::testing::eventually([&] {
    radio.send(port, batteryFrame());
    auto r = s.req("GET", "/api/status", owner);
    return r && nlohmann::json::parse(r->body)["telemetry"]["online"] == true;
  }, base::testing::kPatience, 200ms);
  ASSERT_TRUE(online) << "the radio's frames did not bring the link up";
  EXPECT_TRUE(base::testing::eventually([&] {
    radio.send(port, batteryFrame());
    return flightLogs(s.cfg()) > 0;
  }, base::testing::kPatience, 200ms)) << "no flight log";
}
