// The MQTT link inside the service, against a real mosquitto.
#include <gtest/gtest.h>

#include "broker.h"
#include "config.h"
#include "mqtt.h"
#include "testsupport.h"

namespace control {
namespace {

using namespace control::testing;
using testing_mqtt::Broker;
using testing_mqtt::Peer;
using testing_mqtt::waitUntil;

// Serialises an mqtt section with enabled always true. Username and password default to empty
// strings.
std::string mqttSection(const std::string& broker, bool readOnly, const std::string& user = "",
                        const std::string& pass = "") {
  return json{{"enabled", true}, {"broker", broker}, {"readOnly", readOnly}, {"username", user}, {"password", pass}}
      .dump();
}

TEST(MqttSettings, LoadMqttDefaultsAndValues) {
  TempRoot root;
  App app(base::Config::underRoot(root.path));
  struct Case {
    const char* file;
    bool enabled, readOnly;
    std::string broker, prefix;
  } cases[] = {
      {nullptr, false, true, "", ""},
      {"not json", false, true, "", ""},
      {R"({"mqtt":{"enabled":true,"broker":" tcp://h ","prefix":"p"}})", true, true, " tcp://h ", "p"},
      {R"({"mqtt":{"enabled":true,"readOnly":false}})", true, false, "", ""},
      {R"({"mqtt":{"enabled":"yes","readOnly":0,"broker":5}})", false, true, "", ""},
      {R"({"mqtt":[]})", false, true, "", ""},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps one case's config from leaking into the next, including the
    // no-file case.
    std::filesystem::remove(app.cfg.configPath());
    if (c.file) writeText(app.cfg.configPath(), c.file);
    auto s = loadMqtt(app);
    EXPECT_EQ(s.Enabled, c.enabled) << (c.file ? c.file : "no file");
    EXPECT_EQ(s.ReadOnly, c.readOnly) << (c.file ? c.file : "no file");
    EXPECT_EQ(s.Broker, c.broker) << (c.file ? c.file : "no file");
    EXPECT_EQ(s.Prefix, c.prefix) << (c.file ? c.file : "no file");
  }
}

TEST(MqttActions, RecordingChecksTheStorageFloor) {
  TempRoot root;
  App app(base::Config::underRoot(root.path));
  std::vector<bool> sets;
  std::vector<std::string> by;
  std::string refusal;
  // The stubs record each set call, return the current refusal text, and log who announced each
  // change, so the test can see which calls reached the flag.
  app.recordFlag.set = [&](bool on) -> base::Result<void> {
    sets.push_back(on);
    return base::ok();
  };
  app.recordFlag.allows = [&] { return refusal; };
  app.recordFlag.changed.push_back([&](bool, const std::string& who) { by.push_back(who); });

  // An empty refusal lets the switch through: set gets true and the record-flag cache is marked
  // for reset.
  ASSERT_TRUE(mqttSetRecording(app, true).ok());
  EXPECT_TRUE(app.status.takeRecordFlagReset());
  // A non-empty refusal becomes the error message and set is not called, which is why sets ends as
  // {true, false}.
  refusal = "The card is almost full — free some space to record.";
  auto r = mqttSetRecording(app, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), refusal);
  // Turning off never asks the storage floor.
  ASSERT_TRUE(mqttSetRecording(app, false).ok());
  EXPECT_TRUE(app.status.takeRecordFlagReset());
  EXPECT_EQ(sets, (std::vector<bool>{true, false}));
  EXPECT_EQ(by, (std::vector<std::string>{"mqtt", "mqtt"}));

  // A failing set passes its error straight back and leaves the cache unmarked.
  app.recordFlag.set = [](bool) -> base::Result<void> { return base::Error("mediamtx returned 500"); };
  refusal.clear();
  EXPECT_EQ(mqttSetRecording(app, true).error().message(), "mediamtx returned 500");
  EXPECT_FALSE(app.status.takeRecordFlagReset());
}

TEST(MqttLinkService, StatusCommandsAndSettingsSave) {
  Broker::Options bo;
  bo.username = "vevaruri";
  bo.password = "broker-Secret-77";
  Broker b(bo);
  ASSERT_TRUE(b.start().ok()) << b.log();
  // The media API points at port 1, where nothing answers, so the record command later has no
  // media server and is refused.
  Service s("release", [](base::Config& c) { c.mediaApiBase = "http://127.0.0.1:1"; });
  writeText(s.cfg().configPath(), R"({"mqtt":)" + mqttSection(b.url(), false, "vevaruri", "broker-Secret-77") +
                                      R"(,"visitor":{"message":"Welcome"}})");
  s.start();
  ASSERT_TRUE(waitUntil([&] { return s.app->mqttLink->Status().state == "connected"; }))
      << s.app->mqttLink->Status().lastErr;
  // Waits until the broker log shows the command subscription before publishing commands, so none
  // are published before the link listens.
  ASSERT_TRUE(waitUntil([&] { return b.log().find(" 1 dravel/cmd") != std::string::npos; }))
      << "awaited the command subscription\n" << b.log();

  // The status loop publishes the device status and the telemetry.
  Peer p(b, "peer", "vevaruri", "broker-Secret-77");
  p.subscribe("dravel/status");
  p.subscribe("dravel/telemetry");
  auto tele = p.next("dravel/telemetry");
  ASSERT_TRUE(tele) << "awaited a telemetry message";
  EXPECT_TRUE(json::parse(*tele).is_object());

  // The status document's section, for the owner.
  std::string cookie = s.owner();
  json m;
  // Polls the status document until its mqtt section reports connected, then compares the whole
  // section. That section carries no username or password key.
  ASSERT_TRUE(waitUntil([&] {
    auto st = s.req("GET", "/api/status", cookie);
    if (!st || st->status != 200) return false;
    m = json::parse(st->body)["mqtt"];
    return m.value("state", "") == "connected";
  })) << "awaited the connected link in the status document: " << m.dump();
  EXPECT_EQ(m.dump(), json({{"enabled", true}, {"state", "connected"}, {"broker", b.url()}, {"readOnly", false},
                            {"lastErr", ""}})
                          .dump());

  // Commands: the broadcast flag and the visitor message land in the
  // settings; a record command without a media server is refused.
  p.publish("dravel/cmd", R"({"action":"broadcast","on":true})");
  // Commands are applied asynchronously, so the test polls the stored config instead of checking
  // it once.
  ASSERT_TRUE(waitUntil([&] {
    auto out = configSection(s.cfg(), "output");
    return out && out->value("broadcast", false);
  })) << "awaited output.broadcast";
  // The stored message is trimmed: " Back in five " is saved as "Back in five".
  p.publish("dravel/cmd", R"({"action":"visitorMessage","message":" Back in five "})");
  ASSERT_TRUE(waitUntil([&] {
    auto v = configSection(s.cfg(), "visitor");
    return v && v->value("message", "") == "Back in five";
  })) << "awaited visitor.message";
  // Patching other sections leaves the mqtt section, including its password, unchanged.
  EXPECT_EQ(configSection(s.cfg(), "mqtt")->value("password", ""), "broker-Secret-77");  // the rest stays
  p.publish("dravel/cmd", R"({"action":"record","on":true})");
  // Each command's outcome shows only in the log, as refused or applied.
  ASSERT_TRUE(waitUntil([&] { return s.log.contains("mqtt: command \"record\" refused: "); }));
  EXPECT_TRUE(waitUntil([&] { return s.log.contains("mqtt: command \"broadcast\" applied"); }));
  EXPECT_TRUE(waitUntil([&] { return s.log.contains("mqtt: command \"visitorMessage\" applied"); }));

  // Saving the settings read-only reconnects without the command topic.
  auto save = s.req("POST", "/api/config", cookie + "Content-Type: application/json\r\n",
                    R"({"mqtt":)" + mqttSection(b.url(), true, "vevaruri", "broker-Secret-77") + "}");
  // Saving a readOnly section goes through the settings route, whose re-apply reconciles the link;
  // readOnly is already true when the request returns.
  ASSERT_TRUE(save && save->status == 200) << (save ? save->body : "no answer");
  EXPECT_TRUE(s.app->mqttLink->Status().readOnly);
  ASSERT_TRUE(waitUntil([&] { return s.app->mqttLink->Status().state == "connected"; }));
  // A fresh reader sees only what the new client sends.
  Peer p2(b, "peer2", "vevaruri", "broker-Secret-77");
  p2.subscribe("dravel/telemetry");
  ASSERT_TRUE(p2.next("dravel/telemetry")) << "awaited a telemetry message";
  p.publish("dravel/cmd", R"({"action":"broadcast","on":false})");
  ASSERT_TRUE(p2.next("dravel/telemetry")) << "awaited a telemetry message";
  ASSERT_TRUE(p2.next("dravel/telemetry")) << "awaited a telemetry message";
  EXPECT_TRUE(configSection(s.cfg(), "output")->value("broadcast", false));

  // The password shows nowhere.
  auto st = s.req("GET", "/api/status", cookie);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->body.find("broker-Secret-77"), std::string::npos);
  EXPECT_FALSE(s.log.contains("broker-Secret-77"));
}

}  // namespace
}  // namespace control
