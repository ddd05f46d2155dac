// The viewer library against real ffmpeg fixtures in a temporary captures
// directory, and its time limits against slow stand-ins first on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "recordings.h"
#include "recordpolicy.h"
#include "testsupport.h"
#include "viewerlibrary.h"

using namespace std::chrono_literals;
using control::testing::Service;
using control::testing::TempRoot;
using control::testing::writeText;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const std::string kJSONType = "Content-Type: application/json\r\n";

// A 10 s recording, 320x240 at 10 frames a second with a 1 s GOP.
const fs::path& fixture() {
  static TempRoot dir;
  static fs::path p = [] {
    fs::path out = dir.path / "ten.mp4";
    base::RunSpec run;
    run.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "10",
                "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", out.string()};
    auto r = base::runProgram(run);
    if (!r || !r->success()) throw std::runtime_error("ffmpeg could not make the fixture");
    return out;
  }();
  return p;
}

void setMtime(const fs::path& p, base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

struct PathFirst {
  std::string saved;
  explicit PathFirst(const fs::path& dir) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", saved.c_str(), 1); }
};

// StillWallClock: the date stands still while time runs on, so a file dated
// a second before it stays "being written" however long a busy machine takes
// over the steps of a check.
class StillWallClock : public base::Clock {
 public:
  base::WallTime now() const override { return at; }
  const base::WallTime at = base::WallClock::now();
};

// A started service with an owner, and viewer cookies from codes.
struct Library : Service {
  std::string ownerCookie;
  explicit Library(const base::Clock& clock = base::systemClock()) : Service("release", {}, clock) {
    app->mediaTasks = false;  // no thumbnail pre-generator taking the gate
    start();
    ownerCookie = owner();
    for (const char* cap : {"watch", "library", "photo"}) {
      auto a = req("POST", "/api/viewer/access", ownerCookie + kJSONType,
                   std::string(R"({"capability":")") + cap + R"(","state":"invited"})");
      EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "");
    }
  }
  fs::path captures() const { return app->cfg.capturesDir(); }
  // viewer mints a code with caps, unlocks it and answers the cookie line.
  std::string viewer(const std::string& caps) {
    auto m = req("POST", "/api/viewer/codes", ownerCookie + kJSONType, R"({"label":"v","capabilities":)" + caps + "}");
    EXPECT_TRUE(m && m->status == 200);
    std::string code = ojson::parse(m->body)["codes"].back()["code"];
    auto u = req("POST", "/api/viewer/unlock", kJSONType, R"({"code":")" + code + "\"}");
    EXPECT_TRUE(u && u->status == 200) << (u ? u->body : "");
    std::string v = u->header("set-cookie");
    return "Cookie: " + v.substr(0, v.find(';')) + "\r\n";
  }
  void add(const std::string& name, base::WallTime mod) {
    fs::create_directories(captures());
    fs::copy_file(fixture(), captures() / name, fs::copy_options::overwrite_existing);
    setMtime(captures() / name, mod);
  }
};

bool isJPEG(const std::string& b) { return b.size() > 100 && b.compare(0, 2, "\xff\xd8") == 0; }

}  // namespace

