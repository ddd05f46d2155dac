// The flight recorder: one newline-delimited JSON file per flight with a
// sample of the video link and the telemetry every second.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "telemetry/telemetry.h"

namespace flightlog {

namespace fs = std::filesystem;

// Observation is what the status loop hands over once a second.
struct Observation {
  base::WallTime At{};    // the moment of the status pass (names, `at`)
  base::MonoTime Mono{};  // the same moment on the monotonic clock
  bool StreamOnline = false;
  double BitrateMbps = 0;
  std::string Recording;  // the recording being written, or empty
  telemetry::Telemetry Telemetry;
};

// The groups of a sample line.
struct SampleVideo {
  bool online = false;
  double bitrateMbps = 0;
};
struct SampleLink {
  int uplinkLq = 0;
  int uplinkRssiDbm = 0;
  int uplinkSnrDb = 0;
  int downlinkLq = 0;
  int downlinkRssiDbm = 0;
  int txPowerMw = 0;
};
struct SampleBattery {
  double voltageV = 0;
  double currentA = 0;
  int usedMAh = 0;
  int pct = 0;
};
struct SampleGps {
  double lat = 0;
  double lon = 0;
  int altM = 0;
  double groundMs = 0;
  double headingDeg = 0;
  int sats = 0;
};
struct SampleBaro {
  double altM = 0;
  double varioMs = 0;
};
struct SampleAttitude {
  double pitchDeg = 0;
  double rollDeg = 0;
  double yawDeg = 0;
};

// Sample is one line of a flight log.
struct Sample {
  std::string at;
  int64_t tMs = 0;
  std::string recording;
  std::optional<int64_t> offsetMs;
  SampleVideo video;
  std::optional<SampleLink> link;
  std::optional<SampleBattery> battery;
  std::optional<SampleGps> gps;
  std::optional<SampleBaro> baro;
  std::optional<SampleAttitude> attitude;
};

void to_json(nlohmann::ordered_json& j, const Sample& s);

// decodeSample reads one line of a flight log; unknown keys are ignored,
// values of the wrong kind make the line undecodable.
base::Result<Sample> decodeSample(std::string_view line);

// encodeSample is the line for s, with its line feed; numbers in their
// shortest form, "<", ">" and "&" escaped inside texts. A value that JSON
// cannot carry (NaN, infinity) is an error.
base::Result<std::string> encodeSample(const Sample& s);

// round2 rounds to 2 decimals, halves away from zero.
double round2(double x);

// buildSample makes the sample of an observation in a flight whose time
// zero is origin (on the monotonic clock).
Sample buildSample(const Observation& o, base::MonoTime origin);

// RecordingStart reads the start time out of a recording name such as
// "dravel-20260701-102030-000123.mp4" (local time); nullopt when the name
// holds none.
std::optional<base::WallTime> RecordingStart(std::string_view name);

// parseRFC3339 reads "2006-01-02T15:04:05[.fraction]Z07:00".
std::optional<base::WallTime> parseRFC3339(std::string_view s);

// flightFileName is "flight-20060102-150405.ndjson" for t in local time.
std::string flightFileName(base::WallTime t);

class Recorder {
 public:
  struct Options {
    // Replace fsync(2) and write(2) (tests count flushes and provoke short
    // writes).
    std::function<int(int fd)> sync;
    std::function<ssize_t(int fd, const void* p, size_t n)> write;
  };
  static constexpr size_t queueSize = 15;

  Recorder(fs::path dir, base::Logger logf);
  Recorder(fs::path dir, base::Logger logf, Options opts);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Start creates the directory (mode 0700), adds up the sizes of the flight
  // logs in it and starts the recorder task. On an error nothing starts.
  base::Result<void> Start();

  // Observe queues o when a slot is free, else counts it as dropped; it
  // never waits.
  void Observe(Observation o);

  // Bytes is the total size of the flight logs.
  int64_t Bytes() const { return bytes.load(); }

  // step handles one observation as the recorder task does.
  void step(const Observation& o);

 private:
  void run();
  void open(const Observation& o);
  bool resume(const Observation& o);
  void writeSample(const Observation& o);
  void endFlight();
  ssize_t writeAll(std::string_view data, int* err);
  void syncFile();

  fs::path dir;
  base::Logger logf;
  Options opts_;

