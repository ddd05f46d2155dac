/*
 * Talks to the media server's HTTP control API for the pilot path, tracks whether the pilot feed
 * is live and when a stream was last live, probes the feed's picture with ffprobe, and keeps the
 * path's record flag in line with the auto-start setting and the owner's wishes. Shared state
 * lives in app.media (a MediaControl), each group of fields under its own mutex. armMu guards only
 * bookkeeping and is never held across a server call, while changeMu serialises whole flag
 * changes, background re-arms included. Slow work (the probe, an auto-start change, a re-arm) runs
 * on MediaControl's two JobQueue threads. wireRecordPolicy creates app.media when absent and
 * installs the hooks through which the status loop, the record route and settings writes reach
 * this code.
 */
#include "recordpolicy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/text.h"
#include "base/process.h"
#include "config.h"
#include "httpbody.h"
#include "httpclient/httpclient.h"
#include "recordings.h"
#include "status.h"
#include "videostart.h"

namespace control {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Caps each control-API response at 1 << 20 = 1,048,576 bytes; the short read and patch timeouts
// keep a silent server from stalling a caller for more than 1.5 s or 2 s.
constexpr int64_t kMtxMaxBody = 1 << 20;
constexpr auto kMtxReadTimeout = 1500ms;
constexpr auto kMtxPatchTimeout = 2000ms;
constexpr auto kProbeTimeout = 6s;
// Probes run at least 30 s apart, the last-live file is rewritten at most once a minute, and a
// feed seen within 5 s counts as live.
constexpr auto kProbeEvery = 30s;
constexpr auto kLastLiveEvery = 60s;
constexpr auto kFeedFresh = 5s;
// At boot the flag read is retried every 2 s for up to 120 s, roughly 60 attempts.
constexpr auto kBootRetry = 2s;
constexpr auto kBootGiveUp = 120s;

// member finds a key the way record decoding matches fields: an exact
// match wins, otherwise the first key equal without regard to case.
const json* member(const json& obj, std::string_view name) {
  // The exact spelling is looked up first, so with both "ready" and "Ready" present the exact one
  // wins whatever their order.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Comparing sizes first keeps the character comparison within both strings.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &*it;
  }
  return nullptr;
}

