// The stand-in media server, driven through its own C++ fixture and read and
// fed by the real ffmpeg and ffprobe.
#include "base/testing.h"
#include "standin.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace mediastandin {
namespace {

using Clock = std::chrono::steady_clock;

using base::testing::TempDir;

std::unique_ptr<StandIn> startStandIn(const fs::path& captures, bool feed, double segmentSeconds = 0) {
  Options o;
  o.capturesDir = captures;
  o.feed = feed;
  o.segmentSeconds = segmentSeconds;
  auto s = StandIn::start(o);
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Runs a program to completion under a time limit. If the program cannot be run at all, the error
// is noted as a test failure and a default RunResult comes back, so callers can always read out
// and err.
base::RunResult run(std::vector<std::string> argv, std::chrono::seconds timeout = 60s) {
  base::RunSpec runSpec;
  runSpec.argv = std::move(argv);
  runSpec.timeout = timeout;
  auto r = base::runProgram(runSpec);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return *r;
}

// Probes only the first video stream over RTSP/TCP. With default=nw=1 the fields come out as bare
// key=value lines, such as "width=1280", which the tests look for as substrings. The 2000000
// limits bound how much ffprobe reads before it reports.
base::RunResult probe(const std::string& url) {
  return run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-analyzeduration", "2000000", "-probesize",
              "2000000", "-select_streams", "v:0", "-show_entries", "stream=width,height,avg_frame_rate,codec_name",
              "-of", "default=nw=1", url});
}

// Forwards to the shared polling helper with the default patience, so each test can write
// eventually([&]{...}) with a condition and no limit.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = base::testing::kPatience) {
  return base::testing::eventually(f, limit);
}

struct Recording {
  std::string name;
  uintmax_t size = 0;
};

// A missing or unreadable directory gives an empty list, because the error code absorbs the
// failure and the loop never runs. Names carry fixed-width digit fields, so sorting by name also
// orders recordings by start time.
std::vector<Recording> recordings(const fs::path& dir) {
  std::vector<Recording> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    out.push_back({e.path().filename().string(), e.file_size(ec)});
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// The first n top-level box types of an MP4 file.
std::vector<std::string> firstBoxes(const fs::path& file, int n) {
  // Walks the top-level boxes by their 8-byte headers: a 4-byte big-endian size, then a 4-byte
  // type. Each box's size moves the offset to the next header; for example, an ftyp of size 32 at
  // offset 0 puts the next box at 32.
  std::vector<std::string> out;
  std::ifstream in(file, std::ios::binary);
  uint64_t off = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char h[8];
    in.seekg(static_cast<std::streamoff>(off));
    // A short read (end of file, or a truncated header) ends the list early, so a file still being
    // written can give fewer than n names.
    if (!in.read(reinterpret_cast<char*>(h), 8)) break;
    uint64_t size = (uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    out.emplace_back(reinterpret_cast<char*>(h + 4), 4);
    // Size 0 means the box runs to the end of the file, so no header follows it.
    if (size == 0) break;
    off += size;
  }
  return out;
}

// The name form recordings get: "dravel-" date "-" time "-" microseconds
// ".mp4"; answers the local start time it names.
std::optional<std::time_t> nameTime(const std::string& name) {
  // Only the first six digits after the time are required; \d* accepts any further digits. Only
  // the date and time groups feed the result.
  static const std::regex form(R"(^dravel-(\d{8})-(\d{6})-(\d{6})\d*\.mp4$)");
  std::smatch m;
  if (!std::regex_match(name, m, form)) return std::nullopt;
  std::tm tm{};
  // Joins the eight date digits and six time digits with a space to match the format; the fraction
  // digits play no part.
  if (!strptime((m[1].str() + " " + m[2].str()).c_str(), "%Y%m%d %H%M%S", &tm)) return std::nullopt;
  // tm_isdst of -1 lets mktime decide whether daylight saving applies, so the name is read as
  // local wall-clock time.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// A transport error gives JSON null, and a body that does not parse gives a discarded value,
// because parsing is told not to throw. Callers test is_object() or compare fields, which then
// fail instead of aborting the test.
nlohmann::json jsonOf(const base::Result<HttpAnswer>& ans) {
  if (!ans) return nullptr;
  return nlohmann::json::parse(ans->body, nullptr, false);
}

// Options for helper children whose standard error the test never reads.
base::Child::Options quietChild() {
  base::Child::Options o;
  o.pipeStderr = false;
  return o;
}

// A publisher of a small test picture to a path of the stand-in.
base::Child publish(const StandIn& s, const std::string& path) {
  // -re paces the test picture at real time: 640x360 at 25 frames per second. -g 25 puts a key
  // frame every 25 frames, one per second. The stream is pushed over RTSP/TCP to the chosen path.
  auto c = base::Child::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc2=size=640x360:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
       "-pix_fmt", "yuv420p", "-f", "rtsp", "-rtsp_transport", "tcp", s.rtspURL(path)},
      quietChild());
  // A failed start is noted but still returns an empty Child, so the test goes on to its next
  // assertion.
  EXPECT_TRUE(c.ok()) << (c ? "" : c.error().message());
  return c ? std::move(*c) : base::Child();
}

