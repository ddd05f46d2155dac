#include "base/testing.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "flightlog/flightlog.h"
#include "flightlog/flighttesting.h"

using namespace std::chrono_literals;
using flightlog::Event;
using flightlog::Observation;
using flightlog::Recorder;
using flightlog::Sample;
namespace fs = std::filesystem;

namespace {

using base::testing::TempDir;

class FlightRead : public flighttesting::FlightsDir {};

// A live sample at t seconds: video online, link with the given LQ (-1: no
// link data).
Sample at(int64_t sec, bool video, int lq = 100) {
  Sample s;
  s.at = "2026-05-28T22:00:00.000+02:00";
  s.tMs = sec * 1000;
  s.video.online = video;
  s.video.bitrateMbps = 4;
  if (lq >= 0) s.link = flightlog::SampleLink{.uplinkLq = lq};
  return s;
}

std::string kinds(const std::vector<Event>& ev) {
  std::string out;
  for (const auto& e : ev) out += e.kind + "@" + std::to_string(e.startMs) + "-" + std::to_string(e.endMs) + " ";
  return out;
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

// recordFlight lets the recorder write a 30 s flight: picture lost from 10 s
// to 14 s, radio silent from 15 s to 19 s, link quality 0 from 20 s to 24 s;
// a recording that began 10 s before the flight runs throughout.
fs::path recordFlight(const fs::path& dir, base::FakeClock& c) {
  base::CapturedLog log;
  Recorder r(dir, log.logger());
  EXPECT_TRUE(r.Start().ok());
  std::string recording = "dravel-" + flightlog::flightFileName(c.now() - 10s).substr(7, 15) + "-cam.mp4";
  for (int s = 0; s < 30; s++) {
    Observation o;
    o.At = c.now();
    o.Mono = c.mono();
    o.StreamOnline = s < 10 || s >= 15;
    o.BitrateMbps = s < 10 ? 4.0 : 6.0;
    o.Recording = recording;
    if (s < 15 || s >= 20) {
      o.Telemetry.online = true;
      o.Telemetry.have.link = true;
      o.Telemetry.have.battery = true;
      o.Telemetry.uplinkLq = s >= 20 && s < 25 ? 0 : 100;
      o.Telemetry.uplinkRssiDbm = -60 - s;
      o.Telemetry.voltageV = 16.8 - s * 0.01;
      o.Telemetry.batteryPct = 100 - s;
      o.Telemetry.usedMAh = s * 10;
    }
    r.step(o);
    c.advance(1s);
  }
  return dir / flightlog::flightFileName(c.now() - 30s);
}

}  // namespace

TEST_F(FlightRead, PathAcceptsOnlyABareFlightLogName) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"flight-20260528-222640.ndjson", true},
      {"", false},
      {"flight-20260528-222640.json", false},
      {"x-20260528-222640.ndjson", false},
      {"../flight-20260528-222640.ndjson", false},
      {"sub/flight-1.ndjson", false},
      {"flight-1\\..\\x.ndjson", false},
      {"flight-a/.ndjson", false},
  };
  for (const auto& c : cases) {
    auto p = flightlog::Path("/d", c.id);
    EXPECT_EQ(p.has_value(), c.ok) << c.id;
    if (p) {
      EXPECT_EQ(*p, fs::path("/d") / c.id);
    }
  }
}

