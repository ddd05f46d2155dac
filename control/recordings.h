// Recordings in the captures directory: the list, downloads and deletes,
// one thumbnail per recording, the faststart finaliser, and live snapshots
// of the pilot feed or the branded feed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "diskspace.h"
#include "httpbody.h"
#include "httpd/httpd.h"
#include "status.h"

namespace control {

namespace fs = std::filesystem;

// One entry of the recordings list.
struct RecFile {
  std::string name;
  double sizeMB = 0;
  std::string modified;  // local time, "2006-01-02 15:04:05"
  long long modUnix = 0;
  std::string url;
};
json toJSON(const RecFile& f);

inline constexpr const char* kDownloadPrefix = "/api/recordings/dl/";
inline constexpr const char* kThumbPrefix = "/api/recordings/thumb/";

// recordingName takes the last element of a URL path (after prefix) and
// accepts it only as a plain ".mp4" name that cannot leave the captures
// directory.
std::optional<std::string> recordingName(std::string_view urlPath, std::string_view prefix);

// recordingInputArgs are the ffmpeg/ffprobe input options for a recording,
// placed before its "-i" (or its name, for ffprobe): read as MP4 only, from
// the file itself and no other (a file in the captures directory that is
// a playlist or refers to other files opens nothing else).
std::vector<std::string> recordingInputArgs();

// newestRecording is the ".mp4" regular file of dir modified last (entries
// in name order, a later one wins only when strictly newer).
std::optional<NewestRecording> newestRecording(const fs::path& dir);

// A recording modified this recently may still be being written.
inline constexpr base::Duration kBeingWrittenWindow = std::chrono::seconds(4);

// recordingInProgress is the recording being written at now: of the
// ".mp4" regular files of dir modified less than kBeingWrittenWindow
// before now, the one modified last. A file dated after now is not one of
// them (the clock was set back since it was written), and it does not hide
// the one being written now.
std::optional<NewestRecording> recordingInProgress(const fs::path& dir, base::WallTime now);

// statusRecording is the recording the status document shows: the one
// being written at now, else the newest.
std::optional<NewestRecording> statusRecording(const fs::path& dir, base::WallTime now);

// listRecordings is the list the recordings route answers, newest first.
std::vector<RecFile> listRecordings(const fs::path& dir);

// localStamp formats a time in local time as "2006-01-02 15:04:05".
std::string localStamp(base::WallTime t);

// Thumbnails (thumbs.cpp). Error codes of generateThumb.
enum ThumbError { kThumbOther = 0, kThumbNotFound = 1, kThumbBusy = 2, kThumbEmpty = 3 };
extern const char* const errThumbBusy;  // "another thumbnail is being made"

// thumbPathFor is where the thumbnail of a recording lives.
fs::path thumbPathFor(const base::Config& cfg, const std::string& name);
// generateThumb answers the thumbnail of a recording, making it when it is
// missing (one at a time across the process, through app.thumbGate).
base::Result<fs::path> generateThumb(App& app, const std::string& name);
// thumbPregenPass makes the missing thumbnails (pausing after each) and
// removes the thumbnails whose recording is gone; false when stopped.
bool thumbPregenPass(App& app, base::Duration pause);
// thumbPregen runs the passes every 30 s until the App stops.
void thumbPregen(App& app);

// The finaliser (finalize.cpp).
// isFragmented: one of the first three top-level boxes is "moof".
bool isFragmented(const fs::path& path);
struct FinalizeOptions {
  fs::path dir;
  std::function<std::optional<FsBytes>(const fs::path&)> freeSpace = statfsBytes;
  base::Logger logf;
  base::WallTime now;
  base::Duration pauseAfter = std::chrono::seconds(5);
  base::StopFlag* stop = nullptr;
  // finalized (when set) is called with the name of each rewritten file.
  std::function<void(const std::string&)> finalized;
};
// finalizePass rewrites every settled fragmented recording with its index
// first; it answers the names it finalised.
std::vector<std::string> finalizePass(const FinalizeOptions& opts);
// finalizeSweeper runs the passes every 45 s until the App stops.
void finalizeSweeper(App& app);

// startMediaTasks starts thumbPregen and then finalizeSweeper.
void startMediaTasks(App& app);
// hookRecordingStatus plugs statusRecording into the status document.
void hookRecordingStatus(App& app);

// Live snapshots (snapshot.cpp).
std::string liveStillFilename(base::WallTime t);
extern const char* const kSnapshotBusy;
extern const char* const kNoPhotos;
extern const char* const kNoPicture;

// Routes.
void hRecordings(App& app, httpd::Request& req, httpd::Response& res);
void hDownload(App& app, httpd::Request& req, httpd::Response& res);
void hRecordingThumb(App& app, httpd::Request& req, httpd::Response& res);
void hSnapshot(App& app, httpd::Request& req, httpd::Response& res);

}  // namespace control
