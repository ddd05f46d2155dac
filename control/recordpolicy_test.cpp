/*
 * Exercises the record switch, the live stream probe, the pilot feed's liveness, the stored
 * last-live time and the recording auto-start policy. Served runs a whole Service against a
 * FakeMedia server with the owner signed in, and drives it over HTTP. Because the service applies
 * changes on its own passes, those tests poll with waitUntil. Offline builds an App that is never
 * started, on a FakeClock, and captures its record-flag hooks so the policy functions can be
 * called directly. Its waiter() turns every policy wait into a clock advance, so waits of minutes
 * finish at once.
 */
#include "recordpolicy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/files.h"
#include "mqtt.h"
#include "status.h"
#include "testsupport.h"
#include "videostart.h"
#include "videotesting.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

// Points the media API and the WebRTC target at the fake server. The RTSP base becomes a local
// address on port 9, which is why the probe test expects its ffprobe command line to end in that
// base followed by the path.
void tweakFor(FakeMedia& m, base::Config& c) {
  c.mediaApiBase = m.base();
  c.rtspBase = "rtsp://127.0.0.1:9";
  c.webrtcTarget = m.base();
}

// Appended to the cookie header string to build a request's headers, so it must end in CRLF like a
// header line.
const std::string kJSON = "Content-Type: application/json\r\n";

// Served is a started service on a fake media server, with the owner
// signed in.
struct Served {
  StandInPrograms bin;
  FakeMedia media;
  std::unique_ptr<Service> s;
  std::string cookie;
  explicit Served(bool record = false) {
    bin.systemctl();
    media.setRecordFlag(record);
    s = std::make_unique<Service>("release", [this](base::Config& c) { tweakFor(media, c); });
    s->start();
    cookie = s->owner();
  }
};

// An App that is never started, on a clock the test moves.
struct Offline {
  // Declared first so that it outlives the App built beneath it.
  TempRoot root;
  base::FakeClock clock;
  base::CapturedLog log;
  std::unique_ptr<App> app;
  // Counts recordFlag.get calls, for the tests that install their own get.
  int gets = 0;
  // Every value passed to recordFlag.set, in order, so a test can compare the whole sequence.
  std::vector<bool> sets;
  // The 'by' argument of every changed notification.
  std::vector<std::string> changedBy;

  Offline() {
    app = std::make_unique<App>(base::Config::underRoot(root.path), log.logger(), clock);
    // The App is never started, so the data directory is made here for the files the tests write
    // under it.
    std::filesystem::create_directories(app->cfg.dataDir);
    // Replaces the setter so no media server is contacted. Each request is recorded and always
    // succeeds.
    app->recordFlag.set = [this](bool on) -> base::Result<void> {
      sets.push_back(on);
      return base::ok();
    };
    app->recordFlag.changed.push_back([this](bool, const std::string& by) { changedBy.push_back(by); });
  }
  void autoStart(bool on) {
    // Overwrites the whole config file with only this key. For example, false writes
    // {"recording":{"autoStart":false}}.
    writeText(app->cfg.configPath(), std::string("{\"recording\":{\"autoStart\":") + (on ? "true" : "false") + "}}");
  }
  // recording puts a recording whose last change lies `age` before now.
  void recording(std::chrono::seconds age) {
    // Only the file's modification time matters to the policy tests, so the name is fixed and the
    // content is one byte.
    auto p = app->cfg.capturesDir() / "2026-05-28_10-00-00-20260528-100000-x.mp4";
    writeText(p, "x");
    // Whole seconds since the epoch of the fake now minus age. With an age of 2s the file looks
    // changed 2 s ago.
    auto t = std::chrono::duration_cast<std::chrono::seconds>((clock.now() - age).time_since_epoch()).count();
    timespec ts[2] = {{t, 0}, {t, 0}};
    // Sets the access and modification times together. An ASSERT failing here returns only from
    // this helper, not from the test.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // Each wait advances the fake clock by the asked duration and returns false. The boot tests show
  // the policy keeps polling after such a return, so the elapsed time is measured purely on the
  // fake clock.
  PolicyWait waiter() {
    return [this](base::Duration d) {
      clock.advance(d);
      return false;
    };
  }
};

}  // namespace

