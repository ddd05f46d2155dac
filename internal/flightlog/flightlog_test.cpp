/*
 * Exercises the recorder that turns a stream of observations into one newline-delimited JSON file
 * per flight, and the reading helpers around it. Most tests drive Recorder::step directly with a
 * FakeClock, whose wall and monotonic times can move apart, so the rules for flight start,
 * silence, resume and retry can be checked to the second. Options hooks replace sync and write,
 * either to count flushes or to act like a full disk. CapturedLog collects the user-facing
 * messages, which the tests match word for word. The last tests cover sample encoding, rounding,
 * recording offsets and parsing of the timestamps in file names.
 */
#include "base/testing.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "flightlog/flightlog.h"
#include "flightlog/flighttesting.h"
#include "telemetry/crsftesting.h"

using namespace std::chrono_literals;
using flightlog::Observation;
using flightlog::Recorder;
namespace fs = std::filesystem;

namespace {

using base::testing::TempDir;

// Each test gets its own flights folder and the fixed time zone from FlightsDir, so the expected
// file names and offsets hold on any machine.
class FlightLog : public flighttesting::FlightsDir {};

// Every group is flagged as present, so a sample built from this carries battery, GPS, barometer,
// attitude and link. The odd decimals check rounding: 3.14159 becomes 3.14 and -1.125 becomes
// -1.13, while lat keeps all nine decimals.
telemetry::Telemetry onlineTelemetry() {
  telemetry::Telemetry t;
  t.online = true;
  t.have = {.battery = true, .gps = true, .baro = true, .attitude = true, .mode = true, .link = true};
  t.voltageV = 16.4;
  t.batteryPct = 80;
  t.lat = 47.123456789;
  t.lon = 8.5;
  t.groundMs = 3.14159;
  t.uplinkLq = 100;
  t.uplinkSnr = -3;
  t.baroVarioMs = -1.125;
  t.flightMode = "ACRO";
  return t;
}

// Builds one observation at the clock's current wall and monotonic time. The fixed bitrate of
// 1.125 Mbps is written as 1.13. Telemetry stays default, and so not live, unless tel is set.
Observation obs(const base::FakeClock& c, bool stream, bool tel) {
  Observation o;
  o.At = c.now();
  o.Mono = c.mono();
  o.StreamOnline = stream;
  o.BitrateMbps = 1.125;
  if (tel) o.Telemetry = onlineTelemetry();
  return o;
}

std::vector<std::string> readLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A torn line makes this throw, so call it only on lines expected to be whole.
nlohmann::json parse(const std::string& line) { return nlohmann::json::parse(line); }

// Names sort by their start stamp, so at(0) is the oldest flight file.
std::vector<fs::path> flightFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Offline observations must neither open a file nor log anything, yet the folder exists with
// owner-only access.
TEST_F(FlightLog, NothingWhileOffline) {
  base::CapturedLog log;
  Recorder r(dir(), log.logger());
  ASSERT_TRUE(r.Start().ok());
  base::FakeClock c;
  for (int i = 0; i < 5; i++) {
    Observation o = obs(c, false, false);
    o.Telemetry.have.battery = true;  // data without online is not live
    r.step(o);
    c.advance(1s);
  }
  EXPECT_TRUE(flightFiles(dir()).empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A sample with live telemetry starts a flight even though the video is offline. The file name is
// the local wall time of that first observation.
TEST_F(FlightLog, FlightStartsSilencesAndEndsOnTheMonotonicClock) {
  base::CapturedLog log;
  int syncs = 0;
  Recorder::Options opts;
  opts.sync = [&](int) {
    syncs++;
    return 0;
  };
  Recorder r(dir(), log.logger(), opts);
  ASSERT_TRUE(r.Start().ok());
  base::FakeClock c(base::WallTime(std::chrono::seconds(1780000000)) + 250ms);  // 22:26:40.250 CEST
  r.step(obs(c, false, true));
  const fs::path file = dir() / "flight-20260528-222640.ndjson";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(log.contains("flight log: recording signal samples to flight-20260528-222640.ndjson"));
  // Flight files are readable and writable by the owner only.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The owner sets the clock back an hour mid-flight: tMs and the silence
  // rule go on by elapsed time.
  c.advance(1s);
  // Only the wall clock jumps back. The monotonic clock keeps counting, so tMs and the 60 s
  // silence rule are unaffected.
  c.setWall(c.now() - 1h);
  // 59 silent steps at monotonic 1 s to 59 s, each of them written to the file.
  for (int i = 1; i <= 59; i++) {
    r.step(obs(c, false, false));
    c.advance(1s);
  }
  EXPECT_FALSE(log.contains("flight ended"));
  r.step(obs(c, false, false));  // 60 s after the last live observation
  EXPECT_TRUE(log.contains("flight log: flight ended — flight-20260528-222640.ndjson"));

  auto lines = readLines(file);
  // 60 lines are the live first one plus the 59 silent ones; the step that ends the flight writes
  // nothing.
  ASSERT_EQ(lines.size(), 60u);
  auto first = parse(lines[0]);
  EXPECT_EQ(first["at"], "2026-05-28T22:26:40.250+02:00");
  EXPECT_EQ(first["tMs"], 0);
  EXPECT_EQ(first["video"]["online"], false);
  EXPECT_TRUE(first.contains("battery") && first.contains("gps") && first.contains("link") &&
              first.contains("baro") && first.contains("attitude"));
  // Mode is flagged as present in the telemetry yet not written. With no recording name, neither
  // recording nor offsetMs appears.
  EXPECT_FALSE(first.contains("mode") || first.contains("flightMode"));
  EXPECT_FALSE(first.contains("recording") || first.contains("offsetMs"));
  auto second = parse(lines[1]);
  EXPECT_EQ(second["tMs"], 1000);
  // at follows the set-back wall clock, an hour earlier, while tMs still grows by 1000.
  EXPECT_EQ(second["at"], "2026-05-28T21:26:41.250+02:00");
  auto last = parse(lines[59]);
  EXPECT_EQ(last["tMs"], 59000);
  EXPECT_EQ(last.size(), 3u) << lines[59];  // at, tMs, video
  // Four batches of 15 lines, and the end of the flight.
  EXPECT_EQ(syncs, 5);
  // Bytes tracks exactly what reached the disk.
  EXPECT_EQ(r.Bytes(), static_cast<int64_t>(fs::file_size(file)));

  // The next live observation starts a new file.
  c.advance(5s);
  // Five seconds after the end, a live observation opens a second file instead of reopening the
  // ended one.
  r.step(obs(c, true, false));
  EXPECT_EQ(flightFiles(dir()).size(), 2u);
}

TEST_F(FlightLog, OneFlushPerFifteenSamplesAndOneAtTheEnd) {
  // 14 samples give no batch flush, 15 give one and 31 give two. The silence that ends the flight
  // adds one more in each case.
  for (int samples : {14, 15, 31}) {
    SCOPED_TRACE(samples);
    TempDir t;
    base::CapturedLog log;
    int syncs = 0;
    Recorder::Options opts;
    opts.sync = [&](int) {
      syncs++;
      return 0;
    };
    Recorder r(t.path, log.logger(), opts);
    ASSERT_TRUE(r.Start().ok());
    base::FakeClock c;
    for (int i = 0; i < samples; i++) {
      r.step(obs(c, true, false));
      c.advance(1s);
    }
    EXPECT_EQ(syncs, samples / 15);
    // 60 s after the last live sample, the next step ends the flight.
    c.advance(60s);
    r.step(obs(c, false, false));
    EXPECT_EQ(syncs, samples / 15 + 1);
  }
}

TEST_F(FlightLog, ResumeWithinTheWindowRepairsATornLine) {
  base::FakeClock c;
  fs::path file;
  {
    base::CapturedLog log;
    Recorder r(dir(), log.logger());
    ASSERT_TRUE(r.Start().ok());
    // Five live samples at tMs 0 to 4000. Leaving the scope drops the Recorder without ending the
    // flight.
    for (int i = 0; i < 5; i++) {
      r.step(obs(c, true, false));
      c.advance(1s);
    }
    file = flightFiles(dir()).at(0);
  }  // the process dies mid-flight, mid-line
  { std::ofstream(file, std::ios::app) << R"({"at":"2026-05-28T22:26)"; }

  // Restarted 20 s after the last live sample, on a fresh monotonic clock.
  base::FakeClock c2(c.now() - 1s + 20s);
  base::CapturedLog log;
  Recorder r(dir(), log.logger());
  // The new clock's wall time is 20 s after the last live sample, so tMs carries on from the file:
  // 4000 + 20000 = 24000 for the first new line, then 25000.
  ASSERT_TRUE(r.Start().ok());
  int64_t before = r.Bytes();
  // Live telemetry with the video offline is enough to resume.
  r.step(obs(c2, false, true));
  c2.advance(1s);
  r.step(obs(c2, false, true));
  EXPECT_TRUE(log.contains("flight log: the previous run was cut off mid-record; closing that line and carrying on"));
  EXPECT_TRUE(log.contains("flight log: resumed " + file.filename().string() + " — the flight was still in progress"));
  EXPECT_EQ(flightFiles(dir()).size(), 1u);
  auto lines = readLines(file);
  // Eight lines: the five whole samples, the torn fragment now ended by a newline, and the two new
  // samples.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], R"({"at":"2026-05-28T22:26)");
  EXPECT_EQ(parse(lines[6])["tMs"], 24000);
  EXPECT_EQ(parse(lines[7])["tMs"], 25000);
  EXPECT_EQ(r.Bytes(), static_cast<int64_t>(fs::file_size(file)));
  EXPECT_GT(r.Bytes(), before);
}

// One live sample, then a silent one a second later; only the live one sets where the window is
// measured from.
TEST_F(FlightLog, NewFileAfterTheWindow) {
  base::FakeClock c;
  {
    Recorder r(dir(), base::Logger([](std::string_view) {}));
    ASSERT_TRUE(r.Start().ok());
    r.step(obs(c, true, false));
    c.advance(1s);
    r.step(obs(c, false, false));  // silent samples do not extend the window
  }
  // Each restart works on a fresh copy of the folder, so the two cases do not see each other's
  // files. 59 s after the live sample still resumes; 70 s starts a new file.
  for (auto [after, files] : {std::pair{59s, 1u}, std::pair{70s, 2u}}) {
    TempDir copy;
    fs::copy(dir(), copy.path / "flights");
    base::FakeClock c2(c.now() - 1s + after);
    base::CapturedLog log;
    Recorder r(copy.path / "flights", log.logger());
    ASSERT_TRUE(r.Start().ok());
    r.step(obs(c2, true, false));
    EXPECT_EQ(flightFiles(copy.path / "flights").size(), files) << after.count();
    EXPECT_EQ(log.contains("resumed"), files == 1u);
  }
}

TEST_F(FlightLog, ShortWriteStartsTheNextSampleOnANewLine) {
  base::CapturedLog log;
  // The first two samples: half of the line reaches the disk, then the disk
  // is full.
  int torn = 2;
  bool half = false;
  Recorder::Options opts;
  // Each of the first two samples gets a half write and then ENOSPC on the next call; later calls
  // write normally.
  opts.write = [&](int fd, const void* p, size_t n) -> ssize_t {
    if (torn > 0) {
      if (!half) {
        half = true;
        return ::write(fd, p, n / 2);
      }
      half = false;
      torn--;
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, p, n);
  };
  Recorder r(dir(), log.logger(), opts);
  ASSERT_TRUE(r.Start().ok());
  base::FakeClock c;
  // Four live samples: samples 0 and 1 are left as half lines, while 2 and 3 are whole. Each
  // starts on its own line, so the file has 4 lines and the last is at tMs 3000.
  for (int i = 0; i < 4; i++) {
    r.step(obs(c, true, true));
    c.advance(1s);
  }
  auto file = flightFiles(dir()).at(0);
  auto lines = readLines(file);
  int good = 0;
  for (const auto& l : lines)
    if (flightlog::decodeSample(l).ok()) good++;
  EXPECT_EQ(good, 2) << "the two samples after the failures are whole";
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(parse(lines[3])["tMs"], 3000);
  int warnings = 0;
  for (const auto& l : log.lines())
    if (l == "flight log: samples cannot be written (No space left on device) — check free space") warnings++;
  // Two failures in a row produce one warning, not one per sample.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(r.Bytes(), static_cast<int64_t>(fs::file_size(file)));
}

TEST_F(FlightLog, UnusableDirectoryIsLoggedOnceAndRetriedAfter30s) {
  base::CapturedLog log;
  Recorder r(dir(), log.logger());
  ASSERT_TRUE(r.Start().ok());
  // Replacing the folder with a regular file makes the first flight fail to open.
  fs::remove(dir());
  std::ofstream(dir()) << "not a directory";
  base::FakeClock c;
  for (int i = 0; i < 30; i++) {
    r.step(obs(c, true, false));
    c.advance(1s);
    // The folder is usable again from 11 s on, but the recorder must not retry before 30 s after
    // the failure.
    if (i == 10) {
      fs::remove(dir());
      fs::create_directory(dir());
    }
  }
  int lines = 0;
  for (const auto& l : log.lines())
    if (l.find("flight log: could not start flight-") == 0 &&
        l.find("Not a directory — flights will not be recorded until this is fixed") != std::string::npos)
      lines++;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(flightFiles(dir()).empty()) << "no new try before 30 s";
  // This step is at monotonic 30 s, so the retry runs and the file appears.
  r.step(obs(c, true, false));
  EXPECT_EQ(flightFiles(dir()).size(), 1u);
}

TEST_F(FlightLog, QueueHoldsFifteenAndCountsDrops) {
  base::CapturedLog log;
  Recorder r(dir(), log.logger());
  base::FakeClock c;
  for (int i = 0; i < 20; i++) {
    // Observe only queues, and nothing consumes until StartRecorder runs, so of 20 observations 15
    // fit and 5 are dropped.
    r.Observe(obs(c, false, false));
    c.advance(1s);
  }
  ASSERT_TRUE(flightlog::StartRecorder(r, dir(), log.logger()).ok());
  // Waits up to 10 s of real time, polling every 5 ms, for the background writer to report the
  // drops.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!log.contains("dropped") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.contains("flight log: 5 sample(s) were dropped because the disk did not keep up"));
}

TEST_F(FlightLog, StartCountsFlightLogBytesAndReportsAnUnusableDirectory) {
  fs::create_directories(dir());
  std::ofstream(dir() / "flight-20260101-000000.ndjson") << "0123456789";
  std::ofstream(dir() / "flight-20260102-000000.ndjson") << "abc";
  std::ofstream(dir() / "notes.txt") << "ignored";
  fs::create_directory(dir() / "flight-x.ndjson");
  Recorder r(dir(), base::Logger([](std::string_view) {}));
  ASSERT_TRUE(r.Start().ok());
  // 10 + 3 bytes: only regular files with flight names count; notes.txt and the directory named
  // like a flight are skipped.
  EXPECT_EQ(r.Bytes(), 13);

  std::ofstream(tmp.path / "file") << "x";
  base::CapturedLog log;
  // The folder would sit under a regular file, so it cannot be created, and StartRecorder fails
  // with exactly one log line.
  Recorder bad(tmp.path / "file" / "flights", log.logger());
  EXPECT_FALSE(flightlog::StartRecorder(bad, tmp.path / "file" / "flights", log.logger()).ok());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("flight log: " + (tmp.path / "file" / "flights").string() + " is not usable (", 0), 0u);
  EXPECT_NE(log.lines()[0].find(") — signal samples will not be recorded"), std::string::npos);
}

// A radio that comes back after a silence sending its battery alone: the
// sample after it carries the battery and nothing of the readings from
// before the silence.
TEST_F(FlightLog, ReadingsFromBeforeASilenceStayOut) {
  using namespace crsftesting;
  base::CapturedLog log;
  Recorder r(dir(), log.logger());
  ASSERT_TRUE(r.Start().ok());
  base::FakeClock c;
  telemetry::Monitor::Options mo;
  mo.clock = &c;
  // The monitor shares the fake clock, so the 4 s silence below passes for it too.
  telemetry::Monitor m(mo);
  // observe steps the recorder with the monitor's current snapshot, as the recorder would see it.
  auto observe = [&] {
    Observation o;
    o.At = c.now();
    o.Mono = c.mono();
    o.Telemetry = m.Snapshot();
    r.step(o);
  };
  auto feed = [&](const Bytes& d) { m.consume(d.data(), d.size()); };
  const Bytes all = cat({gps(473977000, 85456000, 0, 0, 1000, 12), battery(168, 0, 0, 80), frame(0x09, {0x80, 0x64}),
                         attitude(870, 0, 0), frame(0x21, {'A', 'C', 'R', 'O', 0}), link(-60, 100, 5, 3, -61, 100)});
  for (int i = 0; i < 2; i++) feed(all);
  observe();
  for (int s = 1; s <= 4; s++) {  // 4 s of silence
    c.advance(1s);
    observe();
  }
  for (int i = 0; i < 2; i++) feed(battery(160, 0, 0, 79));
  // After the silence the monitor itself no longer reports GPS, so only the battery is live.
  EXPECT_FALSE(m.Snapshot().have.gps);
  observe();

  auto files = flightFiles(dir());
  ASSERT_EQ(files.size(), 1u);
  auto lines = readLines(files[0]);
  // One full sample, four during the silence, and the battery-only one.
  ASSERT_EQ(lines.size(), 6u);
  auto first = parse(lines.front()), last = parse(lines.back());
  EXPECT_TRUE(first.contains("gps") && first.contains("link") && first.contains("attitude") && first.contains("baro"));
  EXPECT_EQ(last["battery"]["voltageV"], 16.0);
  for (const char* group : {"gps", "link", "attitude", "baro"}) EXPECT_FALSE(last.contains(group)) << group;
}

TEST_F(FlightLog, SampleRoundingAndRecordingOffset) {
  base::FakeClock c;
  Observation o = obs(c, true, true);
  o.Recording = "dravel-20260528-222000-<1>.mp4";  // 6 min 40 s before
  // The flight started 1.5 s before the sample, so tMs is 1500. The name's stamp is 6 min 40 s
  // earlier, giving offsetMs 400000.
  auto line = flightlog::encodeSample(flightlog::buildSample(o, c.mono() - 1500ms));
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->back(), '\n');
  // The line ends with its only newline, and angle brackets in the name are written escaped.
  EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
  EXPECT_NE(line->find(R"("tMs":1500,"recording":"dravel-20260528-222000-\u003c1\u003e.mp4","offsetMs":400000,)"),
            std::string::npos)
      << *line;
  EXPECT_NE(line->find(R"("video":{"online":true,"bitrateMbps":1.13})"), std::string::npos);
  EXPECT_NE(line->find(R"("lat":47.123456789,"lon":8.5,)"), std::string::npos);
  EXPECT_NE(line->find(R"("groundMs":3.14,)"), std::string::npos);
  EXPECT_NE(line->find(R"("varioMs":-1.13})"), std::string::npos);
  EXPECT_NE(line->find(R"("battery":{"voltageV":16.4,"currentA":0,"usedMAh":0,"pct":80})"), std::string::npos);
  EXPECT_NE(line->find(R"("link":{"uplinkLq":100,"uplinkRssiDbm":0,"uplinkSnrDb":-3,)"), std::string::npos);

  // round2 rounds halves away from zero on both sides.
  EXPECT_EQ(flightlog::round2(0.125), 0.13);
  EXPECT_EQ(flightlog::round2(-0.125), -0.13);

  struct Case {
    std::string name;
    std::optional<int64_t> offsetMs;
  };
  // A recording started exactly 3 h before still gets an offset, while 3 h 26 min does not. A
  // stamp after the sample, a malformed date or time, or too few dash-separated pieces give none.
  // Any prefix and suffix are accepted.
  for (const auto& k : std::vector<Case>{
           {"dravel-20260528-190000-1.mp4", std::nullopt},  // started 3 h 26 min before
           {"dravel-20260528-192640-1.mp4", 3 * 3600 * 1000},
           {"dravel-20260528-222641-1.mp4", std::nullopt},  // starts after the sample
           {"dravel-2026052-222000-1.mp4", std::nullopt},   // unreadable date
           {"dravel-20260528-226000-1.mp4", std::nullopt},  // unreadable time
           {"20260528-222000.mp4", std::nullopt},           // too few pieces
           {"rec-20260528-222000-any.thing.mp4", 400000},
       }) {
    SCOPED_TRACE(k.name);
    o.Recording = k.name;
    auto s = flightlog::buildSample(o, c.mono());
    // The name is kept even when no offset can be derived.
    EXPECT_EQ(s.recording, k.name);
    EXPECT_EQ(s.offsetMs, k.offsetMs);
  }
}

TEST_F(FlightLog, RecordingStartReadsLocalTime) {
  auto t = flightlog::RecordingStart("captures/dravel-20260101-120000-000001.mp4");
  ASSERT_TRUE(t.has_value());
  // The stamp is read as local time; in winter the fixed zone is one hour ahead of UTC.
  EXPECT_EQ(telemetry::rfc3339Local(*t), "2026-01-01T12:00:00+01:00");
  // An impossible calendar day is rejected, and a leap day is accepted in a leap year.
  EXPECT_FALSE(flightlog::RecordingStart("a.b/dravel-20260230-120000-x").has_value());
  EXPECT_TRUE(flightlog::RecordingStart("a.b/dravel-20240229-120000-x").has_value());
  // parseRFC3339 takes fractions and Z, and rejects a space in place of T.
  EXPECT_EQ(flightlog::parseRFC3339("2026-01-01T12:00:00.5+01:00"), *t + 500ms);
  EXPECT_EQ(flightlog::parseRFC3339("2026-01-01T11:00:00Z"), *t);
  EXPECT_FALSE(flightlog::parseRFC3339("2026-01-01 11:00:00Z").has_value());
}
