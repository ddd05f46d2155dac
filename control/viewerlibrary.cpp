// The viewer library: the recordings list with durations, thumbnails and
// still frames taken on the device, for viewers with the "library" grant.
#include "viewerlibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <unordered_set>

#include "authhttp.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "clips/clips.h"
#include "clipbundle.h"
#include "fileanswer.h"
#include "httpd/file.h"
#include "mp4duration.h"
#include "recordings.h"
#include "viewerhttp.h"

namespace control {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kNotAvailable = "That flight is not available to look at.";
const char* const kNotAMoment = "That is not a moment in this flight.";
const char* const kStillBusy = "Busy getting another picture — try that again in a moment.";
const char* const kListingBusy = "Busy measuring the flights — try that again in a moment.";
const char* const kNoStill = "There is no picture at that moment.";
const char* const kThumbStillComing = "still getting that picture";

const char* const kCouldNotRead = "We could not read that request.";
const char* const kNotOurFlight = "That flight is not one we have.";
const char* const kClipBusy = "Busy taking another request — try that again in a moment.";
const char* const kTooManyClips = "The pilot already has a lot of clip requests waiting — try again later.";

constexpr size_t kMaxViewerClips = 500;
constexpr size_t kRequesterBytes = 60, kNoteBytes = 400, kContactChars = 200;

constexpr auto kProbeTimeout = 15s;
constexpr auto kStillTimeout = 12s;

struct GateHold {
  Gate& g;
  ~GateHold() { g.release(); }
};

base::WallTime mtimeOf(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// statRecording answers the file information of a regular, non-empty
// recording in the captures directory (a symbolic link is not followed).
std::optional<struct stat> statRecording(const App& app, const std::string& name) {
  struct stat st {};
  fs::path p = app.cfg.capturesDir() / name;
  if (::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return std::nullopt;
  return st;
}

std::optional<std::string> viewerRecordingName(std::string_view path, std::string_view prefix) {
  auto name = recordingName(path, prefix);
  if (!name || !plainName(*name)) return std::nullopt;
  return name;
}

// beingWritten: the recording the status document shows as active, or one
// modified within the last few seconds. A time later than the clock (the
// clock was set back since) is not recent: such a recording stays visible.
// live is the status document's recording, now the service's clock.
bool beingWritten(const Recording& live, base::WallTime now, const std::string& name, base::WallTime mod) {
  if (live.active && live.file == name) return true;
  auto age = now - mod;
  return age >= base::WallClock::duration::zero() && age < kBeingWrittenWindow;
}
bool beingWritten(App& app, const std::string& name, base::WallTime mod) {
  return beingWritten(app.status.get().recording, app.clock.now(), name, mod);
}

bool seesLive(App& app, const httpd::Request& req) { return viewerGrantOf(app, req).Has("watch"); }

Cancelled clientGone(httpd::Response& res) {
  return [&res] { return res.clientGone(0ms); };
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// withoutControls drops C0 and C1 control characters and DEL.
std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      i++;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// cutChars keeps at most n characters (UTF-8 sequences) of s.
std::string cutChars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i++;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
    count++;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::shared_ptr<DurationCache> newDurationCache() { return std::make_shared<DurationCache>(); }

json toJSON(const ViewerRecording& r) {
  json j;
  j["name"] = r.name;
  j["modified"] = r.modified;
  j["modUnix"] = r.modUnix;
  j["seconds"] = jnum(r.seconds);
  j["thumb"] = r.thumb;
  return j;
}

void DurationCache::useIndex(const fs::path& file) {
  std::call_once(loaded_, [&] {
    // A missing, unreadable or damaged index is left to be written anew;
    // an entry that does not read as one is dropped.
    auto doc = base::readJSONFile(file);
    std::lock_guard lock(mu_);
    index_ = file;
    if (!doc || !doc->is_object()) {
      dirty_ = doc.has_value();
      return;
    }
    for (const auto& [name, e] : doc->items()) {
      if (m_.size() >= kMaxEntries) break;
      const bool plain = name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0 &&
                         name.find('/') == std::string::npos;
      if (!plain || !e.is_object() || m_.count(name)) {
        dirty_ = true;
        continue;
      }
      auto whole = [&](const char* key) {
        auto it = e.find(key);
        return it != e.end() && it->is_number_integer() ? std::optional<long long>(it->get<long long>()) : std::nullopt;
      };
      auto size = whole("size"), mod = whole("modNs"), inode = whole("inode"), change = whole("changeNs");
      auto secs = e.find("seconds");
      // An entry without the inode and change time of its file (as older
      // services wrote them) cannot tell a replaced file: measured anew.
      if (!size || !mod || !inode || !change || secs == e.end() || !secs->is_number() ||
          !(secs->get<double>() >= 0) || !(secs->get<double>() <= kMaxRecordingSeconds)) {
        dirty_ = true;
        continue;
      }
      const Version v{*size, *mod, static_cast<unsigned long long>(*inode), *change};
      m_[name] = Entry{v, secs->get<double>(), true, true};
    }
  });
}

std::optional<double> DurationCache::get(const std::string& name, const Version& v, bool finished) {
  std::lock_guard lock(mu_);
  auto it = m_.find(name);
  if (it == m_.end() || !(it->second.v == v)) return std::nullopt;
  Entry& e = it->second;
  if (finished && !e.finished) {
    // Measured while it was written: taken for the finished file only when
    // no change since can hide behind the same version.
    if (!e.settled) return std::nullopt;
    e.finished = true;
    dirty_ = true;
  }
  return e.seconds;
}

void DurationCache::put(const std::string& name, const Version& v, double seconds, bool finished, bool settled) {
  std::lock_guard lock(mu_);
  auto it = m_.find(name);
  if (it == m_.end() && m_.size() >= kMaxEntries) {
    dirty_ = dirty_ || std::any_of(m_.begin(), m_.end(), [](const auto& e) { return e.second.finished; });
    m_.clear();
  }
  Entry& e = m_[name];
  if (e.finished || finished) dirty_ = true;
  e = Entry{v, seconds, finished, settled};
}

void DurationCache::keepOnly(const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> keep(names.begin(), names.end());
  std::lock_guard lock(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    if (keep.count(it->first)) {
      ++it;
      continue;
    }
    dirty_ = dirty_ || it->second.finished;
    it = m_.erase(it);
  }
}

base::Result<void> DurationCache::save() {
  std::lock_guard saving(saveMu_);
  fs::path file;
  std::map<std::string, Entry> finished;
  {
    std::lock_guard lock(mu_);
    if (!dirty_ || index_.empty()) return {};
    dirty_ = false;
    file = index_;
    for (const auto& [name, e] : m_)
      if (e.finished) finished.emplace(name, e);
  }
  json doc = json::object();
  for (const auto& [name, e] : finished) {
    json j;
    j["size"] = e.v.size;
    j["modNs"] = e.v.modNs;
    j["inode"] = e.v.inode;
    j["changeNs"] = e.v.changeNs;
    j["seconds"] = e.seconds;
    doc[name] = std::move(j);
  }
  auto written = base::writeFileDurable(file, doc.dump());
  if (!written) {
    std::lock_guard lock(mu_);
    dirty_ = true;  // tried again by the next save
  }
  return written;
}

size_t DurationCache::size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

namespace {

long long nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

DurationCache::Version versionOf(const struct stat& st) {
  return {static_cast<long long>(st.st_size), nanoseconds(st.st_mtim), static_cast<unsigned long long>(st.st_ino),
          nanoseconds(st.st_ctim)};
}

// fileClockNs is the clock the file system stamps change times with (its
// coarse tick). A measurement that begins on a later tick than the change
// time of the file's version read before it sees any later change as a new
// version.
long long fileClockNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return nanoseconds(t);
}

DurationCache& durations(App& app) {
  app.durationCache->useIndex(app.cfg.dataDir / kDurationIndexName);
  return *app.durationCache;
}

// secondsOf measures a recording whose file information is st, or takes
// it from the cache; finished says it is no longer being written. tail is
// the memory a listing reads tails into.
double secondsOf(App& app, const std::string& name, const struct stat& st, bool finished, const Cancelled& cancelled,
                 Mp4TailBuffer* tail = nullptr) {
  DurationCache& cache = durations(app);
  const auto version = versionOf(st);
  if (auto v = cache.get(name, version, finished)) return *v;
  const fs::path path = app.cfg.capturesDir() / name;
  const bool settled = fileClockNs() > version.changeNs;
  double v = 0;
  if (auto header = mp4Duration(path, nullptr, tail)) {
    v = *header;
  } else {
    // Not an MP4 the header reader understands, or a damaged one: ask
    // ffprobe, which also says 0 for what cannot be played.
    bool stopped = false;
    auto info = ffprobeVideo(path, kProbeTimeout, cancelled, &stopped);
    // A probe cut short says nothing about the file: not remembered.
    if (stopped) return 0;
    v = info ? info->DurationMs / 1000 : 0;
  }
  cache.put(name, version, v, finished, settled);
  return v;
}

}  // namespace

double recordingSeconds(App& app, const std::string& name, const Cancelled& cancelled) {
  auto st = statRecording(app, name);
  if (!st) return 0;
  return secondsOf(app, name, *st, !beingWritten(app, name, mtimeOf(*st)), cancelled);
}

void rememberRecordingSeconds(App& app, const std::string& name) {
  auto st = statRecording(app, name);
  if (!st) return;
  const auto version = versionOf(*st);
  const bool settled = fileClockNs() > version.changeNs;
  auto v = mp4Duration(app.cfg.capturesDir() / name);
  if (!v) return;
  DurationCache& cache = durations(app);
  cache.put(name, version, *v, true, settled);
  (void)cache.save();
}

namespace {

// listRecordings is viewerRecordings; with gate set, a listing with a
// duration still to measure takes the gate first, and answers nothing when
// it is busy (a listing whose durations are all cached never takes it).
std::optional<std::vector<ViewerRecording>> listRecordings(App& app, bool hideLive, Gate* gate,
                                                           const Cancelled& cancelled) {
  struct Listed {
    ViewerRecording r;
    struct stat st;
    bool finished;
  };
  std::vector<Listed> listed;
  std::vector<std::string> names;  // every recording, the hidden one too
  const Recording liveOne = app.status.get().recording;
  const base::WallTime now = app.clock.now();
  std::error_code ec;
  for (fs::directory_iterator it(app.cfg.capturesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) continue;
    auto st = statRecording(app, name);
    if (!st) continue;
    names.push_back(name);
    base::WallTime mod = mtimeOf(*st);
    const bool live = beingWritten(liveOne, now, name, mod);
    if (hideLive && live) continue;
    ViewerRecording r;
    r.name = name;
    r.modified = localStamp(mod);
    r.modUnix = static_cast<long long>(st->st_mtim.tv_sec);
    r.thumb = kViewerThumbPrefix + name;
    listed.push_back({std::move(r), *st, !live});
  }
  const bool wholeDirectory = !ec;
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.r.modUnix > b.r.modUnix; });
  // Durations last: the cached ones first, then the rest are measured (a
  // client that leaves stops the probing).
  DurationCache& cache = durations(app);
  std::vector<Listed*> unmeasured;
  for (auto& l : listed) {
    if (auto v = cache.get(l.r.name, versionOf(l.st), l.finished)) l.r.seconds = *v;
    else unmeasured.push_back(&l);
  }
  std::unique_ptr<Gate, void (*)(Gate*)> hold(nullptr, [](Gate* g) { g->release(); });
  if (gate && !unmeasured.empty()) {
    if (!gate->tryTake()) return std::nullopt;
    hold.reset(gate);
  }
  bool measured = true;
  // One buffer for the tails of all the recordings measured.
  std::unique_ptr<Mp4TailBuffer> tail;
  if (!unmeasured.empty()) tail = std::make_unique<Mp4TailBuffer>();
  for (Listed* l : unmeasured) {
    if (cancelled && cancelled()) {
      measured = false;
      break;
    }
    l->r.seconds = secondsOf(app, l->r.name, l->st, l->finished, cancelled, tail.get());
  }
  if (wholeDirectory && measured) cache.keepOnly(names);
  (void)cache.save();
  std::vector<ViewerRecording> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.r));
  return out;
}

}  // namespace