TEST(ViewerLibraryText, StillNamesMomentsAndTrimming) {
  EXPECT_EQ(control::stillFilename("flight.mp4", 75.4), "flight-01m15s.jpg");
  EXPECT_EQ(control::stillFilename("a.b.mp4", 59.5), "a.b-01m00s.jpg");
  EXPECT_EQ(control::stillFilename("long.mp4", 6000), "long-100m00s.jpg");
  EXPECT_EQ(control::stillFilename("x", 0), "x-00m00s.jpg");

  struct Moment {
    const char* t;
    std::optional<double> want;
  } moments[] = {{"0", 0.0},         {" 12.5 ", 12.5},    {"86400", 86400.0}, {"5.", 5.0},
                 {".5", 0.5},        {"-0", 0.0},         {"-1", std::nullopt}, {"86400.5", std::nullopt},
                 {"86401", std::nullopt}, {"abc", std::nullopt}, {"NaN", std::nullopt}, {"inf", std::nullopt},
                 {"Infinity", std::nullopt}, {"0x10", std::nullopt}, {"1e2", std::nullopt}, {"", std::nullopt},
                 {".", std::nullopt}, {"1.2.3", std::nullopt}};
  for (const auto& m : moments) EXPECT_EQ(control::parseMoment(m.t), m.want) << "t=" << m.t;

  // 70 bytes ending in two-byte characters cut to 60 or fewer, whole.
  std::string name = std::string(55, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  name.resize(71);
  name.pop_back();
  auto cut = control::trimTo(name, 60);
  EXPECT_LE(cut.size(), 60u);
  EXPECT_EQ(cut, std::string(55, 'a') + "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(control::trimTo("  hi  ", 60), "hi");
  EXPECT_EQ(control::trimTo("\xe2\x82\xac\xe2\x82\xac", 4), "\xe2\x82\xac");
  EXPECT_EQ(control::trimTo("\xe2\x82\xac", 2), "");
}

TEST(ViewerLibrary, ListThumbnailsAndStills) {
  static const StillWallClock clock;
  Library s(clock);
  const auto now = clock.at;
  s.add("dravel-20260701-100000-a.mp4", now - 2h);
  s.add("dravel-20260701-110000-b.mp4", now - 1h);
  // Being written: changed a second ago by the service's clock.
  s.add("live.mp4", now - 1s);
  writeText(s.captures() / "empty.mp4", "");
  writeText(s.captures() / "notes.txt", "x");
  const std::string libraryOnly = s.viewer(R"(["library"])");
  const std::string full = s.viewer(R"(["library","watch","photo"])");

  auto anon = s.req("GET", "/api/viewer/recordings");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 403);
  EXPECT_EQ(anon->body, "The pilot is not sharing past flights right now.\n");

  // The library-only viewer: newest first, durations of about 10 s, the
  // recording being written left out.
  auto a = s.req("GET", "/api/viewer/recordings", libraryOnly);
  ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "");
  EXPECT_EQ(a->header("cache-control"), "no-store");
  auto l = ojson::parse(a->body);
  ASSERT_EQ(l.size(), 2u) << a->body;
  EXPECT_EQ(l[0]["name"], "dravel-20260701-110000-b.mp4");
  EXPECT_EQ(l[1]["name"], "dravel-20260701-100000-a.mp4");
  EXPECT_NEAR(l[0]["seconds"].get<double>(), 10.0, 0.2);
  EXPECT_EQ(l[0]["thumb"], "/api/viewer/thumb/dravel-20260701-110000-b.mp4");
  EXPECT_EQ(l[0]["modUnix"].get<long long>(), base::WallClock::to_time_t(now - 1h));
  EXPECT_EQ(l[0]["modified"], control::localStamp(now - 1h).substr(0, 19));
  std::vector<std::string> keys;
  for (auto& [k, v] : l[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "modified", "modUnix", "seconds", "thumb"}));
  EXPECT_EQ(s.app->durationCache->size(), 2u);

  // A viewer who may watch sees it too.
  auto b = s.req("GET", "/api/viewer/recordings", full);
  ASSERT_TRUE(b && b->status == 200);
  EXPECT_EQ(ojson::parse(b->body)[0]["name"], "live.mp4");
  auto liveThumb = s.req("GET", "/api/viewer/thumb/live.mp4", libraryOnly);
  EXPECT_EQ(liveThumb->status, 404);
  auto liveStill = s.req("GET", "/api/viewer/still/live.mp4?t=1", libraryOnly);
  EXPECT_EQ(liveStill->status, 404);
  EXPECT_EQ(liveStill->body, "That flight is not available to look at.\n");

  // Thumbnails through the viewer route; a busy gate asks to come back.
  const std::string old = "dravel-20260701-100000-a.mp4";
  ASSERT_TRUE(s.app->thumbGate.tryTake());
  auto busy = s.req("GET", "/api/viewer/thumb/" + old, libraryOnly);
  s.app->thumbGate.release();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "still getting that picture\n");
  EXPECT_EQ(busy->header("retry-after"), "1");
  EXPECT_EQ(busy->header("cache-control"), "no-store");
  auto thumb = s.req("GET", "/api/viewer/thumb/" + old, libraryOnly);
  ASSERT_TRUE(thumb && thumb->status == 200) << (thumb ? thumb->body : "");
  EXPECT_EQ(thumb->header("content-type"), "image/jpeg");
  EXPECT_EQ(thumb->header("cache-control"), "private, max-age=86400, immutable");
  EXPECT_TRUE(isJPEG(thumb->body));
  EXPECT_EQ(s.req("GET", "/api/viewer/thumb/missing.mp4", libraryOnly)->status, 404);

  // Stills at the start and the middle; past the end there is none.
  for (const char* t : {"0", "5", "4.999"}) {
    auto st = s.req("GET", "/api/viewer/still/" + old + "?t=" + t, libraryOnly);
    ASSERT_TRUE(st && st->status == 200) << t << ": " << (st ? st->body : "");
    EXPECT_EQ(st->header("content-type"), "image/jpeg");
    EXPECT_EQ(st->header("cache-control"), "private, max-age=600");
    EXPECT_TRUE(st->header("content-disposition").empty());
    EXPECT_TRUE(isJPEG(st->body)) << t;
  }
  auto past = s.req("GET", "/api/viewer/still/" + old + "?t=86400", libraryOnly);
  EXPECT_EQ(past->status, 503);
  EXPECT_EQ(past->body, "There is no picture at that moment.\n");

  struct Refusal {
    std::string target;
    int status;
    std::string body;
  } refusals[] = {
      {"/api/viewer/still/" + old + "?t=NaN", 400, "That is not a moment in this flight."},
      {"/api/viewer/still/" + old + "?t=inf", 400, "That is not a moment in this flight."},
      {"/api/viewer/still/" + old + "?t=-1", 400, "That is not a moment in this flight."},
      {"/api/viewer/still/" + old + "?t=86401", 400, "That is not a moment in this flight."},
      {"/api/viewer/still/" + old + "?t=0x1p3", 400, "That is not a moment in this flight."},
      {"/api/viewer/still/" + old, 400, "That is not a moment in this flight."},
      {"/api/viewer/still/" + old + "?t=1&save=1", 403, "The pilot is not allowing photos right now."},
      {"/api/viewer/still/empty.mp4?t=0", 404, "That flight is not available to look at."},
      {"/api/viewer/still/gone.mp4?t=0", 404, "That flight is not available to look at."},
      {"/api/viewer/still/notes.txt?t=0", 404, "404 page not found"},
      {"/api/viewer/still/a%01b.mp4?t=0", 404, "404 page not found"},
      {"/api/viewer/still/a%00b.mp4?t=0", 404, "404 page not found"},
      {"/api/viewer/thumb/a%0Ab.mp4", 404, "404 page not found"},
      {"/api/viewer/still/" + std::string(300, 'x') + ".mp4?t=0", 404, "404 page not found"},
  };
  for (const auto& r : refusals) {
    auto x = s.req("GET", r.target, libraryOnly);
    ASSERT_TRUE(x) << r.target;
    EXPECT_EQ(x->status, r.status) << r.target;
    EXPECT_EQ(x->body, r.body + "\n") << r.target;
    if (r.status == 403) {
      EXPECT_EQ(x->header("cache-control"), "no-store");
    }
  }

  // "save=true" only looks; saving with the photo grant is a download.
  auto look = s.req("GET", "/api/viewer/still/" + old + "?t=1&save=true", libraryOnly);
  EXPECT_EQ(look->status, 200);
  auto saved = s.req("GET", "/api/viewer/still/" + old + "?t=75.4&save=1", full);
  EXPECT_EQ(saved->status, 503);  // past the end of a 10 s flight
  saved = s.req("GET", "/api/viewer/still/" + old + "?t=5.5&save=1", full);
  ASSERT_EQ(saved->status, 200);
  EXPECT_EQ(saved->header("content-disposition"), "attachment; filename=\"dravel-20260701-100000-a-00m06s.jpg\"");
  EXPECT_EQ(saved->header("cache-control"), "no-store");

  // A busy still gate refuses at once.
  ASSERT_TRUE(s.app->stillGate.tryTake());
  auto gate = s.req("GET", "/api/viewer/still/" + old + "?t=1", libraryOnly);
  s.app->stillGate.release();
  EXPECT_EQ(gate->status, 503);
  EXPECT_EQ(gate->body, "Busy getting another picture — try that again in a moment.\n");
  EXPECT_EQ(gate->header("retry-after"), "1");
}