// Checks that the synthetic feed reads as H.264 at 1280x720 and 30 fps, and that paths nobody
// publishes answer RTSP 404, which shows in ffprobe's stderr.
TEST(MediaStandIn, FeedReadsAsH264AndUnpublishedPathsAreNotFound) {
  TempDir tmp;
  auto s = startStandIn(tmp.path / "captures", /*feed=*/true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->waitReady("dravel", true)) << s->logText();

  auto r = probe(s->rtspURL("dravel"));
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_NE(r.out.find("codec_name=h264"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("width=1280"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("height=720"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("avg_frame_rate=30/1"), std::string::npos) << r.out;

  for (const char* path : {"broadcast", "other"}) {
    auto miss = probe(s->rtspURL(path));
    EXPECT_FALSE(miss.success()) << path;
    EXPECT_NE(miss.err.find("404 Not Found"), std::string::npos) << path << ": " << miss.err;
  }
}

TEST(MediaStandIn, PublishedBroadcastReachesReadersWhoAreClosedWhenItLeaves) {
  TempDir tmp;
  auto s = startStandIn(tmp.path / "captures", /*feed=*/false);
  ASSERT_TRUE(s);
  auto pub = publish(*s, "broadcast");
  ASSERT_TRUE(s->waitReady("broadcast", true)) << s->logText();
  EXPECT_FALSE(s->pathState("dravel")->at("ready").get<bool>());

  auto r = probe(s->rtspURL("broadcast"));
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_NE(r.out.find("codec_name=h264"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("width=640"), std::string::npos) << r.out;

  // A long-running reader shows in the path state and is closed when the
  // publisher goes.
  auto reader = base::Child::start({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                    s->rtspURL("broadcast"), "-f", "null", "-"},
                                   quietChild());
  ASSERT_TRUE(reader.ok());
  // The reader shows up in the path state only once its RTSP session is set up, so the test polls
  // until exactly one rtspSession appears.
  ASSERT_TRUE(eventually([&] {
    auto st = s->pathState("broadcast");
    return st && st->at("readers").size() == 1 && st->at("readers")[0].at("type") == "rtspSession";
  })) << s->logText();
  auto before = s->pathState("broadcast");
  EXPECT_GT(before->at("bytesReceived").get<int64_t>(), 0);

  // SIGINT lets the publisher's ffmpeg end its RTSP session itself. The wait reaps it before the
  // test checks that the path went unready.
  pub.signalGroup(SIGINT);
  pub.wait();
  EXPECT_TRUE(s->waitReady("broadcast", false));
  std::optional<int> ended;
  EXPECT_TRUE(eventually([&] { return (ended = reader->tryWait()).has_value(); }))
      << "reader still running after the publisher left";
  auto after = s->pathState("broadcast");
  EXPECT_TRUE(after->at("readers").empty());
  EXPECT_TRUE(after->at("tracks").empty());
}

TEST(MediaStandIn, ControlApiFollowsTheFeed) {
  TempDir tmp;
  auto s = startStandIn(tmp.path / "captures", /*feed=*/false);
  ASSERT_TRUE(s);

  // With no feed, dravel still exists and answers, with ready false and no tracks or readers.
  auto idle = jsonOf(s->api("GET", "/v3/paths/get/dravel"));
  ASSERT_TRUE(idle.is_object());
  EXPECT_EQ(idle["ready"], false);
  EXPECT_TRUE(idle["tracks"].empty());
  EXPECT_TRUE(idle["readers"].empty());

  ASSERT_TRUE(s->startFeed().ok());
  ASSERT_TRUE(eventually([&] { return jsonOf(s->api("GET", "/v3/paths/get/dravel"))["ready"] == true; }))
      << s->logText();
  auto a = jsonOf(s->api("GET", "/v3/paths/get/dravel"));
  EXPECT_EQ(a["tracks"], nlohmann::json::array({"H264"}));
  const auto received = a["bytesReceived"].get<int64_t>();
  // bytesReceived must keep rising while the feed runs, not only be non-zero once.
  EXPECT_TRUE(eventually([&] {
    auto b = jsonOf(s->api("GET", "/v3/paths/get/dravel"));
    return b.is_object() && b["bytesReceived"].get<int64_t>() > received;
  })) << "awaited bytesReceived to grow past " << received;

  ASSERT_TRUE(s->stopFeed().ok());
  EXPECT_TRUE(eventually([&] { return jsonOf(s->api("GET", "/v3/paths/get/dravel"))["ready"] == false; }));

  // The other answers of the control API.
  EXPECT_EQ(s->api("GET", "/v3/paths/get/nothere")->status, 404);
  // broadcast is known to the API even with no publisher, unlike nothere.
  EXPECT_EQ(s->api("GET", "/v3/paths/get/broadcast")->status, 200);
  EXPECT_EQ(jsonOf(s->api("GET", "/v3/config/paths/get/dravel"))["record"], false);
  // A record value that is not a boolean and a body that is not JSON are both refused with 400.
  EXPECT_EQ(s->api("PATCH", "/v3/config/paths/patch/dravel", R"({"record":"yes"})")->status, 400);
  EXPECT_EQ(s->api("PATCH", "/v3/config/paths/patch/dravel", "not json")->status, 400);
  auto patched = s->api("PATCH", "/v3/config/paths/patch/dravel", R"({"record":true})");
  EXPECT_EQ(patched->status, 200);
  EXPECT_EQ(jsonOf(s->api("GET", "/v3/config/paths/get/dravel"))["record"], true);
  // Patching dravel leaves broadcast's record flag alone.
  EXPECT_EQ(jsonOf(s->api("GET", "/v3/config/paths/get/broadcast"))["record"], false);
}

TEST(MediaStandIn, RecordFlagWritesAGrowingFragmentedMp4AndOffStopsIt) {
  TempDir tmp;
  const auto caps = tmp.path / "captures";
  auto s = startStandIn(caps, /*feed=*/true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->waitReady("dravel", true)) << s->logText();
  EXPECT_TRUE(recordings(caps).empty());

  // The time is taken before the flag is set. The recording's name time must then be within 30
  // seconds of it, which allows for start-up delay and clock rounding.
  const auto started = std::time(nullptr);
  ASSERT_TRUE(s->setRecord(true).ok());
  ASSERT_TRUE(eventually([&] {
    auto r = recordings(caps);
    return r.size() == 1 && r[0].size > 0;
  })) << s->logText();
  const auto name = recordings(caps)[0].name;
  auto when = nameTime(name);
  ASSERT_TRUE(when) << name;
  EXPECT_LE(std::llabs(static_cast<long long>(*when - started)), 30) << name;

  // It grows and keeps a fresh modification time while the flag is on; the
  // recorder is not one of the path's readers.
  auto first = recordings(caps)[0].size;
  // More than 50000 bytes of growth shows that fragments keep arriving, not just the file header.
  ASSERT_TRUE(eventually([&] { return recordings(caps)[0].size > first + 50000; }));
  // Fragments come at least every second: the modification time moves on.
  auto written = fs::last_write_time(caps / name);
  EXPECT_TRUE(eventually([&] { return fs::last_write_time(caps / name) > written; })) << "the recording stopped growing";
  EXPECT_TRUE(s->pathState("dravel")->at("readers").empty());
  auto boxes = firstBoxes(caps / name, 3);
  // A fragmented MP4 begins with ftyp and moov, followed by the first moof fragment, so it can be
  // read while it is still being written.
  EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", "moov", "moof"}));

  ASSERT_TRUE(s->setRecord(false).ok());
  // The recorder closes its file: it holds still for a whole second, and
  // then no longer grows.
  std::vector<Recording> stopped;
  // Each try takes two listings one second apart. It succeeds only when there is still exactly one
  // file and its size did not change between them.
  ASSERT_TRUE(eventually([&] {
    auto before = recordings(caps);
    std::this_thread::sleep_for(1s);
    stopped = recordings(caps);
    return stopped.size() == 1 && before.size() == 1 && stopped[0].size == before[0].size;
  })) << "awaited the recording to stop growing after the flag went off";
  // A further 2.5 s with no growth rules out a pause between fragments that merely looked like a
  // stop.
  std::this_thread::sleep_for(2500ms);
  auto later = recordings(caps);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].size, stopped[0].size) << "recording still growing after the flag went off";

  // The finished file is probed directly, which shows it is readable after the recorder closed it.
  auto r = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                "-of", "default=nw=1", (caps / name).string()});
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_NE(r.out.find("codec_name=h264"), std::string::npos);
  EXPECT_NE(r.out.find("width=1280"), std::string::npos);
}

