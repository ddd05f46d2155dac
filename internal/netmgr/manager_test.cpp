// The manager against the Wi-Fi stand-in: converge passes, scan, join and
// leave, with the argument lists the tools receive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/files.h"
#include "netmgr/netmgr.h"
#include "wifi/standin.h"

namespace netmgr {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using nlohmann::json;

// Drives Manager against wifitest::StandIn, whose JSON state the tools read and whose recorded
// command lines are checked, with a temp directory and a FakeClock. Each test builds a Rig,
// adjusts wifi.state and calls start to write the state and create the manager without its thread.
// It then calls converge, ScanNetworks, JoinNetwork or LeaveNetwork directly and inspects the
// status JSON, the log and the tool calls. The clock is advanced by hand to cross the 60 s join
// and 90 s start spacing, and only the last test runs the real loop thread.
constexpr const char* kPassword = wifitest::kHomePassword;

// m is declared last, so it is destroyed first, before the fixtures the manager uses.
struct Rig {
  wifitest::StandIn wifi{WIFI_STANDIN};
  base::testing::TempDir root;
  base::CapturedLog log;
  base::FakeClock clock;
  Paths paths;
  std::unique_ptr<Manager> m;

  // Points every manager path into the temp root and seeds the state from fieldState with this
  // rig's operstate and channel-file paths; data is created up front so intent files can be
  // written before start.
  Rig() {
    paths.intent = root.path / "data" / "network.json";
    paths.halted = root.path / "data" / "ap-halted";
    paths.apChannel = root.path / "run" / "ap-channel.env";
    paths.sysClassNet = root.path / "sys" / "class" / "net";
    std::filesystem::create_directories(root.path / "data");
    wifi.state = wifitest::fieldState((paths.sysClassNet / "ap0" / "operstate").string(), paths.apChannel.string());
  }

  // start hands the state to the stand-in and runs the loop's first steps.
  bool start() {
    // The state is written before the manager exists; tests that change it later use read, change,
    // write.
    wifi.write();
    std::filesystem::create_directories(paths.sysClassNet / "ap0");
    // The operstate file mirrors the state's ap.running flag as up or down.
    std::ofstream(paths.sysClassNet / "ap0" / "operstate") << (wifi.state["ap"]["running"] == true ? "up\n" : "down\n");
    Manager::Options o;
    o.paths = paths;
    o.logf = log.logger();
    o.clock = &clock;
    m = std::make_unique<Manager>(o);
    // findInterface and loadIntent are called directly instead of Start, so no loop thread runs
    // and each test decides when converge happens.
    if (!m->findInterface()) return false;
    m->loadIntent();
    return true;
  }
  // Round-trips the snapshot through netmgr::json so tests check the serialized field names.
  json status() const { return json::parse(netmgr::json(m->Snapshot()).dump()); }
  std::vector<Args> nmcli() const { return wifi.callsOf("nmcli"); }
  bool logged(const std::string& s) const { return log.contains(s); }
  // Counts log lines containing s, used to prove a line was logged exactly once.
  int logCount(const std::string& s) const {
    int n = 0;
    for (auto& l : log.lines()) n += l.find(s) != std::string::npos;
    return n;
  }
};

// The exact nmcli calls for joining the backpack: delete any old profile, add it on wlan0 without
// autoconnect, set WPA-PSK with the scanned password and manual IPv4, then bring it up.
const std::vector<Args> kBackpackJoin = {
    {"nmcli", "con", "delete", "dravel-radio"},
    {"nmcli", "con", "add", "type", "wifi", "ifname", "wlan0", "con-name", "dravel-radio", "autoconnect", "no", "ssid",
     "ExpressLRS TX Backpack 7F"},
    {"nmcli", "con", "modify", "dravel-radio", "wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.psk", "quillfrond",
     "802-11-wireless-security.pmf", "1", "ipv4.method", "manual", "ipv4.addresses", "10.0.0.200/24", "ipv4.gateway",
     "", "ipv4.never-default", "yes", "ipv6.method", "ignore"},
    {"nmcli", "con", "up", "dravel-radio"},
};

// A scan entry for the backpack at freq MHz; the default signal of -45 is stronger than the -80
// given to a rival.
json backpackOn(int freq, int signal = -45) {
  return {{"ssid", "ExpressLRS TX Backpack 7F"}, {"freq", freq}, {"signal", signal}, {"secured", true},
          {"password", "quillfrond"}};
}

// With no interfaces findInterface fails, so scan and join refuse with the no-adapter error and
// nothing reaches nmcli or the intent file.
TEST(Manager, WithoutStationInterfaceItIsDisabled) {
  Rig r;
  r.wifi.state["interfaces"] = json::array();
  EXPECT_FALSE(r.start());
  auto st = r.status();
  EXPECT_EQ(st["mode"], "off");
  EXPECT_EQ(st["detail"], "No Wi-Fi adapter was found on this device.");
  EXPECT_TRUE(r.logged("netmgr: no built-in Wi-Fi found (no wireless interface); field network disabled"));
  auto scan = r.m->ScanNetworks();
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().code(), kErrNoAdapter);
  EXPECT_EQ(scan.error().message(), kNoAdapter);
  auto join = r.m->JoinNetwork("Home", kPassword, 6);
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().message(), kNoAdapter);
  EXPECT_TRUE(r.nmcli().empty());
  EXPECT_FALSE(std::filesystem::exists(r.paths.intent));
  EXPECT_EQ(r.m->stationInterface(), "");
}