// Measuring a new recording reads the disk: while another listing measures,
// a viewer's listing that has something to measure is refused at once; one
// with every duration cached, and the owner's, are answered.
TEST(ViewerLibrary, ViewerListingsMeasureOneAtATime) {
  Library s;
  s.add("old.mp4", base::WallClock::now() - 1h);
  const std::string libraryOnly = s.viewer(R"(["library"])");
  ASSERT_TRUE(s.app->durationGate.tryTake());
  auto busy = s.req("GET", "/api/viewer/recordings", libraryOnly);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Busy measuring the flights — try that again in a moment.\n");
  EXPECT_EQ(busy->header("retry-after"), "1");
  EXPECT_EQ(busy->header("cache-control"), "no-store");
  EXPECT_EQ(s.app->durationCache->size(), 0u) << "the refused listing measured nothing";

  // The owner's listing measures whatever the gate; the viewer's then finds
  // every duration cached and does not need it.
  for (const std::string& who : {s.ownerCookie, libraryOnly}) {
    auto a = s.req("GET", "/api/viewer/recordings", who);
    ASSERT_TRUE(a && a->status == 200) << who << ": " << (a ? a->body : "");
    auto l = ojson::parse(a->body);
    ASSERT_EQ(l.size(), 1u) << a->body;
    EXPECT_NEAR(l[0]["seconds"].get<double>(), 10.0, 0.2) << who;
  }
  s.app->durationGate.release();
}