  // The queue of observations (ch) and the task that drains it.
  std::mutex chMu_;
  std::condition_variable chCv_;
  std::deque<Observation> ch;
  bool stop_ = false;
  std::thread task_;

  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> drops{0};

  // Owned by the recorder task.
  int f = -1;
  std::string fileName;
  base::MonoTime origin{};
  base::MonoTime lastLive{};
  base::MonoTime retryAt{};
  int sinceSync = 0;
  bool warned = false;
  bool cantOpen = false;
  bool torn_ = false;  // the file does not end with a line feed
};

// --- Reading the flight logs ----------------------------------------------

// Flight is the summary row of one flight log.
struct Flight {
  std::string id;
  std::string startedAt;
  int64_t durationMs = 0;
  int samples = 0;
  int64_t bytes = 0;
  bool haveLink = false;
  bool haveBattery = false;
  bool haveGps = false;
  bool haveAttitude = false;
  bool haveFootage = false;
  bool truncated = false;
};
void to_json(nlohmann::ordered_json& j, const Flight& f);

struct VideoStats {
  int64_t onlineMs = 0;
  int64_t offlineMs = 0;
  double medianBitrateMbps = 0;
  double peakBitrateMbps = 0;
};
struct LinkStats {
  int samples = 0;
  int worstLq = 0, medianLq = 0;
  int worstRssiDbm = 0, medianRssiDbm = 0;
  int worstDownlinkLq = 0, medianDownlinkLq = 0;
  int worstDownlinkRssiDbm = 0, medianDownlinkRssiDbm = 0;
  int worstSnrDb = 0, medianSnrDb = 0;
  int minTxPowerMw = 0, maxTxPowerMw = 0;
};
struct BatteryStats {
  double startV = 0, endV = 0, minV = 0;
  int startPct = 0, endPct = 0, usedMAh = 0;
};
struct GPSStats {
  int points = 0, maxAltM = 0, minSats = 0, maxSats = 0;
};
struct AttitudeStats {
  int samples = 0;
  double minPitchDeg = 0, maxPitchDeg = 0, minRollDeg = 0, maxRollDeg = 0;
};
// Event is a notable moment: "picture" (the picture was lost), "silent"
// (no radio link data) or "weak" (uplink LQ below 70).
struct Event {
  std::string kind;
  int64_t startMs = 0;
  int64_t endMs = 0;
  int worstLq = 0;  // "weak" only; written for every "weak" event, 0 included
  std::string recording;
  std::optional<int64_t> offsetMs;
};
struct Stats {
  int samples = 0;
  int64_t durationMs = 0;
  VideoStats video;
  std::optional<LinkStats> link;
  std::optional<BatteryStats> battery;
  std::optional<GPSStats> gps;
  std::optional<AttitudeStats> attitude;
  std::vector<Event> events;
};
void to_json(nlohmann::ordered_json& j, const Event& e);
void to_json(nlohmann::ordered_json& j, const Stats& s);

// isLive: the video was online or the sample holds link, battery or GPS data.
bool isLive(const Sample& s);

// Path accepts only a bare flight log name ("flight-....ndjson", no "/" or
// "\") and joins it to dir.
std::optional<fs::path> Path(const fs::path& dir, std::string_view id);
// List is every describable flight log of dir, newest first; [] when the
// directory cannot be read.
std::vector<Flight> List(const fs::path& dir);
// Describe summarises a flight log from its first readable line and its last
// 90 lines without decoding the rest; an error when there is none to
// describe (base::kErrNoDescriptors when none was left to open it).
base::Result<Flight> Describe(const fs::path& dir, std::string_view id);
// Read answers every readable sample of a flight log, in file order
// (base::kErrNoDescriptors when none was left to open it).
base::Result<std::vector<Sample>> Read(const fs::path& path);
// Thin reduces samples to at most max, keeping the worst sample of each of
// max equal buckets.
std::vector<Sample> Thin(const std::vector<Sample>& samples, int max);
// Summarise computes the statistics and the notable moments.
Stats Summarise(const std::vector<Sample>& samples);

// StartRecorder starts r as the service's start-up does and logs a failure:
// "flight log: <dir> is not usable (<error>) — signal samples will not be
// recorded".
base::Result<void> StartRecorder(Recorder& r, const fs::path& dir, const base::Logger& logf);

}  // namespace flightlog
