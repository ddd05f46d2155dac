// The rolling buffer: the last ten minutes of the pilot feed kept as short
// MPEG-TS segments in memory or on the card, so that footage exists while
// nothing is being recorded. One Supervisor applies the pilot's settings;
// at most one Writer at a time runs ffmpeg's segment recorder, watches its
// list, keeps the files inside a byte budget and reports a Status.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/ffjob.h"
#include "base/log.h"
#include "base/result.h"
#include "rollbuffer/segments.h"

namespace rollbuffer {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Location is "ram" or "card".
using Location = std::string;
inline const Location kRam = "ram";
inline const Location kCard = "card";

// ParseLocation lower-cases and trims: exactly "card" is the card, anything
// else memory.
Location ParseLocation(std::string_view s);

struct Settings {
  bool Enabled = false;
  rollbuffer::Location Location = kRam;
  bool operator==(const Settings&) const = default;
};

// loadRollBuffer reads the "buffer" section of a parsed config.json; a
// missing section or key takes its default, a key of the wrong JSON type
// gives the zero settings (switched off).
Settings loadRollBuffer(const json& config);
// The same from the file: missing, unreadable or not JSON gives the zero
// settings.
Settings loadRollBuffer(const fs::path& configPath);

struct Choice {
  std::string location;
  std::string title;
  std::string consequence;
  bool isDefault = false;
};
void to_json(json& j, const Choice& c);

// Choices lists the two locations, memory first.
std::vector<Choice> Choices();
// Consequence is the sentence shown for a location.
std::string Consequence(const Location& loc);
// ChoicesAnswer is the body of GET "/api/buffer": {"choices": [...]}.
json ChoicesAnswer();

// Status is the "buffer" section of the status document.
struct Status {
  bool enabled = false;
  std::string location;
  std::string state;
  std::string note;
  int64_t heldSec = 0;
  int64_t targetSec = 0;
  int64_t bytes = 0;
  int64_t budgetBytes = 0;
  int gaps = 0;
  int restarts = 0;
  std::string lastErr;
};
void to_json(json& j, const Status& s);

// Budget constants.
inline constexpr auto kTargetLength = std::chrono::seconds(600);
inline constexpr double kFeedBitsPerSec = 6'660'000;
inline constexpr double kMargin = 1.15;
inline constexpr double kUsableShare = 0.9;
inline constexpr auto kGapTolerance = std::chrono::milliseconds(250);

// geometry: ffmpeg cycles through Count file names and keeps ListSize rows
// in its list. The list is one row shorter than the name cycle, so the file
// ffmpeg is writing never shares its name with a listed segment (were they
// equal, the oldest row would name the newest footage, and the sweep would
// delete it first).
struct geometry {
  int Count = 151;
  int ListSize = 150;
  base::Duration Segment = std::chrono::seconds(4);
};

// needBytes is the room the target length needs at the assumed feed rate
// with the margin (574,425,000 bytes for 600 s).
int64_t needBytes(base::Duration length);

// What a filesystem offers the buffer.
struct FsInfo {
  bool memory = false;  // tmpfs or ramfs
  int64_t totalBytes = 0;
};
base::Result<FsInfo> probeFilesystemImpl(const fs::path& dir);

struct Budget {
  int64_t bytes = 0;
  std::string shortfall;  // sentence when the location holds less than the target
};
// planBudget applies the location and budget rules to a probed filesystem.
base::Result<Budget> planBudget(const fs::path& dir, const Location& loc, const FsInfo& info, base::Duration length);

base::Result<void> validateSource(std::string_view source);
base::Result<std::vector<std::string>> ffmpegArgs(const std::string& source, const fs::path& dir, const geometry& g);
// explain turns how a run ended into a note for the pilot.
std::string explain(std::string_view lastLine, const std::optional<std::string>& exitErr);
// isWriteFailure: an ffmpeg line that says the buffer's files cannot be
// written (the drive is full or read-only, or a segment could not be
// finished).
bool isWriteFailure(std::string_view line);
// kCannotKeepNote is the note while runs end in write failures.
inline constexpr const char* kCannotKeepNote =
    "The rolling buffer cannot keep anything: its drive is full or cannot be written. It keeps trying on its own, "
    "less and less often.";

// Options that tests and the compressed benchmark replace.
struct Options {
  // Wall clock for anchoring the list; null is the system clock.
  const base::Clock* clock = nullptr;
  // The buffer's own waits (sweeps, back-off, retries) last 1/speed of
  // their nominal length; for runs on a compressed time scale.
  double speed = 1.0;
  std::function<base::Result<FsInfo>(const fs::path&)> probe;  // null: probeFilesystemImpl
  geometry geom;
};

// The process-wide buffer's feed address and directories: "ram" is
// ramRollBufferDir, "card" is cardRollBufferDir.
std::string sourceFor(const base::Config& cfg);
std::map<Location, fs::path> dirsFor(const base::Config& cfg);

class Writer : public std::enable_shared_from_this<Writer> {
 public:
  static std::shared_ptr<Writer> newWriter(std::string source, fs::path dir, Location loc, base::Logger logf,
                                           Options opts = {});
  ~Writer();

