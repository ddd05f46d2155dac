// Test fixture around the stand-in media server (testing/mediaserver/standin):
// starts it on free loopback ports with a given captures directory, waits
// until it answers, drives its synthetic pilot feed and its failure
// switches, and stops it (and every ffmpeg it started) when destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/result.h"

namespace mediastandin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// httpRequest sends one HTTP/1.1 request to 127.0.0.1:port ("Connection:
// close") and reads the whole answer. Running out of time is an error.
base::Result<HttpAnswer> httpRequest(int port, const std::string& method, const std::string& target,
                                     const std::string& body = "",
                                     std::chrono::milliseconds timeout = 60s,
                                     const std::string& contentType = "application/json");

// The control-API routes whose answers a test can spoil.
enum class Route { PathsGet, ConfigGet, ConfigPatch, Whep, All };

enum class Fault {
  None,     // answer normally
  Fail,     // answer with the given status and a JSON error body
  Stall,    // hold the request unanswered until the switch changes
  BadJSON,  // answer 200 with a body that is not JSON
};

struct Options {
  fs::path capturesDir;                   // required; created when missing
  bool feed = false;                      // start the synthetic pilot feed at once
  double segmentSeconds = 0;              // a new recording file after this long; 0: one hour
  bool whep = false;                      // also open the WebRTC (WHEP) port
  std::string program;                    // empty: the stand-in of this source tree
  std::chrono::milliseconds startTimeout = 60s;
  // Ports to listen on; 0 takes a free one. A test restarts the media
  // server by starting it again on the ports of the one it stopped.
  int apiPort = 0, rtspPort = 0, whepPort = 0;
};

struct StopResult {
  int waitStatus = 0;     // as waitpid gives it
  int leftovers = 0;      // processes of its group still alive after it exited
  bool killed = false;    // it had to be killed: SIGTERM was not enough
};

class StandIn {
 public:
  static base::Result<std::unique_ptr<StandIn>> start(Options opts);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int apiPort() const { return apiPort_; }
  int rtspPort() const { return rtspPort_; }
  int whepPort() const { return whepPort_; }
  std::string apiBase() const;                         // "http://127.0.0.1:<api>"
  std::string rtspBase() const;                        // "rtsp://127.0.0.1:<rtsp>"
  std::string rtspURL(const std::string& path) const;  // rtspBase() + "/" + path
  std::string whepBase() const;                        // "http://127.0.0.1:<whep>"
  const fs::path& capturesDir() const { return opts_.capturesDir; }
  pid_t pid() const { return child_.pid(); }
  // The ffmpeg it started to publish the synthetic pilot feed (0: none now).
  pid_t feedPublisher() const;

  base::Result<void> startFeed();
  base::Result<void> stopFeed();
  // Off: WHEP offers are answered and sessions connect, but no media goes
  // out (a network that drops WebRTC's packets); on again: each session
  // goes on from the next key frame.
  base::Result<void> setWhepMedia(bool on);

  base::Result<void> setFault(Route route, Fault fault, int status = 500);
  base::Result<void> clearFaults();

  // GET on the control API (through the failure switches, as a client sees it).
  base::Result<HttpAnswer> api(const std::string& method, const std::string& target,
                               const std::string& body = "", std::chrono::milliseconds timeout = 60s) const;
  // The path state and the stand-in's own state, never spoiled by a fault.
  base::Result<nlohmann::json> pathState(const std::string& path = "dravel") const;
  base::Result<nlohmann::json> state() const;
  // Switches the record flag of "dravel" (PATCH, through the faults).
  base::Result<void> setRecord(bool on) const;
  // waitReady waits until the path's `ready` reads want.
  bool waitReady(const std::string& path, bool want, std::chrono::milliseconds timeout = 60s) const;

  // The control-API requests received so far: [{"method","path","body"}].
  base::Result<nlohmann::json> requests() const;
  base::Result<void> clearRequests() const;

  std::string logText() const;
  // The file the stand-in logs to (gone once the fixture is destroyed).
  fs::path logPath() const { return workDir_ / "standin.log"; }

  // stop sends SIGTERM, waits for a clean exit (then kills what is left) and
  // reports how it went. The destructor calls it when still running.
  StopResult stop(std::chrono::milliseconds grace = 60s);

 private:
  StandIn() = default;
  base::Result<nlohmann::json> standinCall(const std::string& method, const std::string& target,
                                           const std::string& body = "") const;

  Options opts_;
  base::Child child_;
  fs::path workDir_;
  int apiPort_ = 0, rtspPort_ = 0, whepPort_ = 0;
  bool stopped_ = false;
};

}  // namespace mediastandin