std::optional<json> parseJSON(std::string_view body) {
  // Text that base::jsonDepthWithin rejects is refused before parsing, and a parse error also
  // gives nullopt instead of an exception.
  if (!base::jsonDepthWithin(body)) return std::nullopt;
  try {
    return json::parse(body);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// decodePath reads the path state; a value of the wrong type refuses it.
std::optional<mtxPath> decodePath(const json& j) {
  mtxPath p;
  // JSON null decodes to an all-default path (not ready, no tracks, no readers); any other
  // non-object refuses the whole state.
  if (j.is_null()) return p;
  if (!j.is_object()) return std::nullopt;
  if (auto* v = member(j, "ready"); v && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    p.ready = v->get<bool>();
  }
  if (auto* v = member(j, "tracks"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& t : *v) {
      // A null track keeps its slot as an empty string, so the count still matches the array.
      if (t.is_null()) {
        p.tracks.emplace_back();
        continue;
      }
      if (!t.is_string()) return std::nullopt;
      p.tracks.push_back(t.get<std::string>());
    }
  }
  if (auto* v = member(j, "bytesReceived"); v && !v->is_null()) {
    if (!v->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX would not fit the signed field, so 2^63, for example, is
    // refused instead of wrapping negative.
    if (v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX))
      return std::nullopt;
    p.bytesReceived = v->get<long long>();
  }
  if (auto* v = member(j, "readers"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& r : *v) {
      std::string type;
      // A null reader still counts, with an empty type, so readers.size() stays the reader count
      // that status reports.
      if (!r.is_null()) {
        if (!r.is_object()) return std::nullopt;
        if (auto* t = member(r, "type"); t && !t->is_null()) {
          if (!t->is_string()) return std::nullopt;
          type = t->get<std::string>();
        }
      }
      p.readers.push_back(std::move(type));
    }
  }
  return p;
}

std::optional<int> atoiExact(std::string_view s) {
  // from_chars does not accept a leading '+', so one is dropped first: "+42" gives 42. Empty
  // input, trailing characters or values outside int give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a NUL-terminated string, hence the copy; any unparsed tail, as in "30x", refuses
  // the value.
  std::string t(s);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// parseRFC3339 reads "2006-01-02T15:04:05Z07:00" (fractions of a second
// allowed).
std::optional<base::WallTime> parseRFC3339(std::string_view s) {
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Fields sit at fixed offsets: year 0-3, month 5-6, day 8-9, hour 11-12, minute 14-15, second
  // 17-18; the separators are checked next.
  auto Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  // At least 20 characters are needed so that something (the zone) follows the seconds.
  if (!Y || !M || !D || !h || !m || !sec || s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // Second 60 is refused. Digit-only fields cannot be negative, so only upper bounds need
  // checking.
  if (*M < 1 || *M > 12 || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (*Y % 4 == 0 && *Y % 100 != 0) || *Y % 400 == 0;
  int dim = mdays[*M - 1] + ((*M == 2 && leap) ? 1 : 0);
  if (*D < 1 || *D > dim) return std::nullopt;
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t j = i + 1;
    // Each fraction digit is weighted by its place: ".25" gives 2*100,000,000 + 5*10,000,000 =
    // 250,000,000 ns. Digits past the ninth have scale 0 and add nothing.
    long long scale = 100'000'000;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
      nanos += (s[j] - '0') * scale;
      scale /= 10;
      ++j;
    }
    // A '.' or ',' with no digits after it refuses the time.
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  long offset = 0;
  // The zone must end the string, either as "Z" or as "+hh:mm" / "-hh:mm"; a lower-case "z" or any
  // trailing text is refused.
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // "+02:00" gives 7200, which is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (*oh * 3600L + *om * 60L) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Days since the epoch (civil calendar).
  int y = *Y - (*M <= 2 ? 1 : 0);
  // Rounds negative years down, so each era is a whole 400-year cycle of 146097 days.
  int era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned mp = static_cast<unsigned>(*M > 2 ? *M - 3 : *M + 9);
  unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(*D) - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check with 1970-01-01: y=1969, era=4, yoe=369, mp=10, doy=306, doe=134685+92-3+306=135080, and
  // 4*146097+135080=719468, so days is 0.
  long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
  long long secs = days * 86400 + *h * 3600LL + *m * 60LL + *sec - offset;
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(std::chrono::seconds(secs) +
                                                                            std::chrono::nanoseconds(nanos)));
}

}  // namespace

// --- media-server control API ---

std::string mtxURL(const base::Config& cfg, std::string_view route) {
  // Trailing slashes are stripped, so a base ending in "/" or "//" gives the same URL as one
  // without, with exactly one slash before "v3".
  std::string base = cfg.mediaApiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v3/" + std::string(route);
}

std::string pilotFeedURL(const base::Config& cfg) {
  std::string base = cfg.rtspBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are stripped here too, so exactly one '/' separates the base from the path
  // name.
  return base + "/" + kPilotPath;
}

std::optional<mtxPath> mtxGet(const base::Config& cfg) {
  // A transport failure, a status other than 200, bad JSON or a wrongly typed field all give
  // nullopt.
  auto r = httpclient::get(mtxURL(cfg, "paths/get/dravel"), kMtxReadTimeout, kMtxMaxBody);
  if (!r || r->status != 200) return std::nullopt;
  auto j = parseJSON(r->body);
  if (!j) return std::nullopt;
  return decodePath(*j);
}

RecordState mtxGetRecordState(const base::Config& cfg) {
  auto r = httpclient::get(mtxURL(cfg, "config/paths/get/dravel"), kMtxReadTimeout, kMtxMaxBody);
  if (!r || r->status != 200) return {};
  auto j = parseJSON(r->body);
  // A null body counts as a successful read with record off. Unlike decodePath, "record" is
  // matched only exactly, and a missing or non-boolean value also reads as off.
  if (!j || !(j->is_object() || j->is_null())) return {};
  RecordState st;
  st.ok = true;
  if (j->is_object()) {
    auto it = j->find("record");
    st.record = it != j->end() && it->is_boolean() && it->get<bool>();
  }
  return st;
}

base::Result<void> mtxSetRecord(const base::Config& cfg, bool on) {
  httpclient::Request req;
  req.method = "PATCH";
  req.url = mtxURL(cfg, "config/paths/patch/dravel");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = on ? R"({"record":true})" : R"({"record":false})";
  req.timeout = kMtxPatchTimeout;
  // Only the status matters; the response body is not kept.
  req.discardBody = true;
  auto r = httpclient::send(req);
  if (!r) return r.error();
  // Any status from 300 up counts as a refusal, and the error text carries it, for example
  // "mediamtx returned 400".
  if (r->status >= 300) return base::errorf("mediamtx returned {}", r->status);
  return base::ok();
}

// --- the background worker ---

JobQueue::~JobQueue() {
  {
    // Queued jobs are dropped under the lock, so the woken worker sees ending_ and returns without
    // starting another. A job already running finishes before join returns.
    std::lock_guard lock(mu_);
    ending_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  // The thread is not joinable when no job was ever posted.
  if (thread_.joinable()) thread_.join();
}

void JobQueue::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  // Posts made once destruction has begun are ignored.
  if (ending_) return;
  jobs_.push_back(std::move(job));
  // The worker is started by the first post, so a queue that never gets a job never owns a thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  cv_.notify_one();
}

void JobQueue::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
      // ending_ is checked before taking a job, so shutdown wins over any work still queued.
      if (ending_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside the lock so post can queue more meanwhile; jobs still run one at a
    // time, in post order.
    job();
  }
}

// --- feed liveness ---

void notePilotFeed(App& app, bool online, base::MonoTime now) {
  // An offline status leaves the last sighting as it is, so the 5 s freshness window simply runs
  // out.
  if (!online) return;
  std::lock_guard lock(app.media->pilotMu);
  app.media->pilotFeedSeenAt = now;
}

bool pilotFeedLive(App& app) {
  auto& m = *app.media;
  std::lock_guard lock(m.pilotMu);
  auto now = app.clock.mono();
  if (m.pilotFeedSeenAt && now - *m.pilotFeedSeenAt < kFeedFresh) return true;
  // The media server's word that the feed is not there counts only while
  // it gives one: with its API silent as long, the encoder's own run tells
  // (its progress, what it reads of the feed, ffmpeg's words).
  auto since = m.pathAnsweredAt ? m.pathAnsweredAt : m.pathAskedFirst;
  // Without a fresh sighting, the feed counts as live once the server's last answer, or its first
  // ask if it never answered, is at least 5 s old. For example, an answer 7 s ago gives true and
  // one 3 s ago gives false. Before any ask it gives false.
  return since && now - *since >= kFeedFresh;
}

void noteMediaPathAsked(App& app, bool answered) {
  auto& m = *app.media;
  std::lock_guard lock(m.pilotMu);
  auto now = app.clock.mono();
  // The first ask is noted once, and each answered ask moves pathAnsweredAt forward, so a server
  // that keeps answering keeps the fallback in pilotFeedLive off.
  if (!m.pathAskedFirst) m.pathAskedFirst = now;
  if (answered) m.pathAnsweredAt = now;
}

bool brandedFeedLive(App& app) {
  // Live only when a broadcast manager exists and reports exactly "live".
  return app.broadcastManager && app.broadcastManager->Status().state == "live";
}

void initLastLive(App& app) {
  auto text = base::readFileIfExists(app.cfg.lastStreamPath());
  // An empty outer or inner result leaves lastLiveAt unset, as does text that parseRFC3339 refuses
  // after trimming.
  if (!text || !*text) return;
  if (auto t = parseRFC3339(base::trimSpace(**text))) {
    std::lock_guard lock(app.media->lastLiveMu);
    app.media->lastLiveAt = *t;
  }
}

void noteStreamLive(App& app, base::WallTime now) {
  auto& m = *app.media;
  std::lock_guard lock(m.lastLiveMu);
  // The in-memory time is always updated; writing the file is throttled to once per 60 s of
  // monotonic time.
  m.lastLiveAt = now;
  auto mono = app.clock.mono();
  if (m.lastLiveWrittenAt && mono - *m.lastLiveWrittenAt < kLastLiveEvery) return;
  // The write time is noted before the attempt, so a failed write is not retried for 60 s.
  m.lastLiveWrittenAt = mono;
  const auto path = app.cfg.lastStreamPath();
  // The timestamp goes to a ".tmp" sibling that is then renamed over the real file, so readers see
  // the old file or the complete new one; after any write, close or rename failure the temporary
  // file is removed.
  const auto tmp = fs::path(path.string() + ".tmp");
  const std::string text = rfc3339(now);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  ::fchmod(fileno(f), 0644);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose is checked too, because buffered data is only written out on close.
  ok = (std::fclose(f) == 0) && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, path, ec);
  if (!ok || ec) fs::remove(tmp, ec);
}

