// Small text forms shared across the service.
#pragma once

#include <string>

#include "base/clock.h"

namespace base {

// rfc3339Local formats t in local time as "2006-01-02T15:04:05Z07:00",
// with fracDigits digits of the second (0 for whole seconds).
std::string rfc3339Local(WallTime t, int fracDigits = 0);
// rfc3339UTC formats t in UTC as "2006-01-02T15:04:05Z".
std::string rfc3339UTC(WallTime t);

// escapeJSONHTML replaces "<", ">" and "&" in JSON text by their \u
// escapes (in JSON text they can only stand inside strings).
std::string escapeJSONHTML(const std::string& s);

}  // namespace base
