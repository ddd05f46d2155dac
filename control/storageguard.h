// The storage level in the status document, the check that keeps recording
// from being switched on below the storage floor, and the storage guard:
// a background loop that pauses recording when space runs out and resumes
// it once the pilot has freed enough.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "diskspace.h"
#include "storage/storage.h"

namespace control {

class App;

// resumeAbove is the free space above which the guard resumes recording it
// paused on a file system of total bytes: twice the floor, or on a drive
// too small for that, the floor plus half the space above it. Zero when
// the drive holds no more than the floor: recording can never resume there.
unsigned long long resumeAbove(unsigned long long total);

// kTooSmallNote replaces the "full" sentence on a drive that holds no more
// than the floor, where freeing space cannot bring recording back.
inline constexpr const char* kTooSmallNote =
    "Not recording — this drive is smaller than the 1 GB of free space recording needs, so recording cannot run "
    "on it. Use a larger drive.";

// kResumeShownFor bounds how long the status says recording is resuming
// after the guard switched it back on and none is being written yet.
inline constexpr base::Duration kResumeShownFor = std::chrono::seconds(20);

class StorageGuard {
 public:
  using Statfs = std::function<FsBytes(const std::filesystem::path&)>;

  // The guard measures app's captures folder with statfs (tests replace it).
  explicit StorageGuard(App& app, Statfs statfs = statfsBytes);

  // storageState is the "storage" section of one status pass.
  storage::State storageState();

  // storageAllowsRecording answers "" when recording may be switched on,
  // else the sentence why not. It takes no lock.
  std::string storageAllowsRecording() const;

  // checkStorage is one guard step: pause below the floor when the record
  // flag is on, resume above resumeAbove when the guard paused it.
  void checkStorage(const base::Logger& logf);

  // flagChangedElsewhere is told of every successful change of the record
  // flag made by someone else (record route, recording policy, MQTT). That
  // change is the pilot's decision from then on, so the guard's pause ends.
  void flagChangedElsewhere();

  bool recordingPaused() const;

  // noteRecordingActive is told after each status pass whether a
  // recording was being written, so that the storage sentence never says
  // "Not recording" while one still is, and says recording is resuming
  // from the guard's resume until one is (or the feed is gone, or the
  // flag is someone else's again, or kResumeShownFor has passed).
  void noteRecordingActive(bool active, bool feedOnline = true);

  // waitTurn waits until the next guard step is due: d has passed, or a
  // status pass saw something the guard must act on (true when app stops).
  bool waitTurn(base::Duration d);

 private:
  // The step the last status pass saw due; a new one wakes the guard.
  enum class Due { nothing, pause, resume };
  void due(Due d);

  App& app_;
  Statfs statfs_;
  mutable std::mutex storageMu_;  // over the two fields below, never held across a media-server call
  bool recordingPausedByStorage_ = false;
  // Counts the changes made by others, so that a guard step can tell that
  // one happened while it was talking to the media server.
  unsigned long long othersChanges_ = 0;
  std::atomic<bool> recordingActive_{false};
  // When the guard last switched recording back on, until a recording is
  // being written again (under storageMu_).
  std::optional<base::MonoTime> resumedAt_;
  std::atomic<Due> lastDue_{Due::nothing};
  std::atomic<bool> woken_{false};
};

// hookStorageGuard plugs guard into app: the status document's "storage"
// section, the recording check of app.recordFlag, and a listener for
// changes of the record flag made by anyone else.
void hookStorageGuard(App& app, const std::shared_ptr<StorageGuard>& guard);

// startStorageGuard runs checkStorage at once and then every period (15 s)
// or as soon as a status pass sees it due, as a background task of app,
// until app stops.
void startStorageGuard(App& app, std::shared_ptr<StorageGuard> guard, base::Logger logf,
                       base::Duration period = std::chrono::seconds(15));

// dataPartitionAdrift: the data partition (its label link) exists but
// dataDir lies on the same device as root, so the partition is not
// mounted there. False when any of the three cannot be examined.
bool dataPartitionAdrift(const std::filesystem::path& label, const std::filesystem::path& root,
                         const std::filesystem::path& dataDir);

}  // namespace control