std::optional<base::WallTime> lastLiveAt(App& app) {
  std::lock_guard lock(app.media->lastLiveMu);
  return app.media->lastLiveAt;
}

// --- live probe ---

ProbeResult probeFormat(std::string_view text) {
  ProbeResult r;
  size_t pos = 0;
  // Looping while pos <= size also reads a last line with no newline; after it pos becomes size+1
  // and the loop ends.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = base::trimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    auto eq = line.find('=');
    // Lines without '=' are skipped. Key and value are not trimmed around the '=', and a later
    // line for the same key overrides an earlier one.
    if (eq == std::string::npos) continue;
    std::string_view key(line.data(), eq), val(line.data() + eq + 1, line.size() - eq - 1);
    if (key == "width") {
      // A non-numeric width becomes 0.
      r.width = atoiExact(val).value_or(0);
    } else if (key == "height") {
      r.height = atoiExact(val).value_or(0);
    } else if (key == "codec_name") {
      std::string c(val);
      // The codec is upper-cased, so "h264" is reported as "H264".
      for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      r.codec = c;
    } else if (key == "avg_frame_rate") {
      auto slash = val.find('/');
      if (slash == std::string_view::npos) continue;
      auto n = parseFloat(val.substr(0, slash)), d = parseFloat(val.substr(slash + 1));
      // The rate is a fraction: "30000/1001" gives about 29.97. A zero denominator, as in "0/0",
      // leaves fps at 0.
      if (n && d && *d > 0) r.fps = *n / *d;
    }
  }
  return r;
}

