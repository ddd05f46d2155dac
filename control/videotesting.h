// Test pieces for the video pipeline: a small media server on loopback
// (control API and WHEP answers, every request remembered) and stand-in
// programs first on PATH.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpbody.h"
#include "httpd/httpd.h"
#include "testsupport.h"

namespace control::testing {

struct FakeMedia {
  struct Seen {
    std::string method, path, query, body;
    httpd::Headers headers;
  };

  std::mutex mu;
  json path = {{"ready", false}, {"tracks", json::array()}, {"bytesReceived", 0}, {"readers", json::array()}};
  bool record = false;
  int patchStatus = 200;
  int whepStatus = 201;
  std::string location = "/dravel/whep/abc";
  std::vector<Seen> seen;
  std::unique_ptr<httpd::Server> server;

  FakeMedia() {
    server = std::make_unique<httpd::Server>(
        httpd::Route([this](httpd::Request& q, httpd::Response& s) { serve(q, s); }).takesBody(8 << 20),
        httpd::ServerOptions{});
    EXPECT_TRUE(server->listen("127.0.0.1:0").ok());
    server->start();
  }
  ~FakeMedia() { stop(); }
  void stop() {
    if (server) server->stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  int count(const std::string& method, const std::string& p) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& r : seen) n += (r.method == method && r.path == p);
    return n;
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
  // The record flag is written by the handler under mu: read and set it
  // under the same mutex.
  bool recordFlag() {
    std::lock_guard lock(mu);
    return record;
  }
  void setRecordFlag(bool on) {
    std::lock_guard lock(mu);
    record = on;
  }

 private:
  void serve(httpd::Request& q, httpd::Response& s) {
    auto body = q.readAll(8 << 20);
    std::lock_guard lock(mu);
    seen.push_back({q.method, q.path, q.rawQuery, body ? *body : "", q.headers});
    if (q.method == "GET" && q.path == "/v3/paths/get/dravel") {
      writeJSON(s, path);
    } else if (q.method == "GET" && q.path == "/v3/config/paths/get/dravel") {
      writeJSON(s, json{{"name", "dravel"}, {"record", record}, {"recordPath", "./captures/%path"}});
    } else if (q.method == "PATCH" && q.path == "/v3/config/paths/patch/dravel") {
      if (patchStatus >= 300) {
        s.status(patchStatus);
        writeJSON(s, json{{"error", "refused"}});
        return;
      }
      auto j = json::parse(body ? *body : "", nullptr, false);
      if (j.is_object() && j.contains("record") && j["record"].is_boolean()) record = j["record"].get<bool>();
    } else if (q.path.rfind("/dravel/whep", 0) == 0 || q.path.rfind("/broadcast/whep", 0) == 0) {
      s.status(whepStatus);
      if (!location.empty()) s.headers().set("Location", location);
      s.headers().add("Link", "<stun:stun.example:3478>; rel=\"ice-server\"");
      s.headers().add("Link", "<turn:turn.example:3478>; rel=\"ice-server\"");
      s.headers().set("Content-Type", "application/sdp");
      s.write("v=0 answer");
    } else {
      httpd::httpError(s, 404, "not found");
    }
  }
};

// StandInPrograms puts a folder first on PATH for its lifetime; the
// scripts written into it log each call to "calls.log" in the folder.
struct StandInPrograms {
  TempRoot dir;
  std::string oldPath;

  StandInPrograms() {
    const char* p = getenv("PATH");
    oldPath = p ? p : "";
    setenv("PATH", (dir.path.string() + ":" + oldPath).c_str(), 1);
  }
  ~StandInPrograms() { setenv("PATH", oldPath.c_str(), 1); }

  // script writes a shell script; $DIR is the folder.
  void script(const std::string& name, const std::string& body) {
    auto p = dir.path / name;
    writeText(p, "#!/bin/sh\nDIR='" + dir.path.string() + "'\necho \"" + name + " $*\" >> \"$DIR/calls.log\"\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  void file(const std::string& name, const std::string& text) { writeText(dir.path / name, text); }
  void remove(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(dir.path / name, ec);
  }
  std::string calls() const {
    std::ifstream f(dir.path / "calls.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // systemctl: "start" fails with a line of output while the file
  // "fail-start" exists; "is-active" reads inactive.
  void systemctl() {
    script("systemctl",
           "case \"$1\" in\n"
           "  start) if [ -f \"$DIR/fail-start\" ]; then echo '   Job for dravel-capture.service failed.   ' >&2; "
           "exit 1; fi ;;\n"
           "  is-active) echo inactive; exit 3 ;;\n"
           "esac\nexit 0\n");
  }
  // ffprobe prints "probe.out" or fails when it is missing.
  void ffprobe() { script("ffprobe", "[ -f \"$DIR/probe.out\" ] || exit 1\ncat \"$DIR/probe.out\"\n"); }
};

// waitUntil polls cond every 50 ms up to the limit (a hang detector).
template <class F>
bool waitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace control::testing