TEST(ViewerLibrary, RecordingsFromAheadOfTheClockStayVisible) {
  // The clock was set back after these were written: their times lie ahead
  // (of a date that stands still, so the nearer one stays ahead however long
  // the steps take).
  static const StillWallClock clock;
  Library s(clock);
  const auto now = clock.at;
  s.add("dravel-20270101-100000-a.mp4", now + 5s);
  s.add("dravel-20270101-110000-b.mp4", now + 24h);
  // Nor does the newest of them count as the recording being written.
  EXPECT_FALSE(recordingBeingWritten(*s.app));
  const std::string libraryOnly = s.viewer(R"(["library"])");
  auto a = s.req("GET", "/api/viewer/recordings", libraryOnly);
  ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "");
  auto l = ojson::parse(a->body);
  ASSERT_EQ(l.size(), 2u) << a->body;
  EXPECT_EQ(l[0]["name"], "dravel-20270101-110000-b.mp4");
  EXPECT_EQ(l[1]["name"], "dravel-20270101-100000-a.mp4");
  for (const std::string name : {"dravel-20270101-100000-a.mp4", "dravel-20270101-110000-b.mp4"}) {
    auto thumb = s.req("GET", "/api/viewer/thumb/" + name, libraryOnly);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->status, 200) << name << ": " << thumb->body;
    auto still = s.req("GET", "/api/viewer/still/" + name + "?t=1", libraryOnly);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200) << name << ": " << still->body;
  }
}

