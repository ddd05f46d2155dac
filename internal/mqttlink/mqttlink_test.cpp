#include "mqttlink/mqttlink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing.h"
#include "broker.h"

namespace mqttlink {
namespace {

using namespace std::chrono_literals;
using testing_mqtt::Broker;
using testing_mqtt::Peer;

using testing_mqtt::waitUntil;

// Recorder keeps what the actions were asked to do.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::chrono::steady_clock::time_point> at;
  base::Result<void> refuse = base::ok();
  Actions actions() {
    Actions a;
    auto note = [this](std::string c) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(c));
      at.push_back(std::chrono::steady_clock::now());
      return refuse;
    };
    a.SetRecording = [note](bool on) { return note(on ? "record on" : "record off"); };
    a.SetBroadcast = [note](bool on) { return note(on ? "broadcast on" : "broadcast off"); };
    a.SetVisitorMessage = [note](const std::string& t) { return note("message " + t); };
    return a;
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool has(const std::string& c) {
    auto v = get();
    return std::find(v.begin(), v.end(), c) != v.end();
  }
};

Settings on(const std::string& broker, bool readOnly = true, const std::string& prefix = "") {
  Settings s;
  s.Enabled = true;
  s.Broker = broker;
  s.ReadOnly = readOnly;
  s.Prefix = prefix;
  return s;
}

// subscribedCmd waits until the broker reports the link's subscription.
bool subscribedCmd(const Broker& b, const std::string& topic) {
  return waitUntil([&] { return b.log().find(" 1 " + topic) != std::string::npos; });
}

struct Link {
  base::CapturedLog log;
  Recorder rec;
  std::unique_ptr<Manager> m;
  explicit Link(std::string trustStore = "", std::string id = "test", base::Duration connectTimeout = 30s) {
    Manager::Options o;
    o.connectTimeout = connectTimeout;
    o.deviceID = std::move(id);
    o.acts = rec.actions();
    o.telemetry = [] { return json{{"battery", {{"voltage", 16.4}}}}; };
    o.logf = log.logger();
    o.trustStore = std::move(trustStore);
    m = std::make_unique<Manager>(o);
  }
  bool state(const std::string& s) {
    return waitUntil([&] { return m->Status().state == s; });
  }
  // listen connects to b without read-only and waits for the subscription.
  void listen(const testing_mqtt::Broker& b) {
    m->Reconcile(on(b.url(), false));
    ASSERT_TRUE(state("connected")) << m->Status().lastErr;
    ASSERT_TRUE(subscribedCmd(b, "dravel/cmd")) << "awaited the subscription\n" << b.log();
  }
  // logged waits for a log line (the link logs after it changed its state).
  bool logged(const std::string& text) {
    return waitUntil([&] { return log.contains(text); });
  }
  std::string allLog() {
    std::string out;
    for (auto& l : log.lines()) out += l + "\n";
    return out;
  }
};

