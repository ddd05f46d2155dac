// Broker runs one mosquitto on a free loopback port for a test, with an
// optional password file and an optional TLS listener whose certificate a
// test CA (made with openssl) signs for "localhost".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/result.h"

namespace testing_mqtt {

class Broker {
 public:
  struct Options {
    std::string username, password;  // set: anonymous clients are refused
    bool tls = false;
  };

  explicit Broker(Options o);
  Broker() : Broker(Options{}) {}
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // start launches mosquitto and waits until it reports that it runs; a
  // restart keeps the port.
  base::Result<void> start();
  void stop();

  int port() const { return port_; }
  // url is "tcp://127.0.0.1:PORT", or "ssl://localhost:PORT" with TLS.
  std::string url() const;
  // caFile is the test CA's certificate (TLS only).
  std::string caFile() const { return (dir_ / "ca.crt").string(); }
  std::string log() const;

 private:
  base::Result<void> prepare();
  Options opts_;
  std::filesystem::path dir_;
  int port_ = 0;
  base::Child child_;
  std::thread drain_;
  mutable std::mutex logMu_;
  std::string log_;
};

// Peer is a plain MQTT client on the test's side of the broker.
class Peer {
 public:
  Peer(const Broker& b, const std::string& id, const std::string& user = "", const std::string& pass = "");
  ~Peer();
  void subscribe(const std::string& filter);
  // publish sends one message and waits until the library has sent it.
  void publish(const std::string& topic, const std::string& payload, int qos = 1);
  // next is the next message on topic (others are skipped), nullopt after 20 s.
  std::optional<std::string> next(const std::string& topic);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// waitUntil polls what f reads until it holds; false after limit (a hang
// detector).
template <class F>
bool waitUntil(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testing_mqtt
