// Small text forms shared across the service.
#pragma once

#include <string>
#include <string_view>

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

// quoteText writes s in double quotes the way a Go "%q" verb does: a quote
// or backslash gets a backslash, control and other unprintable characters
// their \n, \t, \xNN or \uNNNN escapes, bytes that are not UTF-8 \xNN;
// printable characters stay as they are. Log lines quote outside text so
// that it cannot pass for more of the line.
std::string quoteText(std::string_view s);

// decodeUTF8 decodes the UTF-8 sequence that begins at s[i] into out and
// answers its length; 0 when no valid one begins there (overlong,
// surrogate, beyond U+10FFFF or cut short).
size_t decodeUTF8(std::string_view s, size_t i, char32_t& out);

// toValidUTF8 replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string toValidUTF8(std::string_view s);

// jsonSpace tells JSON's white space (blank, tab, CR, LF).
inline bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// jsonValueEnd finds where the first JSON value of t at or after i ends (a
// lexical scan: brackets outside strings, or the end of a scalar); npos
// when it does not end.
size_t jsonValueEnd(std::string_view t, size_t i = 0);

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
