#include "auth/auth.h"

#include "base/text.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <vector>

#include "base/files.h"

namespace auth {

using namespace std::chrono_literals;
using base::Error;
using base::Result;

const char* const kTooManyAttemptsText = "too many sign-in attempts from this address at once — wait a minute and try again";
const char* const kBusyText =
    "too many sign-in attempts are waiting on this Vevaruri just now (not only yours) — wait a minute and try again";

namespace {

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// derivationSlots bounds the memory of concurrent Argon2id derivations
// (about 46 MiB each) for the whole process.
std::counting_semaphore<kDerivationSlots>& derivationSlots() {
  static std::counting_semaphore<kDerivationSlots> slots(kDerivationSlots);
  return slots;
}

std::atomic<int> slotWaiters{0};
std::function<void()> slotProbe;

struct SlotHold {
  SlotHold() {
    slotWaiters++;
    derivationSlots().acquire();
    slotWaiters--;
    if (slotProbe) slotProbe();
  }
  ~SlotHold() { derivationSlots().release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

}  // namespace

int derivationsWaiting() { return slotWaiters.load(); }
void setDerivationProbe(std::function<void()> probe) { slotProbe = std::move(probe); }

namespace {

Result<std::string> deriveKey(std::string_view password, const std::string& salt, uint32_t m, uint32_t t,
                              uint32_t p, size_t keyLen) {
  std::string key(keyLen, '\0');
  SlotHold slot;
  int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                             key.size());
  if (rc != ARGON2_OK) return base::errorf("argon2: {}", argon2_error_message(rc));
  return key;
}

std::string toBase64(std::string_view bin, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> fromBase64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return Error("illegal base64 data");
  out.resize(len);
  return out;
}

// readUint reads a decimal number that must fill s and fit in T.
template <class T>
bool readUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// decodeRune decodes one UTF-8 sequence at s[i]; answers its code point and
// length, or -1 and 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string cutKey(std::string_view k) { return std::string(k.substr(0, kThrottleKeyBytes)); }

}  // namespace

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += decodeRune(s, i).second;
  return n;
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = decodeRune(s, begin);
    if (!isSpaceRune(r)) break;
    begin += n;
  }
  // Walk forward to find where the trailing run of white space starts.
  size_t end = begin, i = begin;
  while (i < s.size()) {
    auto [r, n] = decodeRune(s, i);
    i += n;
    if (!isSpaceRune(r)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

Result<std::string> hashPassword(std::string_view password) {
  if (!sodiumReady()) return Error("random source unavailable");
  std::string salt(kSaltBytes, '\0');
  randombytes_buf(salt.data(), salt.size());
  auto key = deriveKey(password, salt, kArgonMemoryKiB, kArgonTime, kArgonParallelism, kKeyBytes);
  if (!key) return key.error();
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgonVersion, kArgonMemoryKiB, kArgonTime,
                     kArgonParallelism, toBase64(salt, sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
                     toBase64(*key, sodium_base64_VARIANT_ORIGINAL_NO_PADDING));
}

Result<bool> verifyPassword(std::string_view stored, std::string_view password) {
  if (!sodiumReady()) return Error("random source unavailable");
  auto parts = splitAll(stored, '$');
  if (parts.size() != 6 || parts[1] != "argon2id") return Error("unrecognised password hash");
  uint32_t version = 0;
  if (!parts[2].starts_with("v=") || !readUint(parts[2].substr(2), version) || version != kArgonVersion)
    return Error("unsupported argon2 version");
  uint32_t m = 0, t = 0;
  uint8_t p = 0;
  {
    auto params = splitAll(parts[3], ',');
    if (params.size() != 3 || !params[0].starts_with("m=") || !params[1].starts_with("t=") ||
        !params[2].starts_with("p=") || !readUint(params[0].substr(2), m) || !readUint(params[1].substr(2), t) ||
        !readUint(params[2].substr(2), p))
      return Error("unrecognised password hash parameters");
  }
  auto salt = fromBase64(parts[4]);
  if (!salt) return salt.error();
  auto want = fromBase64(parts[5]);
  if (!want) return want.error();
  auto got = deriveKey(password, *salt, m, t, p, want->size());
  if (!got) return got.error();
  return constantTimeEqual(*got, *want);
}

Result<std::string> randomID() {
  if (!sodiumReady()) return Error("random source unavailable");
  std::string raw(32, '\0');
  randombytes_buf(raw.data(), raw.size());
  return toBase64(raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string formatTime(base::WallTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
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
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::optional<base::WallTime> parseTime(std::string_view s) {
  using namespace std::chrono;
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
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  long long frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[i] - '0'), digits++;
      i++;
    }
    if (i == start) return std::nullopt;
    for (; digits < 9; digits++) frac *= 10;
  }
  long offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return base::WallTime(duration_cast<base::WallClock::duration>(t.time_since_epoch() + nanoseconds(frac)));
}

std::string encodeFile(const authFile& f) {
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
      if (d.signedOut) o["signedOut"] = true;
      ds[hash] = std::move(o);
    }
    j["devices"] = std::move(ds);
  }
  std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return base::escapeJSONHTML(text);
}

std::optional<authFile> decodeFile(std::string_view text) {
  if (!base::jsonDepthWithin(text)) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  authFile f;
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

Store::Store(fs::path path, Options opts) : path_(std::move(path)), opts_(opts) {
  if (!opts_.clock) opts_.clock = &base::systemClock();
}

std::unique_ptr<Store> Store::Open(const fs::path& path, Options opts) {
  std::unique_ptr<Store> s(new Store(path, opts));
  s->load();
  s->saver_ = std::thread([store = s.get()] { store->saveLoop(); });
  return s;
}

void Store::load() {
  std::lock_guard lock(mu_);
  auto text = base::readFileIfExists(path_);
  if (text && text->has_value()) {
    if (auto f = decodeFile(**text)) data_ = std::move(*f);
  }
  pruneLocked();
}

Result<void> Store::write(const authFile& f) {
  auto text = encodeFile(f);
  if (opts_.write) return opts_.write(path_, text);
  return base::writeFileDurable(path_, text, 0600);
}

// changedLocked marks data_ as changed since the last write and wakes the
// saving thread.
void Store::changedLocked() {
  dirty_ = true;
  ++changes_;
  saveCv_.notify_one();
}

Result<void> Store::persist() {
  std::lock_guard order(saveMu_);
  authFile copy;
  uint64_t copyOf = 0;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return base::ok();  // written already, by a write that came after the change
    copy = data_;
    copyOf = changes_;
    dirty_ = false;
  }
  auto w = write(copy);
  std::lock_guard lock(mu_);
  if (!w) changedLocked();
  else written_ = std::max(written_, copyOf);
  return w;
}

Result<void> Store::Flush() { return persist(); }

// saveLoop is the saving thread: it writes what Validate (or a write that
// failed) left changed, soon after, and once more when the store closes.
// After a failed write it waits opts_.retrySave before it tries again.
void Store::saveLoop() {
  std::unique_lock lock(mu_);
  bool failing = false;
  for (;;) {
    saveCv_.wait(lock, [&] { return dirty_ || stopSaving_; });
    if (!dirty_) return;
    bool last = stopSaving_;
    lock.unlock();
    auto w = persist();
    lock.lock();
    if (w) {
      failing = false;
    } else {
      if (!failing) opts_.logf("auth: could not save the sessions, trying again later: {}", w.error().message());
      failing = true;
      if (!last) saveCv_.wait_for(lock, opts_.retrySave, [&] { return stopSaving_; });
    }
    if (last) return;
  }
}

bool Store::expiredLocked(const session& s, base::WallTime now) const {
  return now - s.lastSeen > kSessionIdleLimit || now - s.created > kSessionAgeLimit;
}

void Store::pruneLocked() {
  auto now = clock().now();
  std::erase_if(data_.sessions, [&](const auto& kv) { return expiredLocked(kv.second, now); });
  std::erase_if(data_.devices, [&](const auto& kv) { return !knownDeviceLocked(kv.first, now); });
}

bool Store::SetupRequired() {
  std::lock_guard lock(mu_);
  return !data_.admin.has_value();
}

std::string Store::AdminName() {
  std::lock_guard lock(mu_);
  return data_.admin ? data_.admin->name : "";
}

size_t Store::sessionCount() {
  std::lock_guard lock(mu_);
  return data_.sessions.size();
}

size_t Store::deviceCount() {
  std::lock_guard lock(mu_);
  return data_.devices.size();
}

namespace {

// deviceHash is what the store keeps of a device cookie's value.
std::string deviceHash(std::string_view value) {
  if (value.empty() || value.size() > 256 || !sodiumReady()) return "";
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(value.data()), value.size());
  return toBase64(std::string_view(reinterpret_cast<const char*>(h), sizeof h), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace

bool Store::knownDeviceLocked(const std::string& hash, base::WallTime now) const {
  if (hash.empty()) return false;
  auto it = data_.devices.find(hash);
  if (it == data_.devices.end()) return false;
  auto idle = now - it->second.lastSeen;
  return idle <= kDeviceIdleLimit && idle >= -kDeviceIdleLimit;
}

bool Store::KnownDevice(std::string_view value) {
  auto hash = deviceHash(value);
  std::lock_guard lock(mu_);
  return data_.admin && knownDeviceLocked(hash, clock().now());
}

bool Store::RememberedDevice(std::string_view value) {
  auto hash = deviceHash(value);
  std::lock_guard lock(mu_);
  return data_.admin && knownDeviceLocked(hash, clock().now()) && !data_.devices.at(hash).signedOut;
}

// keepDeviceLocked renews a known device (signed in from again, it is
// remembered at the door again), or remembers a new one (the longest
// unused goes for good when there are too many, whether or not the save
// that follows succeeds); it answers the cookie value to set. The caller
// saves the file.
std::string Store::keepDeviceLocked(const std::string& hash, base::WallTime now) {
  if (knownDeviceLocked(hash, now)) {
    auto& d = data_.devices[hash];
    d.lastSeen = now;
    d.signedOut = false;
    return "";
  }
  auto value = randomID();
  if (!value) return "";
  while (data_.devices.size() >= kMaxDevices) {
    auto oldest = std::min_element(data_.devices.begin(), data_.devices.end(), [](const auto& a, const auto& b) {
      return a.second.lastSeen < b.second.lastSeen;
    });
    data_.devices.erase(oldest);
  }
  data_.devices[deviceHash(*value)] = device{now, now};
  return *value;
}

Result<void> Store::CreateAdmin(std::string_view name, std::string_view password) {
  std::string trimmed = trimSpace(name);
  if (trimmed.empty()) return Error("username is required");
  if (runeCount(password) < kMinPasswordChars) return Error("password must be at least 8 characters");
  {
    std::lock_guard lock(mu_);
    if (data_.admin) return Error("already configured");
  }
  // The derivation runs without the lock so that it stalls no other request.
  auto hash = hashPassword(password);
  if (!hash) return hash.error();
  // The owner is set in memory only once the drive holds it: a setup that
  // could not be stored leaves the next attempt to start as this one did.
  // Nobody waits on the lock meanwhile; the write's turn keeps a second
  // setup out until this one is done.
  std::lock_guard order(saveMu_);
  authFile stored;
  {
    std::lock_guard lock(mu_);
    if (data_.admin) return Error("already configured");
    stored = data_;
  }
  stored.admin = user{trimmed, *hash};
  stored.devices.clear();  // remembered browsers belong to an account
  if (auto w = write(stored); !w) return w.error();
  std::lock_guard lock(mu_);
  data_.admin = stored.admin;
  data_.devices.clear();
  return base::ok();
}

std::chrono::nanoseconds Store::penaltyOfLocked(const throttle* t, base::MonoTime now) const {
  if (!t) return std::chrono::nanoseconds{0};
  if (now - t->last > kThrottleWindow || t->failures < kFailuresBeforeDelay) return std::chrono::nanoseconds{0};
  int exp = std::min(t->failures - kFailuresBeforeDelay, 8);
  return std::min<std::chrono::nanoseconds>(kBaseDelay * (1 << exp), kMaxDelay);
}

const throttle* Store::nameRecordLocked(const pending& p) const {
  return p.ownerName ? &ownerName_ : throttle_.find(p.nameKey);
}

std::chrono::nanoseconds Store::penaltyForLocked(const pending& p) const {
  auto now = clock().mono();
  const throttle* own = throttle_.find(p.laneKey);
  auto worst = penaltyOfLocked(own, now);
  // The name's count holds up only an address that has failed itself:
  // someone else's guesses at the owner's name must not delay the owner.
  if (own && own->failures > 0 && now - own->last <= kThrottleWindow)
    worst = std::max(worst, penaltyOfLocked(nameRecordLocked(p), now));
  return worst;
}

// countFailureLocked counts one failure against key's record; a new
// record in a full table takes the place of the one whose last failure is
// oldest.
void Store::countFailureLocked(const std::string& key, base::MonoTime now) {
  if (!throttle_.find(key) && throttle_.size() >= kMaxThrottleRecords) throttle_.dropOldest();
  throttle_.touch(key, now).failures++;
}

void Store::noteFailureLocked(const pending& p) {
  auto now = clock().mono();
  // Records whose last failure is more than the window ago are forgotten,
  // each looked at once, when it goes; every record left is recent, so a
  // count goes on from where it was.
  throttle_.forgetBefore(now - kThrottleWindow);
  if (p.ownerName) {
    if (now - ownerName_.last > kThrottleWindow) ownerName_.failures = 0;
    ownerName_.failures++;
    ownerName_.last = now;
  } else {
    countFailureLocked(p.nameKey, now);
  }
  countFailureLocked(p.laneKey, now);
}

size_t Store::throttleSize() {
  std::lock_guard lock(mu_);
  return throttle_.size();
}

Result<std::string> Store::newSessionLocked() {
  auto id = randomID();
  if (!id) return id.error();
  auto now = clock().now();
  data_.sessions[*id] = session{now, now};
  pruneLocked();
  changedLocked();
  return *id;
}

// saveSession writes a new session before its sign-in is answered. One
// that cannot be written (a full disk) is kept in memory: the owner signs
// in all the same, and the session is written by the next write that
// succeeds (or ends with the process). A browser remembered with it stays
// in memory in the place of the one that made room, so the remembered
// browsers keep their bound.
void Store::saveSession() {
  if (auto w = persist(); !w)
    opts_.logf("auth: could not save the new session, keeping it in memory until it can be: {}", w.error().message());
}

Result<std::string> Store::Login(std::string_view name, std::string_view password, std::string_view clientKey) {
  auto in = SignIn(name, password, Attempt{std::string(clientKey), "", {}});
  if (!in) return in.error();
  return in->session;
}

Result<SignedIn> Store::SignIn(std::string_view name, std::string_view password, const Attempt& attempt) {
  std::promise<Result<SignedIn>> outcome;
  auto got = outcome.get_future();
  SignInLater(std::string(name), std::string(password), attempt,
              [&outcome](Result<SignedIn> r) { outcome.set_value(std::move(r)); });
  return got.get();
}

void Store::SignInLater(std::string name, std::string password, Attempt attempt,
                        std::function<void(Result<SignedIn>)> done) {
  // Nobody waits for the answer of an attempt whose client has gone: it
  // costs no check and holds no place in any queue.
  if (attempt.clientGone && attempt.clientGone()) return done(Error("the client has gone", kErrClientGone));
  pending p;
  p.nameKey = cutKey(name);
  p.hash = deviceHash(attempt.device);
  bool configured = false;
  {
    std::lock_guard lock(mu_);
    if (data_.admin) {
      configured = true;
      p.owner = *data_.admin;
      // A known browser's attempts are throttled on their own, not with
      // its address's (which others may share or flood).
      p.known = knownDeviceLocked(p.hash, clock().now());
      p.laneKey = p.known ? cutKey("device " + p.hash) : cutKey(attempt.clientKey);
    }
  }
  if (!configured) return done(Error("not configured"));
  p.ownerName = constantTimeEqual(trimSpace(name), p.owner.name);
  std::optional<Error> refused;
  {
    std::lock_guard lock(mu_);
    auto now = clock().mono();
    auto penalty = penaltyForLocked(p);
    auto& l = lanes_[p.laneKey];
    if (!l) l = std::make_shared<lane>();
    // This attempt's turn: its delay after the turn given before it, as if
    // the address had waited for each answer before asking again.
    auto at = std::max(now, l->next) + penalty;
    if (at - now > kMaxQueuedWait) {
      if (l->users == 0) lanes_.erase(p.laneKey);
      noteFailureLocked(p);
      refused = Error(kTooManyAttemptsText, kErrTooManyAttempts);
    } else if (!p.known) {
      // Every attempt already waiting, and this one, take this long to
      // clear. Refused, it counts against nobody: the device is busy.
      std::lock_guard qlock(checks_.mu);
      auto waiting = static_cast<int64_t>(checks_.waiting.size()) + checks_.running + 1;
      if (checks_.perCheck * waiting / kDerivationSlots > kMaxQueuedWait) {
        if (l->users == 0) lanes_.erase(p.laneKey);
        refused = Error(kBusyText, kErrBusy);
      }
    }
    if (!refused) {
      l->next = at;
      l->users++;
      p.turn = l;
      p.at = at;
      // Counted as a failure from now on, until it succeeds.
      noteFailureLocked(p);
    }
  }
  if (refused) return done(*refused);
  p.name = std::move(name);
  p.password = std::move(password);
  p.attempt = std::move(attempt);
  p.done = std::move(done);
  std::lock_guard qlock(checks_.mu);
  checks_.waiting.push_back(std::move(p));
  if (checks_.threads.empty())
    for (int i = 0; i < kDerivationSlots; i++) checks_.threads.emplace_back([this] { checkLoop(); });
  checks_.cv.notify_all();
}

Store::~Store() {
  std::list<pending> left;
  {
    std::lock_guard lock(checks_.mu);
    checks_.stopping = true;
    checks_.cv.notify_all();
  }
  for (auto& t : checks_.threads) t.join();
  left = std::move(checks_.waiting);
  for (auto& p : left) p.done(Error("auth: the account store has closed"));
  // What is changed and not yet written is written now.
  {
    std::lock_guard lock(mu_);
    stopSaving_ = true;
    saveCv_.notify_all();
  }
  if (saver_.joinable()) saver_.join();
}

// releaseLane ends an attempt's hold on its address's lane; the next turn
// of the address comes after this attempt has ended.
void Store::releaseLane(pending& p) {
  std::lock_guard lock(mu_);
  p.turn->next = std::max(p.turn->next, clock().mono());
  if (--p.turn->users == 0) {
    auto it = lanes_.find(p.laneKey);
    if (it != lanes_.end() && it->second == p.turn) lanes_.erase(it);
  }
}

void Store::dropAttempt(pending& p, Error why) {
  releaseLane(p);
  p.done(std::move(why));
}

// checkLoop is one of the checking threads: it takes the first attempt
// whose turn has come (known devices first) and whose lane has no check
// running, and checks it; it sleeps until the next turn, a new attempt or
// a finished check. Attempts whose clients have gone are dropped as they
// are seen.
void Store::checkLoop() {
  auto& q = checks_;
  std::unique_lock lock(q.mu);
  while (!q.stopping) {
    auto now = clock().mono();
    std::list<pending> gone;
    auto best = q.waiting.end();
    auto earliest = base::MonoTime::max();
    for (auto it = q.waiting.begin(); it != q.waiting.end();) {
      auto& p = *it;
      if (p.attempt.clientGone && p.attempt.clientGone()) {
        auto drop = it++;
        gone.splice(gone.end(), q.waiting, drop);
        continue;
      }
      if (!p.turn->checking) {
        if (p.at > now) {
          earliest = std::min(earliest, p.at);
        } else if (best == q.waiting.end() || (p.known && !best->known)) {
          best = it;
        }
      }
      ++it;
    }
    if (!gone.empty()) {
      lock.unlock();
      for (auto& p : gone) dropAttempt(p, Error("the client has gone", kErrClientGone));
      lock.lock();
      continue;
    }
    if (best != q.waiting.end() && q.running < kDerivationSlots) {
      std::list<pending> mine;
      mine.splice(mine.end(), q.waiting, best);
      auto& p = mine.front();
      p.turn->checking = true;
      q.running++;
      lock.unlock();
      runCheck(p);
      lock.lock();
      p.turn->checking = false;
      q.running--;
      q.cv.notify_all();
      continue;
    }
    // Clients that leave are noticed within a quarter of a second.
    auto wake = std::chrono::steady_clock::now() + 250ms;
    if (earliest != base::MonoTime::max() && best == q.waiting.end()) {
      if (&clock() == &base::systemClock()) {
        wake = std::min(wake, earliest);
      } else if (!q.clockWait) {
        // A replaced clock (tests) takes the wait itself, on one thread
        // only: a fake clock moves on by every wait it is asked for.
        q.clockWait = true;
        lock.unlock();
        clock().sleepFor(earliest - now);
        lock.lock();
        q.clockWait = false;
        q.cv.notify_all();
        continue;
      }
    }
    q.cv.wait_until(lock, wake);
  }
}

// runCheck checks one attempt's password and answers it.
void Store::runCheck(pending& p) {
  if (p.attempt.clientGone && p.attempt.clientGone()) return dropAttempt(p, Error("the client has gone", kErrClientGone));
  bool nameOK = p.ownerName;
  // The password is checked whether or not the name matched, so the answer
  // takes as long either way.
  auto started = std::chrono::steady_clock::now();
  Result<bool> match = verifyPassword(p.owner.hash, p.password);
  auto took = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(checks_.mu);
    checks_.perCheck = checks_.timed ? (checks_.perCheck * 7 + took) / 8 : took;
    checks_.timed = true;
  }
  releaseLane(p);
  Result<SignedIn> out = Error("invalid username or password");
  bool created = false;
  {
    std::lock_guard lock(mu_);
    if (nameOK && match && *match) {
      ownerName_ = throttle{};  // the name matched: its record is the owner's
      throttle_.erase(p.laneKey);
      SignedIn in;
      in.device = keepDeviceLocked(p.hash, clock().now());
      if (in.device.empty() && p.known) in.device = p.attempt.device;
      auto id = newSessionLocked();
      if (!id) out = id.error();
      else {
        in.session = *id;
        out = std::move(in);
        created = true;
      }
    }
  }
  if (created) saveSession();  // the devices too
  p.done(std::move(out));
}

// Validate changes memory only; the saving thread writes the change.
bool Store::Validate(std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = data_.sessions.find(std::string(id));
  if (it == data_.sessions.end()) return false;
  auto now = clock().now();
  if (expiredLocked(it->second, now)) {
    data_.sessions.erase(it);
    changedLocked();
    return false;
  }
  if (now - it->second.lastSeen > kLastSeenRefresh) {
    it->second.lastSeen = now;
    changedLocked();
  }
  return true;
}

Result<void> Store::Logout(std::string_view id, std::string_view deviceValue) {
  auto hash = deviceHash(deviceValue);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = data_.sessions.find(std::string(id)); it != data_.sessions.end()) {
      data_.sessions.erase(it);
      changed = true;
    }
    // Signed out of, the browser stays known for the throttle only. A
    // browser signed out of already changes nothing (and writes nothing).
    if (knownDeviceLocked(hash, clock().now())) {
      auto& d = data_.devices[hash];
      changed = changed || !d.signedOut;
      d.signedOut = true;
    }
    if (changed) {
      changedLocked();
      signOutAt_ = changes_;
    }
    if (signOutAt_ <= written_) return base::ok();
  }
  // The session ends in memory at once (a lost phone is cut off now), but
  // the sign-out is done only once the drive holds it: while anything is
  // still unwritten (this change, or an earlier sign-out whose write
  // failed) the write is made here and its failure answered, so the owner
  // knows a restart would bring the session back and tries again.
  if (auto w = persist(); !w) return w;
  return base::ok();
}

