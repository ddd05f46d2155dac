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

#include "auth/detail.h"
#include "base/files.h"

namespace auth {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using detail::constantTimeEqual;
using detail::deviceHash;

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

}  // namespace

namespace detail {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cutKey(std::string_view k) { return std::string(k.substr(0, kThrottleKeyBytes)); }

}  // namespace detail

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

namespace detail {

std::string deviceHash(std::string_view value) {
  if (value.empty() || value.size() > 256 || !sodiumReady()) return "";
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(value.data()), value.size());
  return toBase64(std::string_view(reinterpret_cast<const char*>(h), sizeof h), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace detail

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

Result<std::string> Store::newSessionLocked() {
  auto id = randomID();
  if (!id) return id.error();
  auto now = clock().now();
  data_.sessions[*id] = session{now, now};
  pruneLocked();
  changedLocked();
  return *id;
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
