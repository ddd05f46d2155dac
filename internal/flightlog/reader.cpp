// The reading side of the flight logs: the list, the summary row of one
// flight, its samples, thinning for a chart, statistics and notable moments.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <cstdio>
#include <deque>

#include "flightlog/flightlog.h"

#include "base/files.h"

namespace flightlog {

namespace {

using ojson = nlohmann::ordered_json;
using telemetry::jsonNumber;

// A line this long ends the reading of its whole file, which bounds the memory one line can take.
constexpr size_t kMaxLine = 64 * 1024;
// Describe keeps only this many last lines to find where the flight ended.
constexpr size_t kTailLines = 90;
// Summarise keeps at most this many events, the longest ones.
constexpr size_t kMaxEvents = 40;
// An uplink LQ below 70 opens or extends a weak-link event.
constexpr int kWeakLq = 70;
// Each sample is credited with the time to the next one, but never more than 5 s. A gap in the
// log, such as one left by a restart, therefore does not count as minutes of video or link state.
constexpr int64_t kMaxDtMs = 5000;

// LineReader hands out the lines of a file; a line of kMaxLine bytes or
// more, or a read error, ends the reading as if at the end of the file.
class LineReader {
 public:
  explicit LineReader(FILE* f) : f_(f) {}
  // Reads byte by byte, so a line holds at most kMaxLine - 1 bytes and one more ends all reading.
  // A last line without a newline is still returned, and a trailing carriage return is stripped.
  // After EOF, a stream error or an overlong line, every further call returns false.
  bool next(std::string& line) {
    if (done_) return false;
    line.clear();
    int c;
    bool any = false;
    while ((c = std::getc(f_)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (line.size() + 1 >= kMaxLine) {
        done_ = true;
        return false;
      }
      line.push_back(static_cast<char>(c));
    }
    if (c == EOF) {
      done_ = true;
      if (std::ferror(f_)) {
        failed_ = true;
        return false;
      }
      if (!any) return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  // True only when reading stopped on a stream error, not at the end of the file or on a long
  // line.
  bool failed() const { return failed_; }

 private:
  FILE* f_;
  bool done_ = false;
  bool failed_ = false;
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The e flag is the glibc extension for close-on-exec. A null File means the open failed, and
// errno holds why.
File openRead(const fs::path& p) { return File(std::fopen(p.c_str(), "rbe")); }

// openError is the error of the open of p that just failed.
base::Error openError(const fs::path& p) {
  // errno is saved first because the formatting calls below may change it. Running out of
  // descriptors gets its own error code, distinct from other open failures.
  int err = errno;
  return base::Error(fmt::format("open {}: {}", p.string(), std::strerror(err)),
                     base::outOfDescriptors(err) ? base::kErrNoDescriptors : 0);
}

bool isFlightName(std::string_view n) {
  // The name must start with flight- and end with .ndjson; 14 is the length of the two together.
  return n.size() >= 14 && n.rfind("flight-", 0) == 0 && n.substr(n.size() - 7) == ".ndjson";
}

// A line counts only if it decodes and has a timestamp; torn or foreign lines give nullopt.
std::optional<Sample> readable(std::string_view line) {
  auto s = decodeSample(line);
  if (!s || s->at.empty()) return std::nullopt;
  return std::move(*s);
}

template <class T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ranks samples for Thin, lower being worse: 0 when not live, 1 when the video is offline, 2 when
// there is no link, otherwise 3 plus the uplink LQ. A drop in any signal therefore ranks below any
// healthy sample.
int score(const Sample& s) {
  if (!isLive(s)) return 0;
  if (!s.video.online) return 1;
  if (!s.link) return 2;
  return 3 + s.link->uplinkLq;
}

}  // namespace

// A sample is live when the video is online or any of link, battery or GPS is present; attitude or
// barometer alone do not count.
bool isLive(const Sample& s) { return s.video.online || s.link || s.battery || s.gps; }

void to_json(ojson& j, const Flight& f) {
  j = ojson{{"id", f.id},
            {"startedAt", f.startedAt},
            {"durationMs", f.durationMs},
            {"samples", f.samples},
            {"bytes", f.bytes},
            {"haveLink", f.haveLink},
            {"haveBattery", f.haveBattery},
            {"haveGps", f.haveGps},
            {"haveAttitude", f.haveAttitude},
            {"haveFootage", f.haveFootage},
            {"truncated", f.truncated}};
}

void to_json(ojson& j, const Event& e) {
  j = ojson{{"kind", e.kind}, {"startMs", e.startMs}, {"endMs", e.endMs}};
  // worstLq is written only for weak-link events; recording and offsetMs only when known.
  if (e.kind == "weak") j["worstLq"] = e.worstLq;
  if (!e.recording.empty()) j["recording"] = e.recording;
  if (e.offsetMs) j["offsetMs"] = *e.offsetMs;
}

// Groups without data are left out; events is always written, empty if there are none.
void to_json(ojson& j, const Stats& s) {
  j = ojson::object();
  j["samples"] = s.samples;
  j["durationMs"] = s.durationMs;
  j["video"] = ojson{{"onlineMs", s.video.onlineMs},
                     {"offlineMs", s.video.offlineMs},
                     {"medianBitrateMbps", jsonNumber(s.video.medianBitrateMbps)},
                     {"peakBitrateMbps", jsonNumber(s.video.peakBitrateMbps)}};
  if (s.link) {
    const auto& l = *s.link;
    j["link"] = ojson{{"samples", l.samples},
                      {"worstLq", l.worstLq},
                      {"medianLq", l.medianLq},
                      {"worstRssiDbm", l.worstRssiDbm},
                      {"medianRssiDbm", l.medianRssiDbm},
                      {"worstDownlinkLq", l.worstDownlinkLq},
                      {"medianDownlinkLq", l.medianDownlinkLq},
                      {"worstDownlinkRssiDbm", l.worstDownlinkRssiDbm},
                      {"medianDownlinkRssiDbm", l.medianDownlinkRssiDbm},
                      {"worstSnrDb", l.worstSnrDb},
                      {"medianSnrDb", l.medianSnrDb},
                      {"minTxPowerMw", l.minTxPowerMw},
                      {"maxTxPowerMw", l.maxTxPowerMw}};
  }
  if (s.battery) {
    const auto& b = *s.battery;
    j["battery"] = ojson{{"startV", jsonNumber(b.startV)}, {"endV", jsonNumber(b.endV)}, {"minV", jsonNumber(b.minV)},
                         {"startPct", b.startPct},         {"endPct", b.endPct},         {"usedMAh", b.usedMAh}};
  }
  if (s.gps) {
    const auto& g = *s.gps;
    j["gps"] = ojson{{"points", g.points}, {"maxAltM", g.maxAltM}, {"minSats", g.minSats}, {"maxSats", g.maxSats}};
  }
  if (s.attitude) {
    const auto& a = *s.attitude;
    j["attitude"] = ojson{{"samples", a.samples},
                          {"minPitchDeg", jsonNumber(a.minPitchDeg)},
                          {"maxPitchDeg", jsonNumber(a.maxPitchDeg)},
                          {"minRollDeg", jsonNumber(a.minRollDeg)},
                          {"maxRollDeg", jsonNumber(a.maxRollDeg)}};
  }
  ojson ev = ojson::array();
  for (const auto& e : s.events) ev.push_back(e);
  j["events"] = std::move(ev);
}

// Turns an id into a path inside dir only if it is a bare flight file name. An id with a
// separator, or a dot entry, can never point outside the folder.
std::optional<fs::path> Path(const fs::path& dir, std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return std::nullopt;
  if (id == "." || id == "..") return std::nullopt;
  if (!isFlightName(id)) return std::nullopt;
  return dir / std::string(id);
}

base::Result<Flight> Describe(const fs::path& dir, std::string_view id) {
  auto path = Path(dir, id);
  if (!path) return base::errorf("not a flight log name: {}", id);
  File f = openRead(*path);
  if (!f) return openError(*path);
  Flight fl;
  fl.id = std::string(id);
  struct stat st {};
  // The size comes from the open file itself; if fstat fails, bytes is not set here.
  if (::fstat(fileno(f.get()), &st) == 0) fl.bytes = st.st_size;

  std::optional<Sample> first;
  std::deque<std::string> ring;
  LineReader lines(f.get());
  std::string line;
  // Every line counts as a sample here. The have flags come from a plain text search for each
  // group key, without decoding the line.
  while (lines.next(line)) {
    fl.samples++;
    if (!first) first = readable(line);
    if (!fl.haveLink && line.find("\"link\":") != std::string::npos) fl.haveLink = true;
    if (!fl.haveBattery && line.find("\"battery\":") != std::string::npos) fl.haveBattery = true;
    if (!fl.haveGps && line.find("\"gps\":") != std::string::npos) fl.haveGps = true;
    if (!fl.haveAttitude && line.find("\"attitude\":") != std::string::npos) fl.haveAttitude = true;
    if (!fl.haveFootage && line.find("\"recording\":") != std::string::npos) fl.haveFootage = true;
    // The ring holds the last kTailLines lines for the backward scan below.
    if (ring.size() == kTailLines) ring.pop_front();
    ring.push_back(line);
  }
  if (!first) return base::errorf("{}: no readable line", id);

  std::optional<Sample> end, newest;
  // Walks back from the newest line. An unreadable newest line is a torn write: the flight is
  // marked truncated and that line stops counting. The scan stops at the newest live sample, which
  // marks the end; if nothing in the tail is live, the newest readable sample does.
  for (size_t i = ring.size(); i-- > 0;) {
    auto s = readable(ring[i]);
    if (!s) {
      if (i + 1 == ring.size()) {
        fl.truncated = true;
        fl.samples--;
      }
      continue;
    }
    if (!newest) newest = *s;
    if (isLive(*s)) {
      end = std::move(*s);
      break;
    }
  }
  if (!newest) return base::errorf("{}: no readable line at its end", id);
  if (!end) end = newest;
  fl.startedAt = first->at;
  // Silent lines after the last live sample add nothing: a live sample at 59000 followed by silent
  // ones gives 59000. The result is clamped at zero.
  fl.durationMs = std::max<int64_t>(0, end->tMs - first->tMs);
  return fl;
}

std::vector<Flight> List(const fs::path& dir) {
  std::vector<Flight> out;
  std::error_code ec;
  // An error opening or advancing the folder ends the listing with what was found so far, so a
  // missing folder gives an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!isFlightName(n)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so links and other non-regular entries are skipped.
    // Flights that Describe rejects are left out silently.
    if (it->symlink_status(sec).type() != fs::file_type::regular || sec) continue;
    if (auto f = Describe(dir, n)) out.push_back(std::move(*f));
  }
  // Ids carry the local start stamp, so descending order puts the newest flight first.
  std::sort(out.begin(), out.end(), [](const Flight& a, const Flight& b) { return a.id > b.id; });
  return out;
}

base::Result<std::vector<Sample>> Read(const fs::path& path) {
  File f = openRead(path);
  if (!f) return openError(path);
  std::vector<Sample> out;
  LineReader lines(f.get());
  std::string line;
  while (lines.next(line))
    if (auto s = readable(line)) out.push_back(std::move(*s));
  // Unreadable lines are skipped. A read error is reported only when nothing could be read;
  // otherwise the samples before it are returned.
  if (lines.failed() && out.empty()) return base::errorf("read {}: input/output error", path.string());
  return out;
}

// Splits the samples into max buckets of near-equal size and keeps the lowest-scoring sample of
// each, the first one on ties, so dropouts stay visible after thinning. E.g. 10 samples thinned to
// 4 give buckets [0,2), [2,5), [5,7) and [7,10).
std::vector<Sample> Thin(const std::vector<Sample>& samples, int max) {
  // A max of zero or less, or no more samples than max, returns every sample unchanged.
  if (max <= 0 || samples.size() <= static_cast<size_t>(max)) return samples;
  std::vector<Sample> out;
  out.reserve(max);
  const size_t n = samples.size(), m = static_cast<size_t>(max);
  for (size_t b = 0; b < m; b++) {
    size_t from = n * b / m, to = n * (b + 1) / m;
    if (from >= to) continue;
    size_t best = from;
    int bestScore = score(samples[from]);
    for (size_t i = from + 1; i < to; i++) {
      int sc = score(samples[i]);
      if (sc < bestScore) best = i, bestScore = sc;
    }
    out.push_back(samples[best]);
  }
  return out;
}

Stats Summarise(const std::vector<Sample>& samples) {
  Stats st;
  const size_t n = samples.size();
  if (n == 0) return st;
  st.samples = static_cast<int>(n);
  st.durationMs = std::max<int64_t>(0, samples.back().tMs - samples.front().tMs);
  // dt credits sample i with the time to the next sample, clamped to 0..kMaxDtMs; the last sample
  // gets 0. E.g. tMs 1000 then 20000 gives 5000, not 19000.
  auto dt = [&](size_t i) -> int64_t {
    if (i + 1 >= n) return 0;
    return std::clamp<int64_t>(samples[i + 1].tMs - samples[i].tMs, 0, kMaxDtMs);
  };

  std::vector<double> bitrates;
  std::vector<int> lq, rssi, dlq, drssi, snr;
  bool anyOnline = false, anyLink = false;
  for (size_t i = 0; i < n; i++) {
    const Sample& s = samples[i];
    if (s.video.online) {
      anyOnline = true;
      st.video.onlineMs += dt(i);
      bitrates.push_back(s.video.bitrateMbps);
      st.video.peakBitrateMbps = std::max(st.video.peakBitrateMbps, s.video.bitrateMbps);
    } else {
      st.video.offlineMs += dt(i);
    }
    if (s.link) {
      const auto& l = *s.link;
      // The first link sample creates the stats and seeds minTxPowerMw with its own power, so the
      // running minimum starts from a real value.
      if (!st.link) {
        anyLink = true;
        st.link = LinkStats{};
        st.link->minTxPowerMw = l.txPowerMw;
      }
      st.link->samples++;
      lq.push_back(l.uplinkLq);
      rssi.push_back(l.uplinkRssiDbm);
      dlq.push_back(l.downlinkLq);
      drssi.push_back(l.downlinkRssiDbm);
      snr.push_back(l.uplinkSnrDb);
      st.link->minTxPowerMw = std::min(st.link->minTxPowerMw, l.txPowerMw);
      st.link->maxTxPowerMw = std::max(st.link->maxTxPowerMw, l.txPowerMw);
    }
    if (s.battery) {
      const auto& b = *s.battery;
      if (!st.battery) {
        st.battery = BatteryStats{};
        st.battery->startV = st.battery->minV = b.voltageV;
        st.battery->startPct = b.pct;
      }
      st.battery->endV = b.voltageV;
      st.battery->endPct = b.pct;
      st.battery->minV = std::min(st.battery->minV, b.voltageV);
      // usedMAh takes the largest reading seen rather than the last one.
      st.battery->usedMAh = std::max(st.battery->usedMAh, b.usedMAh);
    }
    if (s.gps) {
      const auto& g = *s.gps;
      if (!st.gps) {
        st.gps = GPSStats{};
        st.gps->minSats = g.sats;
      }
      st.gps->points++;
      st.gps->maxAltM = std::max(st.gps->maxAltM, g.altM);
      st.gps->minSats = std::min(st.gps->minSats, g.sats);
      st.gps->maxSats = std::max(st.gps->maxSats, g.sats);
    }
    if (s.attitude) {
      const auto& a = *s.attitude;
      if (!st.attitude) {
        st.attitude = AttitudeStats{};
        st.attitude->minPitchDeg = st.attitude->maxPitchDeg = a.pitchDeg;
        st.attitude->minRollDeg = st.attitude->maxRollDeg = a.rollDeg;
      }
      st.attitude->samples++;
      st.attitude->minPitchDeg = std::min(st.attitude->minPitchDeg, a.pitchDeg);
      st.attitude->maxPitchDeg = std::max(st.attitude->maxPitchDeg, a.pitchDeg);
      st.attitude->minRollDeg = std::min(st.attitude->minRollDeg, a.rollDeg);
      st.attitude->maxRollDeg = std::max(st.attitude->maxRollDeg, a.rollDeg);
    }
  }
  st.video.medianBitrateMbps = round2(median(bitrates));
  // st.link is set only when the vectors got at least one value each, so min_element is never
  // taken on an empty range.
  if (st.link) {
    auto& l = *st.link;
    l.worstLq = *std::min_element(lq.begin(), lq.end());
    l.medianLq = median(lq);
    l.worstRssiDbm = *std::min_element(rssi.begin(), rssi.end());
    l.medianRssiDbm = median(rssi);
    l.worstDownlinkLq = *std::min_element(dlq.begin(), dlq.end());
    l.medianDownlinkLq = median(dlq);
    l.worstDownlinkRssiDbm = *std::min_element(drssi.begin(), drssi.end());
    l.medianDownlinkRssiDbm = median(drssi);
    l.worstSnrDb = *std::min_element(snr.begin(), snr.end());
    l.medianSnrDb = median(snr);
  }

  // The notable moments: at most one open event of each kind.
  std::optional<Event> picture, silent, weak;
  auto& events = st.events;
  // close moves an open event into the list and clears the slot; it does nothing when none is
  // open.
  auto close = [&](std::optional<Event>& e) {
    if (e) events.push_back(std::move(*e));
    e.reset();
  };
  for (size_t i = 0; i < n; i++) {
    const Sample& s = samples[i];
    const int64_t d = dt(i);
    // A new event starts at this sample. It takes its recording reference from the previous sample
    // when that one had a recording, else from this one. Every call moves the end to this sample's
    // time plus its dt, so the event lasts until the next sample.
    auto openOrExtend = [&](std::optional<Event>& e, const char* kind) {
      if (!e) {
        e = Event{};
        e->kind = kind;
        e->startMs = e->endMs = s.tMs;
        const Sample& ref = i > 0 && !samples[i - 1].recording.empty() ? samples[i - 1] : s;
        e->recording = ref.recording;
        e->offsetMs = ref.offsetMs;
      }
      e->endMs = s.tMs + d;
    };
    // Picture loss is tracked only if the video was online at some point in the flight.
    if (anyOnline) {
      if (!s.video.online)
        openOrExtend(picture, "picture");
      else
        close(picture);
    }
    // A link sample ends a silent stretch. Its LQ then opens, extends or ends a weak event, and
    // worstLq keeps the lowest LQ seen in it.
    if (s.link) {
      close(silent);
      if (s.link->uplinkLq < kWeakLq) {
        bool fresh = !weak;
        openOrExtend(weak, "weak");
        weak->worstLq = fresh ? s.link->uplinkLq : std::min(weak->worstLq, s.link->uplinkLq);
      } else {
        close(weak);
      }
    } else {
      // anyLink covers the whole flight, so once any link was seen, every sample without one,
      // before or after it, belongs to a silent event.
      close(weak);
      if (anyLink) openOrExtend(silent, "silent");
    }
  }
  close(picture);
  close(silent);
  close(weak);
  auto length = [](const Event& e) { return e.endMs - e.startMs; };
  // When there are more than kMaxEvents, the longest events are kept, the earlier one first among
  // equal lengths. All are then put back in start order.
  if (events.size() > kMaxEvents) {
    std::stable_sort(events.begin(), events.end(), [&](const Event& a, const Event& b) { return length(a) > length(b); });
    events.resize(kMaxEvents);
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.startMs < b.startMs; });
  return st;
}

}  // namespace flightlog