TEST(RecordRoute, ReadsAndSwitchesTheFlag) {
  Served v;
  auto& media = v.media;
  auto& s = *v.s;
  const auto& cookie = v.cookie;

  // Before any POST, the flag read from the fake server is off.
  auto get = s.req("GET", "/api/record", cookie);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "{\"on\":false}\n");

  // The key is sent in upper case and is still accepted.
  auto on = s.req("POST", "/api/record", cookie + kJSON, "{\"ON\":true}");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200) << on->body;
  EXPECT_EQ(on->body, "{\"on\":true}\n");
  EXPECT_TRUE(media.recordFlag());
  // Scans the fake server's request log to check that switching on sent a JSON PATCH with the
  // record field.
  bool patched = false;
  for (const auto& r : media.requests())
    if (r.method == "PATCH") {
      patched = true;
      EXPECT_EQ(r.body, "{\"record\":true}");
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    }
  EXPECT_TRUE(patched);
  // Methods other than POST are answered like a GET, with the current flag.
  EXPECT_EQ(s.req("PUT", "/api/record", cookie)->body, "{\"on\":true}\n");  // any other method reads
  // The status picks the change up at its next pass.
  EXPECT_TRUE(waitUntil([&] {
    auto st = s.req("GET", "/api/status", cookie);
    return st && json::parse(st->body)["recording"]["enabled"] == true;
  }));

  // An unknown key, a wrong type, trailing data and an oversized body padded with 5000 spaces are
  // each answered 400, and none of them reaches the server.
  struct Refusal {
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {"{\"on\":true,\"extra\":1}", 400, "invalid json\n"},
      {"{\"on\":\"yes\"}", 400, "invalid json\n"},
      {"{\"on\":true}{}", 400, "invalid json\n"},
      {"{\"on\":false," + std::string(5000, ' ') + "}", 400, "invalid json\n"},
  };
  for (const auto& r : refusals) {
    auto a = s.req("POST", "/api/record", cookie + kJSON, r.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status) << r.body.substr(0, 40);
    EXPECT_EQ(a->body, r.text);
  }
  EXPECT_TRUE(media.recordFlag());  // untouched by the refusals

  {
    // The fake server's handler threads read these fields, so they are changed under its mutex.
    std::lock_guard lock(media.mu);
    media.patchStatus = 400;
  }
  // A non-2xx answer from the server becomes 502, with the server's status in the body.
  auto refused = s.req("POST", "/api/record", cookie + kJSON, "{\"on\":false}");
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->body, "mediamtx returned 400\n");

  // Storage says no: 409 with its sentence, and the flag is not asked to change.
  s.app->recordFlag.allows = [] { return std::string("The card is full — free some space to record."); };
  {
    std::lock_guard lock(media.mu);
    media.patchStatus = 200;
    media.record = false;
  }
  // The PATCH count is taken first, so the storage refusal below can be shown to send no PATCH at
  // all.
  int patches = media.count("PATCH", "/v3/config/paths/patch/dravel");
  auto full = s.req("POST", "/api/record", cookie + kJSON, "{\"on\":true}");
  // A refusal from allows becomes 409, with its sentence and a newline as the body.
  EXPECT_EQ(full->status, 409);
  EXPECT_EQ(full->body, "The card is full — free some space to record.\n");
  EXPECT_EQ(media.count("PATCH", "/v3/config/paths/patch/dravel"), patches);
  // Switching off is never refused.
  EXPECT_EQ(s.req("POST", "/api/record", cookie + kJSON, "{\"on\":false}")->status, 200);

  // With the server down, a read still answers 200 and reports the flag as off. A write answers
  // 502 with an error naming the PATCH target.
  media.stop();
  auto down = s.req("GET", "/api/record", cookie);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->body, "{\"on\":false}\n");
  auto downPost = s.req("POST", "/api/record", cookie + kJSON, "{\"on\":false}");
  EXPECT_EQ(downPost->status, 502);
  EXPECT_NE(downPost->body.find("PATCH \"" + s.cfg().mediaApiBase), std::string::npos) << downPost->body;

  // Without the owner's cookie the route is refused.
  EXPECT_EQ(s.req("GET", "/api/record")->status, 401);
}