  void Start();
  // Stop cancels (killing a running ffmpeg) and waits for the loop at most
  // 5 s; no effect when never started.
  void Stop();
  rollbuffer::Status Status() const;

  // Exposed for tests of the steps of a pass.
  base::Result<Budget> prepare();
  void rotate(int pass, int64_t budget);
  void sweep();

 private:
  Writer(std::string source, fs::path dir, Location loc, base::Logger logf, Options opts);
  struct RunEnd {
    std::string lastLine;
    bool progressed = false;
    std::optional<std::string> exitErr;
    std::string writeFailure;  // the first line of the run that says a write failed
  };
  void run();
  RunEnd record(const std::vector<std::string>& args);
  void set(const std::string& state, const std::string& note, const std::string& lastErr);
  std::string holdingNote() const;
  // keeping answers whether a progress line may report "holding".
  bool keeping();
  bool sleepCtx(base::Duration d) const;  // false when stopped
  base::WallTime now() const;

  const std::string source_;
  const fs::path dir_;
  const Location loc_;
  const geometry geom_;
  const base::Duration length_;
  const base::Logger logf_;
  const Options opts_;

  mutable std::mutex mu_;
  std::vector<Segment> carry_;
  std::vector<Segment> live_;
  base::WallTime epoch_{};
  bool haveEpoch_ = false;
  int64_t budget_ = 0;
  std::string state_;
  std::string note_;
  std::string shortfall_;
  std::string lastErr_;
  int restarts_ = 0;
  // The last run ended in a write failure: progress alone no longer means
  // footage is kept, only a segment of the current run does.
  bool writeFailed_ = false;
  bool started_ = false;
  bool done_ = false;
  std::condition_variable doneCv_;

  base::CancelFlag cancel_;
};

class Supervisor {
 public:
  Supervisor(std::string source, std::map<Location, fs::path> dirs, base::Logger logf, Options opts = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Reconcile applies settings now. Calls run one after another, and each
  // applies the latest settings handed to any Reconcile or
  // ReconcileInBackground call so far, so overlapping calls end in the
  // state of the last one made.
  void Reconcile(Settings s);
  // ReconcileInBackground records the settings at once, in call order, and
  // applies them on the supervisor's own task; the settings route calls it
  // after each save so that quick saves end in the state of the later one.
  void ReconcileInBackground(Settings s);
  rollbuffer::Status Status() const;

 private:
  void applyLatest();
  void release(const Location& keep);

  const std::string source_;
  const std::map<Location, fs::path> dirs_;
  const base::Logger logf_;
  const Options opts_;

  std::mutex reconciling_;
  mutable std::mutex mu_;
  Settings current_{false, kRam};
  std::shared_ptr<Writer> w_;

  // The settings most recently handed in, and the background applier.
  std::mutex wantMu_;
  std::condition_variable wantCv_;
  Settings wanted_{false, kRam};
  bool pending_ = false;
  bool quit_ = false;
  std::thread applier_;
};

}  // namespace rollbuffer
