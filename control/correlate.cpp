// Card footage correlation: what is on a card, which card file matches a
// recording, and where a clip lies in the card's own files.
#include "correlate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "cardwrite.h"
#include "clipbundle.h"
#include "config.h"
#include "flightlog/flightlog.h"
#include "post/cards.h"

namespace control {

namespace {

using json = nlohmann::ordered_json;

// This bounds each ffprobe run on a card file, so a file that stalls the tool cannot hold up the
// inventory for long.
constexpr auto kProbeTimeout = std::chrono::seconds(20);

// Writes the three fields that videosFromJSON reads back. The ordered json type keeps them in this
// order in the saved file.
json toJSON(const cardVideo& v) {
  json o = json::object();
  o["rel"] = v.rel;
  o["startUnixMs"] = v.startUnixMs;
  o["durationMs"] = v.durationMs;
  return o;
}

// A list element that is not an object, or has a field of the wrong kind, rejects the whole list.
// A missing field defaults to an empty string or zero.
std::optional<std::vector<cardVideo>> videosFromJSON(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<cardVideo> out;
  for (const auto& e : v) {
    if (!e.is_object()) return std::nullopt;
    cardVideo c;
    try {
      c.rel = e.value("rel", std::string());
      c.startUnixMs = e.value("startUnixMs", int64_t{0});
      c.durationMs = e.value("durationMs", int64_t{0});
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::optional<double> ffprobeCardVideo(const fs::path& path) {
  // The card's file is read only as the video its first bytes show; a
  // manifest, a playlist or anything else gives no length and makes the
  // probe open nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char head[512];
  ssize_t n;
  // pread is retried after a signal. A read error or an empty file leaves an empty head, which
  // detectMediaKind cannot take for a video.
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  auto kind = detectMediaKind(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  if (kind.kind != "video") return std::nullopt;
  auto info = ffprobeOutsideVideo(path, kind.ext, kProbeTimeout);
  if (!info) return std::nullopt;
  return info->DurationMs;
}

std::optional<int64_t> djiClipStart(std::string_view name) {
  static const std::regex djiClipNamePattern("^DJI_(\\d{14})_");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(name.begin(), name.end(), m, djiClipNamePattern)) return std::nullopt;
  std::string d = m[1].str();
  struct tm tm {};
  tm.tm_year = std::stoi(d.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(d.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(d.substr(6, 2));
  tm.tm_hour = std::stoi(d.substr(8, 2));
  tm.tm_min = std::stoi(d.substr(10, 2));
  tm.tm_sec = std::stoi(d.substr(12, 2));
  // timegm normalises out-of-range fields in place, so this copy taken beforehand is what exposes
  // them.
  struct tm check = tm;
  time_t t = timegm(&tm);
  // A field out of range (month 13, second 61) is not a time.
  if (tm.tm_year != check.tm_year || tm.tm_mon != check.tm_mon || tm.tm_mday != check.tm_mday ||
      tm.tm_hour != check.tm_hour || tm.tm_min != check.tm_min || tm.tm_sec != check.tm_sec)
    return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

// Each DCIM file with a video name is probed, and files without a positive duration are skipped.
// The start comes from a name with a time in it, or else from the modification time minus the
// duration. For example, an mtime of 100000 ms and a duration of 30000 ms give a start of 70000
// ms.
std::vector<cardVideo> inventoryCardVideos(const fs::path& mountPoint, const CardProbe& probe) {
  std::vector<cardVideo> out;
  post::walkDCIM(mountPoint, [&](const fs::path& p) {
    std::string name = p.filename().string();
    if (!post::isCardVideo(name)) return true;
    // Without a probe, no file gets a duration, so the inventory is empty.
    auto dur = probe ? probe(p) : std::nullopt;
    if (!dur || !(*dur > 0)) return true;
    cardVideo v;
    v.durationMs = static_cast<int64_t>(*dur);
    if (auto s = djiClipStart(name)) {
      v.startUnixMs = *s;
    } else {
      struct stat st {};
      int64_t mtime = 0;
      if (::stat(p.c_str(), &st) == 0)
        mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      v.startUnixMs = mtime == 0 ? 0 : mtime - v.durationMs;
    }
    std::error_code ec;
    fs::path rel = p.lexically_relative(mountPoint);
    // A file with no usable start, or a path that does not lie under mountPoint, is left out.
    if (v.startUnixMs <= 0 || rel.empty() || *rel.begin() == "..") return true;
    v.rel = rel.string();
    out.push_back(std::move(v));
    return true;
  });
  // Sorting by relative path makes the saved list the same however the walk ordered the files.
  std::sort(out.begin(), out.end(), [](const cardVideo& a, const cardVideo& b) { return a.rel < b.rel; });
  return out;
}

// Walks the top-level object one member at a time, so a damaged tail still leaves the earlier
// members. It returns what it has at the first structural error, including the closing brace. A
// member whose value is not a valid video list is skipped without stopping the walk.
CardInventories parseCardInventories(std::string_view t) {
  CardInventories out;
  size_t i = 0;
  auto skip = [&] {
    while (i < t.size() && base::jsonSpace(t[i])) i++;
  };
  skip();
  if (i >= t.size() || t[i] != '{') return out;
  i++;
  for (;;) {
    skip();
    if (i >= t.size() || t[i] != '"') return out;
    size_t keyEnd = base::jsonValueEnd(t, i);
    if (keyEnd == std::string_view::npos) return out;
    // The key is parsed as JSON so that its escapes are undone before it is used as a card id.
    json key = json::parse(t.substr(i, keyEnd - i), nullptr, false);
    if (key.is_discarded() || !key.is_string()) return out;
    i = keyEnd;
    skip();
    if (i >= t.size() || t[i] != ':') return out;
    i++;
    size_t valEnd = base::jsonValueEnd(t, i);
    if (valEnd == std::string_view::npos) return out;
    json val = json::parse(t.substr(i, valEnd - i), nullptr, false);
    if (val.is_discarded()) return out;
    if (auto list = videosFromJSON(val)) out[key.get<std::string>()] = std::move(*list);
    i = valEnd;
    skip();
    if (i >= t.size() || t[i] != ',') return out;
    i++;
  }
}

CardInventories loadCardInventories(const fs::path& path) {
  auto text = base::readFileIfExists(path);
  // A missing file and a failed read both give an empty set of inventories.
  if (!text || !text->has_value()) return {};
  return parseCardInventories(**text);
}

// The read, change and write all happen under inventoryMu, so two saves for different cards cannot
// drop each other's entry. A failed write is only logged.
void saveCardInventory(App& app, const std::string& cardId, const std::vector<cardVideo>& list) {
  std::lock_guard lock(app.cards->inventoryMu);
  fs::path path = cardFilesPath(app.cfg);
  auto all = loadCardInventories(path);
  all[cardId] = list;
  json v = json::object();
  for (const auto& [id, videos] : all) {  // std::map: sorted keys
    json arr = json::array();
    for (const auto& c : videos) arr.push_back(toJSON(c));
    v[id] = std::move(arr);
  }
  if (auto w = base::writeFileDurable(path, v.dump(1), 0600); !w)
    app.logf("correlate: card inventory not saved: {}", w.error().message());
}

// Flight logs are scanned in name order. The first log that ties the recording to its own clock
// (tMs minus offsetMs) and has a GPS groundMs of at least 3 gives the window in recording time.
// For example, a base of 40000 with airborne lines at 60000 and 120000 gives a window from 20000
// to 82000.
std::optional<AirborneWindow> airborneWindow(const fs::path& flightsDir, const std::string& recording) {
  auto start = flightlog::RecordingStart(recording);
  if (!start) return std::nullopt;
  std::vector<fs::path> logs;
  std::error_code ec;
  for (fs::directory_iterator it(flightsDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    std::error_code sec;
    // The length test requires at least one character between "flight-" and ".ndjson".
    if (n.rfind("flight-", 0) == 0 && n.size() > 7 + 7 && n.substr(n.size() - 7) == ".ndjson" &&
        it->is_regular_file(sec))
      logs.push_back(it->path());
  }
  std::sort(logs.begin(), logs.end());
  for (const auto& p : logs) {
    auto text = base::readFile(p);
    if (!text) continue;
    std::optional<int64_t> base;
    std::optional<int64_t> first, last;
    std::string_view t = *text;
    size_t pos = 0;
    // Running to size() inclusive also parses a last line that has no newline; pos then jumps past
    // the end to stop.
    while (pos <= t.size()) {
      size_t nl = t.find('\n', pos);
      std::string_view line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? t.size() + 1 : nl + 1;
      json v = json::parse(line, nullptr, false);
      if (v.is_discarded() || !v.is_object()) continue;
      int64_t tMs = 0;
      try {
        tMs = v.value("tMs", int64_t{0});
        if (!base && v.value("recording", std::string()) == recording && v.contains("offsetMs") &&
            v["offsetMs"].is_number())
          base = tMs - v["offsetMs"].get<int64_t>();
        auto g = v.find("gps");
        if (g != v.end() && g->is_object() && g->value("groundMs", 0.0) >= 3.0) {
          if (!first) first = tMs;
          last = tMs;
        }
      } catch (const nlohmann::json::exception&) {
        continue;  // a line whose fields do not decode
      }
    }
    if (base && first) return AirborneWindow{*start, *first - *base, *last - *base + 2000};
  }
  return std::nullopt;
}

// An anchor made some other way is never replaced. The card file whose duration lies closest to
// the window length wins, within max(window/4, 30000) ms. With a window of 120000, files of 118000
// and 150000 are 2000 and 30000 away; the gap of 28000 accepts the first. A second file of 125000,
// only 3000 further away than the best, would leave no anchor.
void establishAutoAnchor(App& app, const std::string& cardId, const std::vector<cardVideo>& inventory,
                         const std::string& recording) {
  auto& store = *app.cards->anchorStore;
  if (auto a = store.Get(cardId, recording); a && a->method != "auto-flightlog") return;
  auto w = airborneWindow(app.cfg.flightsDir(), recording);
  if (!w || w->endMs <= w->startMs) return;
  int64_t window = w->endMs - w->startMs;
  int best = -1, runner = -1;
  auto dist = [&](int i) { return std::llabs(inventory[i].durationMs - window); };
  for (int i = 0; i < static_cast<int>(inventory.size()); i++) {
    if (best < 0 || dist(i) < dist(best)) {
      runner = best;
      best = i;
    } else if (runner < 0 || dist(i) < dist(runner)) {
      runner = i;
    }
  }
  if (best < 0) return;
  int64_t tolerance = std::max<int64_t>(window / 4, 30'000);
  if (dist(best) > tolerance) return;
  if (runner >= 0 && dist(runner) - dist(best) < 20'000) return;
  const auto& v = inventory[best];
  post::Anchor a;
  a.cardId = cardId;
  a.proxyRecording = recording;
  // The anchor ties the end of the airborne window to the end of the chosen card file.
  a.proxyOffsetMs = w->endMs;
  a.cardFileStartUnixMs = v.startUnixMs;
  a.cardOffsetMs = v.durationMs;
  a.confirmedAt = app.clock.now();
  a.method = "auto-flightlog";
  if (auto p = store.Put(a); !p) {
    app.logf("correlate: auto anchor for {} not stored: {}", recording, p.error().message());
    return;
  }
  app.logf("correlate: matched card file {} to {} automatically (flight-log end alignment)", v.rel, recording);
}

// An empty inventory saves nothing. Empty and repeated recording names are tried once at most.
void correlateCard(App& app, const std::string& cardId, const fs::path& mountPoint,
                   const std::vector<std::string>& recordings) {
  auto inventory = inventoryCardVideos(mountPoint, app.cards->probe);
  if (inventory.empty()) return;
  saveCardInventory(app, cardId, inventory);
  std::set<std::string> done;
  for (const auto& r : recordings) {
    if (r.empty() || !done.insert(r).second) continue;
    establishAutoAnchor(app, cardId, inventory, r);
  }
}

// Uses the newest anchor for the recording. The reason is "no-card-yet" without an anchor or card
// files, "unknown" without a recording start, and "not-recorded" when the mapping fails or does
// not give exactly one cut. The inventory is read under the same lock that saveCardInventory
// holds.
CardDeliverable deliverableOf(App& app, const std::string& recording, double inSec, double outSec) {
  CardDeliverable d;
  std::optional<post::Anchor> anchor;
  for (const auto& a : app.cards->anchorStore->List()) {  // newest first
    if (a.proxyRecording == recording) {
      anchor = a;
      break;
    }
  }
  d.reason = "no-card-yet";
  if (!anchor) return d;
  CardInventories all;
  {
    std::lock_guard lock(app.cards->inventoryMu);
    all = loadCardInventories(cardFilesPath(app.cfg));
  }
  auto it = all.find(anchor->cardId);
  if (it == all.end() || it->second.empty()) return d;
  auto start = flightlog::RecordingStart(recording);
  if (!start) {
    d.reason = "unknown";
    return d;
  }
  std::vector<post::CardFile> files;
  for (const auto& v : it->second) files.push_back({v.rel, v.startUnixMs, v.durationMs});
  auto m = post::MapClip(*anchor, anchor->cardId, recording, inSec, outSec, *start, files);
  if (m.error || m.cuts.size() != 1) {
    d.reason = "not-recorded";
    return d;
  }
  d.card = anchor->cardId;
  d.cut = m.cuts[0];
  d.reason.clear();
  return d;
}

// A clip gets a deliverable when a card was found, otherwise the reason from deliverableOf.
clips::DeliverableOrReason deliverableFor(App& app, const clips::Clip& c) {
  auto d = deliverableOf(app, c.file, c.inSec, c.outSec);
  clips::DeliverableOrReason r;
  if (d.card) r.deliverable = clips::Deliverable{*d.card, d.cut.File, d.cut.InSec, d.cut.OutSec};
  else r.reason = d.reason;
  return r;
}

}  // namespace control
