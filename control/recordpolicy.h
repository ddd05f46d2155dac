// The media server's control API for the pilot path "dravel", the notes of
// when the feed was last seen, the live probe of its picture, the
// recording auto-start policy and the record route.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/result.h"
#include "httpd/httpd.h"

namespace control {

// mtxPath is the path state as this program reads it.
struct mtxPath {
  bool ready = false;
  std::vector<std::string> tracks;
  long long bytesReceived = 0;
  std::vector<std::string> readers;  // the type of each reader
};

// mtxGet reads the path state; nullopt on any failure.
std::optional<mtxPath> mtxGet(const base::Config& cfg);

struct RecordState {
  bool record = false;
  bool ok = false;
};
// mtxGetRecordState reads the path's record flag; ok is false when the
// server could not be asked.
RecordState mtxGetRecordState(const base::Config& cfg);

// mtxSetRecord switches the record flag. A refused change is the error
// "mediamtx returned <status>".
base::Result<void> mtxSetRecord(const base::Config& cfg, bool on);

// The parts of the media server the whole program reaches.
inline constexpr const char* kPilotPath = "dravel";
std::string mtxURL(const base::Config& cfg, std::string_view route);  // route under "/v3/"
std::string pilotFeedURL(const base::Config& cfg);                     // the RTSP address of "dravel"

// The last live-source probe.
struct ProbeResult {
  int width = 0, height = 0;
  double fps = 0;
  std::string codec;
};
// probeFormat reads ffprobe's "key=value" lines.
ProbeResult probeFormat(std::string_view text);

// JobQueue runs jobs one after another on a thread of its own, started
// with the first job.
class JobQueue {
 public:
  JobQueue() = default;
  ~JobQueue();  // waits for the running job; queued ones are dropped
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  void post(std::function<void()> job);

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;
};

// MediaControl holds the feed's notes and the live probe, and runs the
// short background jobs of the video pipeline (the probe, a changed
// auto-start setting) one after another on a worker of its own; arming
// recording again has a worker of its own, so it never waits for a probe.
class MediaControl {
 public:
  MediaControl() = default;
  MediaControl(const MediaControl&) = delete;
  MediaControl& operator=(const MediaControl&) = delete;

  void post(std::function<void()> job) { jobs_.post(std::move(job)); }
  void postRearm(std::function<void()> job) { rearms_.post(std::move(job)); }

  // pilotFeedSeenAt; and, under the same mutex, when the media server
  // last answered for the pilot path and when it was first asked.
  std::mutex pilotMu;
  std::optional<base::MonoTime> pilotFeedSeenAt;
  std::optional<base::MonoTime> pathAnsweredAt, pathAskedFirst;

  // lastLiveAt and when this process last wrote it to disk.
  std::mutex lastLiveMu;
  std::optional<base::WallTime> lastLiveAt;
  std::optional<base::MonoTime> lastLiveWrittenAt;

  // liveProbe
  std::mutex probeMu;
  ProbeResult probe;
  std::optional<base::MonoTime> probeAt;
  bool probeRunning = false;
  int goodWidth = 0, goodHeight = 0;  // last probe with both above 0
  // The source size last applied to the video outputs (status loop only).
  int appliedWidth = 0, appliedHeight = 0;

  // Whether recording is wanted on (`intent`) and whether the server has
  // it (`applied`). The intent is the value of the last change made through
  // app.recordFlag.set that succeeded, or of the owner's last change
  // (app.recordFlag.want: the record route, MQTT) whether or not it
  // succeeded, or before any, the first flag read. An owner's change the
  // server refused stays wanted but not applied (`intentBy` names who asked
  // for it): the next read that finds the flag otherwise applies it. The
  // flag itself lives in the server and resets when it restarts; a read
  // that says off while on is wanted and was applied arms recording again.
  // Both go through rearmRecording.
  std::mutex changeMu;  // one change of the flag at a time, re-arms included
  std::mutex armMu;     // over the fields below, never held across a call to the server
  std::optional<bool> intent;
  bool applied = true;
  std::string intentBy;
  std::string refusedWhy;    // why the server refused the change not yet applied
  int changing = 0;          // changes of the flag under way
  uint64_t changes = 0;      // changes of the flag finished, successful or not
  bool rearming = false;     // a re-arm job is queued or running
  std::string rearmTrouble;  // the last re-arm refusal or failure logged

 private:
  JobQueue rearms_;
  JobQueue jobs_;
};

// wireRecordPolicy fills the App's hooks: the status sources, the record
// flag calls and the auto-start comparison after a settings write.
void wireRecordPolicy(App& app);

// Feed liveness.
void notePilotFeed(App& app, bool online, base::MonoTime now);
// pilotFeedLive: the feed was seen online within 5 s, or the media server
// has given no word on it for as long (its API silent: the broadcast
// encoder then tries, and its own run tells).
bool pilotFeedLive(App& app);
// noteMediaPathAsked notes an ask of the pilot path's state, and whether
// the media server answered it.
void noteMediaPathAsked(App& app, bool answered);
bool brandedFeedLive(App& app);
void initLastLive(App& app);
void noteStreamLive(App& app, base::WallTime now);
std::optional<base::WallTime> lastLiveAt(App& app);

// The live probe and what follows a new source size.
void probeLive(App& app, bool online);
std::pair<int, int> liveSourceDims(App& app);
void reconcileBroadcastOnSourceChange(App& app);

// recordingBeingWritten: a recording changed less than 4 s ago (and not
// after now), whatever the dates of the others.
bool recordingBeingWritten(App& app);

// The recording auto-start setting ("recording"."autoStart", default on).
bool parseRecordingAutoStart(std::string_view document);
bool loadRecordingAutoStart(const base::Config& cfg);

// The recording policy.
void applyRecordFlag(App& app, bool want, bool current, bool boot);
// startRecordingPolicy applies the setting once in the background.
void startRecordingPolicy(App& app);
// wait pauses between attempts; it answers true when the task should end.
using PolicyWait = std::function<bool(base::Duration)>;
void applyRecordingAutoStartAtBoot(App& app, const PolicyWait& wait);
void applyRecordingAutoStartChange(App& app, bool want);

// setRecordFlagNoted switches the flag (mtxSetRecord) and, on success,
// keeps the new value as what is wanted (the recording policy, the storage
// guard: a refused change leaves the wish as it was).
base::Result<void> setRecordFlagNoted(App& app, bool on);
// setRecordFlagWanted is the owner's change (`by`: "record route", "mqtt"):
// as setRecordFlagNoted, but the new value is what is wanted even when the
// server refuses it; it is applied once the server takes it.
base::Result<void> setRecordFlagWanted(App& app, bool on, const std::string& by);
// readRecordFlagWatched reads the flag (mtxGetRecordState) and holds it
// against what is wanted, unless a change of the flag is under way: a read
// that finds the flag otherwise than an owner's refused change asked applies
// that change at once in the background; a read that says off while on is
// wanted (and was applied) arms it again the same way, however short the
// server's outage was. A read that says on while off is wanted and applied
// is taken as the new wish (someone armed it outside this program).
std::optional<bool> readRecordFlagWatched(App& app);
// rearmRecording applies the wanted flag unless the wish changed, or the
// flag was changed, since the read that found it otherwise (changesSeen).
void rearmRecording(App& app, uint64_t changesSeen);

void hRecord(App& app, httpd::Request& req, httpd::Response& res);

}  // namespace control
