// The video pipeline against the stand-in media server, its synthetic feed
// and the real ffprobe.
#include <filesystem>

#include "recordpolicy.h"
#include "standin.h"
#include "testsupport.h"
#include "videostart.h"
#include "videotesting.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

const std::string kJSON = "Content-Type: application/json\r\n";

// Bench is a service wired to a stand-in media server whose captures
// directory is the service's own.
struct Bench {
  StandInPrograms bin;  // a systemctl that starts every unit
  std::unique_ptr<mediastandin::StandIn> media;
  std::unique_ptr<Service> s;
  std::string cookie;

  explicit Bench(bool feed, bool whep = false) {
    bin.systemctl();
    s = std::make_unique<Service>("release", [&](base::Config& c) {
      mediastandin::Options o;
      o.capturesDir = c.capturesDir();
      o.feed = feed;
      o.whep = whep;
      auto started = mediastandin::StandIn::start(o);
      if (!started) {
        ADD_FAILURE() << started.error().message();
        return;
      }
      media = std::move(*started);
      c.mediaApiBase = media->apiBase();
      c.rtspBase = media->rtspBase();
      if (whep) c.webrtcTarget = media->whepBase();
    });
  }
  void start() {
    ASSERT_TRUE(media);
    s->start();
    cookie = s->owner();
  }
  json status() {
    auto a = s->req("GET", "/api/status", cookie);
    return a && a->status == 200 ? json::parse(a->body) : json();
  }
  std::vector<std::filesystem::path> recordings() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s->cfg().capturesDir(), ec))
      if (e.path().extension() == ".mp4") out.push_back(e.path());
    return out;
  }
};

}  // namespace

TEST(MediaStandIn, RecordRouteRecordsAndTheStatusShowsTheProbedFeed) {
  Bench b(false);
  b.start();
  EXPECT_FALSE(b.status()["stream"]["online"]);

  // The feed starts: online, with its probed size.
  ASSERT_TRUE(b.media->startFeed().ok());
  json st;
  ASSERT_TRUE(waitUntil([&] {
    st = b.status();
    return st["stream"]["width"] == 1280;
  })) << st.dump() << b.media->logText();
  EXPECT_TRUE(st["stream"]["online"]);
  EXPECT_EQ(st["stream"]["height"], 720);
  EXPECT_NEAR(st["stream"]["fps"].get<double>(), 30, 0.5);
  EXPECT_FALSE(st["stream"]["codec"].get<std::string>().empty());
  EXPECT_EQ(liveSourceDims(*b.s->app), std::make_pair(1280, 720));
  EXPECT_TRUE(pilotFeedLive(*b.s->app));

  // Record: the media server writes a recording into the captures directory.
  auto on = b.s->req("POST", "/api/record", b.cookie + kJSON, "{\"on\":true}");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200) << on->body;
  // The service reads the flag back from the media server with a short
  // time-out of its own, which a busy stand-in can miss: wait for it to read.
  std::string flag;
  EXPECT_TRUE(waitUntil([&] { return (flag = b.s->req("GET", "/api/record", b.cookie)->body) == "{\"on\":true}\n"; }))
      << flag;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& p : b.recordings())
      if (std::error_code ec; std::filesystem::file_size(p, ec) > 10000) return true;
    return false;
  })) << b.media->logText();
  EXPECT_TRUE(waitUntil([&] { return b.status()["recording"]["enabled"] == true; }));
  EXPECT_TRUE(recordingBeingWritten(*b.s->app));

  auto off = b.s->req("POST", "/api/record", b.cookie + kJSON, "{\"on\":false}");
  ASSERT_TRUE(off && off->status == 200);
  auto cfg = b.media->api("GET", "/v3/config/paths/get/dravel");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(nlohmann::json::parse(cfg->body)["record"], false);
  EXPECT_EQ(b.s->req("GET", "/api/record", b.cookie)->body, "{\"on\":false}\n");
}

TEST(MediaStandIn, RecordFlagFailures) {
  Bench b(false);
  b.start();
  using mediastandin::Fault;
  using mediastandin::Route;
  ASSERT_TRUE(b.media->setFault(Route::ConfigPatch, Fault::Fail, 400).ok());
  auto refused = b.s->req("POST", "/api/record", b.cookie + kJSON, "{\"on\":true}");
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->body, "mediamtx returned 400\n");

  ASSERT_TRUE(b.media->clearFaults().ok());
  ASSERT_TRUE(b.media->setRecord(true).ok());
  std::string flag;
  EXPECT_TRUE(waitUntil([&] { return (flag = b.s->req("GET", "/api/record", b.cookie)->body) == "{\"on\":true}\n"; }))
      << flag;
  ASSERT_TRUE(b.media->setFault(Route::ConfigGet, Fault::BadJSON).ok());
  EXPECT_EQ(b.s->req("GET", "/api/record", b.cookie)->body, "{\"on\":false}\n");
  // A stall holds the media server's answer for minutes, longer than the
  // client waits: an answer at all means the service gave up by itself.
  ASSERT_TRUE(b.media->setFault(Route::ConfigGet, Fault::Stall).ok());
  auto stalled = b.s->req("GET", "/api/record", b.cookie);
  ASSERT_TRUE(stalled) << "the service waited for the stalled media server";
  EXPECT_EQ(stalled->body, "{\"on\":false}\n");
  ASSERT_TRUE(b.media->clearFaults().ok());

  b.media->stop();
  auto down = b.s->req("GET", "/api/record", b.cookie);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->body, "{\"on\":false}\n");
  EXPECT_TRUE(waitUntil([&] { return b.status()["recording"]["enabled"] == false; }));
}

