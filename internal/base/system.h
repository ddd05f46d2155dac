// Small readers of the running system for the status document.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"

namespace base {

// cpuTemp is thermal_zone0's temperature in degrees Celsius; 0 when the file
// is missing, empty or not an integer.
double cpuTemp(const Config& cfg);

// uptimeSec is the first field of /proc/uptime truncated to whole seconds;
// 0 when missing or not a number.
long long uptimeSec(const Config& cfg);

// systemctlActive runs "systemctl is-active UNIT" for each unit in turn and
// records true exactly when the trimmed output is "active". With a timeout,
// a run that takes longer counts as not active.
std::map<std::string, bool> systemctlActive(const std::vector<std::string>& units,
                                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace base