void probeLive(App& app, bool online) {
  auto& m = *app.media;
  std::lock_guard lock(m.probeMu);
  // Going offline clears the probe and its time, so the next online status probes at once.
  if (!online) {
    m.probe = ProbeResult{};
    m.probeAt.reset();
    return;
  }
  // At most one probe runs at a time, and a finished one holds off the next for 30 s. probeRunning
  // is set under probeMu before posting, so a second status meanwhile does not queue another
  // probe.
  if (m.probeRunning || (m.probeAt && app.clock.mono() - *m.probeAt < kProbeEvery)) return;
  m.probeRunning = true;
  // The job runs on the media worker; ffprobe runs without probeMu held, so status reads of the
  // probe are not blocked for its up to 6 s.
  m.post([&app] {
    base::RunSpec runSpec;
    runSpec.argv = {"ffprobe",         "-v",
                 "error",           "-rtsp_transport",
                 "tcp",             "-analyzeduration",
                 "2000000",         "-probesize",
                 "2000000",         "-select_streams",
                 "v:0",             "-show_entries",
                 "stream=width,height,avg_frame_rate,codec_name",
                 "-of",             "default=nw=1",
                 pilotFeedURL(app.cfg)};
    runSpec.timeout = kProbeTimeout;
    auto run = base::runProgram(runSpec);
    auto& m = *app.media;
    std::lock_guard lock(m.probeMu);
    m.probeRunning = false;
    // probeAt is stamped on failure too, so a failing feed is probed again only every 30 s.
    m.probeAt = app.clock.mono();
    if (!run || !run->success()) {
      m.probe = ProbeResult{};
      return;
    }
    m.probe = probeFormat(run->out);
    // goodWidth and goodHeight keep the last size with both sides positive, so a failed or partial
    // probe never changes the size applied to the outputs.
    if (m.probe.width > 0 && m.probe.height > 0) {
      m.goodWidth = m.probe.width;
      m.goodHeight = m.probe.height;
    }
  });
}