TEST(Manager, AccessPointDownStartsOnBackpackChannelAndJoinsItInTheSamePass) {
  Rig r;
  r.wifi.state["ap"]["running"] = false;
  r.wifi.state["ap"]["unitState"] = "inactive";
  r.wifi.state["networks"].push_back(backpackOn(2412));
  r.wifi.state["networks"].push_back(backpackOn(2437, -80));  // weaker
  // The log below expects 7F on channel 1, which shows networks[3] is the weaker 2437 entry; it
  // gets another name so the stronger one is chosen.
  r.wifi.state["networks"][3]["ssid"] = "ExpressLRS TX Backpack 00";
  ASSERT_TRUE(r.start());
  EXPECT_EQ(r.m->stationInterface(), "wlan0");
  // One pass: the AP is down with no saved network, so the backpack at 2412 sets target 1, the AP
  // starts there and the station, treated as unlinked after the start, joins it.
  r.m->converge();
  EXPECT_EQ(base::readTrim(r.paths.apChannel), "AP_CHANNEL=1");
  EXPECT_EQ(r.wifi.callsOf("systemctl"), (std::vector<Args>{{"systemctl", "is-active", "dravel-ap.service"},
                                                            {"systemctl", "restart", "dravel-ap.service"}}));
  EXPECT_EQ(r.nmcli(), kBackpackJoin);
  EXPECT_TRUE(r.logged("netmgr: starting the Vevaruri's Wi-Fi"));
  EXPECT_TRUE(r.logged("netmgr: found the pilot's radio \"ExpressLRS TX Backpack 7F\" on channel 1"));
  EXPECT_TRUE(r.logged("netmgr: joining the pilot's radio \"ExpressLRS TX Backpack 7F\" on channel 1"));
  // The backpack password appears in the nmcli arguments but must be in no log line.
  for (auto& l : r.log.lines()) EXPECT_EQ(l.find("quillfrond"), std::string::npos) << l;
  auto st = r.status();
  EXPECT_EQ(st["mode"], "field");
  EXPECT_EQ(st["apUp"], true);
  EXPECT_EQ(st["apChannel"], 1);
  EXPECT_EQ(st["radioLinked"], true);
  EXPECT_EQ(st["radioName"], "ExpressLRS TX Backpack 7F");
  EXPECT_EQ(st["detail"], "Ready. Your Wi-Fi is on and the Vevaruri is receiving from your radio.");

  // Linked: the next pass neither scans nor joins again.
  r.wifi.clearCalls();
  // A linked station skips findBackpack, so no scan runs and no join is attempted.
  r.m->converge();
  for (auto& c : r.wifi.calls()) EXPECT_NE(c, (Args{"iw", "dev", "wlan0", "scan"}));
  EXPECT_TRUE(r.nmcli().empty());
}