TEST_F(FlightRead, RecordedFlightDescribesReadsAndSummarises) {
  base::FakeClock c(base::WallTime(std::chrono::seconds(1780000000)));
  const fs::path file = recordFlight(dir(), c);
  const std::string id = file.filename().string();

  auto f = flightlog::Describe(dir(), id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, id);
  EXPECT_EQ(f->startedAt, "2026-05-28T22:26:40.000+02:00");
  EXPECT_EQ(f->durationMs, 29000);
  EXPECT_EQ(f->samples, 30);
  EXPECT_EQ(f->bytes, static_cast<int64_t>(fs::file_size(file)));
  EXPECT_TRUE(f->haveLink && f->haveBattery && f->haveFootage);
  EXPECT_FALSE(f->haveGps || f->haveAttitude || f->truncated);

  auto samples = flightlog::Read(file);
  ASSERT_TRUE(samples.ok());
  ASSERT_EQ(samples->size(), 30u);
  auto st = flightlog::Summarise(*samples);
  EXPECT_EQ(st.samples, 30);
  EXPECT_EQ(st.durationMs, 29000);
  EXPECT_EQ(st.video.onlineMs, 24000);
  EXPECT_EQ(st.video.offlineMs, 5000);
  EXPECT_EQ(st.video.medianBitrateMbps, 6);
  EXPECT_EQ(st.video.peakBitrateMbps, 6);
  ASSERT_TRUE(st.link);
  EXPECT_EQ(st.link->samples, 25);
  EXPECT_EQ(st.link->worstLq, 0);
  EXPECT_EQ(st.link->medianLq, 100);
  EXPECT_EQ(st.link->worstRssiDbm, -89);
  ASSERT_TRUE(st.battery);
  EXPECT_DOUBLE_EQ(st.battery->startV, 16.8);
  EXPECT_NEAR(st.battery->endV, 16.51, 1e-9);
  EXPECT_EQ(st.battery->startPct, 100);
  EXPECT_EQ(st.battery->endPct, 71);
  EXPECT_EQ(st.battery->usedMAh, 290);
  EXPECT_FALSE(st.gps || st.attitude);

  ASSERT_EQ(kinds(st.events), "picture@10000-15000 silent@15000-20000 weak@20000-25000 ");
  // Each moment points into the recording where it can be watched: the
  // recording began 10 s before the flight, the reference is the sample
  // before the moment.
  EXPECT_EQ(st.events[0].offsetMs, 19000);
  EXPECT_EQ(st.events[1].offsetMs, 24000);
  EXPECT_EQ(st.events[2].offsetMs, 29000);
  EXPECT_FALSE(st.events[0].recording.empty());
  // A weak link at LQ 0 still says so.
  nlohmann::ordered_json j = st;
  EXPECT_EQ(j["events"][2]["worstLq"], 0) << j.dump();
  EXPECT_FALSE(j["events"][0].contains("worstLq"));
}

TEST_F(FlightRead, TornLastLineAndUnreadableFiles) {
  base::FakeClock c(base::WallTime(std::chrono::seconds(1780000000)));
  const fs::path file = recordFlight(dir(), c);
  append(file, "{\"at\":\"2026-05-28T22:27:10.000+02:00\",\"tMs\":300");
  auto f = flightlog::Describe(dir(), file.filename().string());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->truncated);
  EXPECT_EQ(f->samples, 30);
  EXPECT_EQ(f->durationMs, 29000);
  auto samples = flightlog::Read(file);
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples->size(), 30u);

  // Only garbage: neither listed nor described; a missing file cannot be read.
  append(dir() / "flight-20200101-000000.ndjson", "not json\n{}\n");
  EXPECT_FALSE(flightlog::Describe(dir(), "flight-20200101-000000.ndjson"));
  EXPECT_FALSE(flightlog::Read(dir() / "flight-20990101-000000.ndjson").ok());
}

TEST_F(FlightRead, ListIsNewestFirstAndSkipsOtherEntries) {
  base::FakeClock c(base::WallTime(std::chrono::seconds(1780000000)));
  const fs::path first = recordFlight(dir(), c);
  c.advance(2h);
  const fs::path second = recordFlight(dir(), c);
  append(dir() / "notes.txt", "x\n");
  fs::create_directory(dir() / "flight-20990101-000000.ndjson");
  fs::create_symlink(second, dir() / "flight-20990101-000001.ndjson");
  append(dir() / "flight-20200101-000000.ndjson", "garbage\n");

  auto list = flightlog::List(dir());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second.filename().string());
  EXPECT_EQ(list[1].id, first.filename().string());
  EXPECT_TRUE(flightlog::List(tmp.path / "missing").empty());
}