std::pair<int, int> liveSourceDims(App& app) {
  std::lock_guard lock(app.media->probeMu);
  return {app.media->goodWidth, app.media->goodHeight};
}

void reconcileBroadcastOnSourceChange(App& app) {
  auto [w, h] = liveSourceDims(app);
  auto& m = *app.media;
  // Only a change of the good size reconfigures the outputs; the first good probe after start
  // changes 0x0 to its size and triggers once.
  if (w == m.appliedWidth && h == m.appliedHeight) return;
  m.appliedWidth = w;
  m.appliedHeight = h;
  reconcileConfiguredVideoOutputs(app);
}

bool recordingBeingWritten(App& app) {
  return recordingInProgress(app.cfg.capturesDir(), app.clock.now()).has_value();
}

// --- recording auto-start ---

bool parseRecordingAutoStart(std::string_view document) {
  auto j = parseJSON(document);
  // Any missing, malformed or wrongly typed part falls back to true, so auto-start is on unless
  // the document says "autoStart": false.
  if (!j || !j->is_object()) return true;
  auto rec = j->find("recording");
  if (rec == j->end() || !rec->is_object()) return true;
  auto v = rec->find("autoStart");
  if (v == rec->end() || !v->is_boolean()) return true;
  return v->get<bool>();
}

bool loadRecordingAutoStart(const base::Config& cfg) {
  auto text = base::readFile(cfg.configPath());
  // An unreadable settings file also means auto-start is on.
  if (!text) return true;
  return parseRecordingAutoStart(*text);
}

void applyRecordFlag(App& app, bool want, bool current, bool boot) {
  // Nothing is done when the flag already matches the setting.
  if (want == current) return;
  if (want && boot) return;  // at boot the policy never arms the flag
  // Turning recording off is skipped while a file is still being written, so the recording under
  // way is not cut short.
  if (!want && recordingBeingWritten(app)) {
    app.logf("recording: auto-start is off but a recording is in progress — leaving it running");
    return;
  }
  // The allows hook returns an empty string when arming is permitted; otherwise its reason is
  // logged and nothing changes.
  if (want && app.recordFlag.allows) {
    if (auto why = app.recordFlag.allows(); !why.empty()) {
      app.logf("recording: auto-start is on but recording cannot be armed: {}", why);
      return;
    }
  }
  // Uses the set hook when installed (setRecordFlagNoted after wiring), so a successful change
  // also becomes the wish; otherwise it sends the PATCH directly.
  auto r = app.recordFlag.set ? app.recordFlag.set(want) : mtxSetRecord(app.cfg, want);
  if (!r) {
    app.logf("recording: could not apply the auto-start setting: {}", r.error().message());
    return;
  }
  // Dropping the status cache makes the next status report fetch the new flag.
  app.status.resetRecordFlagCache();
  app.recordFlag.notifyChanged(want, "recording policy");
  if (want)
    app.logf("recording: auto-start is on — recording starts with the feed");
  else
    app.logf("recording: auto-start is off — recording waits for the Record button");
}

namespace {

std::optional<bool> readFlag(App& app) {
  // After wiring, get is readRecordFlagWatched, so this read can also queue a re-arm.
  if (app.recordFlag.get) return app.recordFlag.get();
  auto st = mtxGetRecordState(app.cfg);
  return st.ok ? std::optional<bool>(st.record) : std::nullopt;
}

}  // namespace