TEST(LiveProbe, FillsTheStreamSizeSoonAfterTheFeedStarts) {
  StandInPrograms bin;
  bin.systemctl();
  bin.ffprobe();
  bin.file("probe.out", "width=1280\nheight=720\navg_frame_rate=30000/1001\ncodec_name=h264\n");
  FakeMedia media;
  Service s("release", [&](base::Config& c) { tweakFor(media, c); });
  s.start();
  auto cookie = s.owner();
  // Starting the service applies the outputs once, before any stream size is known.
  ASSERT_EQ(s.app->video->outputsApplied, 1);  // at start

  {
    std::lock_guard lock(media.mu);
    // The path reports ready with an H264 track, some bytes received and one WebRTC reader. Status
    // is polled until the probe has filled the width.
    media.path = {{"ready", true}, {"tracks", {"H264"}}, {"bytesReceived", 1000}, {"readers", {{{"type", "webRTCSession"}}}}};
  }
  json stream;
  ASSERT_TRUE(waitUntil([&] {
    auto st = s.req("GET", "/api/status", cookie);
    if (!st) return false;
    stream = json::parse(st->body)["stream"];
    return stream["width"] == 1280;
  })) << stream.dump();
  EXPECT_TRUE(stream["online"]);
  EXPECT_EQ(stream["height"], 720);
  // A frame rate of 30000/1001 works out to about 29.97.
  EXPECT_NEAR(stream["fps"].get<double>(), 29.97, 0.01);
  EXPECT_EQ(stream["codec"], "H264");
  EXPECT_EQ(stream["readers"], 1);
  // The probe reads only the first video stream over TCP, from the RTSP base plus the path.
  EXPECT_NE(bin.calls().find("ffprobe -v error -rtsp_transport tcp -analyzeduration 2000000 -probesize 2000000 "
                             "-select_streams v:0 -show_entries stream=width,height,avg_frame_rate,codec_name "
                             "-of default=nw=1 rtsp://127.0.0.1:9/dravel"),
            std::string::npos)
      << bin.calls();
  // The first good size re-applies the outputs once.
  EXPECT_TRUE(waitUntil([&] { return s.app->video->outputsApplied == 2; }));
  // The feed counts as live, and the last-live file has been written.
  EXPECT_TRUE(pilotFeedLive(*s.app));
  EXPECT_TRUE(std::filesystem::exists(s.cfg().lastStreamPath()));

  // Offline clears the probe; the last good size stays for the outputs.
  {
    std::lock_guard lock(media.mu);
    // Marking the path not ready must clear the probe's size in the status.
    media.path["ready"] = false;
  }
  json off;
  ASSERT_TRUE(waitUntil([&] {
    auto st = s.req("GET", "/api/status", cookie);
    if (st) off = json::parse(st->body);
    return st && off["stream"]["width"] == 0;
  }));
  // The visitor view keeps the time the feed was last live.
  EXPECT_NE(off["visitor"]["lastLiveAt"], "") << off["visitor"].dump();
  // The last good size is kept for the outputs, so they are not re-applied when the feed goes
  // away.
  EXPECT_EQ(liveSourceDims(*s.app), std::make_pair(1280, 720));
  EXPECT_EQ(s.app->video->outputsApplied, 2);
  // ffprobe ran once: the probe does not repeat within 30 s.
  auto calls = bin.calls();
  size_t runs = 0;
  // Counts the occurrences of "ffprobe " in the call log, searching on from one past each hit.
  for (size_t at = calls.find("ffprobe "); at != std::string::npos; at = calls.find("ffprobe ", at + 1)) ++runs;
  EXPECT_EQ(runs, 1u);
}

TEST(LiveProbe, SizeChangesReapplyOnceAndFailuresWaitThirtySeconds) {
  StandInPrograms bin;
  bin.ffprobe();
  Offline o;
  o.app->video->videoStarted = true;
  // probeLive starts the probe on a worker. The helper waits under probeMu until probeRunning
  // drops, then reconciles the outputs with the new size.
  auto probeNow = [&] {
    probeLive(*o.app, true);
    // The probe runs on the worker; wait for it to finish.
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(o.app->media->probeMu);
      return !o.app->media->probeRunning;
    }));
    reconcileBroadcastOnSourceChange(*o.app);
  };
  bin.file("probe.out", "width=1280\nheight=720\ncodec_name=h264\n");
  probeNow();
  // On the Offline App the first known size is the first application.
  EXPECT_EQ(o.app->video->outputsApplied, 1);
  o.clock.advance(10s);
  bin.file("probe.out", "width=1920\nheight=1080\ncodec_name=h264\n");
  // Only 10 s have passed since the last probe, which is inside the 30 s spacing, so no probe
  // starts.
  probeLive(*o.app, true);  // within 30 s: nothing starts
  EXPECT_FALSE(o.app->media->probeRunning);
  // Now 31 s have passed since the first probe, so the next one runs and sees the new size.
  o.clock.advance(21s);
  probeNow();
  EXPECT_EQ(liveSourceDims(*o.app), std::make_pair(1920, 1080));
  EXPECT_EQ(o.app->video->outputsApplied, 2);
  // Reconciling a second time with an unchanged size applies nothing.
  reconcileBroadcastOnSourceChange(*o.app);  // same size: nothing more
  EXPECT_EQ(o.app->video->outputsApplied, 2);

  bin.remove("probe.out");  // ffprobe fails
  o.clock.advance(31s);
  probeNow();
  {
    std::lock_guard lock(o.app->media->probeMu);
    // A failure clears the probe's own result, but the size kept for the outputs stays.
    EXPECT_EQ(o.app->media->probe.width, 0);
    EXPECT_EQ(o.app->media->probe.codec, "");
  }
  EXPECT_EQ(liveSourceDims(*o.app), std::make_pair(1920, 1080));  // never cleared
  EXPECT_EQ(o.app->video->outputsApplied, 2);
}

