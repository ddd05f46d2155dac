#include "mqttlink/mqttlink.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/files.h"
#include "base/text.h"

namespace mqttlink {

namespace {

using namespace std::chrono_literals;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// hideUserInfoPassword replaces the password of the user-info in the
// address text[begin, end) (begin just after the scheme, if any). A broker
// address has no path, so the user-info runs to the last "@" of the
// address: a password may hold "/", "?", "#" or "@" and is hidden whole.
void hideUserInfoPassword(std::string& text, size_t begin, size_t end) {
  size_t atSign = text.rfind('@', end == 0 ? 0 : end - 1);
  if (atSign == std::string::npos || atSign < begin || atSign >= end) return;
  size_t colon = text.find(':', begin);
  if (colon == std::string::npos || colon > atSign) return;  // a user name only
  text.replace(colon + 1, atSign - colon - 1, "***");
}

}  // namespace

std::string hideAddressPasswords(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    size_t begin = at + 3;
    // An address in a message ends at a blank or a quote.
    size_t end = text.find_first_of(" \t\r\n\"'", begin);
    if (end == std::string::npos) end = text.size();
    size_t before = text.size();
    hideUserInfoPassword(text, begin, end);
    at = end - (before - text.size()) - 3;
  }
  return text;
}

std::string hideBrokerPassword(const std::string& broker) {
  if (broker.find("://") != std::string::npos) return hideAddressPasswords(broker);
  // Without a scheme the whole address is host and user-info, as the
  // client library reads it once "tcp://" is put before.
  std::string text = broker;
  hideUserInfoPassword(text, 0, text.size());
  return text;
}

namespace {

// utf8Runes counts the characters of valid UTF-8 text; nullopt when invalid.
std::optional<size_t> utf8Runes(std::string_view s, bool* control) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    size_t len = base::decodeUTF8(s, i, cp);
    if (len == 0) return std::nullopt;
    if (cp < 0x20 || cp == 0x7F) *control = true;
    i += len;
  }
  return n;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