TEST(MediaStandIn, RecordingWaitsForThePublisherAndSplitsIntoSegments) {
  TempDir tmp;
  const auto caps = tmp.path / "captures";
  // Two-second segments let at least three files appear within the polling limit.
  auto s = startStandIn(caps, /*feed=*/false, /*segmentSeconds=*/2);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->setRecord(true).ok());
  // With the flag on but no publisher, no file may appear during this wait.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(recordings(caps).empty()) << "a recording without a publisher";

  ASSERT_TRUE(s->startFeed().ok());
  ASSERT_TRUE(eventually([&] { return recordings(caps).size() >= 3; })) << s->logText();
  ASSERT_TRUE(s->stopFeed().ok());
  ASSERT_TRUE(s->waitReady("dravel", false));
  // Gives the recorder time to close its last segment before the files are checked.
  std::this_thread::sleep_for(1s);

  auto files = recordings(caps);
  for (const auto& f : files) {
    EXPECT_TRUE(nameTime(f.name)) << f.name;
    EXPECT_EQ(firstBoxes(caps / f.name, 3), (std::vector<std::string>{"ftyp", "moov", "moof"})) << f.name;
    // Every segment begins with a keyframe, so it plays from its start.
    auto first = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                      "frame=key_frame", "-of", "default=nw=1", (caps / f.name).string()});
    EXPECT_NE(first.out.find("key_frame=1"), std::string::npos) << f.name << ": " << first.out << first.err;
  }
  // A finished segment plays on its own.
  auto r = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                (caps / files[1].name).string()});
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_GT(std::atof(r.out.c_str()), 0.5) << r.out;
  // With the feed gone nothing is written any more.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(recordings(caps).size(), files.size());
}