// The broadcast waits for the pilot feed on the media server's word that
// it is not there, but only while the server gives one: with its API
// silent for 5 s (asked and not answered, from the first ask or since the
// last answer), the encoder may try.
TEST(FeedLiveness, TheMediaServersWordCountsOnlyWhileItGivesOne) {
  // Each step acts on one shared Offline in order, then checks pilotFeedLive. The timings build on
  // each other: 4 s without an answer still counts as answered, and 5 s does not. A feed noted
  // online stays live for 4 s but not for 5 s.
  struct Step {
    const char* what;
    std::function<void(Offline&)> act;
    bool live;
  } steps[] = {
      {"never asked", [](Offline&) {}, false},
      {"asked, no answer yet", [](Offline& o) { noteMediaPathAsked(*o.app, false); }, false},
      {"no answer for 5 s since the first ask", [](Offline& o) { o.clock.advance(5s); }, true},
      {"answered: the feed is not there", [](Offline& o) { noteMediaPathAsked(*o.app, true); }, false},
      {"no answer for 4 s since", [](Offline& o) {
         o.clock.advance(4s);
         noteMediaPathAsked(*o.app, false);
       }, false},
      {"no answer for 5 s since", [](Offline& o) { o.clock.advance(1s); }, true},
      {"answered, the feed online", [](Offline& o) {
         noteMediaPathAsked(*o.app, true);
         notePilotFeed(*o.app, true, o.clock.mono());
       }, true},
      {"answered 4 s later, the feed gone", [](Offline& o) {
         o.clock.advance(4s);
         noteMediaPathAsked(*o.app, true);
       }, true},
      {"the feed last seen 5 s ago, answered since", [](Offline& o) {
         o.clock.advance(1s);
         noteMediaPathAsked(*o.app, true);
       }, false},
  };
  Offline o;
  // Gives the App a new MediaControl, so the liveness state starts with no asks and no answers.
  o.app->media = std::make_unique<MediaControl>();
  for (const auto& step : steps) {
    step.act(o);
    EXPECT_EQ(pilotFeedLive(*o.app), step.live) << step.what;
  }
}