TEST(ViewerLibrary, SlowToolsAreStoppedAtTheirLimitOrWhenTheClientLeaves) {
  TempRoot bin;
  const fs::path pidFile = bin.path / "ffmpeg.pid";
  writeText(bin.path / "ffmpeg", "#!/bin/sh\necho $$ > " + pidFile.string() + ".tmp\nmv " + pidFile.string() +
                                     ".tmp " + pidFile.string() + "\nsleep 600\n");
  writeText(bin.path / "ffprobe", "#!/bin/sh\nsleep 600\n");
  fs::permissions(bin.path / "ffmpeg", fs::perms(0755));
  fs::permissions(bin.path / "ffprobe", fs::perms(0755));
  Library s;
  s.add("old.mp4", base::WallClock::now() - 1h);
  // Only a file whose header gives no answer goes to ffprobe.
  writeText(s.captures() / "damaged.mp4", "not a recording at all");
  setMtime(s.captures() / "damaged.mp4", base::WallClock::now() - 2h);
  PathFirst path(bin.path);

  // The client leaves while ffmpeg runs: the run is killed and the gate freed.
  {
    httpd::testing::RawConn c(s.port());
    ASSERT_TRUE(c.send("GET /api/viewer/still/old.mp4?t=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.ownerCookie + "\r\n"));
    ASSERT_TRUE(base::testing::eventually([&] { return fs::exists(pidFile); })) << "awaited the stand-in ffmpeg to start";
    c.close();
  }
  pid_t pid = std::stoi(base::readTrim(pidFile));
  EXPECT_TRUE(base::testing::eventually([&] { return ::kill(pid, 0) != 0; }))
      << "awaited the end of ffmpeg after the client left";
  ASSERT_TRUE(base::testing::eventually([&] { return s.app->stillGate.tryTake(); })) << "awaited the still gate to be free";
  s.app->stillGate.release();

  // Time limits: 12 s for a still, 15 s for a probe, which is then not
  // remembered.
  auto start = std::chrono::steady_clock::now();
  // (The tools would run for minutes: an answer at all means the limit
  // stopped them.)
  auto slowGet = [&](const std::string& target) {
    httpd::testing::RawConn c(s.port());
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.ownerCookie + "\r\n");
    return c.read(false, 90s);
  };
  auto still = std::async(std::launch::async, [&] { return slowGet("/api/viewer/still/old.mp4?t=1"); });
  auto list = slowGet("/api/viewer/recordings");
  auto st = still.get();
  ASSERT_TRUE(st && list);
  EXPECT_EQ(st->status, 503);
  EXPECT_EQ(st->body, "There is no picture at that moment.\n");
  ASSERT_EQ(list->status, 200);
  auto listed = ojson::parse(list->body);
  ASSERT_EQ(listed.size(), 2u) << list->body;
  EXPECT_EQ(listed[0]["name"], "old.mp4");
  EXPECT_NEAR(listed[0]["seconds"].get<double>(), 10.0, 0.2);
  EXPECT_EQ(listed[1]["seconds"], 0);
  EXPECT_EQ(s.app->durationCache->size(), 1u);  // the timed-out probe is not remembered
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 14s);
}