base::Result<json> parseJSON(std::string_view t) {
  if (!base::jsonDepthWithin(t)) return base::Error("json: nested too deeply");
  try {
    return json::parse(t.begin(), t.end());
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace

void to_json(json& j, const Status& s) {
  j = json{{"enabled", s.enabled}, {"state", s.state}, {"broker", s.broker}, {"readOnly", s.readOnly},
           {"lastErr", s.lastErr}};
}

void to_json(json& j, const DeviceStatus& s) {
  j = json{{"streamOnline", s.streamOnline}, {"recording", s.recording}, {"recordingActive", s.recordingActive}};
}

namespace {

// afterScheme is where an address's user-info or host begins.
size_t afterScheme(std::string_view b) {
  size_t p = b.find("://");
  return p == std::string_view::npos ? 0 : p + 3;
}

// percentDecoded undoes the %XX escapes of an address's user-info; a "%"
// not followed by two hexadecimal digits stays as it was typed.
std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int h = s[i] == '%' && i + 2 < s.size() ? hex(s[i + 1]) : -1;
    int l = h >= 0 ? hex(s[i + 2]) : -1;
    if (l < 0) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

}  // namespace

base::Result<std::string> normalizeBroker(const std::string& broker) {
  std::string b = base::trimSpace(broker);
  if (b.empty()) return base::Error("no broker address set");
  if (b.find_first_of(" \t\r\n") != std::string::npos) return base::Error("broker address cannot contain spaces");
  std::string scheme;
  if (startsWith(b, "tcp://") || startsWith(b, "mqtt://")) scheme = "tcp://";
  else if (startsWith(b, "ssl://") || startsWith(b, "mqtts://")) scheme = "ssl://";
  else if (auto p = b.find("://"); p != std::string::npos)
    return base::errorf("unsupported broker scheme {:?} — use tcp:// or ssl://", b.substr(0, p));
  else scheme = "tcp://";
  std::string host = b.substr(afterScheme(b));
  // The user-info goes to the client library apart (brokerUser).
  if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (host.empty()) return base::errorf("no broker host in {:?}", hideBrokerPassword(broker));
  // A TLS broker listens on 8883 by convention.
  if (host.find(':') == std::string::npos || host.back() == ']') host += scheme == "ssl://" ? ":8883" : ":1883";
  return scheme + host;
}

std::optional<BrokerUser> brokerUser(const std::string& broker) {
  std::string b = base::trimSpace(broker);
  size_t begin = afterScheme(b);
  size_t at = b.rfind('@');
  if (at == std::string::npos || at < begin) return std::nullopt;
  std::string info = b.substr(begin, at - begin);
  // Split first, then decode: an escaped ":" belongs to the user name.
  size_t colon = info.find(':');
  if (colon == std::string::npos) return BrokerUser{percentDecoded(info), ""};
  return BrokerUser{percentDecoded(info.substr(0, colon)), percentDecoded(info.substr(colon + 1))};
}

std::string normalizePrefix(const std::string& prefix) {
  std::string p = base::trimSpace(prefix);
  size_t a = p.find_first_not_of('/');
  p = a == std::string::npos ? "" : p.substr(a, p.find_last_not_of('/') - a + 1);
  if (p.empty()) return "dravel";
  for (unsigned char c : p)
    if (c == '+' || c == '#' || c < 0x20 || c == 0x7F) return "dravel";
  return p;
}

base::Result<Command> parseCommand(std::string_view payload) {
  if (payload.empty()) return base::Error("empty payload");
  if (payload.size() > kMaxPayload) return base::errorf("payload too large ({} bytes)", payload.size());
  // Bytes that are not UTF-8 never go further, into a decoder's error text
  // and so into the log.
  bool control = false;
  if (!utf8Runes(payload, &control)) return base::Error("message is not valid UTF-8");
  size_t end = base::jsonValueEnd(payload);
  auto v = parseJSON(end == std::string_view::npos ? payload : payload.substr(0, end));
  if (!v) return base::errorf("invalid json: {}", v.error().message());
  for (size_t i = end; i < payload.size(); ++i) {
    if (base::jsonSpace(payload[i])) continue;
    if (payload[i] == '}' || payload[i] == ']') break;
    return base::Error("trailing data after the command");
  }
  if (!v->is_object() && !v->is_null())
    return base::errorf("invalid json: json: cannot unmarshal {} into a command", v->type_name());
  // Keys match the fields without regard to letter case; an exact match wins.
  static constexpr std::string_view kFields[] = {"action", "on", "message"};
  std::map<std::string_view, json> got;
  if (v->is_object()) {
    for (auto& [key, val] : v->items()) {
      std::string_view field;
      for (auto f : kFields)
        if (f == key) field = f;
      if (field.empty())
        for (auto f : kFields)
          if (equalFold(f, key)) field = f;
      if (field.empty()) return base::errorf("invalid json: json: unknown field {:?}", key);
      if (got.count(field) && field != key) continue;
      got[field] = val;
    }
  }
  auto typed = [&](std::string_view f, bool wantBool) -> base::Result<std::optional<json>> {
    auto it = got.find(f);
    if (it == got.end() || it->second.is_null()) return std::optional<json>();
    if (wantBool ? !it->second.is_boolean() : !it->second.is_string())
      return base::errorf("invalid json: json: cannot unmarshal {} into the field {:?} of type {}",
                          it->second.type_name(), f, wantBool ? "bool" : "string");
    return std::optional<json>(it->second);
  };
  auto action = typed("action", false);
  if (!action) return action.error();
  auto on = typed("on", true);
  if (!on) return on.error();
  auto message = typed("message", false);
  if (!message) return message.error();

  Command c;
  c.action = *action ? (**action).get<std::string>() : "";
  if (c.action == "record" || c.action == "broadcast") {
    if (!*on) return base::errorf("{:?} needs \"on\": true or false", c.action);
    if (*message) return base::errorf("{:?} does not take \"message\"", c.action);
    c.on = (**on).get<bool>();
    return c;
  }
  if (c.action == "visitorMessage") {
    if (*on) return base::errorf("{:?} does not take \"on\"", c.action);
    if (!*message) return base::errorf("{:?} needs \"message\"", c.action);
    c.message = base::trimSpace((**message).get<std::string>());
    if (c.message.empty()) return base::Error("message is empty");
    control = false;
    auto runes = utf8Runes(c.message, &control);
    if (!runes) return base::Error("message is not valid UTF-8");
    if (*runes > static_cast<size_t>(kMaxMessageChars))
      return base::errorf("message too long (limit {} characters)", kMaxMessageChars);
    if (control) return base::Error("message cannot contain control characters");
    return c;
  }
  if (c.action.empty()) return base::Error("no action given");
  return base::errorf("unknown action {:?}", c.action);
}

// Listener hands the library's answer to an action to a function.
struct Listener : mqtt::iaction_listener {
  std::function<void(const mqtt::token&, bool ok)> fn;
  void on_success(const mqtt::token& t) override { fn(t, true); }
  void on_failure(const mqtt::token& t) override { fn(t, false); }
};

// Conn is one client and the thread of its connect and telemetry loops.
// Fields below `mu` are guarded by it (its wake-ups); pending, seq,
// subSentAt and connected are guarded by the manager's lock.
struct Manager::Conn {
  uint64_t gen = 0;
  std::string broker, prefix;
  bool readOnly = true;
  mqtt::connect_options connOpts;

  std::map<uint64_t, std::pair<std::string, base::MonoTime>> pending;  // status deliveries
  uint64_t seq = 0;
  base::MonoTime subSentAt;
  bool connected = false;  // connected at least once

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool needSubscribe = false;

  // The listeners outlive the client, which is destroyed first.
  Listener subListener, statusListener;
  std::unique_ptr<mqtt::async_client> cli;
  std::thread thread;

  // wait sleeps for d; true when cancelled.
  bool wait(base::Duration d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return cancelled; });
  }
};

