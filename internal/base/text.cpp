#include "base/text.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>

namespace base {

std::string rfc3339Local(WallTime t, int fracDigits) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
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
    for (int i = fracDigits; i < 9; i++) f /= 10;
    out += fmt::format(".{:0{}d}", f, fracDigits);
  }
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

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += fmt::format("\\x{:02x}", c);
      }
      i++;
    } else {
      // A valid UTF-8 character is kept (C1 controls and line separators
      // escaped); a stray byte is written as \x.
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      bool valid = n > 0 && i + n <= s.size();
      uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; valid && k < n; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      if (!valid) {
        out += fmt::format("\\x{:02x}", c);
        i++;
      } else if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        out += fmt::format("\\u{:04x}", cp);
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
  }
  return out + "\"";
}

size_t jsonValueEnd(std::string_view t, size_t i) {
  while (i < t.size() && jsonSpace(t[i])) ++i;
  if (i >= t.size()) return std::string_view::npos;
  char c = t[i];
  if (c == '{' || c == '[') {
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
  while (i < t.size() && !jsonSpace(t[i]) && t[i] != '{' && t[i] != '[' && t[i] != '"' && t[i] != ',' &&
         t[i] != ']' && t[i] != '}' && t[i] != ':')
    ++i;
  return i;
}

std::string rfc3339UTC(WallTime t) {
  std::time_t s = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace base
