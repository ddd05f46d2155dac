/*
 * Keeps the pilot's viewer-access policy: a state per capability, the invite codes minted for
 * guests, and the guest devices that redeemed them. All of it sits in one Data value behind a
 * shared mutex and is stored as versioned JSON. Load reads the file once, falling back to starting
 * settings on first start and to nothing shared when the file cannot be read. Pilot edits go
 * through change, which writes the edited copy before applying it in memory. Guest sightings only
 * bump a generation counter, which Flush, run by the writer thread, saves later. Resolve throttles
 * code attempts per client, matches the code, records the device and turns the policy into Grant
 * bits.
 */
#include "viewer/viewer.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace viewer {

// User-facing error texts, each returned with its own error code by the methods below.
const char* const kNotCapabilityText = "that is not something viewers can be allowed to do";
const char* const kNoCapabilitiesText = "choose at least one thing the code should allow";
const char* const kTooManyCodesText = "that is as many codes as one Vevaruri holds — revoke one first";
const char* const kNoSuchCodeText = "no such code";
const char* const kNoSuchGuestText = "no such guest";

namespace {

using namespace std::chrono_literals;

// Counted from a record's last failure: older records stop costing a wait and are dropped from the
// table.
constexpr auto kThrottleWindow = 30min;
// The first five failures inside the window cost nothing. From then on the wait starts at
// kFirstPenalty and doubles, up to kMaxPenalty.
constexpr int kFreeFailures = 5;
constexpr auto kFirstPenalty = 2s;
constexpr auto kMaxPenalty = 8s;
// A change that only records a sighting is written no sooner than this after the previous save.
constexpr auto kSightingFlush = 60s;
// The client string is cut to this many bytes before it becomes a throttle key, which bounds the
// size of each key.
constexpr size_t kClientKeyBytes = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims whitespace at both ends and lower-cases byte by byte, so " Watch\n" becomes "watch".
std::string trimLower(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// getrandom may return fewer bytes than asked, so the loop keeps filling until n bytes are in. An
// interrupted call is retried. Any other failure becomes an error tagged kErrRandom.
base::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("random source: ") + std::strerror(errno), kErrRandom);
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

// Sixteen random bytes as 32 lowercase hex digits, high nibble first: the byte 0xA7 becomes "a7".
base::Result<std::string> randomID() {
  auto b = randomBytes(16);
  if (!b) return b.error();
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Eight characters, each picked by the low five bits of one random byte, so only the first 32
// entries of kCodeAlphabet can appear.
base::Result<std::string> randomCode() {
  auto b = randomBytes(8);
  if (!b) return b.error();
  std::string out;
  for (unsigned char c : *b) out.push_back(kCodeAlphabet[c & 31]);
  return out;
}

// Reading the file: a strict walk over the layout.
bool getString(const json& obj, const char* key, std::string& out) {
  // A missing or null key leaves out untouched and still succeeds. A value of any other type
  // fails, and that fails the whole decode.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A null element becomes an empty string instead of failing. Elements are appended, so out should
// start empty.
bool getStringList(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// Each element is read by read into a default-constructed T. A null element is kept as a default
// record. A non-object element or a failed read rejects the whole list.
template <class T, class F>
bool getRecords(const json& obj, const char* key, std::vector<T>& out, F read) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    T rec;
    if (!v.is_null()) {
      if (!v.is_object() || !read(v, rec)) return false;
    }
    out.push_back(std::move(rec));
  }
  return true;
}

// guestNumber is N of a name "Guest N"; 0 for any other name.
int guestNumber(std::string_view name) {
  // "Guest 42" gives 42 and "Guest 007" gives 7, while "guest 3", "Guest 3a" and "Guest " give 0.
  constexpr std::string_view prefix = "Guest ";
  if (name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  // Ten digits cannot overflow int64. Values above the int maximum also give 0, so 0 always means
  // "no number".
  if (name.empty() || name.size() > 10) return 0;
  int64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= std::numeric_limits<int>::max() ? static_cast<int>(n) : 0;
}

}  // namespace

// Maps a capability name, spelled exactly, to its bit. Any other text gives 0, which callers treat
// as "not a capability". Text from outside goes through trimLower first, in ParseCapability.
uint8_t bitOf(std::string_view c) {
  if (c == "watch") return kWatch;
  if (c == "telemetry") return kTelemetry;
  if (c == "library") return kLibrary;
  if (c == "request") return kRequest;
  if (c == "photo") return kPhoto;
  return 0;
}

// A name with no bit is never held, whatever bits contains.
bool Grant::Has(std::string_view name) const {
  uint8_t b = bitOf(name);
  return b != 0 && (bits & b) != 0;
}

// Anything unrecognised, empty text included, reads as off, so a damaged or unknown state opens
// nothing. "  Open " gives open.
std::string ParseState(std::string_view text) {
  std::string s = trimLower(text);
  if (s == kOpen || s == kInvited) return s;
  return std::string(kOff);
}

// Returns the trimmed, lower-cased name only when it maps to a bit, so " TELEMETRY" is accepted as
// "telemetry".
std::optional<std::string> ParseCapability(std::string_view text) {
  std::string s = trimLower(text);
  if (bitOf(s) == 0) return std::nullopt;
  return s;
}

// Upper-cases the typed text and drops every character not in kCodeAlphabet, so letter case, and
// any separator outside the alphabet, do not affect matching.
std::string normalizeCode(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kCodeAlphabet.find(u) != std::string_view::npos) out.push_back(u);
  }
  return out;
}

