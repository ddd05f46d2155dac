#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include "base/files.h"
#include "config.h"
#include "outsidemedia_testing.h"
#include "status.h"
#include "base/testing.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

// A gather against sources the test drives.
struct Gatherer {
  TempRoot root;
  std::unique_ptr<App> app;
  base::FakeClock clock;
  GatherState st;
  std::optional<MediaPath> path;
  std::optional<NewestRecording> newest;

  Gatherer() {
    auto cfg = base::Config::underRoot(root.path);
    app = std::make_unique<App>(cfg, base::Logger([](std::string_view) {}), clock);
    app->status.mediaPath = [this] { return path; };
    app->status.newestRecording = [this] { return newest; };
  }
  Status pass() {
    auto s = gather(*app, st, clock.now(), clock.mono());
    clock.advance(1s);
    return s;
  }
};

}  // namespace

TEST(Gather, BitRateFromTheByteCounter) {
  Gatherer g;
  g.path = MediaPath{true, {"H264"}, 1'000'000, 2};
  auto s = g.pass();
  EXPECT_TRUE(s.stream.online);
  EXPECT_EQ(s.stream.codec, "H264");
  EXPECT_EQ(s.stream.readers, 2);
  EXPECT_EQ(s.stream.bitrateMbps, 0);  // first pass
  g.path->bytesReceived += 1'000'000;  // 8 Mbit in one second
  EXPECT_DOUBLE_EQ(g.pass().stream.bitrateMbps, 8.0);
  g.path->bytesReceived = 10;  // the counter went back (server restart)
  EXPECT_EQ(g.pass().stream.bitrateMbps, 0);
  g.path.reset();  // server gone: offline and the memory is dropped
  auto off = g.pass();
  EXPECT_FALSE(off.stream.online);
  EXPECT_EQ(toJSON(off)["stream"]["tracks"], nullptr);
  g.path = MediaPath{true, {"H264"}, 5'000'000, 0};
  EXPECT_EQ(g.pass().stream.bitrateMbps, 0);  // first pass after it came back
}

TEST(Gather, RecordingActiveOnlyWhileOnline) {
  Gatherer g;
  g.newest = NewestRecording{"2026-12-12_10-00-00.mp4", 3'000'000, g.clock.now() - 3s};
  g.path = MediaPath{false, {}, 0, 0};
  auto s = g.pass();
  EXPECT_FALSE(s.recording.active);
  EXPECT_EQ(s.recording.file, "2026-12-12_10-00-00.mp4");
  EXPECT_DOUBLE_EQ(s.recording.sizeMB, 3.0);
  g.newest->modTime = g.clock.now() - 3s;
  g.path->ready = true;
  EXPECT_TRUE(g.pass().recording.active);
  g.newest->modTime = g.clock.now() - 5s;
  EXPECT_FALSE(g.pass().recording.active);
}

TEST(Gather, KeysInOrderAndRecordingsCounted) {
  Gatherer g;
  writeText(g.app->cfg.capturesDir() / "a.mp4", std::string(1000, 'x'));
  writeText(g.app->cfg.capturesDir() / "b.mp4", std::string(500, 'x'));
  writeText(g.app->cfg.capturesDir() / "c.MP4", "x");
  writeText(g.app->cfg.capturesDir() / "d.mp4.part", "x");
  auto j = toJSON(g.pass());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"brand",  "accent",  "device",  "stream",  "recording", "telemetry", "restream",
                                   "broadcast", "services", "power", "visitor", "network",  "reach",     "storage",
                                   "buffer", "displays", "mqtt",    "version", "clock",     "time"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["recording"]["count"], 2);
  EXPECT_DOUBLE_EQ(j["recording"]["totalGB"].get<double>(), 1500 / 1e9);
  EXPECT_EQ(j["version"], "1.0.17");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

