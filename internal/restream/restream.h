// Restream destinations: every enabled destination the pilot lists (an SRT
// listener, an RTMP or RTMPS ingest, or an MPEG-TS receiver over UDP or
// TCP) gets its own ffmpeg that copies the pilot feed or the branded
// broadcast feed to it without re-encoding the picture.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/log.h"

namespace restream {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct Target {
  std::string ID, Kind, Name, URL, Key;
  bool Enabled = false;
  bool Branded = true;
  // full is the address ffmpeg sends to: for RTMP with a key, the URL
  // without trailing "/", then "/" and the trimmed key.
  std::string full() const;
  // redacted is full() with its secrets (stream key, SRT passphrase and
  // stream id, a URL password) replaced.
  std::string redacted() const;
  bool operator==(const Target&) const = default;
};

// loadDestinations reads the list "targets" of the section "destinations"
// of a parsed config.json: every element in order, disabled ones included.
// A list or element that does not decode gives an empty list.
std::vector<Target> loadDestinations(const json& config);
// The same from the file: missing, unreadable or not JSON gives none.
std::vector<Target> loadDestinations(const fs::path& configPath);

// wantsBranded: at least one destination is enabled, asks for the branded
// feed and has an address that is not blank.
bool wantsBranded(const std::vector<Target>& targets);

// validateTarget answers "" when the destination can be used, else the
// sentence why not.
std::string validateTarget(const Target& t);
// ffmpegArgs is the whole argument list ("ffmpeg" first) copying source to
// the target; none when the target does not validate.
std::optional<std::vector<std::string>> ffmpegArgs(const std::string& source, const Target& t);
// redact replaces every secret of t that occurs in text.
std::string redact(std::string text, const Target& t);

// Status is one element of the "restream" list of the status document.
struct Status {
  std::string id, name, kind;
  std::string state;
  std::string source;  // "branded" or "pilot"
  std::string note;
  int64_t sinceSec = 0;
  int restarts = 0;
  std::string lastErr;
};
void to_json(json& j, const Status& s);

inline constexpr const char* kWaitingNote = "Waiting for the branded broadcast feed to start.";
// kNotTakingErr is a runner's error while its ffmpeg has sent nothing for a
// while (the destination stopped reading or never started to).
inline constexpr const char* kNotTakingErr = "The destination is not taking the stream: nothing has gone out to it for a while.";
// kTooSlowErr is a runner's error while its destination takes the stream
// slower than the feed makes it, so the destination's picture falls behind.
inline constexpr const char* kTooSlowErr =
    "The destination takes the stream slower than it is made: its picture falls further and further behind.";

// progressTime reads the output position ("time=HH:MM:SS.ss") of an ffmpeg
// progress line in seconds; none when the line has none ("time=N/A").
std::optional<double> progressTime(std::string_view line);

// Pace judges whether a run's destination takes the stream as fast as the
// source delivers it. It is told, at every check of the run, the newest
// output position, whether the destination held the output back (the send
// queue to it was full, so ffmpeg had to wait for it; none where that
// cannot be seen) and how long ffmpeg waited for a CPU since the last check.
//
// Only time in which the source delivered is judged: a check that finds
// the position moved on, or the destination holding the output back, is
// counted; a span without either (ffmpeg silent or its position frozen)
// shorter than pauseAfter is counted too (the output comes in bursts), but
// once such a span reaches pauseAfter the source paused: what was judged
// is dropped and the judgement starts afresh, and the jump the position
// makes when the source returns is not counted as progress. Time ffmpeg
// spent waiting for a CPU while the destination did not hold it back
// counts as if the output had kept pace: a machine too busy for ffmpeg is
// not the destination's fault.
//
// ffmpeg's own "speed=" is averaged since the run began, so after an hour
// of good sending it takes minutes to show a destination that fell to a
// quarter; the judgement looks at the last `window` of judged time only.
class Pace {
 public:
  struct Rules {
    double slowBelow = 0.9;
    base::Duration window = std::chrono::seconds(30);
    base::Duration pauseAfter = std::chrono::seconds(2);
  };
  Pace() = default;
  explicit Pace(Rules rules) : rules_(rules) {}

  void check(base::MonoTime at, std::optional<double> position, std::optional<bool> held,
             base::Duration cpuWait = base::Duration::zero());

  // behind: over what is judged (up to the window), the output moved on by
  // less than slowBelow times the judged time, and where the send queue can
  // be seen, the destination held the output back at least half of it.
  bool behind() const;
  // tooSlow: behind over a whole window.
  bool tooSlow() const { return judged_ >= rules_.window && behind(); }
  // judged is how much time the window holds.
  base::Duration judged() const { return judged_; }
  // rate is the output's advance (with the CPU waits) per judged second;
  // none when nothing is judged.
  std::optional<double> rate() const;

 private:
  struct Span {
    base::Duration length{};
    double advance = 0;
    base::Duration cpuWait{};
    std::optional<bool> held;
  };
  void count(const Span& s);
  void afresh();

  Rules rules_;
  std::optional<base::MonoTime> last_;
  std::optional<double> position_;
  bool resume_ = false;         // the next move of the position ends a pause
  std::deque<Span> quiet_;      // a span without progress, not judged yet
  base::Duration quietFor_{};
  std::deque<Span> spans_;      // the judged window
  base::Duration judged_{};
};

class Manager {
 public:
  struct Options {
    std::string pilotSource = "rtsp://127.0.0.1:8554/dravel";
    std::string brandedSource = "rtsp://127.0.0.1:8554/broadcast";
    std::function<bool()> brandedLive;  // the broadcast encoder reports "live"
    const base::Clock* clock = nullptr;  // null: the system clock
    // An ffmpeg without progress this long reads as "error"; this much
    // longer and it is stopped, so the back-off restarts it.
    base::Duration stallAfter = std::chrono::seconds(10);
    base::Duration stopAfter = std::chrono::seconds(30);
    // Progress only shows that ffmpeg could hand its output to the
    // system's buffers, which take tens of seconds of the feed before a
    // destination that stopped reading holds ffmpeg up. So after a runner
    // was stopped for stalling, a run must make progress without a stall
    // for this long before the destination reads "live" again and the
    // back-off starts over; until then it stays "error".
    base::Duration settleAfter = std::chrono::seconds(30);
    // A run whose output moved on by less than slowBelow times the time
    // the source delivered over the last slowFor (its destination takes the
    // stream slower than it is made; see Pace) reads as "error" and is
    // stopped like a stalled one. A run on probation settles only while it
    // keeps that pace. Output frozen this long without the destination
    // holding it back is a pause of the source.
    double slowBelow = 0.9;
    base::Duration slowFor = std::chrono::seconds(30);
    base::Duration pauseAfter = std::chrono::seconds(2);
    base::Logger logf;
  };
  static Options optionsFor(const base::Config& cfg);

  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reconcile applies the destinations; brandedAvailable says whether the
  // branded feed can be used, and note (shown on branded destinations that
  // get the pilot feed instead) why not. It never waits for a runner.
  void Reconcile(const std::vector<Target>& targets, bool brandedAvailable, const std::string& note);
  // Status lists the runners sorted by name.
  std::vector<restream::Status> Status() const;

  struct runner;

 private:
  void reapLocked();

  const Options opts_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<runner>> runners_;
  std::vector<std::shared_ptr<runner>> dropped_;  // cancelled, not yet joined
  std::shared_ptr<std::atomic<bool>> copiesRefusedLogged_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace restream