Result<void> Store::ChangePassword(std::string_view current, std::string_view next) {
  if (runeCount(next) < kMinPasswordChars) return Error("password must be at least 8 characters");
  std::string oldHash;
  {
    std::lock_guard lock(mu_);
    if (!data_.admin) return Error("not configured");
    oldHash = data_.admin->hash;
  }
  // Both derivations run without the lock.
  auto match = verifyPassword(oldHash, current);
  if (!match || !*match) return Error("current password is incorrect");
  auto hash = hashPassword(next);
  if (!hash) return hash.error();

  // Sessions and remembered browsers end only once the new password is on
  // the drive: a change that could not be stored changes nothing. Until
  // then they hold, and the owner's check goes on answering at once.
  std::lock_guard order(saveMu_);
  authFile stored;
  {
    std::lock_guard lock(mu_);
    // Another change that won in between made "current" stale.
    if (!data_.admin || data_.admin->hash != oldHash) return Error("current password is incorrect");
    stored = data_;
  }
  stored.admin->hash = *hash;
  stored.sessions.clear();
  stored.devices.clear();
  if (auto w = write(stored); !w) return w.error();
  std::lock_guard lock(mu_);
  data_.admin->hash = *hash;
  data_.sessions.clear();
  data_.devices.clear();
  return base::ok();
}

Result<std::string> Store::IssueSessionForDevelopmentOnly() {
  if (!opts_.developmentBuild) return Error("not a development build");
  Result<std::string> id = Error("no owner account exists on this device yet");
  {
    std::lock_guard lock(mu_);
    if (data_.admin) id = newSessionLocked();
  }
  if (id) saveSession();
  return id;
}

}  // namespace auth
