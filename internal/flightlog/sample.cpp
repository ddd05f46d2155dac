// The flight log line: building, encoding and reading one sample.
#include <time.h>

#include <cmath>
#include <limits>

#include "flightlog/flightlog.h"

#include "base/text.h"

namespace flightlog {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
using telemetry::jsonNumber;

std::string escapeHTML(const std::string& s) { return base::escapeJSONHTML(s); }

// An empty list counts as finite.
bool finite(std::initializer_list<double> vs) {
  for (double v : vs)
    if (!std::isfinite(v)) return false;
  return true;
}

// Typed reads for decodeSample: a missing key or null leaves dst as it is;
// a value of another kind fails.
bool readInt64(const json& o, const char* key, int64_t& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    dst = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  dst = it->get<int64_t>();
  return true;
}
bool readInt(const json& o, const char* key, int& dst) {
  // v starts at dst so an absent key leaves dst unchanged before the int range check.
  int64_t v = dst;
  if (!readInt64(o, key, v)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  dst = static_cast<int>(v);
  return true;
}
bool readDouble(const json& o, const char* key, double& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // Integers are accepted too and converted to double.
  if (!it->is_number()) return false;
  dst = it->get<double>();
  return true;
}
bool readBool(const json& o, const char* key, bool& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  dst = it->get<bool>();
  return true;
}
bool readString(const json& o, const char* key, std::string& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  dst = it->get<std::string>();
  return true;
}

// readGroup runs fill on the object under key; absent or null leaves the
// group absent.
template <class T, class F>
bool readGroup(const json& o, const char* key, std::optional<T>& dst, F fill) {
  // The group starts from value-initialised T, so fields missing inside a present group are zero;
  // dst is set only when every field read succeeds.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  T v{};
  if (!fill(*it, v)) return false;
  dst = v;
  return true;
}

// Requires exactly n ASCII digits; out is left unchanged on failure.
bool digits(std::string_view s, size_t from, size_t n, int& out) {
  if (from + n > s.size()) return false;
  int v = 0;
  for (size_t i = from; i < from + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// month must be 1–12; validDate checks this before calling, thanks to short-circuit &&.
int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Second 60 is rejected, so leap seconds do not parse.
bool validDate(int y, int mo, int d, int h, int mi, int s) {
  return mo >= 1 && mo <= 12 && d >= 1 && d <= daysIn(y, mo) && h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 &&
         s <= 59;
}

// daysFromCivil counts days since 1970-01-01 in the proleptic Gregorian
// calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Example: 1970-03-01 gives era 4, yoe 370, doy 0, doe 135139, and 584388 + 135139 − 719468 =
  // 59, which is 31 + 28 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<base::WallTime> localTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // −1 lets mktime decide whether daylight saving time applies.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // −1 is both mktime's error value and a real time one second before the epoch, so −1 on 31 Dec
  // 1969 is accepted.
  if (t == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return base::WallTime(std::chrono::seconds(t));
}

}  // namespace

// Rounds to two decimals, e.g. 4.567 becomes 4.57.
double round2(double x) { return std::round(x * 100) / 100; }

void to_json(ojson& j, const Sample& s) {
  // ordered_json keeps keys in insertion order; empty recording and absent optional groups are
  // left out, while video is always written.
  j = ojson::object();
  j["at"] = s.at;
  j["tMs"] = s.tMs;
  if (!s.recording.empty()) j["recording"] = s.recording;
  if (s.offsetMs) j["offsetMs"] = *s.offsetMs;
  j["video"] = ojson{{"online", s.video.online}, {"bitrateMbps", jsonNumber(s.video.bitrateMbps)}};
  if (s.link) {
    const auto& l = *s.link;
    j["link"] = ojson{{"uplinkLq", l.uplinkLq},         {"uplinkRssiDbm", l.uplinkRssiDbm},
                      {"uplinkSnrDb", l.uplinkSnrDb},   {"downlinkLq", l.downlinkLq},
                      {"downlinkRssiDbm", l.downlinkRssiDbm}, {"txPowerMw", l.txPowerMw}};
  }
  if (s.battery) {
    const auto& b = *s.battery;
    j["battery"] = ojson{{"voltageV", jsonNumber(b.voltageV)},
                         {"currentA", jsonNumber(b.currentA)},
                         {"usedMAh", b.usedMAh},
                         {"pct", b.pct}};
  }
  if (s.gps) {
    const auto& g = *s.gps;
    j["gps"] = ojson{{"lat", jsonNumber(g.lat)},           {"lon", jsonNumber(g.lon)},
                     {"altM", g.altM},                     {"groundMs", jsonNumber(g.groundMs)},
                     {"headingDeg", jsonNumber(g.headingDeg)}, {"sats", g.sats}};
  }
  if (s.baro) j["baro"] = ojson{{"altM", jsonNumber(s.baro->altM)}, {"varioMs", jsonNumber(s.baro->varioMs)}};
  if (s.attitude) {
    const auto& a = *s.attitude;
    j["attitude"] = ojson{{"pitchDeg", jsonNumber(a.pitchDeg)},
                          {"rollDeg", jsonNumber(a.rollDeg)},
                          {"yawDeg", jsonNumber(a.yawDeg)}};
  }
}

base::Result<std::string> encodeSample(const Sample& s) {
  bool ok = finite({s.video.bitrateMbps});
  if (s.battery) ok = ok && finite({s.battery->voltageV, s.battery->currentA});
  if (s.gps) ok = ok && finite({s.gps->lat, s.gps->lon, s.gps->groundMs, s.gps->headingDeg});
  if (s.baro) ok = ok && finite({s.baro->altM, s.baro->varioMs});
  if (s.attitude) ok = ok && finite({s.attitude->pitchDeg, s.attitude->rollDeg, s.attitude->yawDeg});
  // JSON cannot hold NaN or infinity, so such samples are rejected before serialising.
  if (!ok) return base::Error("json: unsupported value: a number is not finite");
  ojson j = s;
  // The replace handler swaps invalid UTF-8 for replacement characters instead of throwing; the
  // trailing newline makes each sample exactly one line.
  std::string line = escapeHTML(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
  line += '\n';
  return line;
}

base::Result<Sample> decodeSample(std::string_view line) {
  // Depth is checked before parsing; parse is called without exceptions and marks bad input as
  // discarded.
  if (!base::jsonDepthWithin(line)) return base::Error("nested too deeply");
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return base::Error("not a JSON value");
  if (!j.is_object()) return base::Error("not a JSON object");
  Sample s;
  bool ok = readString(j, "at", s.at) && readInt64(j, "tMs", s.tMs) && readString(j, "recording", s.recording);
  // offsetMs is set only when present and not null, so its absence keeps it empty.
  if (ok && j.contains("offsetMs") && !j["offsetMs"].is_null()) {
    int64_t v = 0;
    ok = readInt64(j, "offsetMs", v);
    s.offsetMs = v;
  }
  if (ok) {
    // video is read through a temporary because s.video is not optional; an absent group keeps its
    // defaults.
    std::optional<SampleVideo> video;
    ok = readGroup(j, "video", video, [](const json& o, SampleVideo& v) {
      return readBool(o, "online", v.online) && readDouble(o, "bitrateMbps", v.bitrateMbps);
    });
    if (video) s.video = *video;
  }
  ok = ok && readGroup(j, "link", s.link, [](const json& o, SampleLink& l) {
         return readInt(o, "uplinkLq", l.uplinkLq) && readInt(o, "uplinkRssiDbm", l.uplinkRssiDbm) &&
                readInt(o, "uplinkSnrDb", l.uplinkSnrDb) && readInt(o, "downlinkLq", l.downlinkLq) &&
                readInt(o, "downlinkRssiDbm", l.downlinkRssiDbm) && readInt(o, "txPowerMw", l.txPowerMw);
       });
  ok = ok && readGroup(j, "battery", s.battery, [](const json& o, SampleBattery& b) {
         return readDouble(o, "voltageV", b.voltageV) && readDouble(o, "currentA", b.currentA) &&
                readInt(o, "usedMAh", b.usedMAh) && readInt(o, "pct", b.pct);
       });
  ok = ok && readGroup(j, "gps", s.gps, [](const json& o, SampleGps& g) {
         return readDouble(o, "lat", g.lat) && readDouble(o, "lon", g.lon) && readInt(o, "altM", g.altM) &&
                readDouble(o, "groundMs", g.groundMs) && readDouble(o, "headingDeg", g.headingDeg) &&
                readInt(o, "sats", g.sats);
       });
  ok = ok && readGroup(j, "baro", s.baro, [](const json& o, SampleBaro& b) {
         return readDouble(o, "altM", b.altM) && readDouble(o, "varioMs", b.varioMs);
       });
  ok = ok && readGroup(j, "attitude", s.attitude, [](const json& o, SampleAttitude& a) {
         return readDouble(o, "pitchDeg", a.pitchDeg) && readDouble(o, "rollDeg", a.rollDeg) &&
                readDouble(o, "yawDeg", a.yawDeg);
       });
  if (!ok) return base::Error("a value has the wrong kind");
  return s;
}

Sample buildSample(const Observation& o, base::MonoTime origin) {
  using namespace std::chrono;
  Sample s;
  s.at = telemetry::rfc3339Local(o.At, 3);
  // tMs comes from the monotonic clock, so wall-clock jumps do not affect it.
  s.tMs = duration_cast<milliseconds>(o.Mono - origin).count();
  if (!o.Recording.empty()) {
    s.recording = o.Recording;
    if (auto start = RecordingStart(o.Recording)) {
      auto into = o.At - *start;
      // offsetMs is kept only for a position 0–3 h into the recording; otherwise only the
      // recording name is stored.
      if (into >= base::WallClock::duration::zero() && into <= hours(3))
        s.offsetMs = duration_cast<milliseconds>(into).count();
    }
  }
  s.video = {o.StreamOnline, round2(o.BitrateMbps)};
  const telemetry::Telemetry& t = o.Telemetry;
  // Telemetry groups are recorded only while telemetry is online and the matching have flag is
  // set.
  if (t.online) {
    if (t.have.link)
      s.link = SampleLink{t.uplinkLq, t.uplinkRssiDbm, t.uplinkSnr, t.downlinkLq, t.downlinkRssiDbm, t.txPowerMw};
    if (t.have.battery) s.battery = SampleBattery{t.voltageV, t.currentA, t.usedMAh, t.batteryPct};
    if (t.have.gps) s.gps = SampleGps{t.lat, t.lon, t.altM, round2(t.groundMs), round2(t.headingDeg), t.sats};
    if (t.have.baro) s.baro = SampleBaro{round2(t.baroAltM), round2(t.baroVarioMs)};
    if (t.have.attitude) s.attitude = SampleAttitude{round2(t.pitchDeg), round2(t.rollDeg), round2(t.yawDeg)};
  }
  return s;
}

std::optional<base::WallTime> RecordingStart(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // The extension is dropped only when the dot comes after the last slash, so a dot in a directory
  // name is kept.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) name = name.substr(0, dot);
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (;;) {
    size_t dash = name.find('-', from);
    pieces.push_back(name.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  // Date and time are the third- and second-to-last dash pieces, e.g. "a-20260528-222630-cam.mp4"
  // gives 20260528 and 222630, read as local time.
  std::string_view date = pieces[pieces.size() - 3];
  std::string_view time = pieces[pieces.size() - 2];
  int y, mo, d, h, mi, s;
  if (date.size() != 8 || time.size() != 6) return std::nullopt;
  if (!digits(date, 0, 4, y) || !digits(date, 4, 2, mo) || !digits(date, 6, 2, d) || !digits(time, 0, 2, h) ||
      !digits(time, 2, 2, mi) || !digits(time, 4, 2, s))
    return std::nullopt;
  if (!validDate(y, mo, d, h, mi, s)) return std::nullopt;
  return localTime(y, mo, d, h, mi, s);
}

std::optional<base::WallTime> parseRFC3339(std::string_view v) {
  int y, mo, d, h, mi, s;
  if (v.size() < 20 || v[4] != '-' || v[7] != '-' || (v[10] != 'T' && v[10] != 't') || v[13] != ':' || v[16] != ':')
    return std::nullopt;
  if (!digits(v, 0, 4, y) || !digits(v, 5, 2, mo) || !digits(v, 8, 2, d) || !digits(v, 11, 2, h) ||
      !digits(v, 14, 2, mi) || !digits(v, 17, 2, s))
    return std::nullopt;
  if (!validDate(y, mo, d, h, mi, s)) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < v.size() && v[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100'000'000;
    // Digits after the ninth bring scale to zero and add nothing, so precision stops at
    // nanoseconds.
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      nanos += (v[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  // The zone is either a final Z or a ±hh:mm that ends the string; anything else fails.
  if (i < v.size() && (v[i] == 'Z' || v[i] == 'z') && i + 1 == v.size()) {
    offset = 0;
  } else if (i + 6 == v.size() && (v[i] == '+' || v[i] == '-') && v[i + 3] == ':') {
    int oh, om;
    if (!digits(v, i + 1, 2, oh) || !digits(v, i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (v[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted: 22:26:40+02:00 becomes 20:26:40 UTC.
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                 s - offset;
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(std::chrono::seconds(secs) +
                                                                              std::chrono::nanoseconds(nanos)));
}

std::string flightFileName(base::WallTime t) {
  // The name uses local time via localtime_r.
  time_t tt = base::WallClock::to_time_t(t);
  // to_time_t may round; names use the whole second the moment lies in.
  if (base::WallClock::from_time_t(tt) > t) tt--;
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "flight-%Y%m%d-%H%M%S.ndjson", &tm);
  return buf;
}

}  // namespace flightlog