#ifdef WHEPCLIENT_PROGRAM
TEST(MediaStandIn, WebRtcPlayerThroughTheProxy) {
  Bench b(true, true);
  b.start();
  ASSERT_TRUE(b.media->waitReady("dravel", true)) << b.media->logText();
  // A viewer's WebRTC player, with the default policy that lets everyone
  // watch: offer, frames, DELETE, all through "/webrtc/".
  base::RunSpec runSpec;
  runSpec.argv = {WHEPCLIENT_PROGRAM, "--frames", "10", "--timeout", "40",
               "http://127.0.0.1:" + std::to_string(b.s->port()) + "/webrtc/dravel/whep"};
  runSpec.timeout = 60s;
  auto r = base::runProgram(runSpec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto out = json::parse(r->out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << r->out << r->err;
  EXPECT_TRUE(r->success()) << r->out << "\n" << b.media->logText();
  EXPECT_EQ(out["status"], 201);
  EXPECT_EQ(out["location"].get<std::string>().rfind("/webrtc/dravel/whep/", 0), 0u) << out["location"];
  EXPECT_GE(out["frames"].get<int>(), 10);
  EXPECT_EQ(out["deleteStatus"], 200);
  auto seen = b.media->requests();
  ASSERT_TRUE(seen.ok());
  int deletes = 0;
  for (const auto& q : *seen) deletes += q.value("method", "") == "DELETE";
  EXPECT_EQ(deletes, 1) << seen->dump();
}
#endif

// The record flag lives in the media server and resets when it restarts:
// recording the owner armed is armed again once the server answers again,
// with a log line; recording the owner had off stays off.
TEST(MediaStandIn, RecordingArmedAgainAfterTheMediaServerRestarts) {
  Bench b(true);
  b.start();
  // quick: started again at once, as a supervisor restarts a crashed
  // server, so the service may never see it down.
  auto restart = [&](bool quick = false) {
    mediastandin::Options o;
    o.capturesDir = b.s->cfg().capturesDir();
    o.feed = true;
    o.apiPort = b.media->apiPort();
    o.rtspPort = b.media->rtspPort();
    b.media->stop();
    // The service notices that the server is gone: the flag reads off.
    if (!quick) {
      EXPECT_TRUE(waitUntil([&] { return b.status()["recording"]["enabled"] == false; }))
          << "awaited the flag to read off while the media server is down";
    }
    auto again = mediastandin::StandIn::start(o);
    ASSERT_TRUE(again.ok()) << again.error().message();
    b.media = std::move(*again);
  };
  auto logText = [&] {
    std::string out;
    for (const auto& l : b.s->log.lines()) out += l + "\n";
    return out;
  };
  auto serverFlag = [&] {
    auto cfg = b.media->api("GET", "/v3/config/paths/get/dravel");
    return cfg.ok() && cfg->status == 200 && nlohmann::json::parse(cfg->body)["record"] == true;
  };

  auto on = b.s->req("POST", "/api/record", b.cookie + kJSON, "{\"on\":true}");
  ASSERT_TRUE(on && on->status == 200);
  ASSERT_TRUE(waitUntil([&] { return b.status()["recording"]["enabled"] == true; }));
  restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(waitUntil(serverFlag)) << "recording was not armed again: " << logText();
  EXPECT_TRUE(waitUntil([&] { return b.s->log.contains("recording armed again"); })) << logText();
  EXPECT_TRUE(waitUntil([&] { return b.status()["recording"]["enabled"] == true; }));
  EXPECT_TRUE(waitUntil([&] { return recordingBeingWritten(*b.s->app); })) << "no recording is being written";

  // Quick restarts, one after another: armed again every time, and the
  // server writes a new recording each time.
  auto armedAgain = [&] {
    int n = 0;
    for (const auto& l : b.s->log.lines()) n += l.find("recording armed again") != std::string::npos;
    return n;
  };
  for (int i = 2; i <= 4; ++i) {
    SCOPED_TRACE("quick restart " + std::to_string(i - 1));
    const auto before = b.recordings().size();
    restart(true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil([&] { return armedAgain() == i; })) << logText();
    EXPECT_TRUE(waitUntil(serverFlag)) << "awaited the flag armed again";
    EXPECT_TRUE(waitUntil([&] { return b.recordings().size() > before && recordingBeingWritten(*b.s->app); }))
        << "awaited a new recording being written";
  }

  // Off by the owner: a restart leaves it off. Two reads of the flag after
  // the restart show that the service has seen the server back.
  auto off = b.s->req("POST", "/api/record", b.cookie + kJSON, "{\"on\":false}");
  ASSERT_TRUE(off && off->status == 200);
  ASSERT_TRUE(waitUntil([&] { return b.status()["recording"]["enabled"] == false; }));
  restart();
  ASSERT_FALSE(HasFatalFailure());
  auto reads = [&](const std::string& method, const std::string& path) {
    int n = 0;
    if (auto r = b.media->requests(); r.ok())
      for (const auto& q : *r) n += q.value("method", "") == method && q.value("path", "") == path;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return reads("GET", "/v3/config/paths/get/dravel") >= 2; }));
  EXPECT_EQ(reads("PATCH", "/v3/config/paths/patch/dravel"), 0);
  EXPECT_FALSE(serverFlag());
}
