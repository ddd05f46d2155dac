/*
 * Decides whether the system time can be trusted and serves /api/clock, through which the owner's
 * browser sets it. clockState combines a time, the source files (the browser marker in the run
 * directory, then the time-sync "synced" file) and the build date into a Clock, which toJSON turns
 * into the status section and the GET answer. A POST or PUT passes readNow, parseRFC3339,
 * clockPlausible, recordingBlocksClock, then the staleness and two-second checks, and only then
 * reaches setSystemClock, persistClock and the marker. Once the marker exists and the time is not
 * before the build date, later posts change nothing.
 */
#include "clock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "app.h"
#include "flightlog/flightlog.h"

namespace control {

using namespace std::chrono_literals;

// Tests swap this for a recording setter before the service starts; hClock sets the time only
// through it.
std::function<base::Result<void>(base::WallTime)> setSystemClock = settimeofday;

namespace {

constexpr auto kDay = std::chrono::hours(24);
// Ten years past the build date is the latest accepted time, inclusive: build + 3650 days passes,
// build + 3651 days is refused.
constexpr auto kPlausibleSpan = 3650 * kDay;
// At most this many body bytes are read; JSON cut short by the limit fails to parse and counts as
// unreadable.
constexpr std::size_t kClockBodyCap = 4096;

const char* const kBlockedRecording =
    "the clock cannot be changed while recording — stop the recording, set the time, then start again";
const char* const kBlockedArmed =
    "recording is armed and the feed is live, so a file could start at any moment — turn recording off, set the "
    "time, then turn it back on";

bool pathExists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// mkdirAll makes dir and its missing parents with mode 0755.
base::Result<void> mkdirAll(const std::filesystem::path& dir) {
  // An empty path ends the recursion; an existing path of any kind counts as done.
  if (dir.empty() || pathExists(dir)) return base::ok();
  if (auto up = mkdirAll(dir.parent_path()); !up) return up;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::errorf("mkdir {}: {}", dir.string(), strerror(errno));
  return base::ok();
}

// The build date in the form "2006-01-02".
std::string dateText(base::WallTime t) {
  time_t tt = base::WallClock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// rfc3339At writes t with whole seconds at a fixed offset from UTC ("Z" for
// none): a time the browser sent is shown as it was sent.
std::string rfc3339At(base::WallTime t, long offsetSec) {
  // Shifting the seconds before gmtime_r prints the wall time at that offset: 08:00:00Z with
  // offsetSec 7200 prints 10:00:00, then "+02:00". The floor drops any fraction.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() + offsetSec;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (offsetSec == 0) return out + "Z";
  long off = offsetSec < 0 ? -offsetSec : offsetSec;
  return out + fmt::format("{}{:02}:{:02}", offsetSec < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

// The offset of an RFC 3339 text already known to parse.
long offsetOf(std::string_view s) {
  // Otherwise the text must end in "±hh:mm": "...+02:00" gives 2*3600 = 7200, and "...-05:30"
  // gives -(5*3600 + 30*60) = -19800.
  if (s.size() < 6 || s.back() == 'Z' || s.back() == 'z') return 0;
  std::string_view z = s.substr(s.size() - 6);
  long h = (z[1] - '0') * 10 + (z[2] - '0'), m = (z[4] - '0') * 10 + (z[5] - '0');
  return (z[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

// readNow reads the first JSON value of the (cut) body as an object with
// the text member "now"; nullopt when it cannot be read.
std::optional<std::string> readNow(httpd::Request& req) {
  std::string body;
  char buf[kClockBodyCap];
  // Each read asks only for the room left, so the body never exceeds kClockBodyCap. A failed read
  // gives nullopt, and zero bytes means the body ended.
  while (body.size() < kClockBodyCap) {
    auto r = req.readBody(buf, kClockBodyCap - body.size());
    if (!r) return std::nullopt;
    if (*r == 0) break;
    body.append(buf, *r);
  }
  json v;
  try {
    std::istringstream in(body);
    in >> v;  // the first value; whatever follows is not looked at
  } catch (const json::exception&) {
    return std::nullopt;
  }
  std::string now;
  // A JSON null body yields an empty text, which goes on to the time parser rather than counting
  // as unreadable.
  if (v.is_null()) return now;
  if (!v.is_object()) return std::nullopt;
  // Keys match "now" without regard to letter case; the last one read wins.
  for (auto& [key, value] : v.items()) {
    if (!httpd::equalFold(key, "now")) continue;
    // A null member is skipped like a missing one. A number such as {"now":5}, or any other
    // non-string, makes the whole body unreadable.
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    now = value.get<std::string>();
  }
  return now;
}

}  // namespace

json toJSON(const Clock& c) {
  return {{"now", c.now}, {"synced", c.synced}, {"source", c.source}, {"stale", c.stale}, {"impossible", c.impossible}};
}

std::filesystem::path clockMarkerPath(const App& app) { return app.cfg.runDir / "clock-set-from-browser"; }

base::WallTime buildDate(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
  // The text must be exactly ten characters and strptime must consume all of it; a trailing space
  // also falls back.
  if (text.size() != 10 || !end || *end != '\0') {
    tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
  }
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // timegm reads the fields as UTC whatever TZ is.
  return base::WallClock::from_time_t(timegm(&tm));
}

std::string clockSource(const App& app) {
  // The marker is checked first, so the browser wins over network time when both exist.
  if (pathExists(clockMarkerPath(app))) return "browser";
  if (pathExists(app.cfg.timesyncSyncedFile)) return "ntp";
  return "";
}

Clock clockState(const App& app, base::WallTime t) {
  Clock c;
  c.now = rfc3339(t);
  c.source = clockSource(app);
  c.synced = !c.source.empty();
  // A time before the build is impossible even when a source claims sync, and that alone keeps it
  // stale.
  c.impossible = t < buildDate(app.cfg.build.date);
  c.stale = !c.synced || c.impossible;
  return c;
}

base::Result<void> clockPlausible(base::WallTime build, base::WallTime t, const std::string& shown) {
  if (t < build) return base::errorf("that time ({}) is before this software was built ({})", shown, dateText(build));
  if (t > build + kPlausibleSpan) return base::errorf("that time ({}) is implausibly far in the future", shown);
  return base::ok();
}

std::string recordingBlocksClock(const App& app) {
  Status s = app.status.get();
  // Checked first, so an active recording gets its own message even when also armed and live.
  if (s.recording.active) return kBlockedRecording;
  if (s.stream.online && s.recording.enabled) return kBlockedArmed;
  return "";
}

base::Result<void> persistClock(const std::filesystem::path& file, base::WallTime t) {
  if (auto d = mkdirAll(file.parent_path()); !d) return d;
  // Only created when missing; an existing file keeps its contents and only its times change
  // below.
  if (!pathExists(file)) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::errorf("open {}: {}", file.string(), strerror(errno));
    ::close(fd);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Before 1970 the remainder is negative: -0.5 s gives sec 0 and nsec -500000000, carried to sec
  // -1 and nsec 500000000.
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1'000'000'000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, file.c_str(), ts, 0) != 0)
    return base::errorf("chtimes {}: {}", file.string(), strerror(errno));
  return base::ok();
}

void hookClock(App& app) {
  // The lambda holds app by reference, so app must outlive the status document that calls it.
  app.status.clock = [&app](base::WallTime now) { return toJSON(clockState(app, now)); };
  app.status.clockEmpty = toJSON(Clock{});
}

void hClock(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method == "GET") {
    writeJSON(res, toJSON(clockState(app, app.clock.now())));
    return;
  }
  if (req.method != "POST" && req.method != "PUT") {
    httpError(res, 405, "method not allowed");
    return;
  }
  auto text = readNow(req);
  if (!text) {
    httpError(res, 400, "that request could not be read");
    return;
  }
  auto want = flightlog::parseRFC3339(*text);
  if (!want) {
    httpError(res, 400, "that is not a time this device understands");
    return;
  }
  const std::string shown = rfc3339At(*want, offsetOf(*text));
  // This runs before the recording guard, so an implausible time gets 422 even while recording.
  if (auto p = clockPlausible(buildDate(app.cfg.build.date), *want, shown); !p) {
    httpError(res, 422, p.error().message());
    return;
  }
  const base::WallTime was = app.clock.now();
  const Clock before = clockState(app, was);
  // The guard precedes the staleness check, so even a confirmed clock answers 409 while a
  // recording runs or may start.
  if (std::string why = recordingBlocksClock(app); !why.empty()) {
    httpError(res, 409, why);
    return;
  }
  if (!before.stale) {
    writeJSON(res, json{{"ok", true}, {"changed", false}, {"clock", toJSON(before)}, {"reason", "the clock is already confirmed"}});
    return;
  }
  auto diff = *want - was;
  // The window is strict: 1.5 s either way counts as correct, exactly 2 s is set.
  if (diff > -2s && diff < 2s) {
    writeJSON(res, json{{"ok", true},
                    {"changed", false},
                    {"clock", toJSON(clockState(app, app.clock.now()))},
                    {"reason", "the clock is already correct"}});
    return;
  }
  // On failure nothing is saved and no marker is made, so the clock stays stale and a later post
  // may retry.
  if (auto s = setSystemClock(*want); !s) {
    app.logf("clock: could not set the system time: {}", s.error().message());
    httpError(res, 500, "the device refused to change its clock");
    return;
  }
  // The time is already set, so a failed save is only logged and the request still succeeds.
  if (auto p = persistClock(app.cfg.timesyncClockFile, *want); !p)
    app.logf("clock: set, but the time could not be saved for the next boot: {}", p.error().message());
  const auto marker = clockMarkerPath(app);
  // Failure here is ignored; without the marker the source stays "ntp" or empty.
  if (mkdirAll(marker.parent_path())) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  app.logf("clock: set from the admin's browser (was {}, now {})", rfc3339(was), shown);
  writeJSON(res, json{{"ok", true}, {"changed", true}, {"clock", toJSON(clockState(app, app.clock.now()))}});
}

}  // namespace control
