// The encoder against the stand-in media server and its synthetic pilot
// feed, over RTSP on loopback, with the real ffmpeg.
#include "base/testing.h"
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <signal.h>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "broadcast/broadcast.h"
#include "standin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using base::testing::TempDir;

// Waits of up to 60 s by default here.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return base::testing::eventually(f, limit);
}

struct Fixture {
  TempDir dir;
  std::unique_ptr<mediastandin::StandIn> media;
  base::CapturedLog log;

  void start() {
    mediastandin::Options mo;
    mo.capturesDir = dir.path / "captures";
    mo.feed = true;
    auto m = mediastandin::StandIn::start(mo);
    ASSERT_TRUE(m.ok()) << m.error().message();
    media = std::move(*m);
    ASSERT_TRUE(media->waitReady("dravel", true, 30s));
  }
  broadcast::Manager::Options options() {
    broadcast::Manager::Options o;
    o.source = media->rtspURL("dravel");
    o.dest = media->rtspURL("broadcast");
    o.stateDir = dir.path / "branding";
    o.logf = log.logger();
    o.sourceLive = [this] {
      auto p = media->pathState("dravel");
      return p.ok() && p->value("ready", false);
    };
    return o;
  }
};

// grabGray reads one frame of an RTSP path as 8-bit grey pixels.
std::string grabGray(const std::string& url, int w, int h) {
  base::RunSpec runSpec;
  runSpec.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url,
               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"};
  runSpec.timeout = 30s;
  auto r = base::runProgram(runSpec);
  if (!r.ok() || !r->success() || r->out.size() != static_cast<size_t>(w) * h) return "";
  return r->out;
}

// encoderPid is the ffmpeg publishing to dest.
pid_t encoderPid(const std::string& dest) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = base::readFile(it->path() / "cmdline");  // the process may be gone meanwhile
    if (!cmd.ok() || cmd->find("-stats") == std::string::npos) continue;
    auto last = cmd->substr(0, cmd->size() - 1);
    if (last.substr(last.rfind('\0') + 1) == dest) return std::stoi(name);
  }
  return 0;
}

}  // namespace

TEST(BroadcastStandIn, GoesLiveAtTheCanvasWithALowerThirdAndWaitsForTheFeed) {
  Fixture fx;
  ASSERT_NO_FATAL_FAILURE(fx.start());
  broadcast::Manager m(broadcast::Encoder::software(), fx.options());

  // A square canvas pads the 16:9 feed with black above and below, so the
  // lower third sits on black and its text is the only bright thing there.
  auto s = broadcast::loadBroadcast(broadcast::json::parse(R"({
      "output": {"broadcast": true, "resolution": "640x640"},
      "branding": {"lowerThird": true, "pilotId": "100% Pilot"}})"),
                                    "");
  m.Reconcile(s);
  ASSERT_TRUE(eventually([&] { return m.Status().state == "live"; })) << m.Status().lastErr;
  EXPECT_EQ(m.Status().width, 640);
  EXPECT_TRUE(fx.log.contains("broadcast: live"));
  ASSERT_TRUE(fx.media->waitReady("broadcast", true, 30s));

  base::RunSpec probe;
  probe.argv = {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,width,height", "-of", "csv=p=0", fx.media->rtspURL("broadcast")};
  probe.timeout = 30s;
  auto pr = base::runProgram(probe);
  ASSERT_TRUE(pr.ok());
  EXPECT_EQ(base::trimSpace(pr->out), "h264,640,640") << pr->err;

  // The text band: m = 16 from the left and bottom, font size 29.
  auto px = grabGray(fx.media->rtspURL("broadcast"), 640, 640);
  ASSERT_FALSE(px.empty());
  int bright = 0, band = 0;
  for (int y = 585; y < 630; ++y)
    for (int x = 16; x < 320; ++x) bright += static_cast<unsigned char>(px[y * 640 + x]) > 160;
  // Above the band, still inside the padding: nothing bright.
  for (int y = 505; y < 560; ++y)
    for (int x = 16; x < 320; ++x) band += static_cast<unsigned char>(px[y * 640 + x]) > 160;
  EXPECT_GT(bright, 200) << "no text drawn in the lower third";
  EXPECT_LT(band, 20);

  // The feed stops: the encoder's run ends and it waits for the feed.
  ASSERT_TRUE(fx.media->stopFeed().ok());
  ASSERT_TRUE(eventually([&] { return m.Status().state == "waiting"; })) << m.Status().state;
  EXPECT_GE(m.Status().restarts, 1);
  ASSERT_TRUE(fx.media->startFeed().ok());
  ASSERT_TRUE(eventually([&] { return m.Status().state == "live"; })) << m.Status().lastErr;
}

