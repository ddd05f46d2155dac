// The viewer library: past recordings as a list, thumbnails and single
// still frames for viewers the pilot lets look back, and their clip
// requests. No viewer route hands out a video file.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app.h"
#include "base/result.h"
#include "httpbody.h"
#include "httpd/httpd.h"

namespace control {

inline constexpr const char* kViewerThumbPrefix = "/api/viewer/thumb/";
inline constexpr const char* kViewerStillPrefix = "/api/viewer/still/";

// One entry of the viewer's recordings list.
struct ViewerRecording {
  std::string name;
  std::string modified;  // local time, "2006-01-02 15:04:05"
  long long modUnix = 0;
  double seconds = 0;  // 0 when measuring failed
  std::string thumb;
};
json toJSON(const ViewerRecording& r);

// The index of the durations of finished recordings, in the data
// directory.
inline constexpr const char* kDurationIndexName = "durations.json";

// DurationCache keeps each recording's duration with the version of the
// file it was measured at (size, modification time, inode and change
// time, the times in nanoseconds), so a changed file is measured again,
// also one replaced by another of the same size and modification time.
// The durations of finished recordings (not the one being written) also go
// to an index file, so a restarted service lists them from their file
// information alone, reading none of them; one measured while it was
// being written goes there once it is finished, when the file has not
// changed since. The index is only a cache: a missing, unreadable or
// damaged one starts empty and is written anew. At most kMaxEntries
// recordings are kept; one more empties the cache first (the listing
// forgets the recordings that are gone, so only a directory of that many
// gets there).
class DurationCache {
 public:
  static constexpr size_t kMaxEntries = 10000;
  struct Version {
    long long size = 0;
    long long modNs = 0;
    unsigned long long inode = 0;
    long long changeNs = 0;
    bool operator==(const Version&) const = default;
  };
  // useIndex names the index file; the first call loads it.
  void useIndex(const std::filesystem::path& file);
  // get answers the duration noted for this version. For a finished
  // recording one noted while it was written counts only when it was
  // settled; it then goes to the index by the next save.
  std::optional<double> get(const std::string& name, const Version& v, bool finished);
  // put notes a duration; a finished recording's is written to the index
  // by the next save. settled: the measuring began on a tick of the file
  // system's clock after the version's change time, so any change since
  // gives a new version (a recording being written may change within the
  // same tick and keep its version).
  void put(const std::string& name, const Version& v, double seconds, bool finished, bool settled);
  // keepOnly forgets the recordings not named.
  void keepOnly(const std::vector<std::string>& names);
  // save writes the index when the finished recordings changed since it
  // was last written (or read).
  base::Result<void> save();
  size_t size();

 private:
  struct Entry {
    Version v;
    double seconds = 0;
    bool finished = false;
    bool settled = false;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> m_;
  std::once_flag loaded_;
  std::filesystem::path index_;
  bool dirty_ = false;
  std::mutex saveMu_;  // one index write at a time, the latest content last
};

// Cancelled tells a long job that its client has gone.
using Cancelled = std::function<bool()>;

// recordingSeconds is the duration of a recording in the captures
// directory, measured once per file version: read from the file's own
// header (mp4Duration), or by ffprobe when the header gives no answer (0
// when it cannot be measured; a probe that timed out or was cancelled is
// not remembered). A finished recording's is kept in the duration index by
// the next save (viewerRecordings saves after each listing).
double recordingSeconds(App& app, const std::string& name, const Cancelled& cancelled = {});
// rememberRecordingSeconds puts a recording's duration, as its header
// gives it, in the cache and the index for its current version (the
// finaliser calls it for each file it rewrites).
void rememberRecordingSeconds(App& app, const std::string& name);

// viewerRecordings lists the recordings newest first; hideLive leaves out
// the recording being written. After a complete listing the cache forgets
// the recordings that are gone; then the index is saved when it changed.
std::vector<ViewerRecording> viewerRecordings(App& app, bool hideLive, const Cancelled& cancelled = {});

// extractStill takes one JPEG frame at the given second of a recording
// (fast seek; at most 12 s; stopped when cancelled answers true).
base::Result<std::string> extractStill(const Cancelled& cancelled, const std::filesystem::path& path, double seconds);

// stillFilename: "flight.mp4" at 75.4 s is "flight-01m15s.jpg".
std::string stillFilename(std::string_view name, double seconds);

// trimTo trims white space and cuts the text to at most limit bytes without
// splitting a UTF-8 character.
std::string trimTo(std::string_view text, size_t limit);

// parseMoment reads a still's `t`: a plain decimal from 0 to 86400.
std::optional<double> parseMoment(std::string_view text);

void hViewerRecordings(App& app, httpd::Request& req, httpd::Response& res);
void hViewerThumb(App& app, httpd::Request& req, httpd::Response& res);
void hViewerStill(App& app, httpd::Request& req, httpd::Response& res);
// hViewerClipRequest stores a viewer's clip request (source "viewer"); at
// most 500 viewer requests wait at a time.
void hViewerClipRequest(App& app, httpd::Request& req, httpd::Response& res);

// registerViewerLibraryRoutes adds the library routes behind their grants.
void registerViewerLibraryRoutes(App& app);

}  // namespace control