// The status loop on the real clock with a telemetry link whose frames the
// test sends: a frame makes it online, and 3 s without one offline, the
// moment told ahead through nextChange, as the telemetry monitor does. A
// media-server read that hangs 5 s holds up no other reading: the link
// reads offline within 3.5 s of its last frame (or, on a machine too busy
// to meet that even with the media server answering at once, within half
// a second of how late it was then).
TEST(Gather, ASlowMediaServerDelaysNoOtherReading) {
  // What the sources read outlives the App, whose loop reads them.
  std::mutex mu;
  std::condition_variable cv;
  bool hang = false, released = false;
  std::atomic<base::MonoTime> lastFrame{base::MonoTime{}};
  TempRoot root;
  auto app = std::make_unique<App>(base::Config::underRoot(root.path), base::Logger([](std::string_view) {}),
                                   base::systemClock());
  app->status.mediaPath = [&]() -> std::optional<MediaPath> {
    std::unique_lock lock(mu);
    if (hang) cv.wait_for(lock, 5s, [&] { return released; });
    return MediaPath{true, {"H264"}, 1000, 0};
  };
  const auto fresh = 3s;
  app->status.telemetry.read = [&] {
    auto at = lastFrame.load();
    return json{{"online", at != base::MonoTime{} && base::systemClock().mono() - at < fresh}};
  };
  app->status.nextChange = [&]() -> std::optional<base::MonoTime> {
    auto at = lastFrame.load();
    if (at == base::MonoTime{} || base::systemClock().mono() >= at + fresh) return std::nullopt;
    return at + fresh;
  };
  startStatusLoop(*app);
  auto online = [&] {
    auto t = app->status.get().telemetry;
    return t.is_object() && t.value("online", false);
  };
  // offlineAfterFrame sends a frame, waits until the status shows the link
  // online, then until it shows it offline, and answers how long after the
  // frame that was.
  auto offlineAfterFrame = [&]() -> std::optional<std::chrono::duration<double>> {
    auto sent = base::systemClock().mono();
    lastFrame = sent;
    if (!base::testing::eventually(online, base::testing::kPatience, 10ms)) return std::nullopt;
    if (!base::testing::eventually([&] { return !online(); }, base::testing::kPatience, 10ms)) return std::nullopt;
    return base::systemClock().mono() - sent;
  };
  auto answering = offlineAfterFrame();
  ASSERT_TRUE(answering) << "awaited the link online after a frame, then offline, the media server answering";
  {
    std::lock_guard lock(mu);
    hang = true;
  }
  auto hung = offlineAfterFrame();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(hung) << "awaited the link online after a frame, then offline, the media server hanging";
  EXPECT_GE(*hung, fresh);
  EXPECT_LT(*hung, std::max<std::chrono::duration<double>>(3500ms, *answering + 500ms))
      << "offline " << hung->count() << " s after the last frame with the media server hanging, "
      << answering->count() << " s with it answering";
}