std::string tokenError(const mqtt::token& t) {
  return mqtt::exception::printable_error(t.get_return_code(), t.get_reason_code(),
                                          mqtt::exception::error_str(t.get_return_code()));
}

// connectError names the broker's refusals (MQTT 3.1.1 CONNACK codes),
// which the library reports by number only.
std::string connectError(const mqtt::exception& e) {
  static const char* const kRefusals[] = {"", "unacceptable protocol version", "client id rejected",
                                          "server unavailable", "bad user name or password", "not authorised"};
  int rc = e.get_return_code();
  if (rc >= 1 && rc <= 5) return fmt::format("{}: connection refused: {}", e.what(), kRefusals[rc]);
  return e.what();
}

// tcpAnswers: a TCP connection to the address's host and port
// ("tcp://host:port", the host perhaps in brackets) opens within limit.
static bool tcpAnswers(const std::string& address, base::Duration limit) {
  std::string_view hp = std::string_view(address).substr(afterScheme(address));
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(hp.substr(0, colon)), port(hp.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    bool open = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!open && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int soErr = 0;
      socklen_t len = sizeof soErr;
      open = ::poll(&p, 1, ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
    }
    ::close(fd);
    if (open) return true;
  }
  return false;
}

Manager::Manager(Options opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::systemClock()) {
  slots_[1].limited = slots_[2].limited = true;
  worker_ = std::thread([this] { commandWorker(); });
}

Manager::~Manager() {
  {
    std::lock_guard lock(cmdMu_);
    cmdStop_ = true;
  }
  cmdCv_.notify_all();
  worker_.join();
  std::lock_guard rl(reconcileMu_);
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    c = std::move(conn_);
  }
  if (c) teardown(std::move(c));
}

mqttlink::Status Manager::Status() const {
  std::lock_guard lock(mu_);
  mqttlink::Status s;
  s.enabled = cur_.Enabled;
  s.state = cur_.Enabled ? state_ : "off";
  s.broker = hideBrokerPassword(cur_.Broker);
  s.readOnly = cur_.ReadOnly;
  s.lastErr = lastErr_;
  return s;
}

std::string Manager::LastStatusKey() const {
  std::lock_guard lock(mu_);
  return lastStatusKey_;
}