// Leading and trailing spaces and a CR are trimmed, a non-numeric value reads as 0, and codec
// names are upper-cased. A later width replaces an earlier one. A frame rate with a zero
// denominator leaves the earlier rate of 30. Lines without a key are skipped.
TEST(LiveProbe, ProbeFormat) {
  struct Case {
    std::string text;
    int w, h;
    double fps;
    std::string codec;
  } cases[] = {
      {"width=1920\nheight=1080\navg_frame_rate=60/1\ncodec_name=h264\n", 1920, 1080, 60, "H264"},
      {"  width=640  \r\nheight=x\navg_frame_rate=0/0\ncodec_name=hevc", 640, 0, 0, "HEVC"},
      {"avg_frame_rate=30/1\navg_frame_rate=25/0\nwidth=10\nwidth=20\nnoise\n=5", 20, 0, 30, ""},
      {"", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = probeFormat(c.text);
    EXPECT_EQ(r.width, c.w) << c.text;
    EXPECT_EQ(r.height, c.h) << c.text;
    EXPECT_DOUBLE_EQ(r.fps, c.fps) << c.text;
    EXPECT_EQ(r.codec, c.codec) << c.text;
  }
}

TEST(LastLive, WrittenAtMostOnceAMinuteAndReadBackAtStart) {
  Offline o;
  const auto path = o.app->cfg.lastStreamPath();
  const auto start = o.clock.now();
  int writes = 0;
  std::string last;
  // Makes 181 calls one second apart, from 0 to 180 s, and counts each time the file's text
  // changes. Writing at most once a minute gives 3 or 4 writes, depending on where the first one
  // falls.
  for (int i = 0; i <= 180; ++i) {
    noteStreamLive(*o.app, o.clock.now());
    auto text = base::readFile(path);
    if (text && *text != last) {
      ++writes;
      last = *text;
    }
    // The in-memory time follows every call exactly, even when the file is not rewritten.
    EXPECT_EQ(lastLiveAt(*o.app), o.clock.now());  // exact in memory every call
    o.clock.advance(1s);
  }
  EXPECT_GE(writes, 3);
  EXPECT_LE(writes, 4);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is mode 0644, no .tmp file is left beside it, and it has no trailing newline.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_NE(last.back(), '\n');

  // The first case is the last text written above, expected to read back as start plus 180 s. The
  // rest show that a Z suffix, a +02:00 offset two hours later for the same instant, fractional
  // seconds and surrounding whitespace are accepted. A space separator, an impossible day and free
  // text are rejected.
  struct Case {
    std::string text;
    std::optional<long long> epoch;
  } cases[] = {
      {last, std::nullopt},  // filled below
      {"2026-05-28T10:00:00Z", 1779962400},
      {" 2026-05-28T12:00:00+02:00\n", 1779962400},
      {"2026-05-28T10:00:00.250Z", 1779962400},
      {"2026-05-28 10:00:00Z", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case gets a new App, so initLastLive reads only that case's file.
    Offline fresh;
    writeText(fresh.app->cfg.lastStreamPath(), cases[i].text);
    initLastLive(*fresh.app);
    auto got = lastLiveAt(*fresh.app);
    if (i == 0) {  // the last write, at 180 s
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, start + 180s);
      continue;
    }
    ASSERT_EQ(got.has_value(), cases[i].epoch.has_value()) << cases[i].text;
    if (got) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), *cases[i].epoch)
          << cases[i].text;
    }
  }
  // A missing file leaves no time and writes nothing to the log.
  Offline none;  // no file: zero, silently
  initLastLive(*none.app);
  EXPECT_FALSE(lastLiveAt(*none.app));
  EXPECT_TRUE(none.log.lines().empty());
}

