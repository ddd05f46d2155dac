// The branded broadcast: one ffmpeg re-encodes the pilot feed into a canvas
// of the pilot's chosen shape and size, with an optional picture grade,
// logo, lower third and running timecode, and publishes the result to the
// media server's "broadcast" path. One Manager applies the settings and
// runs one encoder at a time, restarting it with a back-off.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/ffjob.h"
#include "base/log.h"

namespace broadcast {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct Grade {
  int Brightness = 0, Contrast = 0, Saturation = 0;  // -100 ... 100
  // filter is the "eq" filter, or "" when all three are 0.
  std::string filter() const;
  bool operator==(const Grade&) const = default;
};

struct Overlay {
  std::string LogoPath;
  std::string Corner;
  int Opacity = 0;  // percent
  int Size = 0;     // percent of the canvas width
  bool LowerThird = false;
  std::string LowerText;
  bool Timecode = false;
  // showsSomething: a logo, a lower third with text, or the timecode.
  bool showsSomething() const;
  bool operator==(const Overlay&) const = default;
};

struct Settings {
  bool Enabled = false;
  std::string Aspect;
  std::string Fit;
  int Width = 0, Height = 0;  // configured resolution
  int Bitrate = 0;            // Mbit/s; 0 or less: the recommended rate
  bool Uncapped = false;
  broadcast::Overlay Overlay;
  broadcast::Grade Grade;
  int SourceW = 0, SourceH = 0;  // last probed pilot-feed size
  bool AutoStarted = false;      // switched on for a branded destination

  // canvas is the output picture size, at most 1920 x 1080, even numbers.
  std::pair<int, int> canvas() const;
  // bitrate is the rate in use, Mbit/s.
  int bitrate() const;
  // sameOutput: running with these settings instead of applied would give
  // the same broadcast.
  bool sameOutput(const Settings& applied) const;
  bool operator==(const Settings&) const = default;
};

// Status is the "broadcast" section of the status document.
struct Status {
  bool enabled = false;
  std::string state;
  bool autoStarted = false;  // "auto"
  int width = 0, height = 0;
  int bitrate = 0;
  int restarts = 0;
  std::string lastErr;
};
void to_json(json& j, const Status& s);

// parseRes reads "1280×720" (also with x, X or *); 1920 x 1080 when it
// cannot.
std::pair<int, int> parseRes(std::string_view text);

// loadBroadcast reads the "output", "branding" and "visitor" sections of a
// parsed config.json. A section or key of the wrong JSON type gives the
// zero settings (switched off). The logo is used when something other than
// a directory exists at logoPath; source is the last probed feed size.
Settings loadBroadcast(const json& config, const fs::path& logoPath, std::pair<int, int> source = {0, 0});
// The same from the file: missing, unreadable or not JSON gives the zero
// settings.
Settings loadBroadcast(const fs::path& configPath, const fs::path& logoPath, std::pair<int, int> source = {0, 0});

std::string reshape(int w, int h, const std::string& fit);
std::string overlayXY(const std::string& corner, int m);
// humanError is the sentence for the pilot of an ffmpeg failure it knows
// (no picture, the media server not answering, the encoder refusing the
// settings); "" for any other text, which is never shown as it is.
std::string humanError(std::string_view text);
// hideSecrets replaces the user information of every address in text.
std::string hideSecrets(std::string text);

// Encoder is the video encoder and its own options. The device always uses
// the hardware encoder; a machine without one may use libx264 tuned for low
// latency.
struct Encoder {
  std::string name;
  std::vector<std::string> options;  // after "-c:v" name
  static Encoder hardware() { return {"h264_v4l2m2m", {}}; }
  static Encoder software() { return {"libx264", {"-preset", "ultrafast", "-tune", "zerolatency"}}; }
};

inline constexpr const char* kLowerFile = "lower.txt";
inline constexpr const char* kStoppedProducing = "The broadcast encoder stopped producing video.";
// Why an encoder run failed when no sentence of humanError fits: ffmpeg
// could not be started, the media server did not take the broadcast, or
// the encoder ended for a reason of its own (killed, crashed, or nothing
// said of either end while the pilot feed is there). The pilot feed's own
// sentences are base::kPilotFeedWords.
inline constexpr const char* kCouldNotStart = "The broadcast encoder could not start \u2014 retrying\u2026";
inline constexpr const char* kNotPublished =
    "The Vevaruri's own video server did not take the broadcast \u2014 retrying\u2026";
inline constexpr const char* kEncoderStopped = "The broadcast encoder stopped unexpectedly \u2014 restarting\u2026";

class Manager {
 public:
  struct Options {
    std::string source = "rtsp://127.0.0.1:8554/dravel";
    std::string dest = "rtsp://127.0.0.1:8554/broadcast";
    fs::path stateDir;                 // the branding directory: "lower.txt" lives here
    std::function<bool()> sourceLive;  // the pilot feed is live; unset counts as live
    // sourceSeen tells what the media server sees of the pilot path: its
    // publisher and the bytes received; none when it cannot be told.
    std::function<std::optional<base::FeedSeen>()> sourceSeen;
    // askVideoServer: before a run's end is told as the pilot feed's, the
    // video server at the source's address is asked for a connection; one
    // that refuses it is gone, and the end is told as the server's.
    bool askVideoServer = false;
    base::Logger logf = base::Logger(nullptr);
    const base::Clock* clock = nullptr;  // null: the system clock
    // An encoder without progress this long reads as "error" (the pilot
    // feed's when the media server receives nothing for it); this much
    // longer and it is stopped, so the back-off restarts it, except while
    // the feed delivers nothing and its publisher is still there (a new
    // encoder would wait just the same).
    base::Duration stallAfter = std::chrono::seconds(10);
    base::Duration stopAfter = std::chrono::seconds(30);
    fs::path fontBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    fs::path fontMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  };
  // optionsFor fills the device's addresses, directory and fonts from cfg.
  static Options optionsFor(const base::Config& cfg);

  Manager(Encoder encoder, Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reconcile applies settings; it never waits for a cancelled encoder.
  void Reconcile(const Settings& s);
  broadcast::Status Status() const;

  // args is the whole argument list ("ffmpeg" first) for settings; it
  // writes "lower.txt" when the list has a lower third.
  std::vector<std::string> args(const Settings& s) const;

 private:
  struct Loop;
  void run(std::shared_ptr<Loop> loop);
  void set(uint64_t gen, const std::string& state, const std::string& errText);
  void progress(uint64_t gen);
  void countRestart(uint64_t gen);
  void feedSilent(uint64_t gen, bool silent);
  bool current(uint64_t gen) const;
  // endedErr tells why a run ended by itself, in the service's words.
  std::string endedErr(const base::FfJobEnd& end) const;
  // feedEndedErr tells the pilot feed's end (after a run that progressed
  // or not), unless the video server is gone.
  std::string feedEndedErr(bool progressed) const;
  void log(const std::string& state, const std::string& detail) const;
  void writeLower(const std::string& text) const;
  void reapLocked();

  const Encoder encoder_;
  const Options opts_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  Settings cur_;
  bool reconciled_ = false;
  std::shared_ptr<Loop> cancel_;  // the running loop; none when idle
  std::vector<std::shared_ptr<Loop>> loops_;  // every loop not yet joined
  uint64_t gen_ = 0;
  std::string state_;
  int restarts_ = 0;
  std::string lastErr_;
  base::MonoTime progressAt_{};
  bool feedSilent_ = false;  // the pilot feed delivers nothing since the last progress
};

}  // namespace broadcast