void Manager::teardown(std::shared_ptr<Conn> c) {
  {
    std::lock_guard lock(c->mu);
    c->cancelled = true;
  }
  c->cv.notify_all();
  if (c->thread.joinable()) c->thread.join();
  if (c->cli) {
    try {
      auto t = c->cli->disconnect(250ms);
      t->wait_for(250ms);
    } catch (const mqtt::exception&) {
      // Not connected: nothing to close.
    }
  }
  c.reset();
}

void Manager::Reconcile(const Settings& s) {
  std::lock_guard rl(reconcileMu_);
  std::shared_ptr<Conn> old;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (applied_ && s == cur_) return;
    applied_ = true;
    old = std::move(conn_);
    gen = ++gen_;
    cur_ = s;
    state_ = "off";
    lastErr_.clear();
    lastStatusKey_.clear();
  }
  // The old client goes off the lock: its late events carry an old
  // generation and change nothing.
  if (old) teardown(std::move(old));
  if (!s.Enabled) return;
  auto broker = normalizeBroker(s.Broker);
  if (!broker) {
    setFailure(gen, "error", broker.error().message());
    return;
  }
  auto c = std::make_shared<Conn>();
  c->gen = gen;
  c->broker = *broker;
  c->prefix = normalizePrefix(s.Prefix);
  c->readOnly = s.ReadOnly;
  auto& o = c->connOpts;
  o.set_clean_session(true);
  o.set_keep_alive_interval(30s);
  o.set_automatic_reconnect(kFirstRetry, kMostBetweenTries);  // the retry rule (mqttlink.h)
  o.set_connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(opts_.connectTimeout));
  // One protocol version: left to choose, the library tries 3.1 after 3.1.1
  // has failed, so a broker that never answers takes two time-outs to be
  // named. Every broker in use speaks 3.1.1; one that does not says so
  // ("unacceptable protocol version").
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  if (!s.Username.empty()) {
    o.set_user_name(s.Username);
    o.set_password(s.Password);
  } else if (auto user = brokerUser(s.Broker); user && !user->name.empty()) {
    o.set_user_name(user->name);
    o.set_password(user->password);
  }
  Conn* raw = c.get();
  if (startsWith(c->broker, "ssl://")) {
    // The broker's certificate and host name are checked against the
    // system's trust store (or the configured one).
    mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    if (!opts_.trustStore.empty()) ssl.set_trust_store(opts_.trustStore);
    // No TLS error handler: the client library keeps a pointer to the copy
    // of these options that connect() takes by value and calls the handler
    // through it after that copy is gone. The connect failure says enough.
    o.set_ssl(std::move(ssl));
  }
  try {
    c->cli = std::make_unique<mqtt::async_client>(c->broker, "dravel-" + opts_.deviceID,
                                                  static_cast<mqtt::iclient_persistence*>(nullptr));
  } catch (const mqtt::exception& e) {
    setFailure(gen, "error", e.what());
    return;
  }
  c->cli->set_connected_handler([this, gen](const std::string&) { onConnected(gen); });
  c->cli->set_connection_lost_handler([this, gen](const std::string& cause) { onConnectionLost(gen, cause); });
  c->cli->set_update_connection_handler([this, gen](mqtt::connect_data&) {
    onReconnecting(gen);
    return false;  // the options stay as they are
  });
  c->cli->set_message_callback([this, gen](mqtt::const_message_ptr m) {
    if (m) onMessage(gen, m->get_topic(), m->to_string());
  });
  c->subListener.fn = [this, gen](const mqtt::token& t, bool ok) { onSubscribeAnswer(gen, ok, ok ? "" : tokenError(t)); };
  c->statusListener.fn = [this, gen](const mqtt::token& t, bool ok) {
    auto seq = reinterpret_cast<uintptr_t>(t.get_user_context());
    std::lock_guard lock(mu_);
    if (gen != gen_ || !conn_) return;
    auto it = conn_->pending.find(seq);
    if (it == conn_->pending.end()) return;
    auto [key, sent] = it->second;
    conn_->pending.erase(it);
    if (ok && clock_.mono() - sent <= 5s) lastStatusKey_ = key;
  };
  {
    std::lock_guard lock(mu_);
    conn_ = c;
    state_ = "connecting";
  }
  c->thread = std::thread([this, raw] { runConn(raw); });
}