TEST(Manager, BackpackOnAnotherChannelWaitsForTheClientsThenMoves) {
  Rig r;
  r.wifi.state["ap"]["stations"] = 2;
  r.wifi.state["networks"].push_back(backpackOn(2412));
  ASSERT_TRUE(r.start());
  r.m->converge();
  r.clock.advance(20s);
  // Two passes 20 s apart with 2 clients: the move stays blocked and the identical conflict line
  // is logged only once.
  r.m->converge();
  auto st = r.status();
  EXPECT_EQ(st["radioConflict"], true);
  EXPECT_EQ(st["apChannel"], 6);
  EXPECT_EQ(st["clients"], 2);
  EXPECT_NE(st["radioAdvice"].get<std::string>().find("it moves to channel 1 on its own"), std::string::npos);
  const std::string line =
      "netmgr: the pilot's radio is on channel 1 and the Vevaruri's Wi-Fi is on channel 6; not moving the Wi-Fi "
      "because 2 device(s) are connected to it";
  EXPECT_EQ(r.logCount(line), 1);
  // Two passes give two is-active checks and no restart.
  EXPECT_TRUE(r.wifi.callsOf("systemctl").size() == 2u);  // is-active only
  EXPECT_TRUE(r.nmcli().empty());

  // The station list cannot be read: still no move, another reason.
  r.wifi.read();
  // An unreadable station list makes the client count unknown, a new reason, so the changed line
  // is logged.
  r.wifi.state["ap"]["stationDumpFails"] = true;
  r.wifi.write();
  r.m->converge();
  EXPECT_TRUE(r.logged("because we cannot tell whether anyone is connected to it"));

  // Nobody left: the access point moves to channel 1 and the radio is joined.
  r.wifi.read();
  r.wifi.state["ap"]["stationDumpFails"] = false;
  r.wifi.state["ap"]["stations"] = 0;
  r.wifi.write();
  // With no clients the move is allowed at once, since the manager has never started the AP and
  // lastAPStart_ is empty; the same pass then joins the backpack.
  r.m->converge();
  EXPECT_TRUE(r.logged("netmgr: nothing is connected to the Vevaruri's Wi-Fi, so moving it to channel 1 to reach the "
                       "pilot's radio"));
  EXPECT_EQ(r.wifi.read()["ap"]["channel"], 1);
  EXPECT_EQ(r.nmcli(), kBackpackJoin);
  EXPECT_EQ(r.status()["radioLinked"], true);
  EXPECT_EQ(r.status()["radioConflict"], false);
}

TEST(Manager, BackpackOnChannel13IsNeverFollowed) {
  Rig r;
  // 2472 MHz is reported as channel 13, which channelAllowed refuses, so target stays 0: a
  // mismatch with no move, and the mismatch also blocks the join.
  r.wifi.state["networks"].push_back(backpackOn(2472));
  ASSERT_TRUE(r.start());
  r.m->converge();
  auto st = r.status();
  EXPECT_EQ(st["radioConflict"], true);
  EXPECT_EQ(st["apChannel"], 6);
  EXPECT_NE(st["radioAdvice"].get<std::string>().find("cannot follow your radio to channel 13"), std::string::npos);
  EXPECT_TRUE(r.logged("because channel 13 is outside the 1-11 that every country permits"));
  EXPECT_EQ(r.wifi.read()["ap"].value("restarts", 0), 0);
  EXPECT_TRUE(r.nmcli().empty());
}