TEST(MediaStandIn, FailureSwitchesSpoilTheControlApiAndRequestsAreLogged) {
  TempDir tmp;
  auto s = startStandIn(tmp.path / "captures", /*feed=*/false);
  ASSERT_TRUE(s);

  struct Case {
    Route route;
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {Route::PathsGet, "GET", "/v3/paths/get/dravel", ""},
      {Route::ConfigGet, "GET", "/v3/config/paths/get/dravel", ""},
      {Route::ConfigPatch, "PATCH", "/v3/config/paths/patch/dravel", R"({"record":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // 503 instead of the default 500 shows that the chosen status is the one the spoiled route
    // answers with.
    ASSERT_TRUE(s->setFault(c.route, Fault::Fail, 503).ok());
    EXPECT_EQ(s->api(c.method, c.target, c.body)->status, 503);
    // Only the chosen route is spoiled.
    for (const auto& other : cases) {
      // Only GET routes are tried as bystanders, so this check never changes the record flag.
      if (other.route != c.route && std::string(other.method) == "GET") {
        EXPECT_EQ(s->api(other.method, other.target)->status, 200) << other.target;
      }
    }

    ASSERT_TRUE(s->setFault(c.route, Fault::BadJSON).ok());
    auto bad = s->api(c.method, c.target, c.body);
    EXPECT_EQ(bad->status, 200);
    EXPECT_TRUE(nlohmann::json::parse(bad->body, nullptr, false).is_discarded()) << bad->body;

    ASSERT_TRUE(s->setFault(c.route, Fault::Stall).ok());
    auto t0 = Clock::now();
    // The 1500 ms client timeout must run out. The 1400 ms lower bound allows for timer slack
    // while still proving the request was held.
    auto stalled = s->api(c.method, c.target, c.body, 1500ms);
    EXPECT_FALSE(stalled.ok());
    EXPECT_GE(Clock::now() - t0, 1400ms);

    // A stalled request is released when the switch goes off.
    std::thread later([&] {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(s->setFault(c.route, Fault::None).ok());
    });
    auto released = s->api(c.method, c.target, c.body, 10s);
    later.join();
    ASSERT_TRUE(released.ok()) << released.error().message();
    EXPECT_EQ(released->status, 200);
  }
  // The record change that got through took effect: the last PATCH of the table.
  EXPECT_EQ(jsonOf(s->api("GET", "/v3/config/paths/get/dravel"))["record"], true);

  // Route::All spoils every route at once, with the default status 500.
  ASSERT_TRUE(s->setFault(Route::All, Fault::Fail).ok());
  for (const auto& c : cases) EXPECT_EQ(s->api(c.method, c.target, c.body)->status, 500) << c.target;
  ASSERT_TRUE(s->clearFaults().ok());
  for (const auto& c : cases) EXPECT_EQ(s->api(c.method, c.target, c.body)->status, 200) << c.target;

  // After clearing, the log holds exactly the two requests that follow, in the order they arrived,
  // with the PATCH body kept verbatim.
  ASSERT_TRUE(s->clearRequests().ok());
  ASSERT_EQ(s->api("PATCH", "/v3/config/paths/patch/dravel", R"({"record":false})")->status, 200);
  ASSERT_EQ(s->api("GET", "/v3/paths/get/dravel")->status, 200);
  auto log = s->requests();
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 2u) << log->dump();
  EXPECT_EQ((*log)[0]["method"], "PATCH");
  EXPECT_EQ((*log)[0]["path"], "/v3/config/paths/patch/dravel");
  EXPECT_EQ((*log)[0]["body"], R"({"record":false})");
  EXPECT_EQ((*log)[1]["method"], "GET");
  EXPECT_EQ((*log)[1]["path"], "/v3/paths/get/dravel");
}

