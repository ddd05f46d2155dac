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
#include "base/ffjob.h"
#include "base/log.h"
#include "restream/pace.h"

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
// Why a run ended by itself. ffmpeg's own words go to the log; the status
// tells it in these: the feed ended under a run that was sending (its
// publisher left or a new one took over), the feed could not be opened,
// the destination did not accept the stream or ended the connection, or
// the run ended for a reason of its own (killed, or nothing said of either
// end while the feed's publisher is still there).
inline constexpr const char* kPilotRestartedErr = base::kPilotFeedWords.ended;
inline constexpr const char* kBrandedRestartedErr = base::kBrandedFeedWords.ended;
inline constexpr const char* kPilotMissingErr = base::kPilotFeedWords.missing;
inline constexpr const char* kBrandedMissingErr = base::kBrandedFeedWords.missing;
inline constexpr const char* kDestinationRefusedErr = "The destination did not accept the stream \u2014 retrying\u2026";
inline constexpr const char* kDestinationEndedErr = "The destination ended the connection \u2014 reconnecting\u2026";
inline constexpr const char* kRunEndedErr = "The restream stopped unexpectedly \u2014 restarting\u2026";
// The board's own video server, which serves both feeds, refused the run's
// connection or is gone: the feed itself is not known to have ended.
inline constexpr const char* kVideoServerErr =
    "The Vevaruri's own video server is not answering, so no feed can be read from it \u2014 retrying\u2026";
// Why nothing has gone out for a while, when it is not the destination's
// doing: the feed delivers nothing (its publisher is still there, so the
// run waits for it), or neither end is seen holding the run up.
inline constexpr const char* kPilotSilentErr = base::kPilotFeedWords.silent;
inline constexpr const char* kBrandedSilentErr = base::kBrandedFeedWords.silent;
inline constexpr const char* kRunSilentErr =
    "The restream has sent nothing for a while, though neither the feed nor the destination is seen holding it up.";
inline constexpr const char* kRunStalledErr = "The restream sent nothing for a while \u2014 restarting\u2026";

class Manager {
 public:
  struct Options {
    std::string pilotSource = "rtsp://127.0.0.1:8554/dravel";
    std::string brandedSource = "rtsp://127.0.0.1:8554/broadcast";
    std::function<bool()> brandedLive;  // the broadcast encoder reports "live"
    const base::Clock* clock = nullptr;  // null: the system clock
    // An ffmpeg without progress this long reads as "error" (the
    // destination's when it is seen holding the output back, the feed's
    // when the source delivers nothing); this much longer and it is
    // stopped, so the back-off restarts it, except while the feed delivers
    // nothing and its publisher is still there (a new run would wait just
    // the same).
    base::Duration stallAfter = std::chrono::seconds(10);
    base::Duration stopAfter = std::chrono::seconds(30);
    // feedPublished tells whether the media server's path of the feed (the
    // branded one or the pilot's) has its publisher; none when it cannot
    // be told (no media server to ask, or it does not answer).
    std::function<std::optional<bool>(bool branded)> feedPublished;
    // askVideoServer: before a run's end is told as the feed's, the video
    // server at the source's address is asked for a connection; one that
    // refuses it is gone, and the end is told as the server's. Off, only
    // ffmpeg's own line can tell that.
    bool askVideoServer = false;
    // Progress only shows that ffmpeg could hand its output to the
    // system's buffers, which take tens of seconds of the feed before a
    // destination that stopped reading holds ffmpeg up. So after a runner
    // was stopped for stalling, a run must make progress without a stall
    // for this long before the destination reads "live" again and the
    // back-off starts over; until then it stays "error".
    base::Duration settleAfter = std::chrono::seconds(30);
    // A run whose destination took less than slowBelow times what the
    // source delivered over the last slowFor of judged time (it takes the
    // stream slower than it is made; see Pace) reads as "error" and is
    // stopped like a stalled one. A run on probation settles only once its
    // destination was seen to keep that pace over the settling time (a UDP
    // destination, which never holds ffmpeg back, is not judged). Output
    // frozen this long without the destination holding it back is a pause
    // of the source.
    double slowBelow = 0.9;
    base::Duration slowFor = std::chrono::seconds(30);
    base::Duration pauseAfter = std::chrono::seconds(2);
    // Where ffmpeg's own words go when a run ends by itself (the status
    // tells it in the service's), and a refusal of socket copies.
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