void Manager::setFailure(uint64_t gen, const std::string& state, const std::string& err) {
  std::lock_guard lock(mu_);
  if (gen != gen_) return;
  state_ = state;
  lastErr_ = hideAddressPasswords(err);
}

void Manager::runConn(Conn* c) {
  if (connectLoop(c)) telemetryLoop(c);
}

bool Manager::connectLoop(Conn* c) {
  base::Duration wait = kFirstRetry;
  for (;;) {
    {
      std::lock_guard lock(c->mu);
      if (c->cancelled) return false;
    }
    std::string err;
    try {
      auto tok = c->cli->connect(c->connOpts);
      for (;;) {
        {
          std::lock_guard lock(c->mu);
          if (c->cancelled) return false;
        }
        if (tok->wait_for(500ms)) break;
      }
      return true;  // from here the library reconnects by itself (the retry rule, mqttlink.h)
    } catch (const mqtt::exception& e) {
      err = connectError(e);
      // The library calls every connection that timed out a "TCP connect
      // timeout"; a broker that took the connection and then said nothing
      // is named as such.
      if (err.find("connect timeout") != std::string::npos && tcpAnswers(c->broker, 3s))
        err = fmt::format("the broker took the connection but never answered within {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(opts_.connectTimeout).count());
    }
    setFailure(c->gen, "error", err);
    if (c->wait(wait)) return false;
    wait = std::min<base::Duration>(wait * 2, kMostBetweenTries);
  }
}

void Manager::telemetryLoop(Conn* c) {
  auto next = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    bool subscribe = false;
    {
      std::unique_lock lock(c->mu);
      c->cv.wait_until(lock, next, [&] { return c->cancelled || c->needSubscribe; });
      if (c->cancelled) return;
      subscribe = std::exchange(c->needSubscribe, false);
    }
    if (subscribe) {
      {
        std::lock_guard lock(mu_);
        if (c->gen != gen_) return;
        c->subSentAt = clock_.mono();
      }
      try {
        c->cli->subscribe(c->prefix + "/cmd", 1, nullptr, c->subListener);
      } catch (const mqtt::exception& e) {
        onSubscribeAnswer(c->gen, false, e.what());
      }
    }
    if (std::chrono::steady_clock::now() < next) continue;
    next += 1s;
    if (!c->cli->is_connected() || !opts_.telemetry) continue;
    std::string payload;
    try {
      payload = opts_.telemetry().dump();
    } catch (const json::exception&) {
      continue;  // not encodable: skip this tick
    }
    try {
      c->cli->publish(c->prefix + "/telemetry", payload.data(), payload.size(), 0, false);
    } catch (const mqtt::exception&) {
      // The connection went; the next tick tries again.
    }
  }
}

void Manager::onConnected(uint64_t gen) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !conn_) return;
    state_ = "connected";
    lastErr_.clear();
    lastStatusKey_.clear();
    conn_->connected = true;
    line = fmt::format("mqtt: connected to {} (prefix {:?}, read-only {})", hideAddressPasswords(conn_->broker),
                       conn_->prefix, conn_->readOnly);
    if (!conn_->readOnly) {
      std::lock_guard cl(conn_->mu);
      conn_->needSubscribe = true;
      conn_->cv.notify_all();
    }
  }
  opts_.logf.line(line);
}

void Manager::onConnectionLost(uint64_t gen, const std::string& cause) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    state_ = "connecting";
    lastErr_ = hideAddressPasswords(cause.empty() ? "connection lost" : cause);
    text = lastErr_;
  }
  opts_.logf("mqtt: connection lost: {} (reconnecting)", text);
}

void Manager::onReconnecting(uint64_t gen) {
  std::lock_guard lock(mu_);
  // Before the first connection the connect loop keeps the state.
  if (gen != gen_ || !conn_ || !conn_->connected) return;
  state_ = "connecting";
}