TEST(MediaStandIn, SigtermEndsItCleanlyWithItsFfmpegChildren) {
  TempDir tmp;
  const auto caps = tmp.path / "captures";
  auto s = startStandIn(caps, /*feed=*/true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->waitReady("dravel", true)) << s->logText();
  ASSERT_TRUE(s->setRecord(true).ok());
  // Recording is on and a file has data, so stop has both the feed ffmpeg and the recorder to end.
  ASSERT_TRUE(eventually([&] { return !recordings(caps).empty() && recordings(caps)[0].size > 0; })) << s->logText();

  auto res = s->stop();
  EXPECT_FALSE(res.killed) << s->logText();
  EXPECT_TRUE(WIFEXITED(res.waitStatus) && WEXITSTATUS(res.waitStatus) == 0)
      << base::describeWaitStatus(res.waitStatus) << "\n" << s->logText();
  EXPECT_EQ(res.leftovers, 0);
  EXPECT_NE(s->logText().find("record: closed"), std::string::npos) << s->logText();
  // The ports are closed.
  EXPECT_FALSE(httpRequest(s->apiPort(), "GET", "/v3/paths/get/dravel", "", 2s).ok());
}

// The stand-in with its WebRTC port and the feed published; null (and a
// failure noted) when it does not get there.
std::unique_ptr<StandIn> startWithWhep(const fs::path& captures) {
  Options o;
  o.capturesDir = captures;
  o.feed = true;
  o.whep = true;
  auto started = StandIn::start(o);
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  auto s = std::move(*started);
  // Needs both a WHEP port and a ready feed. Returning null here ends the test at its ASSERT_TRUE,
  // with the log in the failure.
  if (s->whepPort() <= 0 || !s->waitReady("dravel", true)) {
    ADD_FAILURE() << "no WebRTC port or no feed: " << s->logText();
    return nullptr;
  }
  return s;
}