TEST(Manager, JoinWritesTheProfileAndIntentAndTheLoopJoins) {
  Rig r;
  ASSERT_TRUE(r.start());
  // No backpack and no saved network gives the default field sentence.
  r.m->converge();
  EXPECT_EQ(r.status()["detail"],
            "Your Wi-Fi is on. No ExpressLRS radio found nearby — that is normal if it is switched off.");
  r.wifi.clearCalls();

  // The profile is built under a -new name, any -old one is dropped, the current one is set aside
  // as -old and -new is renamed into place.
  ASSERT_TRUE(r.m->JoinNetwork("Home", kPassword, 6));
  EXPECT_EQ(r.nmcli(),
            (std::vector<Args>{
                {"nmcli", "con", "delete", "dravel-network-new"},
                {"nmcli", "con", "add", "type", "wifi", "ifname", "wlan0", "con-name", "dravel-network-new",
                 "autoconnect", "no", "ssid", "Home"},
                {"nmcli", "con", "modify", "dravel-network-new", "ipv4.method", "auto", "ipv6.method", "auto",
                 "wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.psk", kPassword},
                {"nmcli", "con", "delete", "dravel-network-old"},
                {"nmcli", "con", "modify", "dravel-network", "connection.id", "dravel-network-old"},
                {"nmcli", "con", "modify", "dravel-network-new", "connection.id", "dravel-network"},
            }));
  EXPECT_EQ(*base::readFile(r.paths.intent), "{\"ssid\":\"Home\",\"channel\":6}");
  struct stat sb {};
  ASSERT_EQ(::stat(r.paths.intent.c_str(), &sb), 0);
  // The intent file must be readable by its owner only, mode 0600.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto profiles = r.wifi.read()["profiles"];
  EXPECT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles["dravel-network"]["ssid"], "Home");
  // The join shows waiting immediately, before any pass.
  EXPECT_EQ(r.status()["join"]["state"], "waiting");
  EXPECT_EQ(r.status()["join"]["detail"], "Connecting to \"Home\"…");

  r.wifi.clearCalls();
  // The AP is already on channel 6, so the pass only brings the profile up.
  r.m->converge();
  EXPECT_EQ(r.nmcli(), (std::vector<Args>{{"nmcli", "con", "up", "dravel-network"}}));
  EXPECT_TRUE(r.logged("netmgr: joining the pilot's Wi-Fi network \"Home\" on channel 6"));
  auto st = r.status();
  EXPECT_EQ(st["mode"], "joined");
  EXPECT_EQ(st["join"]["state"], "connected");
  EXPECT_EQ(st["join"]["detail"], "The Vevaruri is on \"Home\".");
  EXPECT_EQ(st["detail"], "The Vevaruri is on the Wi-Fi network \"Home\", so flight data from your radio cannot reach it.");
  for (auto& l : r.log.lines()) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;

  // Leave: intent gone, profile down and deleted, words empty.
  r.wifi.clearCalls();
  ASSERT_TRUE(r.m->LeaveNetwork());
  EXPECT_FALSE(std::filesystem::exists(r.paths.intent));
  EXPECT_EQ(r.nmcli(), (std::vector<Args>{{"nmcli", "con", "down", "dravel-network"},
                                          {"nmcli", "con", "delete", "dravel-network"}}));
  EXPECT_EQ(r.status()["join"]["name"], "");
  EXPECT_TRUE(r.logged("netmgr: the pilot asked the Vevaruri to leave \"Home\""));
  // Leaving again returns ok because LeaveNetwork only logs a failed disconnect.
  EXPECT_TRUE(r.m->LeaveNetwork());  // leaving again is fine
}

TEST(Manager, JoinOnAnotherChannelMovesTheAccessPointFirst) {
  Rig r;
  ASSERT_TRUE(r.start());
  // An empty password gives an open-network profile, and channel 11 differs from the AP's 6.
  ASSERT_TRUE(r.m->JoinNetwork("Cafe", "", 11));
  // An open network: no security settings.
  auto mods = r.nmcli();
  EXPECT_EQ(mods[2], (Args{"nmcli", "con", "modify", "dravel-network-new", "ipv4.method", "auto", "ipv6.method", "auto"}));
  // The AP moves to 11, and with no move still pending the saved network is joined in the same
  // pass.
  r.m->converge();
  EXPECT_TRUE(r.logged("moving it to channel 11 to join the network \"Cafe\" the pilot chose"));
  EXPECT_EQ(base::readTrim(r.paths.apChannel), "AP_CHANNEL=11");
  EXPECT_EQ(r.status()["join"]["state"], "connected");
}

TEST(Manager, WrongPasswordReadsFailedUntilALaterJoinWorks) {
  Rig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.m->JoinNetwork("Home", "wrong-password", 6));
  // Activation fails on the wrong password; the error goes into joinError_ and so into the failed
  // join words.
  r.m->converge();
  auto st = r.status();
  EXPECT_EQ(st["join"]["state"], "failed");
  EXPECT_EQ(st["join"]["detail"], "The Vevaruri could not join \"Home\".");
  EXPECT_EQ(st["join"]["advice"],
            "The usual reason is the wrong password — type it again. If the network has been switched off or renamed, "
            "look for it again and pick it from the list.");
  EXPECT_TRUE(r.logged("netmgr: could not join \"Home\": exit status 4: Error: Connection activation failed"));
  EXPECT_EQ(st.dump().find("wrong-password"), std::string::npos);
  for (auto& l : r.log.lines()) EXPECT_EQ(l.find("wrong-password"), std::string::npos) << l;

  // No new attempt within a minute.
  r.wifi.clearCalls();
  // 30 s is inside the 60 s join spacing, so no new attempt reaches nmcli.
  r.clock.advance(30s);
  r.m->converge();
  EXPECT_TRUE(r.nmcli().empty());
}