// Only a JSON boolean false under exactly recording.autoStart turns auto-start off. Empty or
// invalid documents, a missing key, the string "false" and a key with different case all give the
// default of true.
TEST(RecordingPolicy, AutoStartSetting) {
  struct Case {
    std::string doc;
    bool want;
  } cases[] = {
      {"", true},
      {"not json", true},
      {"{}", true},
      {"{\"recording\":{}}", true},
      {"{\"recording\":{\"autoStart\":false}}", false},
      {"{\"recording\":{\"autoStart\":true}}", true},
      {"{\"recording\":{\"autoStart\":\"false\"}}", true},
      {"{\"recording\":{\"autostart\":false}}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRecordingAutoStart(c.doc), c.want) << c.doc;
  Offline o;
  // A missing config file means auto-start is on.
  EXPECT_TRUE(loadRecordingAutoStart(o.app->cfg));  // no file
  o.autoStart(false);
  EXPECT_FALSE(loadRecordingAutoStart(o.app->cfg));
}

// With auto-start off and the flag on, a recording changed 2 s ago is left running, while one 10 s
// old or none at all switches the flag off. With auto-start on, or the flag already off, nothing
// is set and nothing is logged.
TEST(RecordingPolicy, AtBoot) {
  struct Case {
    const char* name;
    bool autoStart;
    bool flag;
    std::optional<std::chrono::seconds> recordingAge;
    std::vector<bool> wantSets;
    const char* wantLog;  // "" for none
  } cases[] = {
      {"off, recording being written", false, true, 2s, {}, "recording: auto-start is off but a recording is in progress — leaving it running"},
      {"off, old recording", false, true, 10s, {false}, "recording: auto-start is off — recording waits for the Record button"},
      {"off, no recording", false, true, std::nullopt, {false}, "recording: auto-start is off — recording waits for the Record button"},
      {"on, flag off", true, false, std::nullopt, {}, ""},
      {"on, flag on", true, true, std::nullopt, {}, ""},
      {"off, flag off", false, false, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    Offline o;
    o.autoStart(c.autoStart);
    if (c.recordingAge) o.recording(*c.recordingAge);
    // The flag answers at once, so the policy never has to wait for the server.
    o.app->recordFlag.get = [&] { return std::optional<bool>(c.flag); };
    applyRecordingAutoStartAtBoot(*o.app, o.waiter());
    EXPECT_EQ(o.sets, c.wantSets) << c.name;
    auto lines = o.log.lines();
    if (*c.wantLog) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], c.wantLog) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
    // Whenever the policy sets the flag, it marks a record-flag reset in the status and notifies
    // observers as "recording policy".
    if (!c.wantSets.empty()) {
      EXPECT_TRUE(o.app->status.takeRecordFlagReset()) << c.name;
      EXPECT_EQ(o.changedBy, std::vector<std::string>{"recording policy"}) << c.name;
    } else {
      EXPECT_FALSE(o.app->status.takeRecordFlagReset()) << c.name;
    }
  }
}

TEST(RecordingPolicy, AtBootWaitsForTheMediaServer) {
  {  // answers after 10 s: applied at the first answer
    Offline o;
    o.autoStart(false);
    auto began = o.clock.mono();
    std::optional<base::MonoTime> appliedAt;
    // The server gives no answer for the first 10 s of fake time and then reports the flag on.
    o.app->recordFlag.get = [&]() -> std::optional<bool> {
      ++o.gets;
      if (o.clock.mono() - began < 10s) return std::nullopt;
      return true;
    };
    o.app->recordFlag.set = [&](bool on) -> base::Result<void> {
      appliedAt = o.clock.mono();
      o.sets.push_back(on);
      return base::ok();
    };
    applyRecordingAutoStartAtBoot(*o.app, o.waiter());
    // Asked every 2 s, at 0, 2, 4, 6, 8 and 10 s, which makes 6 reads; the flag is set at the
    // first answer.
    EXPECT_EQ(o.gets, 6);  // 0, 2, 4, 6, 8, 10 s
    ASSERT_TRUE(appliedAt);
    EXPECT_EQ(*appliedAt - began, 10s);
    EXPECT_EQ(o.sets, std::vector<bool>{false});
  }
  // With no answer at all, the policy asks about 60 times over 120 to 124 s and then gives up
  // without setting anything. It logs only when auto-start is off, because only then was a change
  // pending.
  for (bool autoStart : {false, true}) {  // never answers: gives up after 120 s
    Offline o;
    o.autoStart(autoStart);
    auto began = o.clock.mono();
    o.app->recordFlag.get = [&]() -> std::optional<bool> {
      ++o.gets;
      return std::nullopt;
    };
    applyRecordingAutoStartAtBoot(*o.app, o.waiter());
    EXPECT_GE(o.gets, 60);
    EXPECT_LE(o.gets, 62);
    auto spent = o.clock.mono() - began;
    EXPECT_GE(spent, 120s);
    EXPECT_LE(spent, 124s);
    EXPECT_TRUE(o.sets.empty());
    if (autoStart) {
      EXPECT_TRUE(o.log.lines().empty());
    } else {
      EXPECT_EQ(o.log.lines(), std::vector<std::string>{"recording: auto-start is off but MediaMTX's API did not come up to apply it"});
    }
  }
}

TEST(RecordingPolicy, OnASettingsChange) {
  // Each case gives the flag as the server reports it, the wanted auto-start value, storage's
  // refusal text, and whether set fails.
  struct Case {
    const char* name;
    std::optional<bool> flag;
    bool want;
    std::string refusal;
    bool setFails;
    std::vector<bool> wantSets;
    std::string wantLog;
  } cases[] = {
      {"arms", false, true, "", false, {true}, "recording: auto-start is on — recording starts with the feed"},
      {"storage refuses", false, true, "The card is full.", false, {},
       "recording: auto-start is on but recording cannot be armed: The card is full."},
      {"server refuses", false, true, "", true, {true},
       "recording: could not apply the auto-start setting: mediamtx returned 500"},
      {"unreachable", std::nullopt, true, "", false, {},
       "recording: auto-start changed but MediaMTX's API is not reachable — the setting applies when video next starts"},
      {"already so", true, true, "", false, {}, ""},
  };
  for (const auto& c : cases) {
    Offline o;
    // A nullopt flag stands for a server that cannot be reached, so the change is only logged and
    // nothing is set.
    o.app->recordFlag.get = [&] { return c.flag; };
    o.app->recordFlag.allows = [&] { return c.refusal; };
    o.app->recordFlag.set = [&](bool on) -> base::Result<void> {
      o.sets.push_back(on);
      if (c.setFails) return base::Error("mediamtx returned 500");
      return base::ok();
    };
    applyRecordingAutoStartChange(*o.app, c.want);
    EXPECT_EQ(o.sets, c.wantSets) << c.name;
    auto lines = o.log.lines();
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.wantLog}) << c.name;
    }
    // A record-flag reset is marked only when the flag is armed, which is the one case whose log
    // line says it starts with the feed.
    EXPECT_EQ(o.app->status.takeRecordFlagReset(), c.wantLog.find("starts with the feed") != std::string::npos)
        << c.name;
  }
}

