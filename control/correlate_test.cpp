// Card footage correlation and the card write end to end: a fixture card
// of ffmpeg-made videos behind the card tools' stand-in, a flight log, and
// clip requests made through the clip routes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "cards/cardstandin.h"
#include "cardwrite.h"
#include "correlate.h"
#include "outsidemedia_testing.h"
#include "testsupport.h"

namespace control {
namespace {

using cardstandin::partitionCard;
using cardstandin::readAll;
using nlohmann::json;
using testing::Service;
using testing::writeText;
namespace fs = std::filesystem;
using namespace std::chrono;

void makeVideo(const fs::path& p, int seconds) {
  fs::create_directories(p.parent_path());
  base::RunSpec run;
  run.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "color=c=black:s=16x16:r=1", "-t", std::to_string(seconds), "-c:v", "mpeg4", "-metadata",
              "creation_time=2026-07-01T08:20:00Z", "-f", "mp4", p.string()};
  run.timeout = std::chrono::seconds(120);
  auto r = base::runProgram(run);
  ASSERT_TRUE(r && r->success()) << "ffmpeg did not make " << p << ": " << (r ? r->err : r.error().message());
}

// The recording the requests are on: it began at 10:20:30 local time.
const std::string kRecording = "dravel-20260701-102030-000001.mp4";
const std::string kOtherRecording = "dravel-20260702-090000-000002.mp4";  // never flown with this card
const std::string kUntimedRecording = "interview.mp4";                   // no time in its name
const std::string kCard = "1A2B-3C4D";
// The card file that matches: it began at 08:20:00 UTC on the card's clock
// and runs 190 s; a 400 s file and a 30 s file sit beside it.
const int64_t kMatchStartMs = 1'782'894'000'000;  // 2026-07-01 08:20:00 UTC

base::WallTime recordingStart() { return *flightlog::RecordingStart(kRecording); }

struct CorrelateTest : ::testing::Test {
  Service svc;
  cardstandin::Standin standin{svc.cfg().procRoot};
  fs::path card;

  static fs::path fixtureCard() {
    // The videos are made once for the whole test program.
    static const fs::path dir = [] {
      char tmpl[] = "/tmp/dravel_card_fixture.XXXXXX";
      fs::path d = mkdtemp(tmpl);
      makeVideo(d / "DCIM/100MEDIA/DJI_20260701082000_0001_D.MP4", 190);
      makeVideo(d / "DCIM/100MEDIA/DJI_20260701090000_0002_D.MP4", 400);
      makeVideo(d / "DCIM/101MEDIA/clip.mov", 30);
      writeText(d / "DCIM/100MEDIA/DJI_20260701082000_0001_D.SRT", "subtitles");
      writeText(d / "DCIM/100MEDIA/empty.mp4", "");
      return d;
    }();
    return dir;
  }

  void SetUp() override {
    initCards(*svc.app);
    card = standin.card("sdb1");
    fs::copy(fixtureCard(), card, fs::copy_options::recursive);
    // clip.mov ended at 09:00:00 UTC by its modification time.
    struct utimbuf t {1'782'896'400, 1'782'896'400};
    ASSERT_EQ(::utime((card / "DCIM/101MEDIA/clip.mov").c_str(), &t), 0);
    standin.listing({{"blockdevices", {partitionCard("sdb", "exfat", "DJI", kCard, 64LL << 30)}}});
    flightLog();
  }

  // flightLog: the flight began 10 s before the recording and was airborne
  // from 10 s to 208 s into the recording: a window of 200 s.
  void flightLog() {
    base::WallTime flightStart = recordingStart() - seconds(10);
    std::string text;
    for (int64_t t = 0; t <= 230'000; t += 1000) {
      json line = {{"at", base::rfc3339Local(flightStart + milliseconds(t), 3)}, {"tMs", t}};
      if (t >= 10'000) {
        line["recording"] = kRecording;
        line["offsetMs"] = t - 10'000;
      }
      double speed = (t >= 20'000 && t <= 218'000) ? 6.5 : 0.4;
      line["gps"] = {{"lat", 1.0}, {"lon", 2.0}, {"groundMs", speed}};
      text += line.dump() + "\n";
    }
    text += "{\"at\": torn";  // a torn last line is skipped
    writeText(svc.cfg().flightsDir() / "flight-20260701-102020.ndjson", text);
    writeText(svc.cfg().flightsDir() / "flight-20260601-080000.ndjson", "{\"tMs\":0}\n");
  }

