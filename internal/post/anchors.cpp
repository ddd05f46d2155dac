/*
 * Stores anchors that tie a position in a proxy recording to a position on a card, and uses one to
 * map a marked clip onto card files. Anchors are keyed by card id plus proxy recording. Store
 * keeps one anchor per key in memory under a mutex, where the later confirmation wins, and
 * rewrites the whole list to its file after each accepted Put. OpenStore reads that file back
 * through anchorFromJSON, which accepts the same field names and zero-time text that toJSON
 * writes, so a saved list round-trips. MapClip checks that the anchor fits the card and recording,
 * shifts the proxy marks onto card time and splits them over the sorted card files, reporting
 * typed failures in MapResult with text from the message overloads.
 */
#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "flightlog/flightlog.h"
#include "post/post.h"

namespace post {

namespace {

// These are the only method values that validate accepts.
const char* const kMethods[] = {"manual", "osd-timer", "auto-flightlog"};

// Reads key into out and returns false only when the value is present but has the wrong type. A
// missing or null key leaves out unchanged and still succeeds.
template <class T>
bool getField(const json& v, const char* key, T& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;  // missing keeps the zero value
  try {
    out = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// Formats with nine fractional digits, then strips trailing zeros from the fraction and keeps any
// zone suffix after the digits. For example, .500000000 becomes .5, and .000000000 is removed
// together with its point.
std::string rfc3339Nano(base::WallTime t) {
  std::string s = base::rfc3339Local(t, 9);
  auto dot = s.find('.');
  if (dot == std::string::npos) return s;
  size_t end = dot + 1;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
  size_t last = end;
  while (last > dot + 1 && s[last - 1] == '0') last--;
  if (last == dot + 1) last = dot;  // no fraction left: drop the point too
  return s.substr(0, last) + s.substr(end);
}

// Checks every field an anchor needs before it may be stored; Put calls this first. Zero offsets
// are allowed, but the card-file start time must be positive.
base::Result<void> Anchor::validate() const {
  if (cardId.empty()) return base::Error("anchor has no card id");
  if (proxyRecording.empty()) return base::Error("anchor has no proxy recording");
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    return base::errorf("anchor method {} is not {} or {}", base::quoteText(method), base::quoteText("osd-timer"), base::quoteText("manual"));
  if (confirmedAt == base::WallTime{}) return base::Error("anchor has no confirmation time");
  if (proxyOffsetMs < 0 || cardOffsetMs < 0)
    return base::errorf("an offset into a recording cannot be negative (proxy {} ms, card {} ms)", proxyOffsetMs,
                        cardOffsetMs);
  if (cardFileStartUnixMs <= 0) return base::Error("anchor has no card-file start time");
  return base::ok();
}

json toJSON(const Anchor& a) {
  json v = json::object();
  v["cardId"] = a.cardId;
  v["proxyRecording"] = a.proxyRecording;
  v["proxyOffsetMs"] = a.proxyOffsetMs;
  v["cardFileStartUnixMs"] = a.cardFileStartUnixMs;
  v["cardOffsetMs"] = a.cardOffsetMs;
  // A zero confirmation time is written as this fixed text so that anchorFromJSON can recognise it
  // and keep the time at zero.
  v["confirmedAt"] = a.confirmedAt == base::WallTime{} ? std::string("0001-01-01T00:00:00Z") : rfc3339Nano(a.confirmedAt);
  v["method"] = a.method;
  return v;
}

// Returns nullopt for a non-object or for any field of the wrong type. Missing fields keep their
// defaults, so the result may still fail validate.
std::optional<Anchor> anchorFromJSON(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Anchor a;
  std::string confirmed;
  bool ok = getField(v, "cardId", a.cardId) && getField(v, "proxyRecording", a.proxyRecording) &&
            getField(v, "proxyOffsetMs", a.proxyOffsetMs) && getField(v, "cardFileStartUnixMs", a.cardFileStartUnixMs) &&
            getField(v, "cardOffsetMs", a.cardOffsetMs) && getField(v, "confirmedAt", confirmed) &&
            getField(v, "method", a.method);
  if (!ok) return std::nullopt;
  // A confirmation time that does not parse is rejected unless it is exactly the zero-time text,
  // which leaves confirmedAt at its zero value.
  if (!confirmed.empty()) {
    auto t = flightlog::parseRFC3339(confirmed);
    if (!t) {
      if (confirmed != "0001-01-01T00:00:00Z") return std::nullopt;
    } else {
      a.confirmedAt = *t;
    }
  }
  return a;
}

// Always returns a store. A missing, unreadable or non-array file, or any entry that
// anchorFromJSON rejects, gives an empty store. Loaded anchors are not validated.
std::unique_ptr<Store> Store::OpenStore(const fs::path& path) {
  std::unique_ptr<Store> s(new Store(path));
  auto text = base::readJSONFile(path);
  if (!text || !text->is_array()) return s;
  std::vector<Anchor> list;
  for (const auto& v : *text) {
    auto a = anchorFromJSON(v);
    if (!a) return s;  // not an array of anchors: start empty
    list.push_back(*a);
  }
  // Duplicate keys in the file collapse to one entry. A later entry replaces an earlier one unless
  // the earlier one was confirmed strictly later, the same rule Put uses.
  for (auto& a : list) {
    auto it = std::find_if(s->anchors_.begin(), s->anchors_.end(), [&](const Anchor& k) {
      return k.cardId == a.cardId && k.proxyRecording == a.proxyRecording;
    });
    if (it == s->anchors_.end()) {
      s->anchors_.push_back(a);
    } else if (!(it->confirmedAt > a.confirmedAt)) {
      *it = a;
    }
  }
  return s;
}

base::Result<void> Store::Put(const Anchor& a) {
  // Validation runs before the lock is taken, so a bad anchor never touches the list or the file.
  if (auto v = a.validate(); !v) return v.error().wrap("refusing to store anchor");
  std::lock_guard lock(mu_);
  auto it = std::find_if(anchors_.begin(), anchors_.end(), [&](const Anchor& k) {
    return k.cardId == a.cardId && k.proxyRecording == a.proxyRecording;
  });
  if (it != anchors_.end()) {
    // A confirmation older than the stored one is ignored and reported as success without writing
    // anything; an equal time replaces the stored anchor.
    if (it->confirmedAt > a.confirmedAt) return base::ok();
    *it = a;
  } else {
    anchors_.push_back(a);
  }
  // The file is rewritten while the lock is still held, so writes from concurrent Puts cannot
  // interleave. If the write fails, the in-memory change stays.
  return saveLocked();
}

std::optional<Anchor> Store::Get(std::string_view cardId, std::string_view recording) const {
  std::lock_guard lock(mu_);
  for (const auto& a : anchors_)
    if (a.cardId == cardId && a.proxyRecording == recording) return a;
  return std::nullopt;
}

// Copies the list under the lock and sorts it outside the lock, newest confirmation first.
// stable_sort keeps the stored order among equal times.
std::vector<Anchor> Store::List() const {
  std::vector<Anchor> out;
  {
    std::lock_guard lock(mu_);
    out = anchors_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Anchor& x, const Anchor& y) { return x.confirmedAt > y.confirmedAt; });
  return out;
}

// Callers must hold mu_. The whole list is written with owner-only permissions.
base::Result<void> Store::saveLocked() const {
  json arr = json::array();
  for (const auto& a : anchors_) arr.push_back(toJSON(a));
  return base::writeFileDurable(path_, arr.dump(2), 0600);
}

std::string message(const WrongCardError& e) {
  return fmt::format("the anchor is for card {}, not card {} — confirm an anchor on this card first",
                     base::quoteText(e.AnchorCardID), base::quoteText(e.CardID));
}
std::string message(const WrongRecordingError& e) {
  return fmt::format("the anchor was confirmed on recording {}, but these marks are on {} — confirm an anchor for "
                     "this recording",
                     base::quoteText(e.AnchorRecording), base::quoteText(e.Recording));
}
std::string message(const OutsideCardError& e) {
  return fmt::format(
      "no card file contains any part of this cut (card time {}–{} ms) — the card was not recording at that moment",
      e.CardInMs, e.CardOutMs);
}
std::string message(const SpansFilesError& e) {
  if (e.UncoveredMs > 0)
    return fmt::format(
        "this cut is not one contiguous range in one card file: it touches {} file(s) and {} ms of it fall where the "
        "card was not recording",
        e.Files.size(), e.UncoveredMs);
  return fmt::format("this cut is not one contiguous range in one card file: it spans {} files", e.Files.size());
}

// Maps a proxy clip from inSec to outSec onto card files through anchor a. On success r.cuts holds
// exactly one cut and r.error is unset. Every other outcome sets r.error, and the typed cases also
// set the matching optional field.
MapResult MapClip(const Anchor& a, std::string_view cardId, std::string_view recording, double inSec,
                  double outSec, base::WallTime recordingStart, const std::vector<CardFile>& files) {
  MapResult r;
  if (cardId != a.cardId) {
    r.wrongCard = WrongCardError{a.cardId, std::string(cardId)};
    r.error = base::Error(message(*r.wrongCard), kWrongCard);
    return r;
  }
  if (recording != a.proxyRecording) {
    r.wrongRecording = WrongRecordingError{a.proxyRecording, std::string(recording)};
    r.error = base::Error(message(*r.wrongRecording), kWrongRecording);
    return r;
  }
  constexpr double kLimit = 1e12;
  // The negated comparisons also catch NaN. Marks at or beyond 1e12 seconds are refused before the
  // conversion to milliseconds.
  if (!(inSec >= 0) || !(inSec < kLimit)) {
    std::string shown = std::isnan(inSec) ? "NaN" : std::isinf(inSec) ? (inSec > 0 ? "+Inf" : "-Inf") : fmt::format("{}", inSec);
    r.error = base::errorf("mark-in {} s is not a real position in a recording", shown);
    return r;
  }
  if (!(inSec < outSec) || !(outSec < kLimit)) {
    r.error = base::Error("out point must be after in point");
    return r;
  }
  if (files.empty()) {
    r.error = base::Error("no card files to resolve into");
    return r;
  }
  // Marks are rounded to the nearest millisecond, so 1.0001 s and 1.0004 s both become 1000 ms and
  // are refused just below.
  int64_t inMs = static_cast<int64_t>(std::llround(inSec * 1000));
  int64_t outMs = static_cast<int64_t>(std::llround(outSec * 1000));
  if (outMs <= inMs) {
    r.error = base::Error("the cut is shorter than a millisecond");
    return r;
  }
  int64_t recStartMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(recordingStart.time_since_epoch()).count();
  // delta turns proxy wall-clock time into card wall-clock time. Example: card file start
  // 1,000,000 ms, card offset 5,000, recording start 2,000,000 and proxy offset 3,000 give delta
  // -998,000. A mark at 10 s then lands at 2,010,000 - 998,000 = 1,012,000, which is 7 s past the
  // anchored card point, just as the mark is 7 s past the anchored proxy point.
  int64_t delta = (a.cardFileStartUnixMs + a.cardOffsetMs) - (recStartMs + a.proxyOffsetMs);
  int64_t cardIn = recStartMs + inMs + delta;
  int64_t cardOut = recStartMs + outMs + delta;

  // Files are ordered by start time, then by name, so the sweep below moves forward through card
  // time.
  std::vector<CardFile> sorted = files;
  std::sort(sorted.begin(), sorted.end(), [](const CardFile& x, const CardFile& y) {
    if (x.StartUnixMs != y.StartUnixMs) return x.StartUnixMs < y.StartUnixMs;
    return x.Name < y.Name;
  });
  // cursor is the earliest card time not yet covered. Files with no duration, or ending at or
  // before the cursor, are skipped. A gap before the next file counts as uncovered, and the cursor
  // jumps to that file's start. Example: a file starting at 1,000,000 and lasting 20,000 ms covers
  // the range 1,012,000–1,018,000 as one cut from 12 s to 18 s.
  int64_t cursor = cardIn;
  int64_t uncovered = 0;
  for (const auto& f : sorted) {
    if (cursor >= cardOut) break;
    int64_t end = f.StartUnixMs + f.DurationMs;
    if (f.DurationMs <= 0 || end <= cursor) continue;
    if (f.StartUnixMs >= cardOut) break;
    if (f.StartUnixMs > cursor) {
      uncovered += f.StartUnixMs - cursor;
      cursor = f.StartUnixMs;
    }
    int64_t stop = std::min(cardOut, end);
    r.cuts.push_back(CardCut{f.Name, static_cast<double>(cursor - f.StartUnixMs) / 1000.0,
                             static_cast<double>(stop - f.StartUnixMs) / 1000.0});
    cursor = stop;
  }
  // Any tail past the last covering file also counts as uncovered.
  if (cursor < cardOut) uncovered += cardOut - cursor;
  if (r.cuts.empty()) {
    r.outsideCard = OutsideCardError{cardIn, cardOut};
    r.error = base::Error(message(*r.outsideCard), kOutsideCard);
    return r;
  }
  // Success needs a single file covering the whole range. Otherwise the cuts found are kept, but
  // the result carries a SpansFilesError listing their files.
  if (r.cuts.size() == 1 && uncovered == 0) return r;
  SpansFilesError e;
  for (const auto& c : r.cuts) e.Files.push_back(c.File);
  e.UncoveredMs = uncovered;
  r.spansFiles = e;
  r.error = base::Error(message(e), kSpansFiles);
  return r;
}

}  // namespace post
