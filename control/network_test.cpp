// The Wi-Fi routes and the network section against the real service with
// the Wi-Fi stand-in first on PATH.
#include <gtest/gtest.h>

#include "apconfig.h"
#include "base/files.h"
#include "networkhttp.h"
#include "testsupport.h"
#include "wifi/standin.h"

namespace control {
namespace {

using namespace control::testing;
using nlohmann::ordered_json;

// Appended to the owner's cookie header string to form the request headers.
const std::string kJSON = "Content-Type: application/json\r\n";
constexpr const char* kPassword = wifitest::kHomePassword;

// Members initialise in declaration order, so the wifi state exists before the Service does. The
// owner cookie is only filled in by begin.
struct NetworkRig {
  wifitest::StandIn wifi{WIFI_STANDIN};
  Service s;
  std::string owner;

  // adapter=false empties the interface list to simulate a device without Wi-Fi. start=false lets
  // a test place files before the service starts, then call begin.
  explicit NetworkRig(bool adapter = true, bool start = true) {
    auto net = s.cfg().sysRoot / "class" / "net";
    // The field state is built around this rig's ap0 operstate path and access-point channel path.
    // The operstate file then gets "up" after the state is written.
    wifi.state = wifitest::fieldState((net / "ap0" / "operstate").string(), s.cfg().apChannelPath().string());
    if (!adapter) wifi.state["interfaces"] = nlohmann::json::array();
    wifi.write();
    writeText(net / "ap0" / "operstate", "up\n");
    if (start) begin();
  }
  void begin() {
    s.start();
    owner = s.owner();
  }
  ordered_json ownerStatus() {
    auto a = s.req("GET", "/api/status", owner);
    // A failed request yields a null document, so eventually keeps polling instead of failing on a
    // bad answer.
    return a && a->status == 200 ? ordered_json::parse(a->body) : ordered_json();
  }
  std::optional<Answer> join(const std::string& body) { return s.req("PUT", "/api/network", owner + kJSON, body); }
};

TEST(NetworkRoutes, JoinAndLeaveThroughTheService) {
  NetworkRig r;
  // The first network pass has to finish, reporting mode "field", before a join is meaningful.
  ASSERT_TRUE(base::testing::eventually([&] { return r.ownerStatus()["network"]["mode"] == "field"; }))
      << "awaited the first pass; network " << r.ownerStatus()["network"].dump();

  auto view = r.s.req("GET", "/api/network", r.owner);
  ASSERT_EQ(view->status, 200);
  auto v = ordered_json::parse(view->body);
  EXPECT_EQ(v["join"]["name"], "");
  EXPECT_EQ(v["notThis"].get<std::string>().rfind("This is not the Vevaruri's own Wi-Fi.", 0), 0u);
  EXPECT_EQ(v["trade"], netmgr::kTrade);

  // Mixed-case keys are accepted and the SSID is trimmed: "  Home  " becomes "Home". The saved
  // intent holds only the SSID and channel, never the password. The access point's channel is
  // pinned to 6 while its own SSID stays unchanged.
  auto j = r.join(R"({"SSID":"  Home  ","password":"correct-pass","Channel":6})");
  ASSERT_EQ(j->status, 200) << j->body;
  auto jv = ordered_json::parse(j->body);
  EXPECT_EQ(jv["join"]["name"], "Home");
  // Either state is possible here, depending on whether the woken pass has already run.
  EXPECT_TRUE(jv["join"]["state"] == "waiting" || jv["join"]["state"] == "connected") << j->body;
  EXPECT_EQ(j->body.find(kPassword), std::string::npos);
  EXPECT_EQ(*base::readFile(r.s.cfg().networkIntentPath()), R"({"ssid":"Home","channel":6})");
  EXPECT_EQ(readAccessPointConfig(r.s.cfg().apConfigPath()).channel, "6");
  EXPECT_EQ(readAccessPointConfig(r.s.cfg().apConfigPath()).ssid, "Test Field");

  ASSERT_TRUE(base::testing::eventually([&] { return r.ownerStatus()["network"]["join"]["state"] == "connected"; }))
      << "awaited the woken pass to join; network " << r.ownerStatus()["network"].dump();
  auto st = r.ownerStatus()["network"];
  EXPECT_EQ(st["mode"], "joined");
  bool upSent = false;
  // The join must have brought up the saved connection with an nmcli "con up" call.
  for (auto& c : r.wifi.callsOf("nmcli")) upSent |= c == std::vector<std::string>{"nmcli", "con", "up", "dravel-network"};
  EXPECT_TRUE(upSent);
  EXPECT_FALSE(r.s.log.contains(kPassword));

  // Leaving clears the join name, deletes the intent file and puts the access point back on
  // "auto".
  auto l = r.s.req("DELETE", "/api/network", r.owner);
  ASSERT_EQ(l->status, 200) << l->body;
  EXPECT_EQ(ordered_json::parse(l->body)["join"]["name"], "");
  EXPECT_FALSE(std::filesystem::exists(r.s.cfg().networkIntentPath()));
  EXPECT_EQ(readAccessPointConfig(r.s.cfg().apConfigPath()).channel, "auto");
  // Leaving again, with nothing joined, is fine.
  EXPECT_EQ(r.s.req("DELETE", "/api/network", r.owner)->status, 200);
}

TEST(NetworkRoutes, WrongPasswordShowsFailed) {
  NetworkRig r;
  auto j = r.join(R"({"ssid":"Home","password":"wrong-password","channel":6})");
  ASSERT_EQ(j->status, 200) << j->body;
  // A wrong password ends in the "failed" join state with a fixed detail, and the password never
  // reaches the log.
  ASSERT_TRUE(base::testing::eventually([&] { return r.ownerStatus()["network"]["join"]["state"] == "failed"; }))
      << "awaited the failed join; network " << r.ownerStatus()["network"].dump();
  EXPECT_EQ(r.ownerStatus()["network"]["join"]["detail"], "The Vevaruri could not join \"Home\".");
  EXPECT_FALSE(r.s.log.contains("wrong-password"));
}

// Each answer is a fixed message plus a newline. The SSID must hold 1 to 32 non-blank characters
// (33 fail). No control characters are allowed, including U+0085. A password, when given, must be
// 8 to 63 characters. Channel 0 and channels outside 1 to 11 are refused. Unknown keys, wrongly
// typed or fractional channels, trailing data, and a body with a 5000-character password all
// answer "invalid json".
TEST(NetworkRoutes, JoinValidation) {
  NetworkRig r;
  struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"ssid":"   ","password":"","channel":6})", 400, "choose a network to join"},
      {R"({"ssid":")" + std::string(33, 'a') + R"(","channel":6})", 400, "choose a network to join"},
      {R"({"ssid":"a\nb","channel":6})", 400,
       "the network name and password cannot contain line breaks or control characters"},
      {R"({"ssid":"Home","password":"pass\u0085word","channel":6})", 400,
       "the network name and password cannot contain line breaks or control characters"},
      {R"({"ssid":"Home","password":"1234567","channel":6})", 400,
       "a Wi-Fi password is between 8 and 63 characters — check it and try again"},
      {R"({"ssid":"Home","password":")" + std::string(64, 'p') + R"(","channel":6})", 400,
       "a Wi-Fi password is between 8 and 63 characters — check it and try again"},
      {R"({"ssid":"Home","password":"correct-pass","channel":0})", 400,
       "look for networks again and pick one from the list — the Vevaruri needs to know which channel it is on"},
      {R"({"ssid":"Far","password":"correct-pass","channel":13})", 400,
       "the Vevaruri only uses Wi-Fi channels 1 to 11, because those work everywhere in the world — pick a network "
       "on one of those"},
      {R"({"ssid":"Home","password":"correct-pass","channel":6,"extra":1})", 400, "invalid json"},
      {R"({"ssid":"Home","channel":"6"})", 400, "invalid json"},
      {R"({"ssid":"Home","channel":6.5})", 400, "invalid json"},
      {R"({"ssid":"Home","channel":6}{})", 400, "invalid json"},
      {R"({"ssid":"Home","password":")" + std::string(5000, 'p') + R"(","channel":6})", 400, "invalid json"},
  };
  for (const auto& c : cases) {
    auto a = r.join(c.body);
    ASSERT_TRUE(a) << c.body.substr(0, 80);
    EXPECT_EQ(a->status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(a->body, c.answer + "\n") << c.body.substr(0, 80);
  }
  // No rejected body may leave a saved intent or reach nmcli.
  EXPECT_FALSE(std::filesystem::exists(r.s.cfg().networkIntentPath()));
  EXPECT_TRUE(r.wifi.callsOf("nmcli").empty());
  // Only the listed methods are routed; other methods on these paths answer 405.
  EXPECT_EQ(r.s.req("PATCH", "/api/network", r.owner)->status, 405);
  EXPECT_EQ(r.s.req("POST", "/api/network/scan", r.owner + kJSON, "{}")->status, 405);
  // Open networks join without a password.
  auto open = r.join(R"({"ssid":"Cafe","password":"","channel":11})");
  EXPECT_EQ(open->status, 200) << open->body;
  EXPECT_EQ(readAccessPointConfig(r.s.cfg().apConfigPath()).channel, "11");
}

