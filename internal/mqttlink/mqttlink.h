// The MQTT link: one client connection to the broker the pilot names, the
// device status and the flight telemetry published on the prefix's topics,
// and, unless the link is read-only, commands taken from the command topic.
// The MQTT client library stays inside this package's source file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"

namespace mqttlink {

using json = nlohmann::ordered_json;

// Settings is the "mqtt" section of the settings file as loadMqtt reads it.
struct Settings {
  bool Enabled = false;
  std::string Broker;
  std::string Username;
  std::string Password;
  std::string Prefix;
  bool ReadOnly = true;
  bool operator==(const Settings&) const = default;
};

// Actions are the three things a command can do; an unset one succeeds.
struct Actions {
  std::function<base::Result<void>(bool on)> SetRecording;
  std::function<base::Result<void>(bool on)> SetBroadcast;
  std::function<base::Result<void>(const std::string& text)> SetVisitorMessage;
};

// Status is the "mqtt" section of the status document.
struct Status {
  bool enabled = false;
  std::string state;  // "off", "connecting", "connected", "error"
  std::string broker;
  bool readOnly = true;
  std::string lastErr;
};
void to_json(json& j, const Status& s);

// DeviceStatus is the payload of the status topic.
struct DeviceStatus {
  bool streamOnline = false;
  bool recording = false;
  bool recordingActive = false;
};
void to_json(json& j, const DeviceStatus& s);

// normalizeBroker turns the configured address into the client library's
// form ("tcp://host:port" or "ssl://host:port"), without its user-info.
base::Result<std::string> normalizeBroker(const std::string& broker);
// BrokerUser is the user-info of a broker address ("user:password@host",
// with or without a scheme): everything up to the address's last "@", the
// user name up to its first ":", each with its %XX escapes decoded
// ("p%40ss" is "p@ss"). The client library is given the address without it
// and the two apart, so a password may hold any character.
struct BrokerUser {
  std::string name, password;
};
std::optional<BrokerUser> brokerUser(const std::string& broker);
// hideAddressPasswords replaces the password in the user-info of every
// address ("tcp://user:password@host") in text by "***"; the rest of the
// text stays as it is.
std::string hideAddressPasswords(std::string text);
// hideBrokerPassword is the broker address as configured with the password
// of its user-info replaced by "***", whether or not it names a scheme
// ("pilot:s3cret@host:1883" is a broker address too).
std::string hideBrokerPassword(const std::string& broker);
// normalizePrefix is the topic prefix, "dravel" when empty or unusable.
std::string normalizePrefix(const std::string& prefix);

// Command is one accepted command of the command topic.
struct Command {
  std::string action;  // "record", "broadcast", "visitorMessage"
  bool on = false;
  std::string message;  // trimmed
};
inline constexpr size_t kMaxPayload = 4096;
inline constexpr int kMaxMessageChars = 200;
// parseCommand checks one payload of the command topic.
base::Result<Command> parseCommand(std::string_view payload);

// The retry rule. A link that cannot reach its broker waits kFirstRetry
// after a failed try, and twice as long after each further one, but never
// more than kMostBetweenTries, for as long as the broker stays away: so
// however long an outage lasts, the pause never grows past that. Before the
// first connection the link's own loop keeps these pauses exactly; after a
// connection is lost the client library reconnects by the same pauses, but
// it looks whether a pause is over only every 3 s, so its tries come about
// every 3 s. Either way the link is back within about 4 s of the broker's
// return (the next try, then about a second for the library's connection
// steps). A try that reaches a broker which never answers ends after the
// connect time-out.
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kMostBetweenTries{2};

class Manager {
 public:
  struct Options {
    std::string deviceID;  // the client id is "dravel-" + deviceID
    Actions acts;
    std::function<json()> telemetry;
    base::Logger logf;
    const base::Clock* clock = nullptr;  // the system clock when unset
    // CA certificates (PEM file) to trust for TLS brokers instead of the
    // system's trust store; empty on the device.
    std::string trustStore;
    // The shortest time between two runs of a command that rewrites
    // settings or restarts an encoder.
    base::Duration commandInterval = std::chrono::seconds(1);
    // How long a connection attempt waits for the broker's answer.
    base::Duration connectTimeout = std::chrono::seconds(30);
  };

  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reconcile applies settings: an unchanged set leaves the link alone,
  // any change tears the client down and starts afresh.
  void Reconcile(const Settings& s);
  mqttlink::Status Status() const;
  // PublishStatus sends the device status when it differs from the last one
  // delivered and the connection is open.
  void PublishStatus(bool streamOnline, bool recording, bool recordingActive);
  // LastStatusKey is the last device status delivered, as "%t/%t/%t".
  std::string LastStatusKey() const;

  struct Conn;  // one client with its loops (mqttlink.cpp)

 private:
  friend struct Conn;
  // Handlers of the client library: each records the event and returns.
  void onConnected(uint64_t gen);
  void onConnectionLost(uint64_t gen, const std::string& cause);
  void onReconnecting(uint64_t gen);
  void onMessage(uint64_t gen, const std::string& topic, const std::string& payload);
  void onSubscribeAnswer(uint64_t gen, bool ok, const std::string& err);
  // connectLoop runs until the first connection; then telemetryLoop runs.
  void runConn(Conn* c);
  bool connectLoop(Conn* c);
  void telemetryLoop(Conn* c);
  void setFailure(uint64_t gen, const std::string& state, const std::string& err);
  void teardown(std::shared_ptr<Conn> c);

  // The command worker: one slot per action, the latest command winning.
  void queueCommand(uint64_t gen, Command cmd);
  void commandWorker();
  void runCommand(const Command& cmd);

  Options opts_;
  const base::Clock& clock_;

  std::mutex reconcileMu_;  // one Reconcile at a time; never held by handlers
  mutable std::mutex mu_;
  Settings cur_;
  bool applied_ = false;
  uint64_t gen_ = 0;
  std::shared_ptr<Conn> conn_;
  std::string state_ = "off";
  std::string lastErr_;
  std::string lastStatusKey_;

  struct Slot {
    std::optional<Command> cmd;
    uint64_t gen = 0;
    std::optional<base::MonoTime> lastRun;
    bool limited = false;
  };
  std::mutex cmdMu_;
  std::condition_variable cmdCv_;
  Slot slots_[3];  // record, broadcast, visitorMessage
  bool cmdStop_ = false;
  std::thread worker_;
};

}  // namespace mqttlink