TEST(PublicStatus, CutsByGrant) {
  StatusHub hub;
  hub.visitorEmpty = {{"message", ""}, {"lastLiveAt", ""}, {"offlineSec", 0}, {"standby", nullptr}, {"picture", nullptr}};
  Status s = hub.emptyStatus();
  s.brand = "B";
  s.device.host = "vevaruri";
  s.stream.online = true;
  s.telemetry = {{"online", true}};
  s.visitor = {{"message", "Flying at noon"}, {"lastLiveAt", "x"}, {"offlineSec", 5},
               {"standby", {{"mediaType", "image"}}}, {"picture", {{"brightness", 1}}}};
  s.services = {{"mediamtx", true}};
  s.equipment = {{1, "goggles", "0102", "0a"}};

  auto none = toJSON(publicStatus(hub, 0, s));
  EXPECT_EQ(none["visitor"]["message"], kNotSharing);
  EXPECT_EQ(none["visitor"]["offlineSec"], 0);
  EXPECT_EQ(none["visitor"]["standby"]["mediaType"], "image");
  EXPECT_EQ(none["stream"]["online"], false);
  EXPECT_EQ(none["device"]["host"], "");
  EXPECT_EQ(none["services"], nullptr);
  EXPECT_FALSE(none.contains("can"));
  EXPECT_FALSE(none.contains("equipment"));
  EXPECT_EQ(none["brand"], "B");

  auto watchLib = toJSON(publicStatus(hub, 1 | 4, s));
  EXPECT_EQ(watchLib["stream"]["online"], true);
  EXPECT_EQ(watchLib["visitor"]["message"], "Flying at noon");
  EXPECT_EQ(watchLib["can"], (json{{"library", true}, {"photo", false}, {"request", false}}));
  EXPECT_EQ(watchLib["telemetry"], json::object());
  EXPECT_EQ(watchLib["device"]["host"], "");

  auto watchTele = toJSON(publicStatus(hub, 1 | 2 | 8 | 16, s));
  EXPECT_EQ(watchTele["telemetry"]["online"], true);
  EXPECT_EQ(watchTele["can"], (json{{"library", false}, {"photo", true}, {"request", true}}));

  auto owner = toJSON(s);
  EXPECT_FALSE(owner.contains("can"));
  EXPECT_EQ(owner["equipment"][0]["id"], "goggles");
}

TEST(Equipment, IdentificationFileRules) {
  TempRoot r;
  auto p = r.path / "goggles.json";
  auto entry = [](std::string id, std::string ver) {
    return "{\"subdevice\":1,\"id\":\"" + id + "\",\"version\":\"" + ver + "\",\"loader\":\"01\"}";
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + entry("unit" + std::to_string(i), "0A0b");
  struct Case {
    std::string file;
    size_t want;
  } cases[] = {
      {"{\"equipment\":[" + ten + "]}", 8},
      {"{\"equipment\":[" + entry(std::string(65, 'a'), "01") + "," + entry("ok", "01") + "]}", 1},
      {"{\"equipment\":[" + entry("ok", "0g") + "]}", 0},
      {"{\"equipment\":[" + entry("tab\there", "01") + "]}", 0},
      {"{\"equipment\":[{\"id\":5,\"version\":\"01\",\"loader\":\"01\"}," + entry("ok", "01") + "]}", 0},
      {"{\"equipment\":\"no\"}", 0},
      {"not json", 0},
      {"{\"other\":1,\"equipment\":[" + entry("ok", "01") + "]}", 1},
  };
  for (const auto& c : cases) {
    writeText(p, c.file);
    EXPECT_EQ(loadGogglesIdent(p).size(), c.want) << c.file;
  }
  EXPECT_TRUE(loadGogglesIdent(r.path / "missing.json").empty());
}

TEST(EventStream, OneEventASecondAndEndsWhenTheClientLeaves) {
  Service s;
  s.start();
  RawConn c(s.port());
  const auto asked = std::chrono::steady_clock::now();
  c.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // events reads on until the stream has carried n events in all, and
  // answers when each was in hand (never before it was sent).
  std::string got;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  auto events = [&](size_t n) {
    return base::testing::eventually([&] {
      std::string more = c.readSome(200ms);
      auto now = std::chrono::steady_clock::now();
      for (size_t p = 0; (p = more.find("data: ", p)) != std::string::npos; ++p) arrivals.push_back(now);
      got += more;
      return arrivals.size() >= n;
    }, base::testing::kPatience, 0ms);
  };
  ASSERT_TRUE(events(1)) << got;
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("data: {\"brand\":"), std::string::npos) << got;
  // At once, then one a second (the second may follow the first closely,
  // as the status loop's second need not start with the stream): the
  // fourth cannot have been sent within two seconds of the request, however
  // busy the machine. A slow reader only makes the count later.
  ASSERT_TRUE(events(4)) << got;
  EXPECT_GE(arrivals[3] - asked, 2s) << got;
  // A second stream runs beside it; closing the first leaves one.
  RawConn d(s.port());
  d.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string second;
  EXPECT_TRUE(base::testing::eventually([&] { return (second += d.readSome(200ms)).find("data: ") != std::string::npos; }))
      << second;
  c.close();
  EXPECT_TRUE(base::testing::eventually([&] { return s.app->status.events.clients() == 1; }))
      << s.app->status.events.clients() << " streams after the first client left";
  auto a = s.req("GET", "/api/status");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("cache-control"), "no-store");
  // The public cut: nobody here is the owner; watching is open to everyone
  // by default, so the cut carries "can".
  auto j = nlohmann::json::parse(a->body);
  EXPECT_TRUE(j.contains("can"));
  EXPECT_FALSE(j["time"].get<std::string>().empty());
}