void applyRecordingAutoStartAtBoot(App& app, const PolicyWait& wait) {
  // The setting is read once; a change made during the boot retries is not seen by this loop.
  const bool autoStart = loadRecordingAutoStart(app.cfg);
  const auto began = app.clock.mono();
  for (;;) {
    // The first successful read applies the setting and ends the task; a failed read is retried.
    if (auto flag = readFlag(app)) {
      applyRecordFlag(app, autoStart, *flag, true);
      return;
    }
    // The 120 s limit is measured on the monotonic clock and includes the time spent in the reads
    // themselves.
    if (app.clock.mono() - began >= kBootGiveUp) break;
    // wait answers true when the task should end, which ends it without a log line.
    if (wait(kBootRetry)) return;
  }
  // With auto-start on, applyRecordFlag does nothing at boot anyway, so only the off case has
  // something to report.
  if (!autoStart) app.logf("recording: auto-start is off but MediaMTX's API did not come up to apply it");
}

void startRecordingPolicy(App& app) {
  // The wait uses app.stopping.waitFor, so shutdown interrupts the 2 s pauses.
  app.spawn([&app] { applyRecordingAutoStartAtBoot(app, [&app](base::Duration d) { return app.stopping.waitFor(d); }); });
}

void applyRecordingAutoStartChange(App& app, bool want) {
  auto flag = readFlag(app);
  // An unreachable server means the change is logged and dropped; nothing here retries it.
  if (!flag) {
    app.logf("recording: auto-start changed but MediaMTX's API is not reachable — the setting applies when video next starts");
    return;
  }
  // boot is false here, so a change can arm recording as well as switch it off.
  applyRecordFlag(app, want, *flag, false);
}

// --- recording follows what the owner wants ---

namespace {

// changeFlag is one change of the flag, with changeMu held. An owner's
// change (by someone) is wanted even when the server refuses it.
base::Result<void> changeFlag(App& app, bool on, const std::string& by = "") {
  auto& m = *app.media;
  {
    std::lock_guard lock(m.armMu);
    // changing is raised before the server call, so an overlapping readRecordFlagWatched knows its
    // result may be stale.
    ++m.changing;
  }
  auto r = mtxSetRecord(app.cfg, on);
  std::lock_guard lock(m.armMu);
  --m.changing;
  // changes counts every finished attempt, successful or not; readRecordFlagWatched and
  // rearmRecording compare against it.
  ++m.changes;
  // A failed policy change (empty by) leaves the wish as it was; a success, or any owner's change,
  // replaces it. For example, when the owner asks for on and the server refuses, intent is on,
  // applied is false and refusedWhy holds the message.
  if (r || !by.empty()) {
    m.intent = on;
    m.applied = r.ok();
    m.intentBy = by;
    m.refusedWhy = r ? "" : r.error().message();
    m.rearmTrouble.clear();  // a later refusal is news again
  }
  return r;
}

}  // namespace

base::Result<void> setRecordFlagNoted(App& app, bool on) {
  // changeMu is held for the whole change, so flag changes and re-arms never interleave.
  std::lock_guard lock(app.media->changeMu);
  return changeFlag(app, on);
}

base::Result<void> setRecordFlagWanted(App& app, bool on, const std::string& by) {
  std::lock_guard lock(app.media->changeMu);
  return changeFlag(app, on, by);
}

