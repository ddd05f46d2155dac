/*
 * Tests the start of the video stack and the re-application of its outputs: brandedAvailability
 * against a table of settings and destinations, the error text of systemctlUnits, and how
 * enableVideo and reconcileConfiguredVideoOutputs behave inside a running Service. The service
 * tests put scripts first on PATH through StandInPrograms, so each systemctl call is logged to a
 * file, and creating "fail-start" makes a start fail. FakeMedia answers the media server's control
 * API on loopback and keeps the record flag that the recording policy reads and patches. Order
 * matters: the settings file is written before s.start(), because the start applies it once; later
 * writes through /api/config count as further re-applications.
 */
#include "videostart.h"

#include "base/files.h"
#include "outsidemedia_testing.h"
#include "recordpolicy.h"
#include "testsupport.h"
#include "videotesting.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

// Builds broadcast settings from the enabled flag and the overlay fields. With the defaults there
// is nothing to brand with: no logo, no lower third and no timecode.
broadcast::Settings settings(bool enabled, std::string logo = "", bool lower = false, std::string text = "",
                             bool timecode = false) {
  broadcast::Settings s;
  s.Enabled = enabled;
  s.Overlay.LogoPath = std::move(logo);
  s.Overlay.LowerThird = lower;
  s.Overlay.LowerText = std::move(text);
  s.Overlay.Timecode = timecode;
  return s;
}
// A destination is enabled and branded by default, so each case spells out only the field it turns
// off.
restream::Target target(std::string url, bool enabled = true, bool branded = true) {
  restream::Target t;
  t.URL = std::move(url);
  t.Enabled = enabled;
  t.Branded = branded;
  return t;
}

}  // namespace

TEST(VideoStart, BrandedAvailability) {
  const std::string logo = "/var/lib/dravel/branding/logo.png";
  struct Case {
    const char* name;
    broadcast::Settings settings;
    std::vector<restream::Target> targets;
    bool available, enabled, autoStarted;
  } cases[] = {
      {"broadcast on", settings(true), {}, true, true, false},
      {"branded destination and a logo", settings(false, logo), {target("rtmp://x/live")}, true, true, true},
      {"lower third with text", settings(false, "", true, "Team Alpha"), {target("srt://x:9000")}, true, true, true},
      {"timecode", settings(false, "", false, "", true), {target("srt://x:9000")}, true, true, true},
      {"nothing to show", settings(false), {target("rtmp://x/live")}, false, false, false},
      {"lower third without text", settings(false, "", true, ""), {target("rtmp://x/live")}, false, false, false},
      {"blank address", settings(false, logo), {target("  \t ")}, false, false, false},
      {"disabled destination", settings(false, logo), {target("rtmp://x/live", false)}, false, false, false},
      {"plain destination", settings(false, logo), {target("rtmp://x/live", true, false)}, false, false, false},
      {"one of several", settings(false, logo), {target(""), target("rtmp://x/live")}, true, true, true},
  };
  // Each case checks four things: availability, the note (empty when available, kNothingToBrand
  // otherwise), and Enabled and AutoStarted in the settings passed in, which the call may change.
  // "broadcast on" is available but leaves AutoStarted false, because Enabled was already true.
  // "one of several" shows that one qualifying destination is enough: the blank address is skipped
  // and the second target switches the broadcast on.
  for (auto& c : cases) {
    auto r = brandedAvailability(c.settings, c.targets);
    EXPECT_EQ(r.available, c.available) << c.name;
    EXPECT_EQ(r.note, c.available ? "" : kNothingToBrand) << c.name;
    EXPECT_EQ(c.settings.Enabled, c.enabled) << c.name;
    EXPECT_EQ(c.settings.AutoStarted, c.autoStarted) << c.name;
  }
}

