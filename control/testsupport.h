// Shared pieces of the control service's tests: a temporary root, an App
// on a loopback port, and raw HTTP requests against it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app.h"
#include "authhttp.h"
#include "base/testing.h"
#include "httpd/testclient.h"

namespace control::testing {

using httpd::testing::Answer;
using httpd::testing::RawConn;

struct TempRoot {
  std::filesystem::path path;
  TempRoot() {
    char tmpl[] = "/tmp/dravel_test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void writeText(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// quietSystemctl puts a stand-in "systemctl" first on PATH for the whole
// test process, so that starting a Service never reaches a real service
// manager: "start" succeeds, "is-active" answers "inactive"; beside it an
// "iw" that finds no radio. Tests that need other answers put their own
// stand-in in front of it.
inline void quietSystemctl() {
  static const bool done = [] {
    char tmpl[] = "/tmp/dravel_testbin.XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    writeText(dir / "systemctl", "#!/bin/sh\ncase \"$1\" in is-active) echo inactive; exit 3;; esac\nexit 0\n");
    std::filesystem::permissions(dir / "systemctl", std::filesystem::perms::owner_all);
    // No radio either: the network manager finds no Wi-Fi and stays idle.
    writeText(dir / "iw", "#!/bin/sh\necho 'nl80211 not found.' >&2\nexit 1\n");
    std::filesystem::permissions(dir / "iw", std::filesystem::perms::owner_all);
    const char* old = getenv("PATH");
    setenv("PATH", (dir.string() + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
    return true;
  }();
  (void)done;
}
// At start-up of the test program, before any test puts its own stand-ins
// in front.
inline const bool kQuietSystemctl = (quietSystemctl(), true);

// Service is an App on a temporary root listening on a free loopback port.
struct Service {
  TempRoot root;
  base::CapturedLog log;
  std::unique_ptr<App> app;

  explicit Service(const std::string& profile = "release", std::function<void(base::Config&)> tweak = {},
                   const base::Clock& clock = base::systemClock()) {
    quietSystemctl();
    auto cfg = base::Config::underRoot(root.path);
    cfg.build.profile = profile;
    cfg.listenAddr = "127.0.0.1:0";
    cfg.telemetryAddr = "127.0.0.1:0";
    if (tweak) tweak(cfg);
    app = std::make_unique<App>(cfg, log.logger(), clock);
  }
  // start runs the start-up and serves in the background.
  void start() {
    auto s = app->startBackground();
    ASSERT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  }
  int port() const { return app->port(); }
  const base::Config& cfg() const { return app->cfg; }

  // owner sets up the owner account, names the access point's network (so
  // the configured routes answer) and returns the "Cookie: ..." header line
  // of the owner's session.
  std::string owner() {
    writeText(app->cfg.apConfigPath(), "AP_SSID=Test Field\nAP_PSK=12345678\n");
    auto a = req("POST", "/api/auth/setup", "Content-Type: application/json\r\n",
                 "{\"name\":\"pilot\",\"password\":\"correct horse\"}");
    std::string v = a ? a->header("set-cookie") : "";
    auto semi = v.find(';');
    EXPECT_TRUE(a && a->status == 200 && semi != std::string::npos) << (a ? a->body : "no answer");
    return "Cookie: " + v.substr(0, semi) + "\r\n";
  }

  // req sends one request with Host "127.0.0.1" on a fresh connection.
  std::optional<Answer> req(const std::string& method, const std::string& target, const std::string& headers = "",
                            const std::string& body = "") const {
    return httpd::testing::request(port(), method, target, headers, body);
  }
};

// signInBody is the owner's sign-in with the given password.
inline std::string signInBody(const std::string& password) {
  return "{\"name\":\"pilot\",\"password\":\"" + password + "\"}";
}

// signIn sends the owner's sign-in with the password on a fresh connection
// from the address, with the extra header lines, and answers the answer
// (none when it did not come within patience) and how long it took.
inline std::pair<std::optional<Answer>, std::chrono::steady_clock::duration> signIn(
    const Service& s, const std::string& from, const std::string& headers, const std::string& password,
    std::chrono::milliseconds patience = base::testing::kPatience) {
  auto start = std::chrono::steady_clock::now();
  RawConn c(s.port(), "127.0.0.1", from.c_str());
  std::string body = signInBody(password);
  c.send("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto a = c.read(false, patience);
  return {a, std::chrono::steady_clock::now() - start};
}

// deviceCookieOf is the "name=value" of the device cookie an answer sets,
// or "" when it sets none.
inline std::string deviceCookieOf(const Answer& a) {
  auto range = a.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.rfind(std::string(kDeviceCookie) + "=", 0) == 0) return it->second.substr(0, it->second.find(';'));
  return "";
}

}  // namespace control::testing