TEST(MediaStandIn, WhepServesTheFeedToAWebRtcPlayer) {
  TempDir tmp;
  auto s = startWithWhep(tmp.path / "captures");
  ASSERT_TRUE(s);

  // A GStreamer WebRTC player offers, plays a few decoded frames and leaves
  // with DELETE.
  auto r = run({WHEPCLIENT_PROGRAM, "--frames", "10", "--timeout", "60", "--state-url",
                s->apiBase() + "/v3/paths/get/dravel", s->whepBase() + "/dravel/whep"},
               90s);
  auto out = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << r.out << r.err << s->logText();
  EXPECT_TRUE(r.success()) << r.out << "\n" << s->logText();
  EXPECT_EQ(out["status"], 201);
  // rfind with position 0 can match only at the start, so this checks that the session location
  // begins with "/dravel/whep/".
  EXPECT_EQ(out["location"].get<std::string>().rfind("/dravel/whep/", 0), 0u) << out["location"];
  EXPECT_GE(out["frames"].get<int>(), 10);
  EXPECT_EQ(out["width"], 1280);
  EXPECT_EQ(out["height"], 720);
  ASSERT_TRUE(out["state"].is_object());
  ASSERT_EQ(out["state"]["readers"].size(), 1u);
  EXPECT_EQ(out["state"]["readers"][0]["type"], "webRTCSession");
  EXPECT_EQ(out["deleteStatus"], 200);
  // The player's DELETE removed its session from the path's readers.
  EXPECT_TRUE(s->pathState("dravel")->at("readers").empty());
  // The session sent nothing before the player was there, and began with
  // a key frame.
  EXPECT_NE(s->logText().find("key frame out first"), std::string::npos) << s->logText();

  // The other answers of the WHEP port.
  const int port = s->whepPort();
  // An offer to a path with no publisher is refused with 404.
  auto offerless = httpRequest(port, "POST", "/broadcast/whep", "v=0\r\n", 60s, "application/sdp");
  EXPECT_EQ(offerless->status, 404) << "no publisher on broadcast";
  EXPECT_EQ(httpRequest(port, "GET", "/dravel/whep")->status, 405);
  EXPECT_EQ(httpRequest(port, "DELETE", "/dravel/whep/no-such-session")->status, 404);
  EXPECT_EQ(httpRequest(port, "POST", "/other/whep", "v=0\r\n", 60s, "application/sdp")->status, 404);
  auto options = httpRequest(port, "OPTIONS", "/dravel/whep");
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->headers["access-control-allow-origin"], "*");
  ASSERT_TRUE(s->setFault(Route::Whep, Fault::Fail).ok());
  // The Whep switch spoils even OPTIONS on the WebRTC port.
  EXPECT_EQ(httpRequest(port, "OPTIONS", "/dravel/whep")->status, 500);

  // The WebRTC side does not keep it from ending cleanly.
  auto res = s->stop();
  EXPECT_FALSE(res.killed) << s->logText();
  EXPECT_TRUE(WIFEXITED(res.waitStatus) && WEXITSTATUS(res.waitStatus) == 0) << s->logText();
  EXPECT_EQ(res.leftovers, 0);
}