// The systemctl script fails "start" only while fail-start exists, and prints a padded line on
// stderr. The expected message has that line trimmed and "systemctl start: " in front of it.
TEST(VideoStart, SystemctlUnitsReportsTrimmedOutput) {
  StandInPrograms bin;
  bin.systemctl();
  EXPECT_TRUE(systemctlUnits("start", {"dravel-capture.service"}).ok());
  EXPECT_TRUE(systemctlUnits("try-restart", {"dravel-hdmi.service", "dravel-ap.service"}).ok());
  bin.file("fail-start", "");
  auto r = systemctlUnits("start", {"dravel-capture.service"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "systemctl start: Job for dravel-capture.service failed.");
  EXPECT_EQ(bin.calls(),
            "systemctl start dravel-capture.service\n"
            "systemctl try-restart dravel-hdmi.service dravel-ap.service\n"
            "systemctl start dravel-capture.service\n");
  bin.script("systemctl", "exit 4\n");  // no output: the run's own text
  // When the script prints nothing, the message falls back to the run's exit status text.
  EXPECT_EQ(systemctlUnits("stop", {"x"}).error().message(), "systemctl stop: exit status 4");
}

// The capture unit's start fails, so nothing after it runs. videoStarted stays false, a settings
// write that asks for the broadcast and a direct reconcile both leave outputsApplied at 0, and the
// broadcast stays off.
TEST(VideoStart, CaptureUnitThatFailsLeavesTheOutputsUnstarted) {
  StandInPrograms bin;
  bin.systemctl();
  bin.file("fail-start", "");
  FakeMedia media;
  media.setRecordFlag(true);
  Service s("release", [&](base::Config& c) { c.mediaApiBase = media.base(); });
  writeText(s.cfg().configPath(), "{\"recording\":{\"autoStart\":false}}");
  s.start();
  EXPECT_TRUE(s.log.contains("systemctl start: Job for dravel-capture.service failed.")) << [&] {
    std::string all;
    for (const auto& l : s.log.lines()) all += l + "\n";
    return all;
  }();
  EXPECT_FALSE(s.app->video->videoStarted);
  // A settings write re-applies nothing before the start.
  auto cookie = s.owner();
  auto a = s.req("POST", "/api/config", cookie + "Content-Type: application/json\r\n", "{\"output\":{\"broadcast\":true}}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  reconcileConfiguredVideoOutputs(*s.app);
  EXPECT_EQ(s.app->video->outputsApplied, 0);
  EXPECT_FALSE(s.app->broadcastManager->Status().enabled);
  // The recording policy did not start: auto-start is off and the flag is
  // on, yet nothing switches it off.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(media.count("PATCH", "/v3/config/paths/patch/dravel"), 0);
  EXPECT_TRUE(media.recordFlag());
}

// outputsApplied counts the steps: the start applies once (1), a second enableVideo re-applies
// without another systemctl start (2), and a config POST re-applies again (3).
TEST(VideoStart, StartsOnceThenReappliesOnEveryRequest) {
  StandInPrograms bin;
  bin.systemctl();
  FakeMedia media;
  media.setRecordFlag(true);
  Service s("release", [&](base::Config& c) { c.mediaApiBase = media.base(); });
  writeText(s.cfg().configPath(), "{\"recording\":{\"autoStart\":false}}");
  s.start();
  EXPECT_TRUE(s.app->video->videoStarted);
  EXPECT_EQ(s.app->video->outputsApplied, 1);
  EXPECT_NE(bin.calls().find("systemctl start dravel-capture.service\n"), std::string::npos);
  // The recording policy runs in the background: auto-start off disarms.
  EXPECT_TRUE(waitUntil([&] { return !media.recordFlag(); }));
  EXPECT_TRUE(enableVideo(*s.app).ok());  // a second call only re-applies
  EXPECT_EQ(s.app->video->outputsApplied, 2);
  auto cookie = s.owner();
  auto a = s.req("POST", "/api/config", cookie + "Content-Type: application/json\r\n", "{\"output\":{\"broadcast\":false}}");
  ASSERT_TRUE(a && a->status == 200);
  EXPECT_EQ(s.app->video->outputsApplied, 3);
  auto starts = bin.calls();
  size_t n = 0;
  // Counts each "systemctl start " line in the call log; the capture unit must have been started
  // exactly once.
  for (size_t at = starts.find("systemctl start "); at != std::string::npos; at = starts.find("systemctl start ", at + 1)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(VideoStart, ReappliesTheBroadcastAndTheDestinationsFromTheSettings) {
  StandInPrograms bin;
  bin.systemctl();
  Service s("release", [](base::Config& c) {
    c.mediaApiBase = "http://127.0.0.1:9";
    c.rtspBase = "rtsp://127.0.0.1:9";
  });
  // Broadcast off, one enabled branded destination, nothing to brand with.
  writeText(s.cfg().configPath(),
            R"({"destinations":{"targets":[{"id":"a","kind":"mpegts","name":"Field","url":"udp://127.0.0.1:9","enabled":true}]}})");
  s.start();
  auto& app = *s.app;
  EXPECT_FALSE(app.broadcastManager->Status().enabled);
  auto list = app.restreamManager->Status();
  ASSERT_EQ(list.size(), 1u);
  // With nothing to brand with, the destination takes the pilot feed and carries kNothingToBrand
  // as its note.
  EXPECT_EQ(list[0].source, "pilot");
  EXPECT_EQ(list[0].note, kNothingToBrand);

  // A logo arrives: the broadcast is switched on for the destination, which
  // now takes the branded feed; the settings file is not changed.
  auto cookie = s.owner();
  // madePicture renders a small PNG. Uploading it as the logo gives the overlay something to show,
  // which leads to the re-application checked below.
  std::string png = madePicture("testsrc2=s=64x48", "png");
  auto up = s.req("POST", "/api/branding/logo", cookie + "Content-Type: image/png\r\n", png);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  auto b = app.broadcastManager->Status();
  EXPECT_TRUE(b.enabled);
  EXPECT_TRUE(b.autoStarted);
  list = app.restreamManager->Status();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "branded");
  EXPECT_NE(list[0].note, kNothingToBrand);
  // The settings file still reads output.broadcast as false (false also when absent).
  // brandedAvailability switches the broadcast on only in the settings being applied.
  EXPECT_EQ(json::parse(*base::readFile(s.cfg().configPath())).value("output", json::object()).value("broadcast", false),
            false);
}