  std::string addClip(const std::string& cookie, const std::string& file, double in, double out) {
    auto a = svc.req("POST", "/api/clips", cookie + "Content-Type: application/json\r\n",
                     json({{"file", file}, {"inSec", in}, {"outSec", out}, {"requester", "=viewer"}}).dump());
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return a ? json::parse(a->body)["id"].get<std::string>() : "";
  }
};

TEST_F(CorrelateTest, InventoryMatchesTheFlightAndMapsClips) {
  auto inv = inventoryCardVideos(card, svc.app->cards->probe);
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_EQ(inv[0].rel, "DCIM/100MEDIA/DJI_20260701082000_0001_D.MP4");
  EXPECT_EQ(inv[0].startUnixMs, kMatchStartMs);
  EXPECT_NEAR(static_cast<double>(inv[0].durationMs), 190'000, 100);
  EXPECT_EQ(inv[2].rel, "DCIM/101MEDIA/clip.mov");
  EXPECT_NEAR(static_cast<double>(inv[2].startUnixMs), 1'782'896'400'000.0 - 30'000, 100);

  auto w = airborneWindow(svc.cfg().flightsDir(), kRecording);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->startMs, 10'000);
  EXPECT_EQ(w->endMs, 210'000);
  EXPECT_FALSE(airborneWindow(svc.cfg().flightsDir(), kOtherRecording));

  // A manual anchor is never replaced; an untimed recording has one.
  post::Anchor manual{kCard, kUntimedRecording, 1000, kMatchStartMs, 1000, svc.app->clock.now(), "manual"};
  ASSERT_TRUE(svc.app->cards->anchorStore->Put(manual).ok());

  correlateCard(*svc.app, kCard, card, {kRecording, kRecording, "", kOtherRecording, kUntimedRecording});
  auto a = svc.app->cards->anchorStore->Get(kCard, kRecording);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->method, "auto-flightlog");
  EXPECT_EQ(a->proxyOffsetMs, 210'000);
  EXPECT_EQ(a->cardFileStartUnixMs, kMatchStartMs);
  EXPECT_EQ(svc.app->cards->anchorStore->Get(kCard, kUntimedRecording)->method, "manual");
  EXPECT_FALSE(svc.app->cards->anchorStore->Get(kCard, kOtherRecording));
  auto saved = loadCardInventories(cardFilesPath(svc.cfg()));
  ASSERT_EQ(saved.count(kCard), 1u);
  EXPECT_EQ(saved[kCard].size(), 3u);
  bool logged = false;
  for (const auto& l : svc.log.lines())
    logged |= l == "correlate: matched card file DCIM/100MEDIA/DJI_20260701082000_0001_D.MP4 to " + kRecording +
                       " automatically (flight-log end alignment)";
  EXPECT_TRUE(logged);

  // The card file ends where the airborne span ends: recording second 50 is
  // about second 30 of the file.
  int64_t dur = saved[kCard][0].durationMs;
  struct Case {
    std::string recording;
    double in, out;
    std::string reason;
  } cases[] = {
      {kRecording, 50, 60, ""},
      {kRecording, 5, 15, "not-recorded"},    // before the card file began
      {kRecording, 200, 260, "not-recorded"}, // runs past its end
      {kOtherRecording, 1, 2, "no-card-yet"},
      {kUntimedRecording, 1, 2, "unknown"},
  };
  for (const auto& c : cases) {
    auto d = deliverableOf(*svc.app, c.recording, c.in, c.out);
    EXPECT_EQ(d.reason, c.reason) << c.recording << " " << c.in;
    if (c.reason.empty()) {
      ASSERT_TRUE(d.card);
      EXPECT_EQ(*d.card, kCard);
      EXPECT_EQ(d.cut.File, "DCIM/100MEDIA/DJI_20260701082000_0001_D.MP4");
      EXPECT_NEAR(d.cut.InSec, 50 - 210 + dur / 1000.0, 0.001);
      EXPECT_NEAR(d.cut.OutSec - d.cut.InSec, 10, 0.001);
    }
  }
}

// A card file named like a video but holding a manifest gives no length,
// and the probe opens nothing the manifest names; real videos beside it
// are still measured.
TEST(CardProbe, ManifestOnTheCardGivesNoDurationAndReadsNothingElse) {
  base::testing::TempDir card, elsewhere;
  fs::path target = elsewhere.path / "dravel-20260701-102030-000001.mp4";
  makeVideo(target, 2);
  fs::path dir = card.path / "DCIM/100MEDIA";
  makeVideo(dir / "DJI_20260701082000_0001_D.MP4", 3);
  struct Case {
    const char* name;
    const char* disguise;
  };
  for (const auto& c : {Case{"DJI_20260701083000_0002_D.MP4", ""}, Case{"DJI_20260701084000_0003_D.MP4", "ts"}}) {
    writeText(dir / c.name, testing::manifestPointingAt(target, c.disguise));
    ASSERT_TRUE(testing::plainProbeFollows(dir / c.name, target)) << c.name << ": the fixture would not have leaked";
    testing::OpenWatch watch(target);
    EXPECT_EQ(ffprobeCardVideo(dir / c.name), std::nullopt) << c.name;
    EXPECT_FALSE(watch.opened()) << c.name << ": the probe opened the file the manifest names";
  }
  testing::OpenWatch watch(target);
  auto videos = inventoryCardVideos(card.path, ffprobeCardVideo);
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0].rel, "DCIM/100MEDIA/DJI_20260701082000_0001_D.MP4");
  EXPECT_NEAR(static_cast<double>(videos[0].durationMs), 3000, 100);
  EXPECT_FALSE(watch.opened());
}

TEST_F(CorrelateTest, TornInventoryKeepsReadableCardsAndTheNextWriteRepairsIt) {
  correlateCard(*svc.app, kCard, card, {kRecording});
  // Another card's inventory after this one's, then a torn write.
  saveCardInventory(*svc.app, "ZZ-OTHER", {{"DCIM/A.MP4", 1000, 2000}});
  fs::path path = cardFilesPath(svc.cfg());
  std::string whole = readAll(path);
  json parsed;
  ASSERT_NO_THROW(parsed = json::parse(whole));
  EXPECT_EQ(whole.rfind("{\n \"" + kCard + "\": [\n  {\n   \"rel\"", 0), 0u) << whole;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto cut = whole.find("ZZ-OTHER") + 20;
  std::ofstream(path, std::ios::trunc) << whole.substr(0, cut);
  auto read = loadCardInventories(path);
  EXPECT_EQ(read.size(), 1u);
  EXPECT_EQ(read[kCard].size(), 3u);
  EXPECT_EQ(deliverableOf(*svc.app, kRecording, 50, 60).reason, "");
  // Torn inside the first card: nothing wrong is kept.
  std::ofstream(path, std::ios::trunc) << whole.substr(0, whole.find("durationMs") + 5);
  EXPECT_TRUE(loadCardInventories(path).empty());
  EXPECT_EQ(deliverableOf(*svc.app, kRecording, 50, 60).reason, "no-card-yet");

  // Writing the card again puts a whole file back.
  svc.start();
  auto cookie = svc.owner();
  addClip(cookie, kRecording, 50, 60);
  auto a = svc.req("POST", "/api/cards/write", cookie + "Content-Type: application/json\r\n",
                   R"({"card":"sdb1","footageRoot":""})");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  auto repaired = json::parse(readAll(path));
  EXPECT_TRUE(repaired.contains(kCard));
}

TEST_F(CorrelateTest, CardWriteEndToEnd) {
  svc.start();
  auto cookie = svc.owner();
  const std::string json_ = cookie + "Content-Type: application/json\r\n";
  // With nothing outstanding: 409 and the card is left unmounted.
  auto a = svc.req("POST", "/api/cards/write", json_, R"({"card":"sdb1","footageRoot":"  "})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 409);
  EXPECT_EQ(a->body, "There are no outstanding clip requests to write.\n");
  EXPECT_TRUE(standin.mounts().empty());

  post::Anchor manual{kCard, kUntimedRecording, 1000, kMatchStartMs, 1000, svc.app->clock.now(), "manual"};
  ASSERT_TRUE(svc.app->cards->anchorStore->Put(manual).ok());
  addClip(cookie, kRecording, 50, 60);
  addClip(cookie, kRecording, 5, 15);
  addClip(cookie, kOtherRecording, 1, 2);
  addClip(cookie, kUntimedRecording, 1, 2);

  a = svc.req("POST", "/api/cards/write", json_, R"({"card":"sdb1","footageRoot":"","includeFlightLog":true})");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  auto answer = json::parse(a->body);
  EXPECT_EQ(answer["files"], 3);
  std::string folder = answer["folder"];
  EXPECT_EQ(folder.rfind("DRAVEL/dravel-cutlist-", 0), 0u) << folder;
  EXPECT_EQ(answer["message"], "Written and checked. Safe to remove the card.");
  EXPECT_EQ(answer["shots"], json({{"noCardYet", 1}, {"notRecorded", 1}, {"ready", 1}, {"unknown", 1}}));
  EXPECT_EQ(a->body.find("{\"files\":3,\"folder\":"), 0u) << a->body;

  std::string csv = readAll(card / folder / "dravel-cutlist.csv");
  EXPECT_NE(csv.find(kCard + ",DCIM/100MEDIA/DJI_20260701082000_0001_D.MP4,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",no-card-yet\n"), std::string::npos) << csv;
  EXPECT_EQ(readAll(card / folder / "README.txt").rfind("Dravel Vevaruri cut list\n========================\n\n", 0), 0u);
  EXPECT_EQ(readAll(card / folder / "flight/flight-20260701-102020.ndjson"),
            readAll(svc.cfg().flightsDir() / "flight-20260701-102020.ndjson"));
  EXPECT_TRUE(standin.mounts().empty());
  EXPECT_EQ(svc.app->cards->anchorStore->Get(kCard, kUntimedRecording)->method, "manual");
  // The cut list export now carries the deliverable columns too.
  a = svc.req("GET", "/api/clips/export.csv", cookie);
  EXPECT_NE(a->body.find(kCard + ",DCIM/100MEDIA/DJI_20260701082000_0001_D.MP4,"), std::string::npos) << a->body;

  // With a footage folder the GyroFlow bundle goes onto the card.
  a = svc.req("POST", "/api/cards/write", json_,
              R"({"card":"sdb1","footageRoot":"/Users/pilot/Footage","recording":")" + kRecording + R"("})");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  answer = json::parse(a->body);
  folder = answer["folder"];
  EXPECT_GE(answer["files"].get<int>(), 2);
  EXPECT_TRUE(fs::exists(card / folder)) << folder;
  // A bad footage folder is the bundle's own 400.
  a = svc.req("POST", "/api/cards/write", json_, R"({"card":"sdb1","footageRoot":"relative/path"})");
  EXPECT_EQ(a->status, 400);
  EXPECT_TRUE(standin.mounts().empty());

  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "", 405, "method not allowed\n"},
      {"POST", R"({"card":"sdb1","extra":1})", 400, "invalid json\n"},
      {"POST", R"({"card":5})", 400, "invalid json\n"},
      {"POST", R"({"card":"sdz9"})", 409,
       "That card is no longer there. Plug it in, refresh the list, and choose it again.\n"},
  };
  for (const auto& c : cases) {
    a = svc.req(c.method, "/api/cards/write", json_, c.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << c.body;
    EXPECT_EQ(a->body, c.answer) << c.body;
  }
}

}  // namespace
}  // namespace control