std::optional<bool> readRecordFlagWatched(App& app) {
  auto& m = *app.media;
  uint64_t changesBefore;
  bool busyBefore;
  {
    std::lock_guard lock(m.armMu);
    // A snapshot taken before the slow read lets the check below spot any change that overlapped
    // it.
    changesBefore = m.changes;
    busyBefore = m.changing > 0;
  }
  auto st = mtxGetRecordState(app.cfg);
  // A failed read changes nothing and queues nothing.
  if (!st.ok) return std::nullopt;  // nothing learnt while the server is away
  bool rearm = false;
  {
    std::lock_guard lock(m.armMu);
    // A change under way or finished during this read is newer than it.
    if (busyBefore || m.changing > 0 || m.changes != changesBefore) return st.record;
    // With no wish yet, or with a wish that was applied and the server now says on, the server's
    // value becomes the wish. For example, off wanted and applied but read on is taken as an
    // outside arm.
    if (!m.intent || (m.applied && st.record)) {
      m.intent = st.record;
      m.applied = true;
    } else if (st.record == *m.intent) {
      m.applied = true;
    } else if (!m.rearming) {  // an owner's refused change, or on after a restart of the server
      // rearming keeps to one re-arm job at a time; later mismatching reads queue nothing until it
      // ends.
      rearm = m.rearming = true;
    }
  }
  // The re-arm runs on its own queue, so this read returns at once; changesBefore lets the job
  // stand down if any change finished in between.
  if (rearm) m.postRearm([&app, changesBefore] { rearmRecording(app, changesBefore); });
  return st.record;
}

void rearmRecording(App& app, uint64_t changesSeen) {
  auto& m = *app.media;
  // Changes wait for this one, so the owner's own change made meanwhile
  // comes after it and stands.
  std::lock_guard change(m.changeMu);
  // A refusal or failure is logged once; the next read that finds the flag
  // otherwise tries again quietly until it works or the wish changes.
  auto trouble = [&](const std::string& line) {
    // Each failure clears rearming, so the next mismatching read may queue another attempt.
    std::lock_guard lock(m.armMu);
    m.rearming = false;
    // The same message twice in a row is not logged again.
    if (line == m.rearmTrouble) return;
    m.rearmTrouble = line;
    app.logf("{}", line);
  };
  bool want = false, asked = false;
  std::string by, refusedWhy;
  {
    std::lock_guard lock(m.armMu);
    // Decided again since the read, or nothing to do: off, and the server has it.
    if (!m.intent || m.changes != changesSeen || (m.applied && !*m.intent)) {
      m.rearming = false;
      return;
    }
    want = *m.intent;
    // For a re-arm after a restart, applied is true and asked is false; for example, on wanted and
    // applied but read off.
    asked = !m.applied;  // an owner's change that the server refused
    by = m.intentBy;
    refusedWhy = m.refusedWhy;
  }
  const std::string what = want ? "armed" : "switched off";
  // Arming is checked against allows again, because conditions may have changed since the read.
  if (want && app.recordFlag.allows) {
    if (auto why = app.recordFlag.allows(); !why.empty())
      return trouble(asked ? "recording: the media server answers but recording cannot be armed as asked: " + why
                           : "recording: the media server restarted but recording cannot be armed again: " + why);
  }
  // With an empty by, success sets the wish to want and applied to true. Failure leaves the wish
  // as it was (applied stays false after an owner's refusal), so the next mismatching read tries
  // again.
  if (auto r = changeFlag(app, want); !r)
    return trouble(asked ? "recording: the media server answers but recording could not be " + what +
                               " as asked: " + r.error().message()
                         : "recording: the media server restarted but recording could not be armed again: " +
                               r.error().message());
  app.status.resetRecordFlagCache();
  // The notification credits the owner who asked, or the recording policy when this re-arms after
  // a restart.
  app.recordFlag.notifyChanged(want, asked ? by : "recording policy");
  // All that is known of the server in between is that it refused the
  // owner's change and now takes it (whether it was down, restarted or
  // busy, the reads do not tell), so that is what the line says.
  if (asked)
    app.logf("recording: the media server took the change it had refused ({}) — recording {} as asked", refusedWhy,
             what);
  else
    app.logf("recording: the media server restarted and had turned recording off — recording armed again");
  // Success clears rearmTrouble, so the next failure is logged again.
  std::lock_guard lock(m.armMu);
  m.rearming = false;
  m.rearmTrouble.clear();
}

// --- the record route ---

