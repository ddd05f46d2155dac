// Small text forms shared across the service.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace base {

// rfc3339Local formats t in local time as "2006-01-02T15:04:05Z07:00",
// with fracDigits digits of the second (0 for whole seconds).
std::string rfc3339Local(WallTime t, int fracDigits = 0);

// escapeJSONHTML replaces "<", ">" and "&" in JSON text by their \u
// escapes (in JSON text they can only stand inside strings).
std::string escapeJSONHTML(const std::string& s);

// quoteText writes s in double quotes the way a Go "%q" verb does: a quote
// or backslash gets a backslash, control and other unprintable characters
// their \n, \t, \xNN or \uNNNN escapes, bytes that are not UTF-8 \xNN;
// printable characters stay as they are. Log lines quote outside text so
// that it cannot pass for more of the line.
std::string quoteText(std::string_view s);

}  // namespace base
