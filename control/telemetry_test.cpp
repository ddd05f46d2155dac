#include <arpa/inet.h>
#include <sys/socket.h>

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

void sendUDP(int port, const std::string& d) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

}  // namespace

TEST(TelemetryService, BatteryFrameReachesTheStatusAndAFlightLog) {
  Service s;
  s.start();
  std::string owner = s.owner();
  int port = s.app->telemetryMonitor->Port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(s.log.contains("telemetry: listening for ELRS CRSF on UDP 127.0.0.1:0"));
  nlohmann::json t;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    sendUDP(port, batteryFrame());
    auto a = s.req("GET", "/api/status", owner);
    t = nlohmann::json::parse(a->body)["telemetry"];
    if (t["online"] == true && t["voltageV"].get<double>() > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(t["online"], true);
  EXPECT_DOUBLE_EQ(t["voltageV"].get<double>(), 16.8);
  EXPECT_EQ(t["batteryPct"], 56);
  // The live telemetry starts a flight log.
  bool logged = base::testing::eventually([&] {
    sendUDP(port, batteryFrame());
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