// Everything a child writes to its standard output, until it closes it.
std::string readAll(int fd) {
  // Blocks until the child closes its stdout. Reads interrupted by a signal are retried; any other
  // error ends the read like end of file, returning what was read so far.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(MediaStandIn, WhepMediaSwitchConnectsSessionsButSendsNothingUntilOnAgain) {
  TempDir tmp;
  auto s = startWithWhep(tmp.path / "captures");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->setWhepMedia(false).ok());
  EXPECT_EQ(s->state()->at("whepMedia"), false);

  // A player offers while media is held back: it is answered and its peer
  // connects, but what the feed brings (key frames included) stays here.
  base::Child::Options co;
  // stdout is piped so the test can read the player's JSON result.
  co.pipeStdout = true;
  co.pipeStderr = false;
  auto player = base::Child::start(
      {WHEPCLIENT_PROGRAM, "--frames", "5", "--timeout", "120", s->whepBase() + "/dravel/whep"}, co);
  ASSERT_TRUE(player.ok()) << player.error().message();
  nlohmann::json session;
  const bool withheld = eventually([&] {
    auto st = s->state();
    if (!st) return false;
    for (const auto& x : st->value("whepSessions", nlohmann::json::array())) {
      // 1.5 Mbit/s in packets of at most 1200 bytes, a key frame every
      // second: some two seconds' worth.
      if (x.value("connected", false) && x.value("withheld", 0) >= 300) {
        session = x;
        return true;
      }
    }
    return false;
  });
  ASSERT_TRUE(withheld) << s->state()->dump() << "\n" << s->logText();
  // Nothing may have been sent, key frames included, while the switch held media back.
  EXPECT_EQ(session["sent"], 0) << session.dump();
  EXPECT_FALSE(player->tryWait().has_value()) << "the player ended while the switch held media back";
  EXPECT_NE(s->logText().find("media held back by the test switch"), std::string::npos) << s->logText();

  // Switched back on: the same session goes on from a key frame and the
  // player decodes its frames.
  ASSERT_TRUE(s->setWhepMedia(true).ok());
  // The output is read before waiting. This way the player can never block on a full pipe while
  // the test waits for it to exit.
  const std::string out = readAll(player->stdoutFd());
  const int status = player->wait();
  auto res = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(res.is_object()) << out << s->logText();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\n" << s->logText();
  EXPECT_EQ(res["status"], 201);
  EXPECT_GE(res["frames"].get<int>(), 5) << out;
  EXPECT_EQ(res["width"], 1280);
  EXPECT_EQ(s->state()->at("whepMedia"), true);
  // One session all along: the picture came back without a new offer.
  auto reqs = s->requests();
  ASSERT_TRUE(reqs.ok());
  int offers = 0;
  // Each comparison adds 1 or 0, counting POST offers to /dravel/whep. Exactly one shows the
  // picture returned on the same session.
  for (const auto& r : *reqs) offers += r["method"] == "POST" && r["path"] == "/dravel/whep";
  EXPECT_EQ(offers, 1) << reqs->dump();

  // Without a WebRTC port there is nothing to switch.
  Options plain;
  plain.capturesDir = tmp.path / "plain";
  auto other = StandIn::start(plain);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_FALSE((*other)->setWhepMedia(false).ok());
}

}  // namespace
}  // namespace mediastandin
