// The request store over "clips.json".
#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <unordered_set>

#include "base/files.h"
#include "base/text.h"
#include "clips/clips.h"

namespace clips {

const char* const kFileRequired = "file is required";
// Project in gyroflow.cpp returns this message too.
const char* const kOutAfterIn = "out point must be after in point";
const char* const kPointsNotNumbers = "in and out points must be finite numbers of seconds";
const char* const kOutTooLate = "out point must be at most 86400 seconds (24 hours) into the recording";

namespace {

// num keeps whole values whole in JSON ("5", not "5.0").
json num(double v) {
  // Whole finite values below 9e15 in magnitude are stored as int64, so 5.0 dumps as 5 while 5.25
  // stays a float; the bound keeps the cast defined.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

// A missing or null key leaves out unchanged; a value of the wrong type also leaves it unchanged
// and sets *bad when bad is given.
void takeText(const json& v, const char* key, std::string& out, bool* bad) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return;
  if (it->is_string()) out = it->get<std::string>();
  else if (bad) *bad = true;
}

void takeNumber(const json& v, const char* key, double& out, bool* bad) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return;
  // Integer and float JSON numbers are both read as double.
  if (it->is_number()) out = it->get<double>();
  else if (bad) *bad = true;
}

// Lowercase digits, most significant first: 35 gives "z" and 36 gives "10".
std::string base36(unsigned long long n) {
  if (n == 0) return "0";
  std::string s;
  while (n > 0) {
    s.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::vector<Clip> newestFirst(std::vector<Clip> v) {
  // Reversed first, so requests created in the same second come newest
  // inserted first.
  std::reverse(v.begin(), v.end());
  // created is compared as text, newest string first; stable_sort keeps the reversed order among
  // equal timestamps.
  std::stable_sort(v.begin(), v.end(), [](const Clip& a, const Clip& b) { return a.created > b.created; });
  return v;
}

}  // namespace

json toJSON(const Clip& c) {
  return json{{"id", c.id},           {"file", c.file},       {"inSec", num(c.inSec)},
              {"outSec", num(c.outSec)}, {"note", c.note},       {"requester", c.requester},
              {"contact", c.contact}, {"status", c.status},   {"created", c.created},
              {"source", c.source}};
}

Clip clipFromJSON(const json& v, bool* bad) {
  Clip c;
  if (!v.is_object()) {
    // A null element yields an empty Clip without being flagged.
    if (bad && !v.is_null()) *bad = true;
    return c;
  }
  takeText(v, "id", c.id, bad);
  takeText(v, "file", c.file, bad);
  takeNumber(v, "inSec", c.inSec, bad);
  takeNumber(v, "outSec", c.outSec, bad);
  takeText(v, "note", c.note, bad);
  takeText(v, "requester", c.requester, bad);
  takeText(v, "contact", c.contact, bad);
  takeText(v, "status", c.status, bad);
  takeText(v, "created", c.created, bad);
  takeText(v, "source", c.source, bad);
  return c;
}

// Any status other than done or rejected counts, including empty or unknown values read from the
// file.
bool outstanding(const Clip& c) { return c.status != "done" && c.status != "rejected"; }

bool validStatus(std::string_view s) {
  return s == "pending" || s == "approved" || s == "rejected" || s == "done";
}

// Never returns null. A missing file or a JSON null gives an empty store; an unreadable or
// malformed file gives an empty store marked keepBad_, so the first save moves it aside rather
// than overwriting it.
std::unique_ptr<Store> Open(fs::path path, Options opts) {
  std::unique_ptr<Store> s(new Store(std::move(path), opts));
  auto text = base::readFileIfExists(s->path_);
  if (!text) {
    s->keepBad_ = true;  // there but unreadable
    return s;
  }
  if (!*text) return s;  // missing
  json v = json::parse(**text, nullptr, false);
  if (v.is_discarded() || !(v.is_array() || v.is_null())) {
    s->keepBad_ = true;
    return s;
  }
  if (v.is_array()) {
    // Array elements that are not objects still become default clips in the list.
    for (const auto& e : v) s->clips_.push_back(clipFromJSON(e));
  }
  return s;
}

std::vector<Clip> Store::List() const {
  std::lock_guard lock(mu_);
  return newestFirst(clips_);
}

std::vector<Clip> Store::Outstanding() const {
  std::vector<Clip> out;
  {
    // Only the filtering holds the lock; sorting works on the copy after release.
    std::lock_guard lock(mu_);
    for (const auto& c : clips_)
      if (outstanding(c)) out.push_back(c);
  }
  return newestFirst(std::move(out));
}

// The caller must hold mu_. If renaming the bad file fails, keepBad_ stays set, so the next save
// tries again; ENOENT means there is nothing left to move.
base::Result<void> Store::saveLocked(bool asNull) {
  if (keepBad_) {
    fs::path bad = path_;
    bad += ".bad";
    if (::rename(path_.c_str(), bad.c_str()) != 0 && errno != ENOENT) {
      int err = errno;
      return base::Error("could not set the unreadable clip requests aside: " + std::string(std::strerror(err)),
                         err == ENOSPC ? base::kErrNoSpace : base::kErrWrite);
    }
    keepBad_ = false;
  }
  std::string text = "null";
  if (!asNull) {
    json arr = json::array();
    for (const auto& c : clips_) arr.push_back(toJSON(c));
    // Two-space indented, with invalid UTF-8 replaced.
    text = base::escapeJSONHTML(arr.dump(2, ' ', false, json::error_handler_t::replace));
  }
  // The file is written with mode 0600.
  if (auto w = base::writeFileDurable(path_, text, 0600); !w) return w.error().wrap("could not save the clip requests");
  return base::ok();
}

// Ids are "c" plus the base-36 nanosecond time; a negative time counts as 0.
std::string Store::newIdLocked() {
  const base::Clock& clock = opts_.clock ? *opts_.clock : base::systemClock();
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  // Two requests in the same clock tick (or after the clock was set back)
  // still get different ids.
  if (ns <= lastIdNs_) ns = lastIdNs_ + 1;
  for (;;) {
    std::string id = "c" + base36(static_cast<unsigned long long>(ns < 0 ? 0 : ns));
    // Ids loaded from the file can collide with fresh ones, so ns is bumped until no stored clip
    // uses the id.
    bool taken = std::any_of(clips_.begin(), clips_.end(), [&](const Clip& c) { return c.id == id; });
    if (!taken) {
      lastIdNs_ = ns;
      return id;
    }
    ns++;
  }
}

base::Result<Clip> Store::Add(Clip r, std::string_view source) {
  // Validation runs before the lock is taken.
  if (r.file.empty()) return base::Error(kFileRequired);
  if (!std::isfinite(r.inSec) || !std::isfinite(r.outSec)) return base::Error(kPointsNotNumbers);
  // The in point clamps to 0 before the order check: in -3 with out 2 becomes 0..2 and passes, but
  // in -3 with out 0 fails.
  if (r.inSec < 0) r.inSec = 0;
  if (!(r.outSec > r.inSec)) return base::Error(kOutAfterIn);
  if (r.outSec > kMaxOutSec) return base::Error(kOutTooLate);
  const base::Clock& clock = opts_.clock ? *opts_.clock : base::systemClock();
  std::lock_guard lock(mu_);
  r.id = newIdLocked();
  r.status = "pending";
  r.created = base::rfc3339Local(clock.now());
  // The caller's id, status, created and source are replaced; any source other than pilot or
  // viewer becomes pilot.
  r.source = (source == "pilot" || source == "viewer") ? std::string(source) : "pilot";
  clips_.push_back(r);
  if (auto s = saveLocked(false); !s) {
    // Not kept: a retry would otherwise leave a duplicate.
    clips_.pop_back();
    return s.error();
  }
  return r;
}

// An unknown id gives an empty optional rather than an error.
base::Result<std::optional<Clip>> Store::Update(std::string_view id, const Patch& patch) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(clips_.begin(), clips_.end(), [&](const Clip& c) { return c.id == id; });
  if (it == clips_.end()) return std::optional<Clip>();
  Clip before = *it;
  // An invalid status is ignored without error, and an empty note leaves the note unchanged, so a
  // note cannot be cleared here; the file is saved even when nothing changed.
  if (validStatus(patch.status)) it->status = patch.status;
  if (!patch.note.empty()) it->note = patch.note;
  if (auto s = saveLocked(false); !s) {
    *it = before;
    return s.error();
  }
  return std::optional<Clip>(*it);
}

base::Result<bool> Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(clips_.begin(), clips_.end(), [&](const Clip& c) { return c.id == id; });
  if (it == clips_.end()) return false;
  size_t at = static_cast<size_t>(it - clips_.begin());
  Clip gone = *it;
  clips_.erase(it);
  if (auto s = saveLocked(false); !s) {
    // A failed save puts the clip back at its old index, keeping the stored order.
    clips_.insert(clips_.begin() + static_cast<std::ptrdiff_t>(at), std::move(gone));
    return s.error();
  }
  return true;
}

base::Result<int> Store::ClearResolved() {
  std::lock_guard lock(mu_);
  std::vector<Clip> kept;
  for (const auto& c : clips_)
    if (outstanding(c)) kept.push_back(c);
  int removed = static_cast<int>(clips_.size() - kept.size());
  // When nothing is resolved, no write happens.
  if (removed == 0) return 0;
  // After the swap, clips_ holds the survivors and kept holds the full old list, which a failed
  // save swaps back.
  kept.swap(clips_);
  // An emptied store is written as null.
  if (auto s = saveLocked(clips_.empty()); !s) {
    kept.swap(clips_);
    return s.error();
  }
  return removed;
}

// The CSV holds only outstanding requests, newest first.
std::string Store::CSV(const DeliverableFunc& deliverableFor) const { return CutListCSV(Outstanding(), deliverableFor); }

}  // namespace clips
