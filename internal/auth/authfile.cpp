// The account file's text: times, and the JSON of authFile.
#include "auth/auth.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/text.h"

namespace auth {

using base::Error;
using base::Result;

// Writes the time as local date and time with its zone offset, with trailing zeros cut from the
// fraction and no fraction at all on a whole second, which is the form parseTime reads back.
std::string formatTime(base::WallTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Before the epoch the remainder is negative: ns = -1 gives secs 0 and frac -1, which becomes
  // secs -1 and frac 999999999, so the fraction stays positive and the seconds round down.
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The fraction is padded to nine digits before the zeros are cut: 500000000 becomes "5",
    // giving ".5".
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    // An offset of -19800 s prints "-05:30": 19800 / 3600 = 5 hours and (19800 / 60) % 60 = 30
    // minutes.
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::optional<base::WallTime> parseTime(std::string_view s) {
  using namespace std::chrono;
  // num reads exactly len digits at pos and fails if the text ends first or any character is not a
  // digit.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, mi, sec;
  // Twenty characters is the shortest valid form: nineteen for the date and time plus a "Z".
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // ymd.ok() refuses dates such as 31 April or 29 February outside a leap year, and a second of 60
  // is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  long long frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut to nanoseconds, never
      // rounded.
      if (digits < 9) frac = frac * 10 + (s[i] - '0'), digits++;
      i++;
    }
    if (i == start) return std::nullopt;
    // This scales the fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; digits < 9; digits++) frac *= 10;
  }
  long offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The check on i + 3 makes sure the ':' position exists before it is read.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: "10:00:00+02:00" becomes 08:00 UTC.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return base::WallTime(duration_cast<base::WallClock::duration>(t.time_since_epoch() + nanoseconds(frac)));
}

std::string encodeFile(const authFile& f) {
  // ordered_json keeps the keys in the order they are set, and a part with nothing in it is left
  // out of the text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (f.admin) {
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    a["name"] = f.admin->name;
    a["hash"] = f.admin->hash;
    j["admin"] = std::move(a);
  }
  if (!f.sessions.empty()) {
    nlohmann::ordered_json ss = nlohmann::ordered_json::object();
    for (const auto& [id, s] : f.sessions) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["created"] = formatTime(s.created);
      o["lastSeen"] = formatTime(s.lastSeen);
      ss[id] = std::move(o);
    }
    j["sessions"] = std::move(ss);
  }
  if (!f.devices.empty()) {
    nlohmann::ordered_json ds = nlohmann::ordered_json::object();
    for (const auto& [hash, d] : f.devices) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["created"] = formatTime(d.created);
      o["lastSeen"] = formatTime(d.lastSeen);
      // signedOut is written only when true, and decodeFile reads an absent one as false.
      if (d.signedOut) o["signedOut"] = true;
      ds[hash] = std::move(o);
    }
    j["devices"] = std::move(ds);
  }
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8 instead of
  // throwing.
  std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return base::escapeJSONHTML(text);
}

std::optional<authFile> decodeFile(std::string_view text) {
  // The nesting depth is checked before parsing.
  if (!base::jsonDepthWithin(text)) return std::nullopt;
  // Parsing without exceptions gives a discarded value on bad text, which is caught on the next
  // line.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  authFile f;
  // str succeeds and leaves out unchanged when the key is absent or null, and fails only on a
  // value that is not a string.
  auto str = [](const nlohmann::json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (auto a = j.find("admin"); a != j.end() && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    user u;
    if (!str(*a, "name", u.name) || !str(*a, "hash", u.hash)) return std::nullopt;
    f.admin = std::move(u);
  }
  if (auto ss = j.find("sessions"); ss != j.end() && !ss->is_null()) {
    if (!ss->is_object()) return std::nullopt;
    for (const auto& [id, v] : ss->items()) {
      if (!v.is_object()) return std::nullopt;
      std::string created, lastSeen;
      if (!str(v, "created", created) || !str(v, "lastSeen", lastSeen)) return std::nullopt;
      // A missing time reads as the distant past, so the session expires.
      session s{};
      // An empty string counts as missing, just like an absent key.
      if (!created.empty()) {
        auto t = parseTime(created);
        if (!t) return std::nullopt;
        s.created = *t;
      }
      if (!lastSeen.empty()) {
        auto t = parseTime(lastSeen);
        if (!t) return std::nullopt;
        s.lastSeen = *t;
      }
      f.sessions[id] = s;
    }
  }
  if (auto ds = j.find("devices"); ds != j.end() && !ds->is_null()) {
    // Remembered browsers are a convenience: a malformed list is dropped,
    // never the owner with it.
    if (ds->is_object()) {
      for (const auto& [hash, v] : ds->items()) {
        if (!v.is_object()) continue;
        std::string created, lastSeen;
        if (!str(v, "created", created) || !str(v, "lastSeen", lastSeen)) continue;
        // Unlike sessions, a device needs both times: parseTime refuses an empty string, so an
        // entry lacking either time is skipped.
        auto c = parseTime(created), l = parseTime(lastSeen);
        if (!c || !l) continue;
        // Written only when set; a file from before it was kept has none.
        bool signedOut = false;
        if (auto so = v.find("signedOut"); so != v.end()) {
          if (!so->is_boolean()) continue;
          signedOut = so->get<bool>();
        }
        f.devices[hash] = device{*c, *l, signedOut};
      }
    }
  }
  return f;
}

}  // namespace auth
