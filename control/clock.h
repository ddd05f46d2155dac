// The clock: whether the system time can be trusted, the status
// document's "clock" section, and "/api/clock", which lets the owner's
// browser set the time once when nothing better is available.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "httpbody.h"

namespace control {

class App;

struct Clock {
  std::string now;  // RFC 3339, whole seconds, local offset
  bool synced = false;
  std::string source;  // "browser", "ntp" or ""
  bool stale = false;
  bool impossible = false;
};

json toJSON(const Clock& c);

// clockMarkerPath is the marker that the owner's browser set the clock
// since boot (in the volatile run directory).
std::filesystem::path clockMarkerPath(const App& app);

// buildDate is the build date at midnight UTC; 2026-01-01 when the text
// does not parse.
base::WallTime buildDate(const std::string& text);

// clockSource: "browser" when the browser marker exists, else "ntp" when
// systemd-timesyncd says it synchronised, else "".
std::string clockSource(const App& app);
Clock clockState(const App& app, base::WallTime t);

// clockPlausible refuses a time before the build date or more than 3650
// days after it.
base::Result<void> clockPlausible(base::WallTime build, base::WallTime t, const std::string& shown);

// recordingBlocksClock answers the reason the clock may not change now
// ("" when it may): a recording runs, or may start at any moment.
std::string recordingBlocksClock(const App& app);

// persistClock stamps the time-sync clock file with t so the next boot
// starts no earlier.
base::Result<void> persistClock(const std::filesystem::path& file, base::WallTime t);

// settimeofday sets the system's wall clock (needs the right to).
base::Result<void> settimeofday(base::WallTime t);

// setSystemClock is what the clock route calls to set the time: settimeofday,
// replaced by tests before the service starts.
extern std::function<base::Result<void>(base::WallTime)> setSystemClock;

// hookClock plugs the clock into the status document.
void hookClock(App& app);

void hClock(App& app, httpd::Request& req, httpd::Response& res);

}  // namespace control
