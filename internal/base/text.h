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

// kMaxJSONDepth is how deeply arrays and objects may nest in JSON that
// comes from outside (request bodies, settings and state files): copying,
// comparing and writing a JSON value recurse once per level.
inline constexpr int kMaxJSONDepth = 64;

// jsonDepthWithin answers whether no array or object in the JSON text nests
// deeper than max levels (a lexical scan: brackets outside strings). Text
// that is not JSON passes when its brackets stay within the bound; the
// parser refuses it afterwards.
bool jsonDepthWithin(std::string_view text, int max = kMaxJSONDepth);

}  // namespace base
