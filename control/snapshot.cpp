// Live snapshots: one JPEG frame grabbed from the pilot feed or the branded
// feed, one at a time, optionally as a download for a viewer who may save
// photos.
#include <time.h>

#include "base/process.h"
#include "recordings.h"
#include "viewerhttp.h"

namespace control {

const char* const kSnapshotBusy = "Busy taking another picture — try that again in a moment.";
const char* const kNoPhotos = "The pilot is not allowing photos right now.";
const char* const kNoPicture = "No picture to save right now — the live feed is not running.";

namespace {

// Releases the gate when the handler returns by any path, error or success. It is built only after
// tryTake succeeded, so a refused request never releases a gate it did not take.
struct GateHold {
  Gate& g;
  ~GateHold() { g.release(); }
};

}  // namespace

// Builds the download name from local time. For example, 14:05:09 on some day gives
// "dravel-YYYY-MM-DD-140509.jpg" with that day's date filled in.
std::string liveStillFilename(base::WallTime t) {
  time_t tt = base::WallClock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[32];
  // strftime returns 0 when the text does not fit, so n bounds the string to exactly the
  // characters written.
  size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return "dravel-" + std::string(buf, n) + ".jpg";
}

void hSnapshot(App& app, httpd::Request& req, httpd::Response& res) {
  // Only one snapshot runs at a time; a second caller is told to retry after a second instead of
  // waiting.
  if (!app.snapshotGate.tryTake()) {
    res.headers().set("Retry-After", "1");
    httpError(res, 503, kSnapshotBusy);
    return;
  }
  GateHold hold{app.snapshotGate};

  // The photo permission is checked before ffmpeg starts, so a refused viewer never costs a
  // capture.
  bool save = req.query("save") == "1";
  if (save && !(viewerGrantOf(app, req).bits & viewer::kPhoto)) {
    res.headers().set("Cache-Control", "no-store");
    httpError(res, 403, kNoPhotos);
    return;
  }
  // Any src value other than "broadcast", including none, selects the pilot path.
  std::string source = app.cfg.rtspBase + (req.query("src") == "broadcast" ? "/broadcast" : "/dravel");

  base::RunSpec runSpec;
  // Reads one video frame over RTSP via TCP and writes it to stdout as a single JPEG, which
  // runProgram collects in r->out.
  runSpec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", source, "-frames:v", "1",
               "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"};
  runSpec.timeout = app.snapshotLimit;
  auto r = base::runProgram(runSpec);
  // A run that exits successfully but produces no bytes also counts as no picture.
  if (!r || !r->success() || r->out.empty()) {
    httpError(res, 503, kNoPicture);
    return;
  }
  res.headers().set("Content-Type", "image/jpeg");
  res.headers().set("Cache-Control", "no-store");
  if (save)
    res.headers().set("Content-Disposition",
                      "attachment; filename=\"" + liveStillFilename(app.clock.now()) + "\"");
  res.write(r->out);
}

}  // namespace control