TEST_F(FlightRead, ThinKeepsTheWorstOfEachBucket) {
  std::vector<Sample> s;
  for (int i = 0; i < 5000; i++) s.push_back(at(i, true, 100));
  s[1234].video.online = false;
  s[1236].link.reset();
  auto t = flightlog::Thin(s, 2000);
  ASSERT_EQ(t.size(), 2000u);
  // Bucket 493 covers 1232..1234: the offline sample wins over its
  // neighbours; bucket 494 (1235..1237) keeps the one without link data.
  EXPECT_EQ(t[493].tMs, 1234000);
  EXPECT_EQ(t[494].tMs, 1236000);
  for (size_t i = 1; i < t.size(); i++) ASSERT_LT(t[i - 1].tMs, t[i].tMs);

  std::vector<Sample> exact(s.begin(), s.begin() + 2000);
  EXPECT_EQ(flightlog::Thin(exact, 2000).size(), 2000u);
  EXPECT_EQ(flightlog::Thin(s, 0).size(), 5000u);
  // Lower LQ wins; the earliest on a tie.
  std::vector<Sample> lq = {at(0, true, 90), at(1, true, 40), at(2, true, 40), at(3, true, 99)};
  auto two = flightlog::Thin(lq, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].tMs, 1000);
  EXPECT_EQ(two[1].tMs, 2000);
}

TEST_F(FlightRead, SummariseEdgeCases) {
  // Picture lost from 10 s to 14 s, samples 1 s apart.
  std::vector<Sample> s;
  for (int i = 0; i < 20; i++) s.push_back(at(i, i < 10 || i > 14));
  EXPECT_EQ(kinds(flightlog::Summarise(s).events), "picture@10000-15000 ");

  // A 30 s gap counts as 5 s of video time and extends an event by 5 s.
  s = {at(0, true), at(1, false), at(31, true)};
  auto st = flightlog::Summarise(s);
  EXPECT_EQ(st.video.onlineMs, 1000);
  EXPECT_EQ(st.video.offlineMs, 5000);
  EXPECT_EQ(kinds(st.events), "picture@1000-6000 ");

  // Never online: no picture events; never a link: no silent events.
  s = {at(0, false), at(1, false, -1), at(2, false)};
  EXPECT_EQ(kinds(flightlog::Summarise(s).events), "silent@1000-2000 ");
  s = {at(0, true, -1), at(1, false, -1), at(2, true, -1)};
  st = flightlog::Summarise(s);
  EXPECT_FALSE(st.link);
  EXPECT_EQ(kinds(st.events), "picture@1000-2000 ");

  // LQ 80, 60, 50, 75: one weak event with worst 50.
  s = {at(0, true, 80), at(1, true, 60), at(2, true, 50), at(3, true, 75)};
  st = flightlog::Summarise(s);
  ASSERT_EQ(kinds(st.events), "weak@1000-3000 ");
  EXPECT_EQ(st.events[0].worstLq, 50);

  // Median: the upper middle value.
  s = {at(0, true, 10), at(1, true, 20), at(2, true, 30), at(3, true, 40)};
  EXPECT_EQ(flightlog::Summarise(s).link->medianLq, 30);

  // A silent stretch closes an open weak one first, then opens.
  s = {at(0, true, 50), at(1, true, -1), at(2, true, 90)};
  EXPECT_EQ(kinds(flightlog::Summarise(s).events), "weak@0-1000 silent@1000-2000 ");

  // 45 dropouts, the first five shortest: the 40 longest remain, by start.
  s.clear();
  int64_t t = 0;
  for (int e = 0; e < 45; e++) {
    s.push_back(at(t++, true));
    int len = e < 5 ? 1 : 2;
    for (int k = 0; k < len; k++) s.push_back(at(t++, false));
  }
  s.push_back(at(t, true));
  st = flightlog::Summarise(s);
  ASSERT_EQ(st.events.size(), 40u);
  EXPECT_EQ(st.events[0].endMs - st.events[0].startMs, 2000);
  for (size_t i = 1; i < st.events.size(); i++) EXPECT_LT(st.events[i - 1].startMs, st.events[i].startMs);

  // Time running backwards (a damaged log) never gives a negative duration.
  s = {at(10, true), at(5, true)};
  EXPECT_EQ(flightlog::Summarise(s).durationMs, 0);

  st = flightlog::Summarise({});
  nlohmann::ordered_json j = st;
  EXPECT_EQ(j.dump(),
            R"({"samples":0,"durationMs":0,"video":{"onlineMs":0,"offlineMs":0,"medianBitrateMbps":0,"peakBitrateMbps":0},"events":[]})");
}