TEST(NetworkRoutes, ScanAnswersTheNetworksAround) {
  NetworkRig r;
  auto a = r.s.req("GET", "/api/network/scan", r.owner);
  ASSERT_EQ(a->status, 200) << a->body;
  auto scan = ordered_json::parse(a->body);
  EXPECT_EQ(scan["apChannel"], 6);
  ASSERT_EQ(scan["networks"].size(), 2u);
  // Fields serialise in this fixed order, and the first network on channel 6 needs no move.
  EXPECT_EQ(scan["networks"][0].dump(),
            R"({"ssid":"Home","channel":6,"signal":-50,"secured":true,"joinable":true,"why":"","needsMove":false})");
  EXPECT_EQ(scan["networks"][1]["needsMove"], true);

  // A scan exit status of 156 makes the route answer 503 with its explanatory message.
  r.wifi.update([](nlohmann::json& st) { st["scan"] = {{"exit", 156}}; });
  auto down = r.s.req("GET", "/api/network/scan", r.owner);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body,
            "the Vevaruri could not look for networks: the Wi-Fi interface was down when we looked. The Vevaruri "
            "brings it up and looks again\n");
}

TEST(NetworkRoutes, WithoutAnAdapterScanAndJoinSayNoAdapter) {
  // With no adapter, the manager settles in mode "off". Scan and join then both answer 503 with
  // that detail, write no intent and call no nmcli.
  NetworkRig r(false);
  ASSERT_TRUE(base::testing::eventually([&] { return r.ownerStatus()["network"]["mode"] == "off"; }))
      << "awaited the manager to give up; network " << r.ownerStatus()["network"].dump();
  EXPECT_EQ(r.ownerStatus()["network"]["detail"], "No Wi-Fi adapter was found on this device.");
  auto scan = r.s.req("GET", "/api/network/scan", r.owner);
  EXPECT_EQ(scan->status, 503);
  EXPECT_EQ(scan->body, "No Wi-Fi adapter was found on this device.\n");
  auto j = r.join(R"({"ssid":"Home","password":"correct-pass","channel":6})");
  EXPECT_EQ(j->status, 503);
  EXPECT_EQ(j->body, "No Wi-Fi adapter was found on this device.\n");
  EXPECT_FALSE(std::filesystem::exists(r.s.cfg().networkIntentPath()));
  EXPECT_TRUE(r.wifi.callsOf("nmcli").empty());
}