TEST(RecordingPolicy, SettingsWriteStartsTheChangeOnlyWhenItDiffers) {
  // The flag starts on, which matches the default auto-start, so the boot policy does nothing.
  Served v(true);
  auto& media = v.media;
  auto& s = *v.s;
  const auto& cookie = v.cookie;
  // The boot policy (auto-start on by default, flag on) leaves it alone.
  ASSERT_TRUE(waitUntil([&] { return media.count("GET", "/v3/config/paths/get/dravel") >= 1; }));
  auto post = [&](const std::string& body) {
    auto a = s.req("POST", "/api/config", cookie + kJSON, body);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;
  };
  post("{\"recording\":{\"autoStart\":true}}");  // unchanged: nothing happens
  post("{\"recording\":{\"autoStart\":false}}");
  EXPECT_TRUE(waitUntil([&] { return !media.recordFlag(); }));
  EXPECT_TRUE(waitUntil([&] { return s.log.contains("recording: auto-start is off — recording waits for the Record button"); }));
  // Exactly one PATCH is sent, for the off change; the unchanged post sent none.
  EXPECT_EQ(media.count("PATCH", "/v3/config/paths/patch/dravel"), 1);
}

// The record flag lives in the media server and resets when it restarts. A
// restart quick enough to fall between two reads leaves no failed read
// behind: the read that finds the flag off while the owner wants recording
// arms it again at once. Off by the owner stays off. Reads here go through
// the record route, which reads the flag the same way the status does.
TEST(RecordingPolicy, ArmedAgainWhenTheMediaServerRestartsBetweenTwoReads) {
  Served v;
  auto& media = v.media;
  auto& s = *v.s;
  const auto& cookie = v.cookie;
  const std::string kPatch = "/v3/config/paths/patch/dravel";
  const std::string kArmedAgain =
      "recording: the media server restarted and had turned recording off — recording armed again";
  // The server comes back at once with its flag off, with no failed read in between.
  auto restart = [&] {  // the server comes back at once with its flag off
    std::lock_guard lock(media.mu);
    media.record = false;
  };
  auto serverFlag = [&] {
    std::lock_guard lock(media.mu);
    return media.record;
  };
  auto read = [&] {
    auto a = s.req("GET", "/api/record", cookie);
    return a ? a->body : std::string("no answer");
  };
  auto count = [&](const std::string& line) {
    int n = 0;
    for (const auto& l : s.log.lines()) n += l == line;
    return n;
  };
  // There is no re-arm in progress, read under armMu.
  auto settled = [&] {  // no re-arm under way
    std::lock_guard lock(s.app->media->armMu);
    return !s.app->media->rearming;
  };

  // The first PATCH arms the flag. The re-arm after the restart is the second.
  ASSERT_EQ(s.req("POST", "/api/record", cookie + kJSON, "{\"on\":true}")->status, 200);
  ASSERT_TRUE(serverFlag());
  restart();
  read();
  EXPECT_TRUE(waitUntil(serverFlag)) << "awaited the flag armed again";
  EXPECT_TRUE(waitUntil([&] { return count(kArmedAgain) == 1; })) << "awaited the log line once";
  EXPECT_EQ(media.count("PATCH", kPatch), 2);
  EXPECT_EQ(read(), "{\"on\":true}\n");

  // Storage refuses: the refusal is logged once, not at every read, and
  // recording is armed as soon as storage allows it.
  ASSERT_TRUE(waitUntil(settled));
  std::atomic<bool> full{true};
  // The flag is an atomic because the service's threads call allows while the test flips it.
  s.app->recordFlag.allows = [&] { return full ? std::string("The card is full.") : std::string(); };
  restart();
  const std::string kRefused = "recording: the media server restarted but recording cannot be armed again: The card is full.";
  read();
  ASSERT_TRUE(waitUntil([&] { return count(kRefused) == 1; })) << "awaited the refusal in the log";
  // Further reads while storage refuses add neither log lines nor PATCHes.
  for (int i = 0; i < 3; ++i) read();
  EXPECT_TRUE(waitUntil(settled));
  EXPECT_EQ(count(kRefused), 1);
  EXPECT_EQ(media.count("PATCH", kPatch), 2);
  full = false;
  // Once storage allows, the next read arms the flag, making the third PATCH.
  read();
  EXPECT_TRUE(waitUntil(serverFlag)) << "awaited the flag armed once storage allows";
  EXPECT_TRUE(waitUntil([&] { return count(kArmedAgain) == 2; }));

  // Off by the owner: a restart changes nothing and nothing is armed.
  ASSERT_EQ(s.req("POST", "/api/record", cookie + kJSON, "{\"on\":false}")->status, 200);
  restart();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read(), "{\"on\":false}\n");
  EXPECT_TRUE(waitUntil(settled));
  // The owner's off is the fourth PATCH. The restart that follows adds none, because off was the
  // owner's wish.
  EXPECT_EQ(media.count("PATCH", kPatch), 4);
  EXPECT_FALSE(serverFlag());
  EXPECT_EQ(count(kArmedAgain), 2);
}