void hRecord(App& app, httpd::Request& req, httpd::Response& res) {
  // Any method other than POST reads the flag; an unreachable server reports false.
  if (req.method != "POST") {
    writeJSON(res, json{{"on", readFlag(app).value_or(false)}});
    return;
  }
  auto body = decodeJSONBody(req, 4096, true, {"on"});
  // Anything decodeJSONBody rejects, and any body that is not an object, gives 400.
  if (!body || !body->is_object()) {
    httpError(res, 400, "invalid json");
    return;
  }
  bool on = false;
  // A missing or null "on" means off; any other non-boolean value gives 400.
  if (auto it = body->find("on"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      httpError(res, 400, "invalid json");
      return;
    }
    on = it->get<bool>();
  }
  // A refusal to arm is a 409 carrying its reason; switching off is never checked.
  if (on && app.recordFlag.allows) {
    if (auto why = app.recordFlag.allows(); !why.empty()) {
      httpError(res, 409, why);
      return;
    }
  }
  // Prefers want (the owner's change, kept as the wish even when refused), then set, then a direct
  // PATCH; any failure is a 502 with the error text.
  auto r = app.recordFlag.want ? app.recordFlag.want(on, "record route")
           : app.recordFlag.set  ? app.recordFlag.set(on)
                                 : mtxSetRecord(app.cfg, on);
  if (!r) {
    httpError(res, 502, r.error().message());
    return;
  }
  app.status.resetRecordFlagCache();
  app.recordFlag.notifyChanged(on, "record route");
  writeJSON(res, json{{"on", on}});
}

// --- wiring ---

void wireRecordPolicy(App& app) {
  // MediaControl is created only once, so wiring again keeps the existing state.
  if (!app.media) app.media = std::make_unique<MediaControl>();
  app.broadcastFeedLive = [&app] { return pilotFeedLive(app); };
  app.recordFlag.get = [&app] { return readRecordFlagWatched(app); };
  app.recordFlag.set = [&app](bool on) { return setRecordFlagNoted(app, on); };
  app.recordFlag.want = [&app](bool on, const std::string& by) { return setRecordFlagWanted(app, on, by); };
  app.status.mediaPath = [&app]() -> std::optional<MediaPath> {
    // The ask is noted before the request, so pathAskedFirst is set even while the request hangs;
    // the answer is noted only when the state decodes.
    noteMediaPathAsked(app, false);
    auto p = mtxGet(app.cfg);
    noteMediaPathAsked(app, p.has_value());
    if (!p) return std::nullopt;
    // Only the number of readers is passed on; their types are dropped.
    return MediaPath{p->ready, p->tracks, p->bytesReceived, static_cast<int>(p->readers.size())};
  };
  app.status.liveProbe = [&app]() -> std::optional<LiveProbe> {
    std::lock_guard lock(app.media->probeMu);
    const auto& p = app.media->probe;
    // The probe is returned as it stands: all zeros and an empty codec before any successful probe
    // or after going offline.
    return LiveProbe{p.codec, p.width, p.height, p.fps};
  };
  // Status reads the flag through the watched read, so every status poll can start a re-arm.
  app.status.readRecordFlag = app.recordFlag.get;
  app.status.noteStreamLive = [&app](base::WallTime now) { noteStreamLive(app, now); };
  // Runs before each status is stored: note the feed, maybe start a probe, then apply any new good
  // size to the outputs.
  app.status.beforeStore.push_back([&app](const Status& s) {
    notePilotFeed(app, s.stream.online, app.clock.mono());
    probeLive(app, s.stream.online);
    reconcileBroadcastOnSourceChange(app);
  });
  app.reapply.recordingAutoStart = [&app](const std::string& before, const std::string& after) {
    // Only a change in the effective value, defaults included, posts work; removing "autoStart":
    // false counts as turning it on.
    bool was = parseRecordingAutoStart(before), want = parseRecordingAutoStart(after);
    if (was == want) return;
    // Posted to the media worker so the settings write does not wait on the server.
    app.media->post([&app, want] { applyRecordingAutoStartChange(app, want); });
  };
}

}  // namespace control