TEST(BroadcastStandIn, HardwareEncoderMissingSaysSoAndBacksOff) {
  Fixture fx;
  ASSERT_NO_FATAL_FAILURE(fx.start());
  broadcast::Manager m(broadcast::Encoder::hardware(), fx.options());
  auto s = broadcast::loadBroadcast(broadcast::json::parse(R"({"output": {"broadcast": true, "resolution": "1280x720"}})"), "");
  m.Reconcile(s);
  ASSERT_TRUE(eventually([&] { return m.Status().restarts >= 1; }));
  auto first = std::chrono::steady_clock::now();
  auto st = m.Status();
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.lastErr, "The hardware encoder refused this picture size or bitrate. Try a smaller resolution.");
  ASSERT_TRUE(eventually([&] { return m.Status().restarts >= 3; }));
  // Two waits between: 1 s, then 2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2900ms);
  EXPECT_EQ(m.Status().lastErr, "The hardware encoder refused this picture size or bitrate. Try a smaller resolution.");
}

// A killed encoder is told in the service's words, never in ffmpeg's, and
// is started again.
TEST(BroadcastStandIn, KilledEncoderIsToldInTheServicesWords) {
  Fixture fx;
  ASSERT_NO_FATAL_FAILURE(fx.start());
  broadcast::Manager m(broadcast::Encoder::software(), fx.options());
  m.Reconcile(broadcast::loadBroadcast(
      broadcast::json::parse(R"({"output": {"broadcast": true, "resolution": "640x360"}, "branding": {"timecode": true}})"),
      ""));
  ASSERT_TRUE(eventually([&] { return m.Status().state == "live"; })) << m.Status().lastErr;
  pid_t encoder = 0;
  ASSERT_TRUE(eventually([&] { return (encoder = encoderPid(fx.media->rtspURL("broadcast"))) > 0; }))
      << "awaited the encoder's process";
  ASSERT_EQ(::kill(encoder, SIGKILL), 0);
  std::set<std::string> said;  // every error text the status showed
  ASSERT_TRUE(eventually([&] {
    auto st = m.Status();
    if (!st.lastErr.empty()) said.insert(st.lastErr);
    return st.restarts >= 1 && st.state == "live";
  })) << "awaited the encoder live again; state " << m.Status().state;
  EXPECT_TRUE(fx.log.contains(std::string("broadcast: error \u2014 ") + broadcast::kEncoderStopped));
  for (const auto& s : said) EXPECT_EQ(s, broadcast::kEncoderStopped);
}


// With the media server's API hung (its path answer stalled, as a service
// whose feed test then lets the encoder run), the pilot feed's publisher
// frozen past the stop time: the encoder sees for itself that its feed
// sends nothing, says so, is not restarted for it, and is live again soon
// after the feed thaws.
TEST(BroadcastStandIn, FrozenFeedWithTheApiHungIsWaitedForNotRestarted) {
  using Clock = std::chrono::steady_clock;
  Fixture fx;
  ASSERT_NO_FATAL_FAILURE(fx.start());
  auto o = fx.options();
  o.sourceLive = [] { return true; };
  o.sourceSeen = [&fx]() -> std::optional<base::FeedSeen> {
    auto a = fx.media->api("GET", "/v3/paths/get/dravel", "", 1500ms);
    if (!a.ok() || a->status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(a->body, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return base::FeedSeen{j.value("ready", false), j.value("bytesReceived", uint64_t{0})};
  };
  broadcast::Manager m(broadcast::Encoder::software(), o);
  m.Reconcile(broadcast::loadBroadcast(
      broadcast::json::parse(R"({"output": {"broadcast": true, "resolution": "640x360"}})"), ""));
  ASSERT_TRUE(eventually([&] { return m.Status().state == "live"; })) << m.Status().lastErr;
  pid_t publisher = 0;
  ASSERT_TRUE(eventually([&] { return (publisher = fx.media->feedPublisher()) > 0; }))
      << "awaited the feed's publisher";
  ASSERT_TRUE(fx.media->setFault(mediastandin::Route::PathsGet, mediastandin::Fault::Stall).ok());

  std::set<std::string> said;  // every error text the status showed
  auto watch = [&] {
    auto st = m.Status();
    if (!st.lastErr.empty()) said.insert(st.lastErr);
    return st;
  };
  const auto frozen = Clock::now();
  ASSERT_EQ(::kill(publisher, SIGSTOP), 0);
  // Frozen past the encoder's stop time (30 s without progress).
  bool toldSilent = eventually([&] {
    auto st = watch();
    return st.lastErr == base::kPilotFeedWords.silent && Clock::now() - frozen >= 35s;
  });
  const auto thawed = Clock::now();
  ::kill(publisher, SIGCONT);
  EXPECT_TRUE(toldSilent) << "awaited the feed told as silent, 35 s into the freeze";
  bool liveAgain = eventually([&] { return watch().state == "live"; });
  const auto back = Clock::now() - thawed;
  ASSERT_TRUE(fx.media->clearFaults().ok());
  ASSERT_TRUE(liveAgain) << "awaited live after the thaw; state " << m.Status().state << " (" << m.Status().lastErr
                         << ")";
  EXPECT_LT(back, 15s) << "live " << std::chrono::duration<double>(back).count() << " s after the thaw";
  EXPECT_EQ(m.Status().restarts, 0);
  for (const auto& text : said) EXPECT_EQ(text, base::kPilotFeedWords.silent);
}