TEST(Manager, FailedProfileWriteKeepsTheOldProfileAndIntent) {
  Rig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.m->JoinNetwork("Home", kPassword, 6));
  r.wifi.read();
  // failModify makes the Cafe profile's modify step fail; because the profile is written before
  // the intent, Home stays saved and its profile survives.
  r.wifi.state["failModify"] = true;
  r.wifi.write();
  auto j = r.m->JoinNetwork("Cafe", "another-secret", 11);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message().rfind("modify: exit status 2: Error: failed to modify", 0), 0u) << j.error().message();
  EXPECT_EQ(j.error().message().find("another-secret"), std::string::npos);
  EXPECT_EQ(*base::readFile(r.paths.intent), "{\"ssid\":\"Home\",\"channel\":6}");
  auto profiles = r.wifi.read()["profiles"];
  EXPECT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles["dravel-network"]["ssid"], "Home");
}

TEST(Manager, FailedProfileRenameKeepsThePreviousProfile) {
  // error is a prefix of the returned message, profiles maps each profile name left afterwards to
  // its SSID, and logged is an expected log fragment or empty.
  struct Case {
    std::string name;
    std::vector<std::string> failRename;
    bool hadProfile;
    std::string error;                           // beginning
    std::map<std::string, std::string> profiles;  // name -> SSID afterwards
    std::string logged;
  } cases[] = {
      {"the new profile cannot take the name", {"dravel-network-new"}, true,
       "rename: exit status 4: Error: failed to modify connection 'dravel-network-new'",
       {{"dravel-network", "Home"}},
       "netmgr: the new Wi-Fi profile for \"Cafe\" could not be put in place (rename: exit status 4"},
      {"nor can the previous one be put back", {"dravel-network-new", "dravel-network-old"}, true,
       "rename: exit status 4: Error: failed to modify connection 'dravel-network-new'",
       {{"dravel-network-old", "Home"}},
       "and the previous profile could not be put back (exit status 4: Error: failed to modify connection "
       "'dravel-network-old': the connection is busy.); it is kept as \"dravel-network-old\""},
      {"the previous profile cannot be set aside", {"dravel-network"}, true,
       "rename: exit status 4: Error: failed to modify connection 'dravel-network'",
       {{"dravel-network", "Home"}},
       "netmgr: the previous Wi-Fi profile could not be set aside (rename: exit status 4"},
      {"no previous profile", {"dravel-network-new"}, false,
       "rename: exit status 4: Error: failed to modify connection 'dravel-network-new'", {}, ""},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(r.start()) << c.name;
    if (c.hadProfile) {
      ASSERT_TRUE(r.m->JoinNetwork("Home", kPassword, 6)) << c.name;
    }
    r.wifi.read();
    // failRename lists the profile names whose rename the tools refuse.
    r.wifi.state["failRename"] = c.failRename;
    r.wifi.write();
    auto j = r.m->JoinNetwork("Cafe", "another-secret", 11);
    ASSERT_FALSE(j) << c.name;
    EXPECT_EQ(j.error().message().rfind(c.error, 0), 0u) << c.name << ": " << j.error().message();
    std::map<std::string, std::string> profiles;
    auto state = r.wifi.read();
    for (auto& [name, p] : state["profiles"].items()) profiles[name] = p["ssid"];
    EXPECT_EQ(profiles, c.profiles) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(r.logged(c.logged)) << c.name << "\n" << r.log.lines().back();
    }
    for (auto& l : r.log.lines()) EXPECT_EQ(l.find("another-secret"), std::string::npos) << l;
    // The intent stays Home when there was one, and it is never written for Cafe.
    if (c.hadProfile) {
      EXPECT_EQ(*base::readFile(r.paths.intent), "{\"ssid\":\"Home\",\"channel\":6}") << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(r.paths.intent)) << c.name;
    }
  }
}