TEST(EventStream, NoStreamWithoutAConnection) {
  Service s;
  httpd::Request q;
  q.method = "GET";
  httpd::Response r;
  hEvents(*s.app, q, r);
  EXPECT_EQ(r.statusCode(), 500);
  EXPECT_EQ(r.body(), "no stream\n");
}

namespace {

struct Call {
  int status;
  std::string body;
};

Call call(App& app, void (*h)(App&, httpd::Request&, httpd::Response&), const std::string& method,
          const std::string& body = "", const std::string& range = "") {
  httpd::Request q;
  q.method = method;
  q.path = "/";
  q.setBodyString(body);
  if (!range.empty()) q.headers.set("Range", range);
  httpd::Response r;
  h(app, q, r);
  return {r.statusCode(), r.body()};
}

}  // namespace

TEST(Config, MergeReplaceAndFileForm) {
  Service s;
  auto& app = *s.app;
  std::vector<std::string> calls;
  app.reapply.videoOutputs = [&] { calls.push_back("video"); };
  app.reapply.display = [&] { calls.push_back("display"); };
  app.reapply.mqtt = [&] { calls.push_back("mqtt"); };
  app.reapply.recordingAutoStart = [&](const std::string& b, const std::string& a) {
    calls.push_back("autostart:" + std::to_string(b.size() > 0) + std::to_string(a.size() > 0));
  };
  EXPECT_EQ(call(app, hConfig, "GET").body, "{}");
  std::filesystem::create_directories(app.cfg.dataDir);
  auto c = call(app, hConfig, "POST", R"({"visitor":{"message":"x","b":1},"output":{"w":1},"Zeta":2})");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "{\"ok\":true}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"video", "display", "mqtt", "autostart:01"}));
  call(app, hConfig, "POST", R"({"visitor":{"message":"y"}})");
  auto stored = *base::readFile(app.cfg.configPath());
  EXPECT_EQ(stored, "{\n  \"Zeta\": 2,\n  \"output\": {\n    \"w\": 1\n  },\n  \"visitor\": {\n    \"message\": \"y\"\n  }\n}");
  EXPECT_EQ(call(app, hConfig, "GET").body, stored);
  struct stat st {};
  stat(app.cfg.configPath().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  call(app, hConfig, "PUT", R"({"visitor":{"message":"z"}})");
  EXPECT_EQ(*base::readFile(app.cfg.configPath()), "{\n  \"visitor\": {\n    \"message\": \"z\"\n  }\n}");

  for (const std::string& bad : std::vector<std::string>{"[1]", "\"text\"", "null", "{}{}", "{", std::string(1048577, ' ')}) {
    auto r = call(app, hConfig, "POST", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 20);
    EXPECT_EQ(r.body, "invalid json\n");
  }
  EXPECT_EQ(call(app, hConfig, "DELETE").status, 405);

  // A corrupt file: a POST starts from an empty object.
  writeText(app.cfg.configPath(), "{corrupt");
  call(app, hConfig, "POST", R"({"buffer":{"minutes":5}})");
  EXPECT_EQ(*base::readFile(app.cfg.configPath()), "{\n  \"buffer\": {\n    \"minutes\": 5\n  }\n}");
}

TEST(Config, UnreadableFileIsNeverOverwritten) {
  Service s;
  auto& app = *s.app;
  // A settings file that cannot be read (here: a directory) is an error,
  // never an empty object that would then replace every setting.
  std::filesystem::create_directories(app.cfg.configPath() / "x");
  auto r = call(app, hConfig, "POST", R"({"visitor":{"message":"y"}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(patchConfigValue(app, "visitor", "message", "y").ok());
  EXPECT_TRUE(std::filesystem::is_directory(app.cfg.configPath()));
}

TEST(Config, PatchOneKey) {
  Service s;
  auto& app = *s.app;
  std::filesystem::create_directories(app.cfg.dataDir);
  writeText(app.cfg.configPath(), R"({"visitor":"not an object","mqtt":{"host":"h"}})");
  ASSERT_TRUE(patchConfigValue(app, "visitor", "message", "Hello").ok());
  auto v = nlohmann::json::parse(*base::readFile(app.cfg.configPath()));
  EXPECT_EQ(v["visitor"], (nlohmann::json{{"message", "Hello"}}));
  EXPECT_EQ(v["mqtt"]["host"], "h");
  EXPECT_EQ(configSection(app.cfg, "visitor")->at("message"), "Hello");
}

TEST(Logo, UploadLimitsTypesAndRanges) {
  Service s;
  s.start();
  std::string owner = s.owner();
  // Real small pictures (a logo must decode); the JPEG is filled up after
  // its end marker to exactly the largest upload taken.
  std::string png = madePicture("testsrc2=s=64x48", "png");
  std::string jpg = madePicture("testsrc2=s=64x48", "mjpeg");
  ASSERT_FALSE(png.empty() || jpg.empty());
  jpg += std::string(5242880 - jpg.size(), 'j');
  auto logo = [&](const std::string& method, const std::string& body = "", const std::string& extra = "") {
    return s.req(method, "/api/branding/logo", extra + (method == "GET" ? "" : owner), body);
  };
  EXPECT_EQ(logo("GET")->status, 404);
  // Changing it needs the owner.
  EXPECT_EQ(s.req("POST", "/api/branding/logo", "", png)->status, 401);
  auto tooBig = logo("POST", jpg + "x");
  EXPECT_EQ(tooBig->status, 413);
  EXPECT_EQ(tooBig->body, "that logo is too large — the maximum is 5 MB\n");
  EXPECT_EQ(logo("POST", "")->status, 400);
  EXPECT_EQ(logo("POST", "GIF89a....")->body, "that file is not a PNG, JPEG or WEBP image\n");
  EXPECT_EQ(logo("PUT", jpg)->status, 200);
  auto got = logo("GET");
  EXPECT_EQ(got->header("content-type"), "image/jpeg");
  EXPECT_EQ(got->body.size(), jpg.size());
  EXPECT_EQ(logo("POST", png)->status, 200);
  auto part = logo("GET", "", "Range: bytes=0-3\r\n");
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "\x89PNG");
  EXPECT_EQ(part->header("content-type"), "image/png");
  EXPECT_EQ(logo("DELETE")->body, "{\"ok\":true}\n");
  EXPECT_EQ(logo("DELETE")->body, "{\"ok\":true}\n");
  EXPECT_EQ(logo("HEAD")->status, 405);
}

TEST(Config, RouteNeedsTheOwner) {
  Service s;
  s.start();
  EXPECT_EQ(s.req("GET", "/api/config")->status, 401);
  std::string owner = s.owner();
  EXPECT_EQ(s.req("POST", "/api/config", owner, R"({"visitor":{"message":"m"}})")->status, 200);
  EXPECT_EQ(s.req("GET", "/api/config", owner)->body, "{\n  \"visitor\": {\n    \"message\": \"m\"\n  }\n}");
}
