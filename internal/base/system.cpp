/*
 * Reads board state from files under the configured sys and proc roots (CPU temperature of thermal
 * zone 0, uptime) and asks systemctl whether units are active; a missing or unparsable file
 * answers 0.
 */
#include "base/system.h"

#include <cstdlib>
#include <sstream>

#include "base/files.h"
#include "base/process.h"

namespace base {

double cpuTemp(const Config& cfg) {
  // The file holds millidegrees: "48312" answers 48.312; text with anything after the digits
  // answers 0.
  std::string t = readTrim(cfg.sysRoot / "class/thermal/thermal_zone0/temp");
  if (t.empty()) return 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (end == t.c_str() || *end != '\0') return 0;
  return static_cast<double>(v) / 1000.0;
}

long long uptimeSec(const Config& cfg) {
  // The first field is seconds since boot: "1234.56 4000.10" answers 1234.
  std::string t = readTrim(cfg.procRoot / "uptime");
  std::istringstream in(t);
  std::string first;
  in >> first;
  if (first.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(first.c_str(), &end);
  if (end == first.c_str() || *end != '\0') return 0;
  return static_cast<long long>(v);
}

std::map<std::string, bool> systemctlActive(const std::vector<std::string>& units,
                                            std::optional<std::chrono::milliseconds> timeout) {
  std::map<std::string, bool> out;
  for (const auto& u : units) {
    // Each unit gets its own systemctl run and its own timeout; one that cannot start, times out,
    // or prints anything but "active" counts as false.
    RunSpec runSpec{{"systemctl", "is-active", u}, timeout, {}, {}, {}};
    auto r = runProgram(runSpec);
    out[u] = r.ok() && !r->timedOut && trimSpace(r->out) == "active";
  }
  return out;
}

}  // namespace base