// The owner's change stands when the media server refuses it (the answer
// still says it failed): once the server answers again, the flag is brought
// to the owner's wish, or left so when it already is, and nothing switches
// it back behind the owner's back. The same over MQTT.
TEST(RecordingPolicy, TheOwnersRefusedChangeStaysWanted) {
  struct Case {
    const char* name;
    bool before;       // the flag, as the owner set it
    bool ask;          // the owner's change, refused
    bool overMqtt;     // asked over MQTT, not the record route
    bool backWith;     // the flag the server comes back with
    const char* line;  // logged when the change is applied later; "" for none
  } cases[] = {
      {"off refused, back with off", true, false, false, false, ""},
      {"off refused, back with on", true, false, false, true,
       "recording: the media server took the change it had refused (mediamtx returned 503) — recording switched off "
       "as asked"},
      {"on refused, back with off", false, true, false, false,
       "recording: the media server took the change it had refused (mediamtx returned 503) — recording armed as "
       "asked"},
      {"off refused over MQTT, back with off", true, false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served v;
    auto& media = v.media;
    auto& s = *v.s;
    const auto& cookie = v.cookie;
    const std::string kPatch = "/v3/config/paths/patch/dravel";
    auto post = [&](bool on) {
      auto a = s.req("POST", "/api/record", cookie + kJSON, on ? "{\"on\":true}" : "{\"on\":false}");
      return a ? a->status : 0;
    };
    auto serverFlag = [&] {
      std::lock_guard lock(media.mu);
      return media.record;
    };
    auto read = [&] { (void)s.req("GET", "/api/record", cookie); };
    auto settled = [&] {
      std::lock_guard lock(s.app->media->armMu);
      return !s.app->media->rearming;
    };
    // The owner's first wish is applied normally before the server starts refusing.
    ASSERT_EQ(post(c.before), 200);
    ASSERT_EQ(serverFlag(), c.before);

    {  // the server is restarting
      std::lock_guard lock(media.mu);
      media.patchStatus = 503;
    }
    // Marks where the refused change begins, so the final check covers only the requests sent
    // after it.
    const size_t refusedAt = media.requests().size();
    if (c.overMqtt) {
      // Over MQTT the refusal comes back as an error with the server's message, instead of a 502.
      auto r = mqttSetRecording(*s.app, c.ask);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "mediamtx returned 503");
    } else {
      auto a = s.req("POST", "/api/record", cookie + kJSON, c.ask ? "{\"on\":true}" : "{\"on\":false}");
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 502);
      EXPECT_EQ(a->body, "mediamtx returned 503\n");
    }
    {  // back
      std::lock_guard lock(media.mu);
      media.patchStatus = 200;
      // The server comes back accepting changes, with a flag that may or may not already match the
      // owner's refused wish.
      media.record = c.backWith;
    }
    // One read is enough to bring the flag to the owner's wish.
    read();
    EXPECT_TRUE(waitUntil([&] { return serverFlag() == c.ask; })) << "awaited the flag as the owner asked";
    if (*c.line) {
      EXPECT_TRUE(waitUntil([&] { return s.log.contains(c.line); })) << "awaited: " << c.line;
    }
    // More reads must not switch the flag back, or PATCH it to anything else.
    for (int i = 0; i < 3; ++i) read();
    EXPECT_TRUE(waitUntil(settled));
    EXPECT_EQ(serverFlag(), c.ask);
    EXPECT_EQ(s.req("GET", "/api/record", cookie)->body, c.ask ? "{\"on\":true}\n" : "{\"on\":false}\n");
    // Since the refusal the flag was only ever asked to be what the owner wants.
    auto seen = media.requests();
    // Every PATCH after the refusal asks only for the value the owner wanted.
    for (size_t i = refusedAt; i < seen.size(); ++i) {
      if (seen[i].method == "PATCH" && seen[i].path == kPatch) {
        EXPECT_EQ(seen[i].body, c.ask ? "{\"record\":true}" : "{\"record\":false}");
      }
    }
  }
}
