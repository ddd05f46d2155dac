// The reachability report in the service: the backpack's link is left out
// only while the network manager has the station joined to the backpack.
#include <gtest/gtest.h>

#include "app.h"
#include "reachstatus.h"
#include "testsupport.h"
#include "wifi/standin.h"

using namespace control;
using namespace control::testing;

TEST(ReachStatus, TheBackpackLinkIsHiddenOnlyWhileJoinedToIt) {
  wifitest::StandIn wifi{WIFI_STANDIN};
  Service s;
  auto net = s.cfg().sysRoot / "class" / "net";
  wifi.state = wifitest::fieldState((net / "ap0" / "operstate").string(), s.cfg().apChannelPath().string());
  wifi.write();
  writeText(net / "ap0" / "operstate", "up\n");
  s.start();
  ASSERT_TRUE(base::testing::eventually([&] { return s.app->netManager->stationInterface() == "wlan0"; }))
      << "awaited the station interface";
  // Not on the backpack: 10.0.0.0/24 is an ordinary network here.
  EXPECT_FALSE(backpackAddress(*s.app, "wlan0", "10.0.0.200"));

  wifi.update([](nlohmann::json& st) {
    st["networks"].push_back({{"ssid", "ExpressLRS TX Backpack 7F"},
                              {"freq", 2437},
                              {"signal", -45},
                              {"secured", true},
                              {"password", "quillfrond"}});
  });
  ASSERT_TRUE(base::testing::eventually([&] {
    s.app->netManager->converge();
    return s.app->netManager->Snapshot().radioLinked;
  })) << "awaited the join of the backpack";
  EXPECT_TRUE(backpackAddress(*s.app, "wlan0", "10.0.0.200"));
  EXPECT_FALSE(backpackAddress(*s.app, "eth0", "10.0.0.200"));
  EXPECT_FALSE(backpackAddress(*s.app, "wlan0", "10.0.1.200"));
  EXPECT_FALSE(backpackAddress(*s.app, "wlan0", "192.168.1.23"));
}