TEST(NetworkRoutes, ViewersSeeAnEmptyNetworkSectionAndNoRoutes) {
  NetworkRig r;
  ASSERT_TRUE(base::testing::eventually([&] { return r.ownerStatus()["network"]["mode"] == "field"; }))
      << "awaited the first pass; network " << r.ownerStatus()["network"].dump();
  // Without a cookie the network section is a default-constructed Status, and both network routes
  // answer 401.
  auto a = r.s.req("GET", "/api/status");
  ASSERT_EQ(a->status, 200);
  auto net = ordered_json::parse(a->body)["network"];
  EXPECT_EQ(net.dump(), ordered_json(netmgr::Status{}).dump());
  EXPECT_EQ(r.s.req("GET", "/api/network")->status, 401);
  EXPECT_EQ(r.s.req("GET", "/api/network/scan")->status, 401);
}

TEST(NetworkRoutes, CorruptSavedNetworkIsIgnored) {
  NetworkRig r(true, false);
  // The truncated intent is written before the service starts, so the first pass has to read it.
  writeText(r.s.cfg().networkIntentPath(), "{\"ssid\":\"Home\",\"channel\":");
  r.begin();
  ASSERT_TRUE(base::testing::eventually([&] { return r.ownerStatus()["network"]["mode"] == "field"; }))
      << "awaited the first pass; network " << r.ownerStatus()["network"].dump();
  // An unreadable intent is logged and ignored rather than deleted: the join name stays empty and
  // the file keeps its bytes.
  EXPECT_TRUE(r.s.log.contains("netmgr: the saved network is unreadable ("));
  EXPECT_EQ(r.ownerStatus()["network"]["join"]["name"], "");
  EXPECT_EQ(*base::readFile(r.s.cfg().networkIntentPath()), "{\"ssid\":\"Home\",\"channel\":");
}

TEST(AccessPointConfig, PinChannel) {
  TempRoot root;
  App app(base::Config::underRoot(root.path));
  std::filesystem::create_directories(app.cfg.dataDir);
  auto path = app.cfg.apConfigPath();
  // Without a network name nothing is written.
  ASSERT_TRUE(pinAccessPointChannel(app, "6"));
  EXPECT_FALSE(std::filesystem::exists(path));
  writeText(path, "AP_SSID=\"Field\"\nAP_PSK=12345678\nAP_COUNTRY=gb\n");
  ASSERT_TRUE(pinAccessPointChannel(app, "6"));
  // The rewrite adds a header line, unquotes the SSID, inserts AP_CHANNEL before AP_COUNTRY and
  // upper-cases the country code.
  EXPECT_EQ(*base::readFile(path),
            "# Dravel Vevaruri access point — edited from the console.\nAP_SSID=Field\nAP_PSK=12345678\n"
            "AP_CHANNEL=6\nAP_COUNTRY=GB\n");
  ASSERT_TRUE(pinAccessPointChannel(app, "auto"));
  EXPECT_EQ(readAccessPointConfig(path).channel, "auto");
}

}  // namespace
}  // namespace control