TEST(Manager, JoinRefusesChannelsOutside1To11) {
  Rig r;
  ASSERT_TRUE(r.start());
  // 0 and 15 fail the 1 to 14 range check first, while 13 passes it and fails channelAllowed.
  struct {
    int channel;
    std::string error;
  } cases[] = {
      {0, "the Vevaruri needs to know which channel \"Far\" is on, and the scan did not say"},
      {13, "the Vevaruri only uses Wi-Fi channels 1 to 11, so it cannot join \"Far\" on channel 13"},
      {15, "the Vevaruri needs to know which channel \"Far\" is on, and the scan did not say"},
  };
  for (const auto& c : cases) {
    auto j = r.m->JoinNetwork("Far", kPassword, c.channel);
    ASSERT_FALSE(j) << c.channel;
    EXPECT_EQ(j.error().message(), c.error);
  }
  EXPECT_EQ(r.m->JoinNetwork("", kPassword, 6).error().message(), "no network name");
  EXPECT_TRUE(r.nmcli().empty());
  EXPECT_FALSE(std::filesystem::exists(r.paths.intent));
}

TEST(Manager, SavedIntentIsLoadedOrIgnored) {
  struct {
    std::string file;
    bool loaded;
    std::string logLine;
  } cases[] = {
      {"{\"ssid\":\"Home\",\"channel\":6}", true, "netmgr: the Vevaruri is set to join \"Home\" (channel 6)"},
      {"{not json", false, "netmgr: the saved network is unreadable ("},
      {"{\"ssid\":\"Far\",\"channel\":13}", false, "netmgr: the saved network is unreadable (channel 13 is outside 1 to 11)"},
      {"{\"ssid\":\"a\\u0007b\",\"channel\":6}", false, "netmgr: the saved network is unreadable ("},
  };
  for (const auto& c : cases) {
    Rig r;
    // The file is written before start so loadIntent reads it; only the first case ends with a
    // join name, since the others leave the intent empty.
    ASSERT_TRUE(base::writeFileDurable(r.paths.intent, c.file));
    ASSERT_TRUE(r.start());
    EXPECT_TRUE(r.logged(c.logLine)) << c.file;
    r.m->converge();
    EXPECT_EQ(r.status()["join"]["name"], c.loaded ? "Home" : "") << c.file;
    // loadIntent never rewrites or removes a bad file.
    EXPECT_EQ(*base::readFile(r.paths.intent), c.file);  // left alone
  }
}

TEST(Manager, AccessPointStartFailureShowsTheJournalAndWaits90Seconds) {
  Rig r;
  r.wifi.state["ap"]["running"] = false;
  r.wifi.state["ap"]["unitState"] = "inactive";
  r.wifi.state["ap"]["restartFails"] = true;
  // The journal text is expected after a blank line in the diagnostic, following the restart
  // error.
  r.wifi.state["journal"] = "hostapd[812]: could not configure driver mode";
  ASSERT_TRUE(r.start());
  r.m->converge();
  auto st = r.status();
  EXPECT_EQ(st["mode"], "off");
  EXPECT_EQ(st["detail"], "The Vevaruri could not start its own Wi-Fi network.");
  std::string diag = st["diagnostic"];
  EXPECT_EQ(diag.rfind("systemctl restart dravel-ap.service: Job for dravel-ap.service failed", 0), 0u) << diag;
  EXPECT_NE(diag.find("\n\nhostapd[812]: could not configure driver mode"), std::string::npos) << diag;
  EXPECT_TRUE(r.wifi.callsOf("journalctl") ==
              (std::vector<Args>{{"journalctl", "-u", "dravel-ap.service", "-n", "120", "--no-pager"}}));

  auto restarts = [&] {
    int n = 0;
    for (auto& c : r.wifi.callsOf("systemctl")) n += c[1] == "restart";
    return n;
  };
  // 60 s after the failed start is under the 90 s spacing: no second restart, and the diagnostic
  // survives because the AP is still down.
  r.clock.advance(60s);
  r.m->converge();
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(r.status()["detail"], "The Vevaruri's Wi-Fi is not running.");
  EXPECT_EQ(r.status()["diagnostic"], diag);  // kept while the access point is down

  // A halt note replaces the sentence; a later start clears the diagnostic.
  (void)base::writeFileDurable(r.paths.halted, "The Wi-Fi could not start.\n\nTechnical detail: nl80211 said no.\n");
  r.m->converge();
  EXPECT_EQ(r.status()["detail"], "The Wi-Fi could not start.");
  r.wifi.read();
  r.wifi.state["ap"]["restartFails"] = false;
  r.wifi.write();
  // 60 + 31 = 91 s passes the spacing, so the restart runs, succeeds and clears the diagnostic;
  // with no target the channel file reads AP_CHANNEL= with no value.
  r.clock.advance(31s);
  r.m->converge();
  EXPECT_EQ(restarts(), 2);
  EXPECT_EQ(r.status()["apUp"], true);
  EXPECT_EQ(r.status()["diagnostic"], "");
  EXPECT_EQ(base::readTrim(r.paths.apChannel), "AP_CHANNEL=");
}