// Trims the ends, drops ASCII control bytes including DEL, then caps the length at kMaxLabelBytes.
std::string cleanLabel(std::string_view label) {
  while (!label.empty() && isSpace(label.front())) label.remove_prefix(1);
  while (!label.empty() && isSpace(label.back())) label.remove_suffix(1);
  std::string out;
  for (char c : label) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  if (out.size() > kMaxLabelBytes) {
    // Cut at a character boundary: never leave half of a UTF-8 sequence.
    size_t n = kMaxLabelBytes;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    // Stepping back over continuation bytes (10xxxxxx) leaves n on the lead byte of the character
    // that crossed the limit, so that whole character is dropped.
    out.resize(n);
  }
  return out;
}

// UTC in ISO 8601 form ending in Z. The fraction of a second is floored away.
std::string formatUTC(base::WallTime t) {
  time_t tt = base::WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// Its keys are the ones decodeData reads back for a code.
json toJSON(const Code& c) {
  return json{{"id", c.id}, {"label", c.label}, {"secret", c.secret}, {"capabilities", c.capabilities},
              {"created", c.created}};
}

json toJSON(const Device& d) {
  return json{{"id", d.id}, {"name", d.name}, {"codeId", d.codeId}, {"first", d.first}, {"last", d.last}};
}

// Always writes version 1. Capability keys come out in map order, so the same data always gives
// the same text.
std::string encodeData(Data d) {
  json j;
  j["version"] = 1;
  json caps = json::object();
  for (const auto& [k, v] : d.capabilities) caps[k] = v;  // std::map: ascending
  j["capabilities"] = std::move(caps);
  json codes = json::array();
  for (const auto& c : d.codes) codes.push_back(toJSON(c));
  j["codes"] = std::move(codes);
  json devices = json::array();
  for (const auto& dv : d.devices) devices.push_back(toJSON(dv));
  j["devices"] = std::move(devices);
  j["lastGuest"] = d.lastGuest;
  // Indented by two spaces, with non-ASCII kept as UTF-8. Invalid UTF-8 is replaced instead of
  // throwing, so a stray byte in a label cannot stop a save.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

base::Result<Data> decodeData(std::string_view text) {
  // The depth check runs before parsing, so an overly nested file is refused up front. Parsing
  // does not throw; a failure shows up as a discarded value.
  if (!base::jsonDepthWithin(text)) return base::Error("nested too deeply");
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Error("not valid JSON");
  if (!j.is_object()) return base::Error("not a JSON object");
  Data d;
  auto v = j.find("version");
  // Only an integer equal to 1 is accepted. A missing, fractional or different version is refused.
  if (v == j.end() || !(v->is_number_integer() || v->is_number_unsigned()) || v->get<int64_t>() != 1)
    return base::Error("unknown version");
  if (auto c = j.find("capabilities"); c != j.end() && !c->is_null()) {
    if (!c->is_object()) return base::Error("capabilities is not an object");
    for (auto& [k, s] : c->items()) {
      // A null state is kept as empty text, which ParseState reads as off. Keys that are not
      // capabilities are kept as they are.
      if (s.is_null()) {
        d.capabilities[k] = "";
        continue;
      }
      if (!s.is_string()) return base::Error("capability state is not text");
      d.capabilities[k] = s.get<std::string>();
    }
  }
  bool ok = getRecords(j, "codes", d.codes, [](const json& o, Code& c) {
    return getString(o, "id", c.id) && getString(o, "label", c.label) && getString(o, "secret", c.secret) &&
           getStringList(o, "capabilities", c.capabilities) && getString(o, "created", c.created);
  });
  ok = ok && getRecords(j, "devices", d.devices, [](const json& o, Device& dv) {
         return getString(o, "id", dv.id) && getString(o, "name", dv.name) && getString(o, "codeId", dv.codeId) &&
                getString(o, "first", dv.first) && getString(o, "last", dv.last);
       });
  if (!ok) return base::Error("codes or devices are not the expected layout");
  if (auto g = j.find("lastGuest"); g != j.end() && !g->is_null()) {
    if (!g->is_number_integer() && !g->is_number_unsigned()) return base::Error("lastGuest is not a number");
    // An out-of-range number is clamped into 0..INT32_MAX rather than refused.
    d.lastGuest = static_cast<int>(std::clamp<int64_t>(g->get<int64_t>(), 0, INT32_MAX));
  }
  // A file from before the number was kept: the highest a name carries.
  for (const auto& dv : d.devices) d.lastGuest = std::max(d.lastGuest, guestNumber(dv.name));
  return d;
}

// ---- Policy

Policy::Policy(fs::path path, base::Logger logf, const base::Clock& clock)
    : path_(std::move(path)), logf_(std::move(logf)), clock_(clock) {}

// Always returns a Policy; a failure only changes what it starts with.
std::unique_ptr<Policy> Load(const fs::path& path, base::Logger logf, const base::Clock& clock) {
  auto p = std::make_unique<Policy>(path, std::move(logf), clock);
  std::unique_lock lock(p->mu_);
  auto closed = [&](const std::string& why) {
    // Nothing is shared until the pilot chooses again; the file stays as it
    // is until the next change.
    p->data_ = Data{};
    p->logf_("viewer access: {} could not be read{}, so nothing is shared with viewers until you choose again in "
             "Console → Viewer",
             path.string(), why);
  };
  // An empty path behaves like a missing file: the starting settings apply, and saving succeeds
  // because writeText skips an empty path.
  auto raw = path.empty() ? base::Result<std::optional<std::string>>(std::optional<std::string>())
                          : base::readFileIfExists(path);
  if (!raw) {
    // Only a missing file means "first start": any other read failure must
    // not open an event up, nor overwrite the file.
    closed(" (" + raw.error().message() + ")");
    return p;
  }
  if (!raw->has_value()) {
    p->data_ = Data{};
    // First start shares the picture and the flight data with anyone, keeps library and requests
    // off, and has no codes.
    p->data_.capabilities = {{"library", "off"}, {"request", "off"}, {"telemetry", "open"}, {"watch", "open"}};
    if (auto s = p->saveLocked(); !s)
      p->logf_("viewer access: could not write {} ({}) — running with the starting settings; a change takes "
               "effect only once it can be saved",
               path.string(), s.error().message());
    return p;
  }
  auto d = decodeData(**raw);
  if (!d) {
    closed("");
    return p;
  }
  p->data_ = std::move(*d);
  // Any stored code, or any capability left invited, could let guests in on the strength of the
  // old file. Invited access therefore reads as off until the pilot answers Resume.
  bool pending = !p->data_.codes.empty();
  for (auto c : kCapabilities) {
    auto it = p->data_.capabilities.find(std::string(c));
    if (it != p->data_.capabilities.end() && ParseState(it->second) == kInvited) pending = true;
  }
  p->resumePending_ = pending;
  return p;
}

// An empty path makes every save succeed without touching the disk. A writer set by writeWith
// replaces the durable write; otherwise the file is written with mode 0600, owner read and write
// only.
base::Result<void> Policy::writeText(const std::string& text) {
  if (path_.empty()) return base::ok();
  if (auto w = write_ ? write_(path_, text) : base::writeFileDurable(path_, text, 0600); !w)
    return w.error().wrap("could not save the viewer access settings");
  return base::ok();
}

// The caller holds mu_. It leaves gen_ and savedGen_ as they are, and it is only called from Load
// here.
base::Result<void> Policy::saveLocked() {
  data_.version = 1;
  auto s = writeText(encodeData(data_));
  if (s) lastFlush_ = clock_.mono();
  return s;
}

// Every change bumps gen_, which Flush compares with savedGen_. Only an urgent change wakes the
// writer at once. wmu_ is taken while mu_ is held, which is why the writer lets go of wmu_ before
// it calls Flush.
void Policy::dirtyLocked(bool urgent) {
  ++gen_;
  if (!urgent) return;
  urgent_ = true;
  std::lock_guard w(wmu_);
  wake_ = true;
  wcv_.notify_one();
}

// saveMu_ puts saves in order. apply runs on a copy under a shared lock, and the copy is written.
// Only after a good write does apply run again on the live data, so memory never holds a pilot
// change the file lacks. apply must therefore give the same result twice; its second result is
// ignored. A failed apply or write leaves memory untouched.
base::Result<void> Policy::change(const std::function<base::Result<void>(Data&, bool& pending)>& apply) {
  std::lock_guard order(saveMu_);
  std::string text;
  uint64_t gen;
  {
    std::shared_lock lock(mu_);
    Data next = data_;
    bool pending = resumePending_;
    if (auto r = apply(next, pending); !r) return r;
    text = encodeData(std::move(next));
    gen = gen_;
  }
  if (auto s = writeText(text); !s) return s;
  std::unique_lock lock(mu_);
  // What the file now holds is the change on top of what was in memory
  // then; anything that came in meanwhile waits for the next save.
  (void)apply(data_, resumePending_);
  // If nothing arrived during the write, memory now matches the file, so the failure and retry
  // state is cleared. Otherwise the later changes stay dirty for Flush.
  bool caughtUp = gen_ == gen;
  ++gen_;
  // Guests recorded at or before the snapshot's generation are now in the file.
  savedUpToLocked(gen);
  if (caughtUp) {
    savedGen_ = gen_;
    urgent_ = false;
    failing_ = false;
    retryAt_.reset();
  }
  lastFlush_ = clock_.mono();
  return base::ok();
}

// Saves only when gen_ has moved past savedGen_. Unless forced, it waits out any retry delay and
// writes only for an urgent change, after a failed save, or once a minute has passed. The text is
// built under a shared lock and written with only saveMu_ held, so readers and Resolve are not
// held up by the disk.
base::Result<void> Policy::Flush(bool force) {
  std::lock_guard order(saveMu_);
  std::string text;
  uint64_t gen;
  {
    std::shared_lock lock(mu_);
    if (gen_ == savedGen_) return base::ok();
    auto now = clock_.mono();
    if (!force) {
      if (retryAt_ && now < *retryAt_) return base::ok();
      bool sightingDue = !lastFlush_ || now - *lastFlush_ >= kSightingFlush;
      if (!urgent_ && !failing_ && !sightingDue) return base::ok();
    }
    text = encodeData(data_);
    gen = gen_;
  }
  auto s = writeText(text);
  std::unique_lock lock(mu_);
  if (!s) {
    // The next attempt is no earlier than kRetrySave from now. Only the first failure of a run is
    // logged.
    retryAt_ = clock_.mono() + kRetrySave;
    noSpace_ = s.error().code() == base::kErrNoSpace;
    if (!failing_)
      logf_("viewer access: {} — guests and choices are kept in memory and saved once a save works",
            s.error().message());
    failing_ = true;
    return s;
  }
  if (failing_) logf_("viewer access: saved again");
  // Marks the generation that was written, not gen_, so a change made during the write stays
  // dirty.
  savedGen_ = gen;
  failing_ = false;
  retryAt_.reset();
  savedUpToLocked(gen);
  if (gen == gen_) urgent_ = false;
  lastFlush_ = clock_.mono();
  return base::ok();
}

void Policy::savedUpToLocked(uint64_t gen) {
  // unsaved_ pairs a guest id with the generation that added it. An entry goes once a save covers
  // that generation.
  unsaved_.erase(std::remove_if(unsaved_.begin(), unsaved_.end(), [gen](const auto& u) { return u.second <= gen; }),
                 unsaved_.end());
}

void Policy::writeWith(FileWriter w) {
  std::lock_guard order(saveMu_);
  write_ = std::move(w);
}

size_t Policy::UnsavedGuests() const {
  std::shared_lock lock(mu_);
  // Counts only while saves are failing, and only guests still in the device list; a guest pushed
  // out of the list is no longer counted.
  if (!failing_) return 0;
  size_t n = 0;
  for (const auto& d : data_.devices)
    for (const auto& u : unsaved_) n += u.first == d.id;
  return n;
}

bool Policy::SavesFailForLackOfSpace() const {
  std::shared_lock lock(mu_);
  return failing_ && noSpace_;
}

void Policy::StartWriter() {
  std::lock_guard w(wmu_);
  // Does nothing without a path or when the writer already runs.
  if (writer_.joinable() || path_.empty()) return;
  writer_ = std::thread([this] {
    std::unique_lock w(wmu_);
    while (!stop_) {
      // Wakes on dirtyLocked's signal or every second. wmu_ is released around Flush so a change
      // can still signal while the disk is busy.
      wcv_.wait_for(w, std::chrono::seconds(1), [this] { return wake_ || stop_; });
      if (stop_) break;
      wake_ = false;
      w.unlock();
      (void)Flush();
      w.lock();
    }
  });
}

Policy::~Policy() {
  {
    std::lock_guard w(wmu_);
    stop_ = true;
    wcv_.notify_one();
  }
  // The writer is joined before the forced Flush, so the last save runs after the writer has
  // stopped and writes whatever is still dirty.
  if (writer_.joinable()) writer_.join();
  if (!path_.empty()) (void)Flush(true);
}

std::string Policy::nowText() const { return formatUTC(clock_.now()); }

bool Policy::ResumePending() const {
  std::shared_lock lock(mu_);
  return resumePending_;
}

void Policy::Resume(bool carryOn) {
  std::unique_lock lock(mu_);
  resumePending_ = false;
  // Starting fresh forgets every code and guest and turns invited capabilities off; open and off
  // states are kept.
  if (!carryOn) {
    data_.codes.clear();
    data_.devices.clear();
    data_.lastGuest = 0;
    unsaved_.clear();
    for (auto& [name, state] : data_.capabilities)
      if (ParseState(state) == kInvited) state = kOff;
  }
  // Carrying on changes nothing the file holds; starting fresh does, and a
  // restart before it is saved asks the pilot again, giving nothing back
  // meanwhile.
  dirtyLocked(true);
}

std::string Policy::stateLocked(std::string_view capability) const {
  // Unknown names read as off. While Resume is pending, invited also reads as off, so stored codes
  // grant nothing until the pilot answers.
  if (bitOf(capability) == 0) return std::string(kOff);
  auto it = data_.capabilities.find(std::string(capability));
  std::string s = ParseState(it == data_.capabilities.end() ? "" : it->second);
  if (s == kInvited && resumePending_) return std::string(kOff);
  return s;
}

std::map<std::string, std::string> Policy::Settings() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> out;
  for (auto c : kCapabilities) out[std::string(c)] = stateLocked(c);
  return out;
}

base::Result<void> Policy::Set(std::string_view capability, std::string_view state) {
  auto name = ParseCapability(capability);
  if (!name) return base::Error(kNotCapabilityText, kErrNotCapability);
  // Setting any state also clears the pending resume question, since the pilot has chosen again.
  return change([&](Data& d, bool& pending) {
    d.capabilities[*name] = ParseState(state);
    pending = false;
    return base::ok();
  });
}

// Names are checked and de-duplicated before anything random is drawn. The cap on codes is checked
// inside change, against the data as it stands.
base::Result<Code> Policy::MintCode(std::string_view label, const std::vector<std::string>& capabilities) {
  std::vector<std::string> names;
  for (const auto& c : capabilities) {
    auto n = ParseCapability(c);
    if (!n) return base::Error(kNotCapabilityText, kErrNotCapability);
    if (std::find(names.begin(), names.end(), *n) == names.end()) names.push_back(*n);
  }
  if (names.empty()) return base::Error(kNoCapabilitiesText, kErrNoCapabilities);
  auto secret = randomCode();
  if (!secret) return secret.error();
  auto id = randomID();
  if (!id) return id.error();

  // The label is cleaned and the time taken here, so the returned Code is exactly what is stored.
  Code c{*id, cleanLabel(label), *secret, std::move(names), nowText()};
  auto r = change([&](Data& d, bool& pending) -> base::Result<void> {
    if (d.codes.size() >= kMaxCodes) return base::Error(kTooManyCodesText, kErrTooManyCodes);
    d.codes.push_back(c);
    pending = false;
    return base::ok();
  });
  if (!r) return r.error();
  return c;
}

base::Result<void> Policy::RevokeCode(std::string_view id) {
  return change([&](Data& d, bool&) -> base::Result<void> {
    auto& codes = d.codes;
    auto before = codes.size();
    // Removing a code also removes every guest that redeemed it, so those devices lose access at
    // once. An unknown id changes nothing.
    codes.erase(std::remove_if(codes.begin(), codes.end(), [&](const Code& c) { return c.id == id; }), codes.end());
    if (codes.size() == before) return base::Error(kNoSuchCodeText, kErrNoSuchCode);
    auto& devs = d.devices;
    devs.erase(std::remove_if(devs.begin(), devs.end(), [&](const Device& g) { return g.codeId == id; }),
               devs.end());
    return base::ok();
  });
}

std::vector<Code> Policy::Codes() const {
  std::shared_lock lock(mu_);
  return data_.codes;
}

std::vector<Device> Policy::Devices() const {
  std::shared_lock lock(mu_);
  return data_.devices;
}

base::Result<void> Policy::RevokeDevice(std::string_view id) {
  return change([&](Data& d, bool&) -> base::Result<void> {
    auto& devs = d.devices;
    auto before = devs.size();
    devs.erase(std::remove_if(devs.begin(), devs.end(), [&](const Device& g) { return g.id == id; }), devs.end());
    if (devs.size() == before) return base::Error(kNoSuchGuestText, kErrNoSuchGuest);
    return base::ok();
  });
}

const Code* Policy::matchCodeLocked(std::string_view typed) const {
  // Input that normalises to nothing never matches.
  std::string want = normalizeCode(typed);
  if (want.empty()) return nullptr;
  const Code* found = nullptr;
  // Every code is visited, and equal lengths are compared over all bytes,
  // so the time does not tell where a guess went wrong.
  for (const auto& c : data_.codes) {
    if (c.secret.size() != want.size()) continue;
    unsigned char diff = 0;
    for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(c.secret[i] ^ want[i]);
    // found keeps the match without leaving the loop early, so the loop's length does not depend
    // on where the match is.
    if (diff == 0) found = &c;
  }
  return found;
}

// Stored names are parsed again, so a stored name that is not a capability grants nothing. An id
// with no code gives false.
bool Policy::codeCarriesLocked(std::string_view codeId, std::string_view capability) const {
  for (const auto& c : data_.codes) {
    if (c.id != codeId) continue;
    for (const auto& n : c.capabilities) {
      auto p = ParseCapability(n);
      if (p && *p == capability) return true;
    }
    return false;
  }
  return false;
}

// A sighting waits in memory; the writer saves it within a minute of the
// last save.
void Policy::markSeenLocked() { dirtyLocked(false); }

// A device that comes back with the same code keeps its id and name; only its last-seen time
// changes, a sighting saved later. Otherwise a new guest is recorded. An empty return means no id
// could be drawn.
std::string Policy::noteDeviceLocked(std::string_view deviceId, const std::string& codeId) {
  if (!deviceId.empty()) {
    for (auto& d : data_.devices) {
      if (d.id == deviceId && d.codeId == codeId) {
        d.last = nowText();
        markSeenLocked();
        return d.id;
      }
    }
  }
  auto id = randomID();
  if (!id) return "";
  // The oldest makes room for good. The new guest gets in at once and is
  // written by the writer, or by the next save that works when the drive
  // is full, so the list never holds more than kMaxDevices, in memory or in
  // the file, whatever the saves do.
  if (data_.devices.size() >= kMaxDevices) data_.devices.erase(data_.devices.begin());
  std::string now = nowText();
  // The next number; past the top of int the numbering starts again from 1,
  // skipping the numbers the guests in the list carry, so no two share a
  // name (the list holds at most kMaxDevices).
  int number = data_.lastGuest;
  // With lastGuest 7 and a listed "Guest 8", the loop tries 8, finds it taken, and settles on 9.
  do {
    number = number > 0 && number < std::numeric_limits<int>::max() ? number + 1 : 1;
  } while (std::any_of(data_.devices.begin(), data_.devices.end(),
                       [number](const Device& d) { return guestNumber(d.name) == number; }));
  data_.lastGuest = number;
  data_.devices.push_back(Device{*id, "Guest " + std::to_string(number), codeId, now, now});
  // A new guest is urgent. It is tied to the generation it made, so UnsavedGuests can report it
  // until a save covers it.
  dirtyLocked(true);
  unsaved_.emplace_back(*id, gen_);
  // Only the guests that can still be in the list are worth counting.
  if (unsaved_.size() > kMaxDevices) unsaved_.erase(unsaved_.begin());
  return *id;
}

// A device whose code is gone gets nothing. A match refreshes the device's last-seen time.
std::optional<std::string> Policy::deviceCodeLocked(std::string_view deviceId) {
  for (auto& d : data_.devices) {
    if (d.id != deviceId) continue;
    for (const auto& c : data_.codes) {
      if (c.id != d.codeId) continue;
      d.last = nowText();
      markSeenLocked();
      return c.id;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The count does not yet include the current attempt. With 5 earlier failures the wait is 2s, with
// 6 it is 4s, and from 7 on it is 8s. Thirty minutes after the last failure it drops to 0.
base::Duration Policy::penaltyLocked(const std::string& key) const {
  const Attempt* a = throttle_.find(key);
  if (!a) return base::Duration(0);
  if (clock_.mono() - a->last > kThrottleWindow || a->failures < kFreeFailures) return base::Duration(0);
  base::Duration wait = kFirstPenalty;
  for (int i = kFreeFailures; i < a->failures && wait < kMaxPenalty; ++i) wait *= 2;
  return std::min<base::Duration>(wait, kMaxPenalty);
}

void Policy::noteFailureLocked(const std::string& key) {
  auto now = clock_.mono();
  // Stale records are cleared first, so eviction only happens when the table is full of recent
  // records.
  throttle_.forgetBefore(now - kThrottleWindow);
  // A flood of addresses must not grow the table without end: the record
  // whose last failure is oldest makes room.
  if (!throttle_.find(key) && throttle_.size() >= kMaxThrottleClients) throttle_.dropOldest();
  throttle_.touch(key, now).failures++;
}

size_t Policy::throttleSize() const {
  std::shared_lock lock(mu_);
  return throttle_.size();
}

// Every attempt is counted as a failure up front; only a successful Redeem erases the record.
// Turns queue: each starts after the client's previous turn, plus the current penalty. If that is
// further off than kMaxQueuedWait, no turn is given, yet the failure still counts and the queue
// does not move.
Turn Policy::TakeTurn(std::string_view client) {
  Turn t;
  t.key = std::string(client.substr(0, kClientKeyBytes));
  std::unique_lock lock(mu_);
  auto now = clock_.mono();
  auto penalty = penaltyLocked(t.key);
  const Attempt* before = throttle_.find(t.key);
  auto at = std::max(now, before ? before->next : now) + penalty;
  noteFailureLocked(t.key);
  if (at - now <= kMaxQueuedWait) {
    throttle_.find(t.key)->next = at;
    t.wait = at - now;
    t.given = true;
  }
  return t;
}

Resolution Policy::Redeem(const Turn& turn, std::string_view code, std::string_view deviceId) {
  Resolution r;
  r.wait = turn.wait;
  std::unique_lock lock(mu_);
  // Without a turn the code is never compared, so only open capabilities are granted.
  if (const Code* c = turn.given ? matchCodeLocked(code) : nullptr) {
    r.codeInForce = true;
    r.codeId = c->id;
    r.deviceId = noteDeviceLocked(deviceId, r.codeId);
    throttle_.erase(turn.key);
  }
  grantLocked(r);
  return r;
}

Resolution Policy::Resolve(std::string_view code, std::string_view deviceId, std::string_view client,
                           const Waiter& wait) {
  // A typed code takes the throttled path. Without one, the device id alone decides, with no
  // throttling.
  if (!code.empty()) {
    // The attempt is recorded, and its turn given, before the code is
    // looked at.
    auto turn = TakeTurn(client);
    if (turn.given && turn.wait > base::Duration(0)) {
      bool left = false;
      // The waiter reports whether the client left during the wait. If so, nothing is redeemed and
      // no grant is made, though the failure is already counted.
      if (wait) left = wait(turn.wait);
      else clock_.sleepFor(turn.wait);
      if (left) {
        Resolution r;
        r.wait = turn.wait;
        r.left = true;
        return r;
      }
    }
    return Redeem(turn, code, deviceId);
  }
  Resolution r;
  std::unique_lock lock(mu_);
  if (!deviceId.empty()) {
    if (auto id = deviceCodeLocked(deviceId)) {
      r.codeInForce = true;
      r.codeId = *id;
    }
    // The device id is echoed back even when unknown; it grants nothing through a code then.
    r.deviceId = std::string(deviceId);
  }
  grantLocked(r);
  return r;
}

void Policy::grantLocked(Resolution& r) const {
  for (auto c : kCapabilities) {
    std::string s = stateLocked(c);
    // Open grants the bit to everyone. Invited grants it only when a code is in force and that
    // code lists the capability. Off grants nothing.
    if (s == kOpen || (s == kInvited && r.codeInForce && codeCarriesLocked(r.codeId, c))) r.grant.bits |= bitOf(c);
  }
}

}  // namespace viewer
