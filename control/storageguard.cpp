#include "storageguard.h"

#include <sys/stat.h>

#include "app.h"
#include "base/files.h"

namespace control {

using namespace std::chrono_literals;

namespace {

double gb(unsigned long long bytes) { return static_cast<double>(bytes) / 1e9; }

}  // namespace

unsigned long long resumeAbove(unsigned long long total) {
  const unsigned long long floor = storage::Floor(total);
  if (total <= floor) return 0;
  if (2 * floor < total) return 2 * floor;
  return floor + (total - floor) / 2;
}

StorageGuard::StorageGuard(App& app, Statfs statfs) : app_(app), statfs_(std::move(statfs)) {}

bool StorageGuard::recordingPaused() const {
  std::lock_guard lock(storageMu_);
  return recordingPausedByStorage_;
}

void StorageGuard::flagChangedElsewhere() {
  std::lock_guard lock(storageMu_);
  recordingPausedByStorage_ = false;
  resumedAt_.reset();
  ++othersChanges_;
}

void StorageGuard::noteRecordingActive(bool active, bool feedOnline) {
  recordingActive_ = active;
  if (!active && feedOnline) return;
  std::lock_guard lock(storageMu_);
  resumedAt_.reset();
}

storage::State StorageGuard::storageState() {
  FsBytes b = statfs_(app_.cfg.capturesDir());
  storage::State s = storage::Measure(b.free, b.total);
  if (s.level == "full" && b.total > 0 && resumeAbove(b.total) == 0) s.detail = kTooSmallNote;
  bool resuming = false;
  {
    std::lock_guard lock(storageMu_);
    s.recordingPaused = recordingPausedByStorage_;
    if (resumedAt_ && app_.clock.mono() - *resumedAt_ >= kResumeShownFor) resumedAt_.reset();
    resuming = resumedAt_.has_value();
  }
  const auto resumeAt = resumeAbove(b.total);
  Due d = Due::nothing;
  if (b.total > 0 && !s.recordingPaused && b.free < storage::Floor(b.total)) d = Due::pause;
  if (s.recordingPaused && b.total > 0 && resumeAt > 0) {
    if (b.free <= resumeAt) {
      // Back above the floor but not yet at the resume line, recording is
      // still held: the level stays "full" and the sentence says from when
      // it runs.
      if (s.level != "full") {
        s.level = "full";
        s.detail = storage::DescribeHeld(gb(b.free), gb(resumeAt));
      }
    } else {
      // Freed: the guard switches recording back on at once; until it has,
      // the status says so rather than nothing.
      d = Due::resume;
      s.detail = storage::DescribeResuming(gb(b.free));
    }
  }
  // The guard acts as soon as the status first measures what it acts on,
  // rather than up to a guard pause later.
  due(d);
  // Switched back on, recording is not written until the media server has
  // begun a file: until then the status still says why nothing is.
  if (resuming && s.level != "full") s.detail = storage::DescribeResuming(gb(b.free));
  // Recording still being written (the guard is switching it off, or the
  // last fragment is being finished) is not "Not recording".
  if (s.level == "full" && recordingActive_) s.detail = storage::DescribeStopping(s.detail);
  if (app_.flightRecorder) s.flightLogMB = static_cast<double>(app_.flightRecorder->Bytes()) / 1e6;
  s.setupNote = base::readTrim(app_.cfg.dataDir / "firstboot");
  if (dataPartitionAdrift(app_.cfg.devRoot / "disk/by-label/deveveruza", "/", app_.cfg.dataDir))
    s.setupNote = storage::kPartitionAdriftNote;
  return s;
}

void StorageGuard::due(Due d) {
  if (lastDue_.exchange(d) == d || d == Due::nothing) return;
  woken_ = true;
  app_.stopping.wake();
}

bool StorageGuard::waitTurn(base::Duration d) {
  bool stopped = app_.stopping.waitFor(d, [this] { return woken_.load(); });
  woken_ = false;
  return stopped;
}

std::string StorageGuard::storageAllowsRecording() const {
  FsBytes b = statfs_(app_.cfg.capturesDir());
  if (b.total == 0) return "";
  if (b.free < storage::Floor(b.total))
    return resumeAbove(b.total) == 0 ? kTooSmallNote : storage::Describe("full", gb(b.free));
  return "";
}

void StorageGuard::checkStorage(const base::Logger& logf) {
  FsBytes b = statfs_(app_.cfg.capturesDir());
  if (b.total == 0) return;  // nothing is known
  const unsigned long long floor = storage::Floor(b.total);
  const auto& flag = app_.recordFlag;

  // The lock covers the guard's own state only: the media-server calls run
  // without it, so the status loop never waits on them. A change made by
  // someone else meanwhile is noticed through othersChanges_ and wins.
  bool paused;
  unsigned long long seen;
  {
    std::lock_guard lock(storageMu_);
    paused = recordingPausedByStorage_;
    seen = othersChanges_;
  }
  auto unchangedSince = [&] {
    std::lock_guard lock(storageMu_);
    return othersChanges_ == seen;
  };

  if (!paused && b.free < floor) {
    if (!flag.get || !flag.set) return;
    std::optional<bool> on = flag.get();
    if (!on.value_or(false)) return;  // off, or unreadable (counts as off)
    if (!unchangedSince()) return;    // looked at again on the next step
    auto r = flag.set(false);
    if (!r) {
      logf("storage: disk is at the floor but recording could not be paused: {}", r.error().message());
      return;
    }
    {
      // When someone else changed the flag while it was being switched off,
      // theirs is the last word and the guard holds no pause to undo.
      std::lock_guard lock(storageMu_);
      if (othersChanges_ == seen) recordingPausedByStorage_ = true;
    }
    app_.status.resetRecordFlagCache();
    logf("storage: recording paused — {:.1f} GB free is below the safety floor; waiting for footage to be offloaded",
         gb(b.free));
    return;
  }

  if (const auto resumeAt = resumeAbove(b.total); paused && resumeAt > 0 && b.free > resumeAt) {
    if (!flag.set) return;
    if (!unchangedSince()) return;  // the pilot has decided since the pause
    auto r = flag.set(true);
    if (!r) {
      logf("storage: space was freed but recording could not resume: {}", r.error().message());
      return;
    }
    {
      std::lock_guard lock(storageMu_);
      recordingPausedByStorage_ = false;
      if (othersChanges_ == seen) resumedAt_ = app_.clock.mono();
    }
    app_.status.resetRecordFlagCache();
    logf("storage: recording resumed — {:.1f} GB free", gb(b.free));
  }
}

void hookStorageGuard(App& app, const std::shared_ptr<StorageGuard>& guard) {
  app.status.storage = {[guard] { return json(storage::ToJSON(guard->storageState())); },
                        json(storage::ToJSON(storage::State{}))};
  app.recordFlag.allows = [guard] { return guard->storageAllowsRecording(); };
  app.recordFlag.changed.push_back([guard](bool, const std::string&) { guard->flagChangedElsewhere(); });
  app.status.beforeStore.push_back(
      [guard](const Status& s) { guard->noteRecordingActive(s.recording.active, s.stream.online); });
}

void startStorageGuard(App& app, std::shared_ptr<StorageGuard> guard, base::Logger logf, base::Duration period) {
  app.spawn([&app, guard = std::move(guard), logf = std::move(logf), period] {
    for (;;) {
      guard->checkStorage(logf);
      if (guard->waitTurn(period)) return;
    }
  });
}

bool dataPartitionAdrift(const std::filesystem::path& label, const std::filesystem::path& root,
                         const std::filesystem::path& dataDir) {
  struct stat l {}, r {}, d {};
  if (::stat(label.c_str(), &l) != 0 || ::stat(root.c_str(), &r) != 0 || ::stat(dataDir.c_str(), &d) != 0)
    return false;
  return r.st_dev == d.st_dev;
}

}  // namespace control