std::vector<ViewerRecording> viewerRecordings(App& app, bool hideLive, const Cancelled& cancelled) {
  return *listRecordings(app, hideLive, nullptr, cancelled);
}

base::Result<std::string> extractStill(const Cancelled& cancelled, const fs::path& path, double seconds) {
  char ss[32];
  std::snprintf(ss, sizeof ss, "%.3f", seconds);
  base::RunSpec run;
  run.argv = {"ffmpeg", "-y", "-loglevel", "error", "-ss", ss};
  auto input = recordingInputArgs();
  run.argv.insert(run.argv.end(), input.begin(), input.end());
  run.argv.insert(run.argv.end(), {"-i", path.string(), "-frames:v", "1", "-q:v", "2", "-f", "image2pipe", "-vcodec",
                                   "mjpeg", "pipe:1"});
  run.timeout = kStillTimeout;
  auto r = base::runProgram(run, cancelled);
  if (!r) return r.error();
  if (r->timedOut) return base::Error("ffmpeg: timed out");
  if (r->cancelled) return base::Error("ffmpeg: the client went away");
  if (!r->success()) return base::errorf("ffmpeg: exit status {} (signal {})", r->exitCode, r->signal);
  if (r->out.empty()) return base::errorf("no frame at {:.3f}s", seconds);
  return std::move(r->out);
}