void Manager::onSubscribeAnswer(uint64_t gen, bool ok, const std::string& err) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !conn_ || ok || clock_.mono() - conn_->subSentAt > 5s) return;
    lastErr_ = "subscribe " + conn_->prefix + "/cmd: " + hideAddressPasswords(err);
    line = fmt::format("mqtt: subscribe {}/cmd failed: {}", conn_->prefix, hideAddressPasswords(err));
  }
  opts_.logf.line(line);
}

void Manager::PublishStatus(bool streamOnline, bool recording, bool recordingActive) {
  std::string key = fmt::format("{}/{}/{}", streamOnline, recording, recordingActive);
  std::shared_ptr<Conn> c;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (!cur_.Enabled || !conn_ || key == lastStatusKey_) return;
    c = conn_;
  }
  if (!c->cli->is_connected()) return;
  std::string payload = json(DeviceStatus{streamOnline, recording, recordingActive}).dump();
  {
    std::lock_guard lock(mu_);
    if (c->gen != gen_) return;
    auto now = clock_.mono();
    std::erase_if(c->pending, [&](const auto& p) { return now - p.second.second > 5s; });
    seq = ++c->seq;
    c->pending[seq] = {key, now};
  }
  try {
    c->cli->publish(c->prefix + "/status", payload.data(), payload.size(), 1, false,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(seq)), c->statusListener);
  } catch (const mqtt::exception&) {
    std::lock_guard lock(mu_);
    c->pending.erase(seq);
  }
  // Should this call hold the last reference (a Reconcile tore the client
  // down meanwhile), the client goes here: off the lock, outside callbacks.
}

void Manager::onMessage(uint64_t gen, const std::string& topic, const std::string& payload) {
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !conn_ || conn_->readOnly || topic != conn_->prefix + "/cmd") return;
  }
  auto cmd = parseCommand(payload);
  if (!cmd) {
    opts_.logf("mqtt: command ignored: {}", cmd.error().message());
    return;
  }
  queueCommand(gen, std::move(*cmd));
}

void Manager::queueCommand(uint64_t gen, Command cmd) {
  int i = cmd.action == "record" ? 0 : cmd.action == "broadcast" ? 1 : 2;
  {
    std::lock_guard lock(cmdMu_);
    slots_[i].cmd = std::move(cmd);
    slots_[i].gen = gen;
  }
  cmdCv_.notify_all();
}

void Manager::commandWorker() {
  std::unique_lock lock(cmdMu_);
  while (!cmdStop_) {
    auto now = clock_.mono();
    int pick = -1;
    std::optional<base::MonoTime> nextDue;
    for (int i = 0; i < 3 && pick < 0; ++i) {
      auto& s = slots_[i];
      if (!s.cmd) continue;
      auto due = s.limited && s.lastRun ? *s.lastRun + opts_.commandInterval : now;
      if (due <= now) pick = i;
      else if (!nextDue || due < *nextDue) nextDue = due;
    }
    if (pick < 0) {
      if (nextDue) cmdCv_.wait_for(lock, *nextDue - now);
      else cmdCv_.wait(lock);
      continue;
    }
    Command cmd = std::move(*slots_[pick].cmd);
    slots_[pick].cmd.reset();
    slots_[pick].lastRun = now;
    uint64_t gen = slots_[pick].gen;
    lock.unlock();
    bool current;
    {
      std::lock_guard ml(mu_);
      current = gen == gen_ && conn_ && !conn_->readOnly;
    }
    if (current) runCommand(cmd);
    lock.lock();
  }
}

void Manager::runCommand(const Command& cmd) {
  base::Result<void> r;
  const auto& a = opts_.acts;
  if (cmd.action == "record") {
    if (a.SetRecording) r = a.SetRecording(cmd.on);
  } else if (cmd.action == "broadcast") {
    if (a.SetBroadcast) r = a.SetBroadcast(cmd.on);
  } else if (a.SetVisitorMessage) {
    r = a.SetVisitorMessage(cmd.message);
  }
  if (!r) opts_.logf("mqtt: command {:?} refused: {}", cmd.action, r.error().message());
  else opts_.logf("mqtt: command {:?} applied", cmd.action);
}

}  // namespace mqttlink
