/*
 * Formats times as RFC 3339 text, escapes and quotes text for JSON and log lines, and scans JSON
 * lexically. decodeUTF8 is the shared step: toValidUTF8 and quoteText walk the input one decoded
 * sequence at a time, and treat a 0 answer as one bad byte to replace or escape before moving on
 * by a single byte. jsonValueEnd and jsonDepthWithin follow strings and brackets without parsing,
 * skipping the byte after each backslash inside a string.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>

namespace base {

std::string rfc3339Local(WallTime t, int fracDigits) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Division truncates towards zero, so a time before the epoch is moved down one second below; ns
  // = -1 gives sec -1 and frac 999999999.
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    sec -= 1;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fracDigits > 0) {
    if (fracDigits > 9) fracDigits = 9;
    int64_t f = frac;
    // Drops the low digits; frac 123456789 with fracDigits 3 is divided six times to 123 and
    // written ".123".
    for (int i = fracDigits; i < 9; i++) f /= 10;
    out += fmt::format(".{:0{}d}", f, fracDigits);
  }
  // tm_gmtoff is seconds east of UTC; -19800 is written "-05:30", and an offset of zero is written
  // "Z" rather than "+00:00".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Works byte by byte; the bytes of a multibyte UTF-8 character are never these ASCII values, so
// they pass through unchanged.
std::string escapeJSONHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The characters, beyond C0, DEL and C1, that a quoted text shows as
// escapes: spaces other than the ASCII one, invisible format characters
// and private-use characters.
bool unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xa0 || c == 0xad || c == 0x1680 || c == 0x3000 || c == 0xfeff) return true;
  if ((c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) || (c >= 0x205f && c <= 0x206f)) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return true;
  return false;
}

}  // namespace

size_t decodeUTF8(std::string_view s, size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a continuation
  // byte or 0xF8 and above gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3f);
  }
  // The least value for each length refuses overlong forms: C0 80 decodes to 0, below 0x80.
  static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  out = c;
  return n;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = decodeUTF8(s, i, c);
    if (n == 0) {
      // Only one byte is replaced at a time, so a cut-off sequence E2 82 becomes two U+FFFD, since
      // 82 alone also fails.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = decodeUTF8(s, i, c);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (!unprintable(c)) out.append(s.substr(i, n));
        else if (c < 0x80) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if (c < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
    i += n;
  }
  out += '"';
  return out;
}

size_t jsonValueEnd(std::string_view t, size_t i) {
  while (i < t.size() && jsonSpace(t[i])) ++i;
  if (i >= t.size()) return std::string_view::npos;
  char c = t[i];
  if (c == '{' || c == '[') {
    // One count serves both bracket kinds, without matching "{" to "}".
    int depth = 0;
    bool inStr = false;
    for (; i < t.size(); ++i) {
      char d = t[i];
      if (inStr) {
        if (d == '\\') ++i;
        else if (d == '"') inStr = false;
        continue;
      }
      if (d == '"') inStr = true;
      else if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        // Answers the index just past the bracket that brings the depth back to zero.
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') ++i;
      else if (t[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  // A scalar stops at white space or a structural character; at "," or "}" the value ends where it
  // begins.
  while (i < t.size() && !jsonSpace(t[i]) && t[i] != '{' && t[i] != '[' && t[i] != '"' && t[i] != ',' &&
         t[i] != ']' && t[i] != '}' && t[i] != ':')
    ++i;
  return i;
}

std::string rfc3339UTC(WallTime t) {
  // to_time_t drops the fraction of a second, so no fractional digits are ever written.
  std::time_t s = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool jsonDepthWithin(std::string_view t, int max) {
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (inStr) {
      if (c == '\\') ++i;
      else if (c == '"') inStr = false;
      continue;
    }
    if (c == '"') {
      inStr = true;
    } else if (c == '[' || c == '{') {
      // Fails at the first opening bracket beyond max; with max 2, "[[[" fails at the third.
      if (++depth > max) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace base