std::string stillFilename(std::string_view name, double seconds) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) name = name.substr(0, dot);
  long long total = static_cast<long long>(std::floor(seconds + 0.5));
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%02lldm%02llds.jpg", total / 60, total % 60);
  return std::string(name) + buf;
}

std::string trimTo(std::string_view text, size_t limit) {
  std::string t = base::trimSpace(text);
  if (t.size() <= limit) return t;
  t.resize(limit);
  while (!t.empty() && !validUTF8(t)) t.pop_back();
  return base::trimSpace(t);
}

std::optional<double> parseMoment(std::string_view text) {
  std::string t = base::trimSpace(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
  size_t digits = 0, dots = 0;
  for (size_t k = i; k < t.size(); k++) {
    if (t[k] >= '0' && t[k] <= '9') digits++;
    else if (t[k] == '.' && dots == 0) dots++;
    else return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  double v = std::strtod(t.c_str(), nullptr);
  if (!std::isfinite(v) || v < 0 || v > 86400) return std::nullopt;
  return v == 0 ? 0.0 : v;
}

void hViewerRecordings(App& app, httpd::Request& req, httpd::Response& res) {
  // Measuring reads part of each new recording (or runs ffprobe on a
  // damaged one): for anyone but the owner one such listing at a time, and
  // a busy gate is answered at once.
  Gate* gate = authorized(app, req) ? nullptr : &app.durationGate;
  auto list = listRecordings(app, !seesLive(app, req), gate, clientGone(res));
  if (!list) {
    res.headers().set("Retry-After", "1");
    res.headers().set("Cache-Control", "no-store");
    httpError(res, 503, kListingBusy);
    return;
  }
  json out = json::array();
  for (const auto& r : *list) out.push_back(toJSON(r));
  writeJSON(res, out);
}

void hViewerThumb(App& app, httpd::Request& req, httpd::Response& res) {
  auto name = viewerRecordingName(req.path, kViewerThumbPrefix);
  if (name && !seesLive(app, req)) {
    auto st = statRecording(app, *name);
    if (st && beingWritten(app, *name, mtimeOf(*st))) name.reset();
  }
  if (!name) {
    httpError(res, 404, "404 page not found");
    return;
  }
  auto thumb = generateThumb(app, *name);
  if (!thumb) {
    if (thumb.error().code() == kThumbBusy) {
      res.headers().set("Retry-After", "1");
      res.headers().set("Cache-Control", "no-store");
      httpError(res, 503, kThumbStillComing);
    } else {
      httpError(res, 404, "404 page not found");
    }
    return;
  }
  res.headers().set("Cache-Control", "private, max-age=86400, immutable");
  serveRegularFile(req, res, *thumb, "image/jpeg");
}

void hViewerStill(App& app, httpd::Request& req, httpd::Response& res) {
  auto name = viewerRecordingName(req.path, kViewerStillPrefix);
  if (!name) {
    httpError(res, 404, "404 page not found");
    return;
  }
  auto st = statRecording(app, *name);
  if (!st || (!seesLive(app, req) && beingWritten(app, *name, mtimeOf(*st)))) {
    httpError(res, 404, kNotAvailable);
    return;
  }
  auto t = parseMoment(req.query("t"));
  if (!t) {
    httpError(res, 400, kNotAMoment);
    return;
  }
  const bool save = req.query("save") == "1";
  if (save && !viewerGrantOf(app, req).Has("photo")) {
    res.headers().set("Cache-Control", "no-store");
    httpError(res, 403, kNoPhotos);
    return;
  }
  if (!app.stillGate.tryTake()) {
    res.headers().set("Retry-After", "1");
    httpError(res, 503, kStillBusy);
    return;
  }
  GateHold hold{app.stillGate};
  auto jpeg = extractStill(clientGone(res), app.cfg.capturesDir() / *name, *t);
  if (!jpeg) {
    // Out of descriptors ffmpeg could not start: busy, not "no picture".
    if (jpeg.error().code() == base::kErrNoDescriptors) {
      res.headers().set("Retry-After", "1");
      httpError(res, 503, kStillBusy);
    } else {
      httpError(res, 503, kNoStill);
    }
    return;
  }
  res.headers().set("Content-Type", "image/jpeg");
  if (save) {
    res.headers().set("Content-Disposition", "attachment; filename=" + base::quoteText(stillFilename(*name, *t)));
    res.headers().set("Cache-Control", "no-store");
  } else {
    res.headers().set("Cache-Control", "private, max-age=600");
  }
  res.status(200);
  res.write(*jpeg);
}

void hViewerClipRequest(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") {
    res.headers().set("Allow", "POST");
    httpError(res, 405, "method not allowed");
    return;
  }
  if (!viewerGrantOf(app, req).Has("library")) {
    res.headers().set("Cache-Control", "no-store");
    httpError(res, 403, kNotSharingLibrary);
    return;
  }
  auto decoded = decodeClipBody(req);
  if (!decoded) {
    httpError(res, 400, kCouldNotRead);
    return;
  }
  clips::Clip c = std::move(*decoded);
  std::string_view file = c.file;
  while (file.size() > 1 && file.back() == '/') file.remove_suffix(1);
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  auto name = viewerRecordingName(file, "");
  if (!name || !statRecording(app, *name)) {
    httpError(res, 400, kNotOurFlight);
    return;
  }
  c.file = *name;
  c.requester = trimTo(withoutControls(c.requester), kRequesterBytes);
  c.note = trimTo(withoutControls(c.note), kNoteBytes);
  c.contact = cutChars(withoutControls(c.contact), kContactChars);

  // One viewer's request is stored at a time (a durable write); another
  // that comes meanwhile is told so at once instead of waiting for the disk.
  std::unique_lock lock(app.viewerClipMu, std::try_to_lock);
  if (!lock) {
    res.headers().set("Retry-After", "1");
    res.headers().set("Cache-Control", "no-store");
    httpError(res, 503, kClipBusy);
    return;
  }
  size_t waiting = 0;
  for (const auto& o : app.clipStore->Outstanding())
    if (o.source == "viewer") waiting++;
  if (waiting >= kMaxViewerClips) {
    res.headers().set("Retry-After", "60");
    httpError(res, 429, kTooManyClips);
    return;
  }
  auto stored = app.clipStore->Add(c, "viewer");
  if (!stored) {
    const auto& e = stored.error();
    httpError(res, base::saveFailed(e) ? base::saveFailureStatus(e) : 400, e.message());
    return;
  }
  writeJSON(res, clips::toJSON(*stored));
}

void registerViewerLibraryRoutes(App& app) {
  auto h = [&app](void (*fn)(App&, httpd::Request&, httpd::Response&)) {
    return [&app, fn](httpd::Request& q, httpd::Response& s) { fn(app, q, s); };
  };
  auto library = [&](httpd::Handler next) {
    return requireCapability(app, "library", kNotSharingLibrary, std::move(next));
  };
  app.routes.handle("/api/viewer/recordings", library(h(hViewerRecordings)));
  app.routes.handle(kViewerThumbPrefix, library(h(hViewerThumb)));
  app.routes.handle(kViewerStillPrefix, library(h(hViewerStill)));
  app.routes.handle("/api/viewer/clips", requireCapability(app, "request", kNotTakingClips, h(hViewerClipRequest)));
}

}  // namespace control
