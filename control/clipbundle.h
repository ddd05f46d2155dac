// Clip requests over HTTP ("/api/clips"), the file probe, GyroFlow clip
// bundles, the cut-list-only bundle and the ZIP writer they share with card
// writing.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/clock.h"
#include "base/result.h"
#include "clips/clips.h"
#include "httpd/httpd.h"

namespace control {

namespace fs = std::filesystem;

// initClips opens the clip store on clipsPath and installs the ffprobe
// runner as the file probe (the program's initialisation, before any
// request).
void initClips(App& app);
// registerClipRoutes adds "/api/clips" and "/api/clips/" behind
// guardConfigured.
void registerClipRoutes(App& app);
// hClips answers the clip request routes; POST "export.zip" goes on to
// hClipBundle.
void hClips(App& app, httpd::Request& req, httpd::Response& res);
// decodeClipBody reads a clip record (at most 65536 bytes, no other keys);
// nullopt when it cannot be read.
std::optional<clips::Clip> decodeClipBody(httpd::Request& req);
void hClipBundle(App& app, httpd::Request& req, httpd::Response& res);

// The file probe.

// parseRational reads "a/b" as a ÷ b (0 when either part is not a number or
// b is 0) and any other text as a plain number (0 when it is not one).
double parseRational(std::string_view text);
// parseProbeOutput reads ffprobe's JSON answer (first video stream and the
// format's duration); nullopt unless width, height, frame rate and duration
// are finite and above 0.
std::optional<clips::VideoInfo> parseProbeOutput(std::string_view text);
// ffprobeVideo runs ffprobe on a recording (read as MP4 from that file
// only, recordingInputArgs), at most 30 s (ffprobeVideoWithin: the given
// limit), and reads its answer. ffprobeVideo is what
// App::probeVideo holds unless a test replaces it.
std::optional<clips::VideoInfo> ffprobeVideo(const fs::path& path);
std::optional<clips::VideoInfo> ffprobeVideoWithin(const fs::path& path, std::chrono::seconds limit);
// This one stops at limit or when cancelled answers true; stopped (when
// given) tells whether it was stopped that way.
std::optional<clips::VideoInfo> ffprobeVideo(const fs::path& path, std::chrono::milliseconds limit,
                                             const std::function<bool()>& cancelled, bool* stopped);
// ffprobeOutsideVideo probes a file that came from outside the device
// (card footage) only as the kind its first bytes showed (detectMediaKind's
// extension), with outsideInputArgs; nullopt for another kind or a file
// that does not read as that kind.
std::optional<clips::VideoInfo> ffprobeOutsideVideo(const fs::path& path, std::string_view kind,
                                                    std::chrono::milliseconds limit);

// Bundles.

// BundleEntries are the files of a delivery: relative path (folder, "/",
// the file's path in it) to bytes, in byte order of the path. Card writing
// lands each at "DRAVEL/" + path.
using BundleEntries = std::map<std::string, std::string>;

// FootageRoot is a cleaned footage folder on the editor's computer: the
// root without trailing separators and the separator its paths use.
struct FootageRoot {
  std::string root;
  std::string separator;  // "\" or "/"
};
base::Result<FootageRoot> cleanFootageRoot(std::string_view text);

// slug keeps ASCII letters and digits and turns every other run into one
// "-" (none at either end), at most limit characters.
std::string slug(std::string_view text, size_t limit);
// projectFileName is "%03d_<recording slug>_%.1fs-%.1fs[_<requester slug>]"
// cut to 100 bytes, plus ".gyroflow".
std::string projectFileName(int number, std::string_view recording, double inSec, double outSec,
                            std::string_view requester);
std::string bundleReadme(const FootageRoot& root, int projects, int considered, const std::vector<std::string>& leftOut,
                         base::WallTime exportTime);

// errNoOutstandingClips: "there are no outstanding clip requests to
// export"; its code tells it apart from the other bundle failures.
extern const char* const errNoOutstandingClips;
inline constexpr int kNoOutstandingClips = 2201;
inline constexpr size_t kMaxBundleRequests = 500;

// What the bundle builder asks of the rest of the service.
struct BundleTools {
  clips::VideoProbe probe;                // the file probe; unset: no video information
  clips::DeliverableFunc deliverableFor;  // card correlation; unset: no deliverables
};
// bundleTools are the App's probe and deliverableFor.
BundleTools bundleTools(App& app);

struct ClipBundle {
  std::string zip;   // the archive
  std::string name;  // "dravel-cutlist-20060102-1504.zip"
  int projects = 0;
  std::vector<std::string> leftOut;  // descriptions of the requests left out
};
// buildClipBundle makes the GyroFlow bundle of the given requests (the
// outstanding ones, newest first): footageRoot as the pilot typed it,
// recording ("" for all) narrows the list. Failures are sentences for the
// pilot; errNoOutstandingClips carries kNoOutstandingClips.
base::Result<ClipBundle> buildClipBundle(const std::vector<clips::Clip>& requests, std::string_view footageRoot,
                                         std::string_view recording, const fs::path& capturesDir,
                                         base::WallTime exportTime, const BundleTools& tools);

// CutlistBundle is the delivery without projects: folder/dravel-cutlist.csv
// and folder/README.txt.
struct CutlistBundle {
  BundleEntries entries;
  std::string folder;  // "dravel-cutlist-20060102-1504"
};
// cutlistOnlyBundle wraps a cut list; nullopt when it has no request row
// under its header.
std::optional<CutlistBundle> cutlistOnlyBundle(std::string_view cutlistCSV, base::WallTime t);

// ZIP.

// ZipTime is an entry's modification time: the wall-clock fields stored as
// the DOS date and time, and the instant for the extended timestamp.
struct ZipTime {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t unix = 0;
};
ZipTime zipTimeLocal(base::WallTime t);
// zipTimeRFC3339 reads an RFC 3339 time with the fields of its own offset.
std::optional<ZipTime> zipTimeRFC3339(std::string_view text);

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<ZipTime> time;  // none: DOS date and time 0, no extended timestamp
};
// zipWrite writes the entries in the given order, each compressed with
// Deflate.
base::Result<std::string> zipWrite(const std::vector<ZipEntry>& entries);
// zipOf zips entries in ascending name order without modification times.
base::Result<std::string> zipOf(const BundleEntries& entries);

}  // namespace control