TEST(MqttNormalize, BrokerAddresses) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"broker.local", "tcp://broker.local:1883", ""},
      {"  tcp://10.0.0.5:1884 ", "tcp://10.0.0.5:1884", ""},
      {"mqtt://h", "tcp://h:1883", ""},
      {"ssl://h", "ssl://h:8883", ""},
      {"mqtts://h", "ssl://h:8883", ""},
      {"mqtts://h:9000", "ssl://h:9000", ""},
      {"", "", "no broker address set"},
      {"   ", "", "no broker address set"},
      {"tcp://a b", "", "broker address cannot contain spaces"},
      {"h\tx", "", "broker address cannot contain spaces"},
      {"ws://h:80", "", "unsupported broker scheme \"ws\" — use tcp:// or ssl://"},
      {"tcp://", "", "no broker host in \"tcp://\""},
      {" mqtt:// ", "", "no broker host in \" mqtt:// \""},
      // The user-info goes to the client apart from the address.
      {"mqtt://pilot:p@ss:w0rd@h", "tcp://h:1883", ""},
      {"pilot@h:1884", "tcp://h:1884", ""},
      {"tcp://pilot:s3cret@", "", "no broker host in \"tcp://pilot:***@\""},
  };
  for (const auto& c : cases) {
    auto r = normalizeBroker(c.in);
    auto user = brokerUser(c.in);
    EXPECT_EQ(user.has_value(), c.in.find('@') != std::string::npos) << c.in;
    if (c.in == "mqtt://pilot:p@ss:w0rd@h") {
      EXPECT_EQ(user->name, "pilot");
      EXPECT_EQ(user->password, "p@ss:w0rd");
    }
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(MqttNormalize, UserInfoIsPercentDecoded) {
  struct Case {
    std::string in, name, password;
  } cases[] = {
      {"tcp://pilot:p%40ss@h", "pilot", "p@ss"},
      {"pil%6Ft:%3a%2F%25@h:1884", "pilot", ":/%"},
      {"mqtts://a%3Ab:c@h", "a:b", "c"},  // an escaped ":" stays in the name
      {"tcp://pilot:p@ss:w0rd@h", "pilot", "p@ss:w0rd"},
      {"tcp://pilot:100%@h", "pilot", "100%"},  // not an escape: kept as typed
      {"tcp://pilot:%4@h", "pilot", "%4"},
      {"tcp://pilot:%zz%4g@h", "pilot", "%zz%4g"},
      {"tcp://%C3%A9t%C3%A9@h", "\xC3\xA9t\xC3\xA9", ""},
      {"tcp://pilot:a%00b@h", "pilot", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto user = brokerUser(c.in);
    ASSERT_TRUE(user) << c.in;
    EXPECT_EQ(user->name, c.name) << c.in;
    EXPECT_EQ(user->password, c.password) << c.in;
  }
}

TEST(MqttNormalize, Prefixes) {
  std::pair<std::string, std::string> cases[] = {
      {"", "dravel"},         {"   ", "dravel"},  {"/field/a/", "field/a"}, {"//x//", "x"},
      {"a+b", "dravel"},      {"a#", "dravel"},  {"a\x01", "dravel"},     {"a\x7f", "dravel"},
      {std::string("a\0b", 3), "dravel"}, {" team ", "team"}, {"///", "dravel"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePrefix(in), want) << in;
}

TEST(MqttCommands, ParseAcceptsAndRefuses) {
  std::string long200 = "  " + std::string(200, 'x') + "  ";
  struct Accepted {
    std::string payload, action;
    bool on;
    std::string message;
  } accepted[] = {
      {R"({"action":"record","on":true})", "record", true, ""},
      {R"({"action":"broadcast","on":false})", "broadcast", false, ""},
      {R"({"ACTION":"record","On":true})", "record", true, ""},
      {R"({"action":"record","on":true}})", "record", true, ""},
      {R"( {"action":"visitorMessage","message":"  Landing soon "} )", "visitorMessage", false, "Landing soon"},
      {R"({"action":"visitorMessage","message":")" + long200 + "\"}", "visitorMessage", false, std::string(200, 'x')},
      {R"({"action":"visitorMessage","message":"Ünïcödé ✓"})", "visitorMessage", false, "Ünïcödé ✓"},
  };
  for (const auto& c : accepted) {
    auto r = parseCommand(c.payload);
    ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
    EXPECT_EQ(r->action, c.action) << c.payload;
    EXPECT_EQ(r->on, c.on) << c.payload;
    EXPECT_EQ(r->message, c.message) << c.payload;
  }
  // Refusals, by their text (or its beginning).
  std::pair<std::string, std::string> refused[] = {
      {"", "empty payload"},
      {std::string(4097, ' '), "payload too large (4097 bytes)"},
      {R"({"action":"record"})", "\"record\" needs \"on\": true or false"},
      {R"({"action":"broadcast","on":null})", "\"broadcast\" needs \"on\": true or false"},
      {R"({"action":"record","on":true,"message":"x"})", "\"record\" does not take \"message\""},
      {R"({"action":"visitorMessage","on":true,"message":"x"})", "\"visitorMessage\" does not take \"on\""},
      {R"({"action":"visitorMessage"})", "\"visitorMessage\" needs \"message\""},
      {R"({"action":"visitorMessage","message":"   "})", "message is empty"},
      {R"({"action":"visitorMessage","message":")" + std::string(201, 'y') + "\"}",
       "message too long (limit 200 characters)"},
      {R"({"action":"visitorMessage","message":"a\u0007b"})", "message cannot contain control characters"},
      {R"({"action":"visitorMessage","message":"a\u007fb"})", "message cannot contain control characters"},
      {R"({"on":true})", "no action given"},
      {"null", "no action given"},
      {R"({"action":"Record","on":true})", "unknown action \"Record\""},
      {R"({"action":"record","on":true} x)", "trailing data after the command"},
      {R"({"action":"record","on":true} {})", "trailing data after the command"},
      {R"({"action":"record","on":true,"extra":1})", "invalid json: json: unknown field \"extra\""},
      {R"({"action":"record","on":"yes"})", "invalid json"},
      {R"({"action":"record",)", "invalid json"},
      {"[1,2]", "invalid json"},
      // Bytes that are not UTF-8, wherever they stand, are refused by name.
      {"{\"action\":\"visitorMessage\",\"message\":\"a\xff\"}", "message is not valid UTF-8"},
      {"{\"action\":\"rec\xc3\"}", "message is not valid UTF-8"},
      {"{\"act\xe2\x82ion\":1}", "message is not valid UTF-8"},
  };
  for (const auto& [payload, err] : refused) {
    auto r = parseCommand(payload);
    ASSERT_FALSE(r.ok()) << payload;
    EXPECT_EQ(r.error().message().substr(0, err.size()), err) << payload;
  }
}

TEST(MqttNormalize, AddressPasswordsAreHidden) {
  std::pair<std::string, std::string> cases[] = {
      {"tcp://pilot:s3cret@broker.local:1883", "tcp://pilot:***@broker.local:1883"},
      {"mqtt://u:p@ss@h", "mqtt://u:***@h"},
      {"connect to \"ssl://a:b@h:8883\" failed", "connect to \"ssl://a:***@h:8883\" failed"},
      {"tcp://pilot@h:1883", "tcp://pilot@h:1883"},
      // A broker address has no path: everything up to its last "@" is
      // user-info, and a password holding "/", "?", "#" or "@" is hidden
      // whole.
      {"tcp://h:1883/x@y", "tcp://h:***@y"},
      {"tcp://pilot:pa/ss@h:1883", "tcp://pilot:***@h:1883"},
      {"ssl://pilot:a#b?c/d@e@h:8883 refused", "ssl://pilot:***@h:8883 refused"},
      {"lost \"tcp://u:x?y@h\" and tcp://v:z#w@k", "lost \"tcp://u:***@h\" and tcp://v:***@k"},
      {"tcp://pilot:p@h tcp://pilot:q@k", "tcp://pilot:***@h tcp://pilot:***@k"},
      // Nothing outside an address's user-info changes, whatever it holds.
      {"tcp://127.0.0.1:18831 (prefix \"1\")", "tcp://127.0.0.1:18831 (prefix \"1\")"},
      {"a:b@c", "a:b@c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hideAddressPasswords(in), want) << in;
}

// A broker address may be written without a scheme; its password is hidden
// all the same, in the address and in the status that shows it.
TEST(MqttNormalize, BrokerPasswordsAreHiddenWithOrWithoutScheme) {
  std::pair<std::string, std::string> cases[] = {
      {"pilot:s3cret@host:1883", "pilot:***@host:1883"},
      {"tcp://pilot:s3cret@host:1883", "tcp://pilot:***@host:1883"},
      {"mqtts://pilot:s3cret@host", "mqtts://pilot:***@host"},
      {"pilot:p@ss@host", "pilot:***@host"},
      {" pilot:s3cret@host ", " pilot:***@host "},
      {"pilot@host:1883", "pilot@host:1883"},
      {"host:1883", "host:1883"},
      {"host:1883/a:b@c", "host:***@c"},
      {"pilot:pa/ss#1?@host:1883", "pilot:***@host:1883"},
      {"mqtt://pilot:pa/ss#1?@host", "mqtt://pilot:***@host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hideBrokerPassword(in), want) << in;

  // A link to a port where nothing listens: its status, its error and its
  // log lines never show the password.
  for (std::string broker : {"pilot:s3cret@127.0.0.1:9", "tcp://pilot:s3cret@127.0.0.1:9",
                             "tcp://pilot:s3cret/#?@127.0.0.1:9", "pilot:s3cret?/@127.0.0.1:9"}) {
    Link l;
    Settings s = on(broker);
    s.Username = "pilot";
    s.Password = "s3cret";
    l.m->Reconcile(s);
    EXPECT_EQ(l.m->Status().broker, hideBrokerPassword(broker));
    EXPECT_TRUE(l.state("error")) << "awaited the refused connection; state " << l.m->Status().state;
    auto dump = json(l.m->Status()).dump();
    EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
    for (const auto& line : l.log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(MqttLink, StatusWithoutBroker) {
  Link l;
  auto s = l.m->Status();
  EXPECT_EQ(s.state, "off");
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.readOnly);
  EXPECT_EQ(json(s).dump(), R"({"enabled":false,"state":"off","broker":"","readOnly":true,"lastErr":""})");

  Settings bad = on("ws://h");
  l.m->Reconcile(bad);
  s = l.m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastErr, "unsupported broker scheme \"ws\" — use tcp:// or ssl://");
  EXPECT_EQ(s.broker, "ws://h");

  bad.Enabled = false;  // disabled: "off" whatever the address
  l.m->Reconcile(bad);
  EXPECT_EQ(l.m->Status().state, "off");
  EXPECT_EQ(l.m->Status().lastErr, "");
}

TEST(MqttLink, ConnectsAndPublishesStatusAndTelemetry) {
  Broker b;
  ASSERT_TRUE(b.start().ok()) << b.log();
  Peer p(b, "peer");
  p.subscribe("field/a/#");
  Link l;
  l.m->Reconcile(on(b.url(), true, " /field/a/ "));
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  EXPECT_TRUE(l.logged("mqtt: connected to " + b.url() + " (prefix \"field/a\", read-only true)")) << l.allLog();

  auto t = p.next("field/a/telemetry");
  ASSERT_TRUE(t) << "awaited a telemetry message";
  EXPECT_EQ(*t, R"({"battery":{"voltage":16.4}})");

  l.m->PublishStatus(true, false, true);
  auto s = p.next("field/a/status");
  ASSERT_TRUE(s) << "awaited the device status";
  EXPECT_EQ(*s, R"({"streamOnline":true,"recording":false,"recordingActive":true})");
  ASSERT_TRUE(waitUntil([&] { return l.m->LastStatusKey() == "true/false/true"; })) << "awaited the delivery";
  // The same triple again is not sent; the next different one is.
  l.m->PublishStatus(true, false, true);
  l.m->PublishStatus(false, false, false);
  s = p.next("field/a/status");
  ASSERT_TRUE(s) << "awaited the second device status";
  EXPECT_EQ(*s, R"({"streamOnline":false,"recording":false,"recordingActive":false})");

  // Read-only: by the time a telemetry message published after the
  // connection has arrived, the broker saw no subscription of the command
  // topic, and a command does nothing.
  ASSERT_TRUE(p.next("field/a/telemetry")) << "awaited a telemetry message";
  EXPECT_EQ(b.log().find("field/a/cmd"), std::string::npos) << b.log();
  p.publish("field/a/cmd", R"({"action":"record","on":true})");
  ASSERT_TRUE(p.next("field/a/telemetry")) << "awaited a telemetry message";
  EXPECT_TRUE(l.rec.get().empty());

  // Unchanged settings leave the connection alone.
  l.m->Reconcile(on(b.url(), true, " /field/a/ "));
  EXPECT_EQ(l.m->Status().state, "connected");
  EXPECT_EQ(l.m->LastStatusKey(), "false/false/false");
}

TEST(MqttLink, CommandsActWhenNotReadOnly) {
  Broker b;
  ASSERT_TRUE(b.start().ok()) << b.log();
  Peer p(b, "peer");
  Link l;
  ASSERT_NO_FATAL_FAILURE(l.listen(b));
  EXPECT_TRUE(l.logged("(prefix \"dravel\", read-only false)"));

  struct Case {
    std::string payload, call;
  } cases[] = {
      {R"({"action":"record","on":true})", "record on"},
      {R"({"action":"record","on":false})", "record off"},
      {R"({"action":"broadcast","on":true})", "broadcast on"},
      {R"({"action":"visitorMessage","message":"  Back in five "})", "message Back in five"},
  };
  for (const auto& c : cases) {
    p.publish("dravel/cmd", c.payload);
    ASSERT_TRUE(waitUntil([&] { return l.rec.has(c.call); })) << "awaited " << c.call;
  }
  EXPECT_TRUE(l.logged("mqtt: command \"record\" applied"));
  EXPECT_TRUE(l.logged("mqtt: command \"visitorMessage\" applied"));

  // A refused payload and a failing action are only logged; bytes that are
  // not UTF-8 are named, never written to the log.
  p.publish("dravel/cmd", R"({"action":"record"})");
  ASSERT_TRUE(l.logged("mqtt: command ignored: \"record\" needs \"on\""))
      << l.allLog();
  p.publish("dravel/cmd", "{\"action\":\"visitorMessage\",\"message\":\"Hi\xfe\xff\"}");
  ASSERT_TRUE(l.logged("mqtt: command ignored: message is not valid UTF-8")) << l.allLog();
  EXPECT_EQ(l.allLog().find('\xff'), std::string::npos) << l.allLog();
  {
    std::lock_guard lock(l.rec.mu);
    l.rec.refuse = base::Error("The card is full.");
  }
  p.publish("dravel/cmd", R"({"action":"record","on":true})");
  ASSERT_TRUE(l.logged("mqtt: command \"record\" refused: The card is full."))
      << l.allLog();

  // Switching to read-only drops the subscription: the next command is not run.
  size_t before = l.rec.get().size();
  l.m->Reconcile(on(b.url(), true));
  ASSERT_TRUE(l.state("connected"));
  Peer p2(b, "peer2");
  p2.subscribe("dravel/telemetry");
  ASSERT_TRUE(p2.next("dravel/telemetry")) << "awaited a telemetry message";
  p.publish("dravel/cmd", R"({"action":"broadcast","on":false})");
  ASSERT_TRUE(p2.next("dravel/telemetry")) << "awaited a telemetry message";
  ASSERT_TRUE(p2.next("dravel/telemetry")) << "awaited a telemetry message";
  EXPECT_EQ(l.rec.get().size(), before);
  EXPECT_FALSE(l.rec.has("broadcast off"));
}

TEST(MqttLink, FloodOfBroadcastTogglesIsMerged) {
  Broker b;
  ASSERT_TRUE(b.start().ok()) << b.log();
  Peer p(b, "peer");
  Link l;
  ASSERT_NO_FATAL_FAILURE(l.listen(b));

  for (int i = 0; i < 1000; ++i)
    p.publish("dravel/cmd", i % 2 == 0 ? R"({"action":"broadcast","on":true})" : R"({"action":"broadcast","on":false})");
  // A record command after the flood: once it ran, every toggle arrived.
  p.publish("dravel/cmd", R"({"action":"record","on":true})");
  ASSERT_TRUE(waitUntil([&] { return l.rec.has("record on"); })) << "awaited the record command";
  std::chrono::steady_clock::time_point sentinelAt;
  {
    std::lock_guard lock(l.rec.mu);
    sentinelAt = l.rec.at[std::find(l.rec.calls.begin(), l.rec.calls.end(), "record on") - l.rec.calls.begin()];
  }
  // The latest toggle (off) wins: whatever ran before, the last run after
  // every toggle arrived is "off".
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(l.rec.mu);
    for (size_t i = l.rec.calls.size(); i-- > 0;)
      if (l.rec.calls[i].rfind("broadcast", 0) == 0) return l.rec.calls[i] == "broadcast off" && l.rec.at[i] >= sentinelAt;
    return false;
  })) << "awaited the last toggle";
  auto calls = l.rec.get();
  long runs = std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("broadcast", 0) == 0; });
  EXPECT_GE(runs, 1);
  EXPECT_LE(runs, 3) << "1000 toggles made " << runs << " runs";
}

TEST(MqttLink, WrongPasswordIsAnError) {
  Broker::Options bo;
  bo.username = "pilot";
  bo.password = "s3cret-pass";
  Broker b(bo);
  ASSERT_TRUE(b.start().ok()) << b.log();
  Link l;
  Settings s = on(b.url());
  s.Username = "pilot";
  s.Password = "wrong-Pa55word";
  l.m->Reconcile(s);
  ASSERT_TRUE(l.state("error")) << l.m->Status().state;
  auto st = l.m->Status();
  EXPECT_FALSE(st.lastErr.empty());
  EXPECT_EQ(st.lastErr.find("wrong-Pa55word"), std::string::npos);
  EXPECT_EQ(json(st).dump().find("wrong-Pa55word"), std::string::npos);
  EXPECT_FALSE(l.log.contains("wrong-Pa55word"));
  EXPECT_NE(st.lastErr.find("not authorised"), std::string::npos) << st.lastErr;

  s.Password = "s3cret-pass";
  l.m->Reconcile(s);
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  EXPECT_EQ(l.m->Status().lastErr, "");
  EXPECT_FALSE(l.log.contains("s3cret-pass"));

  // Credentials in the address, the password holding "@" and ":".
  Broker::Options ao;
  ao.username = "pilot";
  ao.password = "p@ss:w0rd";
  Broker at(ao);
  ASSERT_TRUE(at.start().ok()) << at.log();
  l.m->Reconcile(on("mqtt://pilot:p@ss:w0rd@127.0.0.1:" + std::to_string(at.port())));
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
}

TEST(MqttLink, SilentBrokerIsNamed) {
  // A listener that takes the connection and never answers.
  base::testing::SilentListener silent;
  ASSERT_NE(silent.port, 0);
  Link l("", "test", 1s);
  l.m->Reconcile(on("tcp://127.0.0.1:" + std::to_string(silent.port)));
  ASSERT_TRUE(l.state("error")) << l.m->Status().state;
  EXPECT_EQ(l.m->Status().lastErr, "the broker took the connection but never answered within 1 s");
}

TEST(MqttLink, SilentBrokerIsNamedWithinItsOwnTimeOut) {
  // The state says so after one connection time-out, not after a second
  // attempt with another protocol version: awaited for less than twice the
  // time-out (the broker is on loopback, so the rest is scheduling).
  base::testing::SilentListener silent;
  ASSERT_NE(silent.port, 0);
  const auto timeout = 3s;
  Link l("", "test", timeout);
  l.m->Reconcile(on("tcp://127.0.0.1:" + std::to_string(silent.port)));
  EXPECT_TRUE(waitUntil([&] { return l.m->Status().state == "error"; }, 2 * timeout - 500ms))
      << "awaited state \"error\" within " << (2 * timeout - 500ms).count() << " ms; still "
      << l.m->Status().state;
}

TEST(MqttLink, PasswordIsHiddenOnlyWhereItStands) {
  // A password that is also part of the address, the user name and the
  // prefix leaves them all as they are.
  Broker::Options bo;
  bo.username = "1";
  bo.password = "1";
  Broker b(bo);
  ASSERT_TRUE(b.start().ok()) << b.log();
  Link l;
  Settings s = on(b.url(), true, "1");
  s.Username = "1";
  s.Password = "1";
  l.m->Reconcile(s);
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  EXPECT_EQ(l.m->Status().broker, b.url());
  EXPECT_TRUE(l.logged("mqtt: connected to " + b.url() + " (prefix \"1\", read-only true)")) << l.allLog();
  // A password in the address's user-info is hidden there.
  s.Broker = "mqtt://1:hidden@127.0.0.1:1";
  l.m->Reconcile(s);
  EXPECT_EQ(l.m->Status().broker, "mqtt://1:***@127.0.0.1:1");
  EXPECT_EQ(json(l.m->Status()).dump().find("hidden"), std::string::npos);
}

TEST(MqttLink, BrokerStopsAndReturns) {
  Broker b;
  ASSERT_TRUE(b.start().ok()) << b.log();
  Link l;
  l.m->Reconcile(on(b.url()));
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  {
    Peer p(b, "peer");
    p.subscribe("dravel/status");
    l.m->PublishStatus(true, true, true);
    ASSERT_TRUE(p.next("dravel/status")) << "awaited the device status";
    ASSERT_TRUE(waitUntil([&] { return l.m->LastStatusKey() == "true/true/true"; }));
  }
  b.stop();
  ASSERT_TRUE(l.state("connecting"));
  EXPECT_FALSE(l.m->Status().lastErr.empty());
  ASSERT_TRUE(l.logged("mqtt: connection lost: ")) << l.allLog();
  EXPECT_TRUE(l.log.contains(" (reconnecting)"));

  ASSERT_TRUE(b.start().ok()) << b.log();
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  EXPECT_EQ(l.m->Status().lastErr, "");
  // After a reconnect the same status is sent again.
  Peer p(b, "peer");
  p.subscribe("dravel/status");
  l.m->PublishStatus(true, true, true);
  auto s = p.next("dravel/status");
  ASSERT_TRUE(s) << "awaited the device status after the reconnect";
  EXPECT_EQ(*s, R"({"streamOnline":true,"recording":true,"recordingActive":true})");
}

// Doorman holds a broker's port while the broker is away: it takes each
// connection and closes it at once, counting the link's tries.
struct Doorman {
  int fd = -1;
  std::atomic<int> tries{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
  explicit Doorman(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    thread = std::thread([this] {
      while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ::close(c);
        ++tries;
      }
    });
  }
  ~Doorman() { close(); }
  void close() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(MqttLink, ALongOutageEndsWithinAFewSecondsOfTheBrokersReturn) {
  // The broker stays away for five tries of the link, longer than a pause
  // doubling from 1 s without a low cap takes to grow to 30 s; once it is
  // back, the link's next try comes within the retry rule's few seconds.
  Broker b;
  ASSERT_TRUE(b.start().ok()) << b.log();
  Link l;
  l.m->Reconcile(on(b.url()));
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  b.stop();
  Doorman away(b.port());
  ASSERT_GE(away.fd, 0) << "could not hold the broker's port";
  ASSERT_TRUE(l.state("connecting"));
  ASSERT_TRUE(waitUntil([&] { return away.tries >= 5; }, 120s))
      << "awaited five tries of the link while the broker was away; saw " << away.tries;
  away.close();
  ASSERT_TRUE(b.start().ok()) << b.log();
  auto back = std::chrono::steady_clock::now();
  // A generous detector: the retry rule brings the link back within about
  // 4 s of the broker; a pause grown to 30 s takes up to seven times that.
  bool connected = waitUntil([&] { return l.m->Status().state == "connected"; }, 15s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  RecordProperty("reconnect_ms", std::to_string(took.count()));
  EXPECT_TRUE(connected) << "awaited the link connected within 15 s of the broker's return; it read "
                         << l.m->Status().state << " after " << took.count() << " ms";
}

TEST(MqttLink, FirstConnectionIsRetriedUntilTheBrokerComes) {
  Broker b;
  ASSERT_TRUE(b.start().ok()) << b.log();
  b.stop();  // the port is known, nobody listens
  Link l;
  l.m->Reconcile(on(b.url()));
  ASSERT_TRUE(l.state("error")) << l.m->Status().state;
  EXPECT_FALSE(l.m->Status().lastErr.empty());
  ASSERT_TRUE(b.start().ok()) << b.log();
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  EXPECT_EQ(l.m->Status().lastErr, "");
  Peer p(b, "peer");
  p.subscribe("dravel/telemetry");
  ASSERT_TRUE(p.next("dravel/telemetry")) << "awaited a telemetry message";
}

TEST(MqttLink, SettingsChangeMovesToTheNewBroker) {
  Broker a, b;
  ASSERT_TRUE(a.start().ok()) << a.log();
  ASSERT_TRUE(b.start().ok()) << b.log();
  Link l;
  l.m->Reconcile(on(a.url(), false));
  ASSERT_TRUE(l.state("connected"));
  ASSERT_TRUE(subscribedCmd(a, "dravel/cmd")) << a.log();

  l.m->Reconcile(on(b.url(), false, "other"));
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  ASSERT_TRUE(subscribedCmd(b, "other/cmd")) << b.log();
  EXPECT_TRUE(l.logged("mqtt: connected to " + b.url()));
  // The old broker going away changes nothing; its commands no longer reach us.
  {
    Peer pa(a, "peer-a");
    pa.publish("dravel/cmd", R"({"action":"record","on":true})");
  }
  a.stop();
  Peer p(b, "peer");
  p.subscribe("other/status");
  l.m->PublishStatus(false, true, false);
  ASSERT_TRUE(p.next("other/status")) << "awaited the status on the new broker";
  p.publish("other/cmd", R"({"action":"record","on":false})");
  ASSERT_TRUE(waitUntil([&] { return l.rec.has("record off"); })) << "awaited the new broker's command";
  EXPECT_EQ(l.rec.get(), std::vector<std::string>{"record off"});
  EXPECT_EQ(l.m->Status().state, "connected");
  EXPECT_FALSE(l.log.contains("connection lost")) << l.allLog();
}

TEST(MqttLink, StaleConnectAttemptIsForgotten) {
  // A listener that takes the connection and never answers keeps the first
  // client waiting for its CONNACK when the settings change.
  base::testing::SilentListener silent;
  ASSERT_NE(silent.port, 0);
  Broker b;
  ASSERT_TRUE(b.start().ok()) << b.log();
  Link l;
  l.m->Reconcile(on("tcp://127.0.0.1:" + std::to_string(silent.port)));
  EXPECT_EQ(l.m->Status().state, "connecting");
  l.m->Reconcile(on(b.url()));
  ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
  silent.close();  // the old attempt would now fail
  Peer p(b, "peer");
  p.subscribe("dravel/telemetry");
  ASSERT_TRUE(p.next("dravel/telemetry"));
  ASSERT_TRUE(p.next("dravel/telemetry"));
  EXPECT_EQ(l.m->Status().state, "connected");
  EXPECT_EQ(l.m->Status().lastErr, "");
}

TEST(MqttLink, TlsChecksTheHostName) {
  Broker::Options bo;
  bo.tls = true;
  Broker b(bo);
  ASSERT_TRUE(b.start().ok()) << b.log();
  {
    Link l(b.caFile());
    l.m->Reconcile(on("mqtts://localhost:" + std::to_string(b.port())));
    ASSERT_TRUE(l.state("connected")) << l.m->Status().lastErr;
    EXPECT_TRUE(l.logged("mqtt: connected to ssl://localhost:"));
  }
  {
    // The certificate names localhost, not 127.0.0.1.
    Link l(b.caFile());
    l.m->Reconcile(on("ssl://127.0.0.1:" + std::to_string(b.port())));
    ASSERT_TRUE(l.state("error")) << l.m->Status().state;
    EXPECT_FALSE(l.m->Status().lastErr.empty());
  }
  {
    // Without the test CA the system's trust store does not know the broker.
    Link l;
    l.m->Reconcile(on("ssl://localhost:" + std::to_string(b.port())));
    ASSERT_TRUE(l.state("error")) << l.m->Status().state;
  }
}

}  // namespace
}  // namespace mqttlink