TEST(ViewerLibrary, ClipRequestsFromViewers) {
  Library s;
  for (const char* cap : {"request"}) {
    auto a = s.req("POST", "/api/viewer/access", s.ownerCookie + kJSONType,
                   std::string(R"({"capability":")") + cap + R"(","state":"invited"})");
    ASSERT_TRUE(a && a->status == 200);
  }
  s.add("flight.mp4", base::WallClock::now() - 1h);
  const std::string asker = s.viewer(R"(["library","request"])");
  const std::string requestOnly = s.viewer(R"(["request"])");
  auto post = [&](const std::string& cookie, const std::string& body) {
    return s.req("POST", "/api/viewer/clips", cookie + kJSONType + "Origin: http://127.0.0.1\r\n", body);
  };

  // Stored with source "viewer", the bare file name, trimmed texts without
  // control characters.
  std::string longName = std::string(58, 'n') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  std::string contact(250, 'c');
  auto a = post(asker, R"({"file":"/x/y/flight.mp4","inSec":-2,"outSec":4.5,"requester":")" + longName +
                           R"(","note":"  nice\u0007 line \u0085 ","contact":")" + contact + R"(","source":"pilot"})");
  ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "");
  EXPECT_EQ(a->header("cache-control"), "no-store");
  auto c = ojson::parse(a->body);
  EXPECT_EQ(c["file"], "flight.mp4");
  EXPECT_EQ(c["source"], "viewer");
  EXPECT_EQ(c["status"], "pending");
  EXPECT_EQ(c["inSec"], 0);
  EXPECT_EQ(c["requester"], std::string(58, 'n') + "\xc3\xa9");
  EXPECT_EQ(c["note"], "nice line");
  EXPECT_EQ(c["contact"].get<std::string>().size(), 200u);
  ASSERT_EQ(s.app->clipStore->List().size(), 1u);

  struct Refusal {
    std::string cookie, method, body;
    int status;
    std::string answer;
  } refusals[] = {
      {asker, "GET", "", 405, "method not allowed"},
      {requestOnly, "POST", R"({"file":"flight.mp4","inSec":1,"outSec":2})", 403,
       "The pilot is not sharing past flights right now."},
      {"", "POST", R"({"file":"flight.mp4","inSec":1,"outSec":2})", 403, "The pilot is not taking clip requests right now."},
      {asker, "POST", R"({"file":"flight.mp4","inSec":1,"outSec":2,"extra":1})", 400, "We could not read that request."},
      {asker, "POST", R"({"file":"flight.mp4","inSec":"1"})", 400, "We could not read that request."},
      {asker, "POST", R"({"file":"other.mp4","inSec":1,"outSec":2})", 400, "That flight is not one we have."},
      {asker, "POST", R"({"file":"../flight.txt","inSec":1,"outSec":2})", 400, "That flight is not one we have."},
      {asker, "POST", R"({"file":"flight.mp4","inSec":3,"outSec":2})", 400, "out point must be after in point"},
  };
  for (const auto& r : refusals) {
    auto x = s.req(r.method, "/api/viewer/clips", r.cookie + kJSONType + "Origin: http://127.0.0.1\r\n", r.body);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, r.status) << r.body;
    EXPECT_EQ(x->body, r.answer + "\n") << r.body;
    if (r.status == 405) {
      EXPECT_EQ(x->header("allow"), "POST");
    }
  }

  // One viewer's request is stored at a time; one that comes meanwhile is
  // told so at once, not kept waiting for the disk.
  {
    std::lock_guard storing(s.app->viewerClipMu);
    auto busy = post(asker, R"({"file":"flight.mp4","inSec":1,"outSec":2})");
    ASSERT_TRUE(busy) << "no answer while another request was being stored";
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_EQ(busy->body, "Busy taking another request — try that again in a moment.\n");
  }
  EXPECT_EQ(s.app->clipStore->List().size(), 1u);

  // At most 500 waiting viewer requests; the pilot's own do not count.
  clips::Clip one;
  one.file = "flight.mp4";
  one.outSec = 1;
  for (int i = 1; i < 500; i++) ASSERT_TRUE(s.app->clipStore->Add(one, "viewer"));
  ASSERT_TRUE(s.app->clipStore->Add(one, "pilot"));
  auto full = post(asker, R"({"file":"flight.mp4","inSec":1,"outSec":2})");
  EXPECT_EQ(full->status, 429);
  EXPECT_EQ(full->body, "The pilot already has a lot of clip requests waiting — try again later.\n");
  EXPECT_EQ(s.app->clipStore->List().size(), 501u);
}

namespace {

// The finaliser hands each rewritten recording to the duration cache, so
// the first listing after it finds the duration of the new version.
TEST(ViewerLibrary, FinalisedRecordingsArriveMeasured) {
  TempRoot root;
  control::App app(base::Config::underRoot(root.path), base::Logger([](std::string_view) {}));
  const fs::path dir = app.cfg.capturesDir();
  fs::create_directories(dir);
  base::RunSpec run;
  run.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "3",
              "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
              (dir / "flight.mp4").string()};
  auto made = base::runProgram(run);
  ASSERT_TRUE(made && made->success()) << "ffmpeg could not make the fixture";
  setMtime(dir / "flight.mp4", base::WallClock::now() - 10min);

  control::FinalizeOptions o;
  o.dir = dir;
  o.freeSpace = [](const fs::path&) { return std::optional<control::FsBytes>(control::FsBytes{1ull << 40, 1ull << 40}); };
  o.logf = base::Logger([](std::string_view) {});
  o.now = base::WallClock::now();
  o.pauseAfter = 0s;
  o.finalized = [&app](const std::string& name) { control::rememberRecordingSeconds(app, name); };
  ASSERT_EQ(control::finalizePass(o), std::vector<std::string>{"flight.mp4"});
  ASSERT_FALSE(control::isFragmented(dir / "flight.mp4"));
  EXPECT_EQ(app.durationCache->size(), 1u) << "awaited the finaliser to note the duration";

  // The listing takes it from the cache: no second entry for the file.
  auto list = control::viewerRecordings(app, false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NEAR(list[0].seconds, 3.0, 1e-6);
  EXPECT_EQ(app.durationCache->size(), 1u);
}

}  // namespace