TEST(Manager, UnitBusyMeansStartingAndNoRestart) {
  Rig r;
  r.wifi.state["ap"]["running"] = false;
  // An activating unit counts as busy, so the starting sentence shows and no restart is issued.
  r.wifi.state["ap"]["unitState"] = "activating";
  ASSERT_TRUE(r.start());
  r.m->converge();
  EXPECT_EQ(r.status()["detail"], "The Vevaruri's Wi-Fi is starting.");
  for (auto& c : r.wifi.callsOf("systemctl")) EXPECT_NE(c[1], "restart");
}

TEST(Manager, ScanListsNetworksOrSaysWhyNot) {
  Rig r;
  r.wifi.state["networks"].push_back(backpackOn(2412));
  r.wifi.state["networks"].push_back({{"ssidRaw", "Caf\\xc3\\xa9"}, {"freq", 2412}, {"signal", -70}});
  ASSERT_TRUE(r.start());
  auto s = r.m->ScanNetworks();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->apChannel, 6);
  ASSERT_EQ(s->networks.size(), 3u);
  EXPECT_EQ(s->networks[0].ssid, "Home");
  EXPECT_EQ(s->networks[2].ssid, "Caf\xc3\xa9");
  // Cafe is on 11 while the AP is on 6, so joining it needs the AP to move.
  EXPECT_TRUE(s->networks[1].needsMove);  // Cafe on 11
  EXPECT_EQ(s->detail.rfind("The Vevaruri can see 3 Wi-Fi networks. It has one Wi-Fi radio", 0), 0u);
  EXPECT_EQ(r.wifi.callsOf("iw").back(), (Args{"iw", "dev", "wlan0", "scan"}));

  r.wifi.read();
  // Exit 240 from the scan tool is reported as a busy radio.
  r.wifi.state["scan"] = {{"exit", 240}};
  r.wifi.write();
  auto busy = r.m->ScanNetworks();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message().rfind("the radio was busy with another scan", 0), 0u);
}

TEST(Manager, LoopRunsAtStartAndWhenWoken) {
  Rig r;
  r.wifi.write();
  std::filesystem::create_directories(r.paths.sysClassNet / "ap0");
  std::ofstream(r.paths.sysClassNet / "ap0" / "operstate") << "up\n";
  Manager::Options o;
  o.paths = r.paths;
  o.logf = r.log.logger();
  o.clock = &r.clock;
  // A one-hour interval means only the startup pass and woken passes run during the test.
  o.interval = std::chrono::hours(1);
  Manager m(o);
  EXPECT_EQ(m.Snapshot().mode, "");
  m.Start();
  // The second Start is ignored through call_once.
  m.Start();
  ASSERT_TRUE(base::testing::eventually([&] { return m.passes() >= 1; })) << "awaited the first pass";
  EXPECT_EQ(m.Snapshot().mode, "field");
  // JoinNetwork wakes the loop, so the join happens without waiting for the hourly tick.
  ASSERT_TRUE(m.JoinNetwork("Home", kPassword, 6));
  ASSERT_TRUE(base::testing::eventually([&] { return m.Snapshot().join.state == "connected"; }))
      << "awaited the woken pass to join; join state " << m.Snapshot().join.state;
}

}  // namespace
}  // namespace netmgr
