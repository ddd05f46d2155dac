// Manifest, signature, key and version rules.
#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "update/internal.h"
#include "update/update.h"

namespace update {

namespace {
// The six ASCII whitespace characters, tested directly so the result does not depend on the
// locale.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Returns a view into the caller's string, so it must not outlive that string; all-blank input
// gives an empty view.
std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// sentinel pairs each of these texts with its code, and callers match on either the code or this
// exact wording.
const char* const kNoKeyText = "update: no release-signing key is configured in this build";
const char* const kBadSignatureText =
    "update: signature does not match — this package was not published by us, or has been altered";
const char* const kDigestMismatchText = "update: package contents do not match the signed manifest";
const char* const kNotNewerText = "update: package is not newer than the installed version";
const char* const kBadVersionText = "update: version is not a valid dotted number";
const char* const kNoSourceText = "update: this build has no update source configured";
const char* const kOfflineText = "update: this Vevaruri could not reach the internet";
const char* const kNoAnswerText = "update: the update service took the connection but never answered";
const char* const kNoUpdateText = "update: there is no update available";
const char* const kNotReleaseText =
    "update: this build is not a released version, so it cannot tell whether a package is newer";
const char* const kRolledBackText = "update: the new version did not start correctly and the previous one was restored";
const char* const kNoPreviousText = "update: no previous version is available to roll back to";

// An unknown code still yields an error carrying that code, with a generic message.
base::Error sentinel(int code) {
  switch (code) {
    case kErrNoKey: return base::Error(kNoKeyText, code);
    case kErrBadSignature: return base::Error(kBadSignatureText, code);
    case kErrDigestMismatch: return base::Error(kDigestMismatchText, code);
    case kErrNotNewer: return base::Error(kNotNewerText, code);
    case kErrBadVersion: return base::Error(kBadVersionText, code);
    case kErrNoSource: return base::Error(kNoSourceText, code);
    case kErrOffline: return base::Error(kOfflineText, code);
    case kErrNoAnswer: return base::Error(kNoAnswerText, code);
    case kErrNoUpdate: return base::Error(kNoUpdateText, code);
    case kErrNotRelease: return base::Error(kNotReleaseText, code);
    case kErrRolledBack: return base::Error(kRolledBackText, code);
    case kErrNoPrevious: return base::Error(kNoPreviousText, code);
  }
  return base::Error("update: unknown error", code);
}

namespace {

std::string_view trim(std::string_view s) { return trimBlank(s); }

// The function-local static makes sodium_init run once even across threads. Every function here
// that calls libsodium calls this first, and the init result is not otherwise used.
void sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

const nlohmann::json* field(const nlohmann::json& obj, std::string_view key) { return jsonField(obj, key); }

}  // namespace

// An exact key match wins; failing that, the first key in iteration order that matches ignoring
// ASCII case is used, so "KeyId" also finds keyId. The returned pointer lives inside obj.
const nlohmann::json* jsonField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &*it;
  }
  return nullptr;
}

namespace {

base::Error notReadable(std::string_view why) { return base::errorf("update: manifest is not readable: {}", why); }

base::Result<nlohmann::json> parseManifestJSON(std::string_view bytes) {
  // Depth is checked on the raw bytes before parsing, so deeply nested input never reaches the
  // recursive parser.
  if (!base::jsonDepthWithin(bytes)) return notReadable("nested too deeply");
  // With exceptions turned off, a parse failure comes back as a discarded value instead of
  // throwing.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return notReadable("invalid JSON");
  // A literal null is treated as an empty object, so every field keeps its default.
  if (j.is_null()) j = nlohmann::json::object();
  if (!j.is_object()) return notReadable("not a JSON object");
  return j;
}

// A missing or null field leaves out unchanged, so the Manifest's defaults survive.
base::Result<void> getString(const nlohmann::json& j, std::string_view key, std::string& out) {
  const auto* v = field(j, key);
  if (!v || v->is_null()) return base::ok();
  if (!v->is_string()) return notReadable(fmt::format("\"{}\" is not a string", key));
  out = v->get<std::string>();
  return base::ok();
}

// Integers outside Int's range are refused rather than truncated; for an int field, 3000000000 is
// out of range. A non-integer number such as 1.5 is refused as not a whole number.
template <class Int>
base::Result<void> getInt(const nlohmann::json& j, std::string_view key, Int& out) {
  const auto* v = field(j, key);
  if (!v || v->is_null()) return base::ok();
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<Int>::max())
                                : (v->get<int64_t>() > std::numeric_limits<Int>::max() ||
                                   v->get<int64_t>() < std::numeric_limits<Int>::min()))
      return notReadable(fmt::format("\"{}\" is out of range", key));
    out = static_cast<Int>(v->get<int64_t>());
    return base::ok();
  }
  return notReadable(fmt::format("\"{}\" is not a whole number", key));
}

base::Result<Manifest> decodeManifest(const nlohmann::json& j) {
  Manifest m;
  // All six getters run while the list is built, filling every field they can, and then the first
  // failure in list order is returned.
  for (auto r : {getString(j, "version", m.version), getString(j, "buildDate", m.buildDate),
                 getString(j, "sha256", m.sha256), getInt(j, "size", m.size), getInt(j, "keyId", m.keyId),
                 getString(j, "notes", m.notes)})
    if (!r) return r.error();
  return m;
}

base::Result<Manifest> authenticate(const Keys& keys, std::string_view manifest, std::string_view signature) {
  sodiumReady();
  // A wrong signature length is refused before the manifest is even parsed, so it always reports
  // as a bad signature.
  if (signature.size() != crypto_sign_BYTES) return sentinel(kErrBadSignature);
  auto j = parseManifestJSON(manifest);
  if (!j) return j.error();
  // A manifest without keyId, or with a null one, is checked against slot 0.
  int keyId = 0;
  if (auto k = getInt(*j, "keyId", keyId); !k) return k.error();
  // The slot comes from manifest bytes not yet verified. Changing keyId changes the signed bytes,
  // so verification then fails unless that slot's key really signed them.
  auto key = trustedKey(keys, keyId);
  if (!key) return key.error();
  // The signature covers the exact manifest bytes received, not a re-encoded form, so any
  // whitespace change breaks it.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0)
    return sentinel(kErrBadSignature);
  // Fields are decoded into a Manifest only after the signature has passed.
  return decodeManifest(*j);
}

}  // namespace

// A slot holding only blanks counts as empty.
bool Keys::configured() const { return !trim(slot[0]).empty() || !trim(slot[1]).empty(); }

base::Result<std::string> trustedKey(const Keys& keys, int slot) {
  sodiumReady();
  // Only slots 0 and 1 exist; any other keyId is reported by number rather than as a missing key.
  if (slot < 0 || slot > 1) return base::errorf("update: unknown signing key slot {}", slot);
  std::string_view text = trim(keys.slot[static_cast<size_t>(slot)]);
  if (text.empty()) return sentinel(kErrNoKey);
  // Decoded base64 is never longer than its text, so a buffer the size of the text is large
  // enough; the standard base64 alphabet is expected.
  std::string raw(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return base::errorf("update: signing key slot {} is not valid base64: illegal base64 data", slot);
  raw.resize(len);
  // An Ed25519 public key from crypto_sign is 32 bytes, so a 5-byte decode is refused.
  if (len != crypto_sign_PUBLICKEYBYTES)
    return base::errorf("update: signing key slot {} is {} bytes, want {}", slot, len, crypto_sign_PUBLICKEYBYTES);
  return raw;
}

// Accepts one to four dot-separated parts, each 1 to 9 characters including an optional sign,
// decimal and not negative. For example, " 01.+2 " gives [1, 2], while "1234567890" is refused for
// its 10 characters.
base::Result<std::vector<long long>> parseVersion(std::string_view v) {
  v = trim(v);
  std::vector<long long> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view p = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 9) return sentinel(kErrBadVersion);
    // A sign is allowed as a decimal parser reads it; the value must not
    // be negative.
    bool neg = false;
    std::string_view digits = p;
    if (digits.front() == '+' || digits.front() == '-') {
      neg = digits.front() == '-';
      digits.remove_prefix(1);
    }
    long long n = 0;
    if (digits.empty()) return sentinel(kErrBadVersion);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // "-0" passes as 0, since only a negative value is refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || (neg && n != 0)) return sentinel(kErrBadVersion);
    parts.push_back(n);
    // The count is checked after appending, so the fifth part of "1.2.3.4.5" is what fails.
    if (parts.size() > 4) return sentinel(kErrBadVersion);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string InstalledVersion(std::string_view buildVersion) {
  std::string_view v = trim(buildVersion);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // A 'v' is stripped only once, and the returned text is the trimmed form, not the parsed
  // numbers.
  if (!parseVersion(v)) return "";
  return std::string(v);
}

// A bad candidate always fails, but a blank or unparseable installed version lets any valid
// candidate pass, because there is nothing to compare with.
base::Result<void> checkNewer(std::string_view candidate, std::string_view installed) {
  auto c = parseVersion(candidate);
  if (!c) return c.error();
  auto i = parseVersion(installed);
  if (trim(installed).empty() || !i) return base::ok();
  size_t n = std::max(c->size(), i->size());
  for (size_t k = 0; k < n; ++k) {
    long long a = k < c->size() ? (*c)[k] : 0, b = k < i->size() ? (*i)[k] : 0;
    if (a > b) return base::ok();
    if (a < b) break;
  }
  return sentinel(kErrNotNewer);
}

Digest::Digest() {
  // state_ is raw storage for libsodium's SHA-256 state, and the assert guarantees it is large
  // enough.
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(state_));
  sodiumReady();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Digest::add(const char* data, size_t n) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            reinterpret_cast<const unsigned char*>(data), n);
  // The byte count is kept alongside the hash for the manifest size check.
  count_ += static_cast<int64_t>(n);
}

namespace {
// The digest must be exactly 64 hex characters after trimming. The end pointer confirms every
// character was consumed and no separators were allowed, giving 32 raw bytes; "abc" fails on
// length.
base::Result<std::string> wantDigest(const Manifest& m) {
  std::string_view hex = trim(m.sha256);
  std::string raw(32, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (hex.size() != 64 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), hex.data(), hex.size(), nullptr, &len,
                     &end) != 0 ||
      len != 32 || end != hex.data() + hex.size())
    return base::Error("update: manifest digest is malformed");
  return raw;
}
}  // namespace

// Finalizing consumes the hash state, so a Digest serves a single check after all add calls.
base::Result<void> Digest::check(const Manifest& m) {
  auto want = wantDigest(m);
  if (!want) return want.error();
  unsigned char got[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), got);
  // A size of 0 skips the length check. Otherwise, for example, 8 bytes counted against size 7
  // reports an incomplete download before the digests are compared.
  if (m.size > 0 && count_ != m.size)
    return base::errorf("update: package is {} bytes, the signed manifest says {} — the download is incomplete",
                        count_, m.size);
  // sodium_memcmp compares in time that does not depend on where the bytes differ.
  if (sodium_memcmp(got, want->data(), sizeof got) != 0) return sentinel(kErrDigestMismatch);
  return base::ok();
}

base::Result<void> Manifest::CheckPayload(release::Reader& payload) const {
  // The digest text is validated before any read, so a malformed manifest costs no download work.
  if (auto w = wantDigest(*this); !w) return w.error();
  Digest d;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = payload.read(buf.data(), buf.size());
    // A read error is wrapped and returned; only a zero-length read ends the loop normally.
    if (!n) return n.error().wrap("update: could not read the package");
    if (*n == 0) break;
    d.add(buf.data(), *n);
  }
  return d.check(*this);
}

std::string Manifest::Describe() const {
  std::string v(trim(version));
  if (v.empty()) v = "unknown";
  std::string_view date = trim(buildDate);
  if (date.empty()) return "Version " + v;
  return fmt::format("Version {}, released {}", v, date);
}

// Checks signature and version only, for when the payload is not at hand.
base::Result<Manifest> VerifyManifest(const Keys& keys, std::string_view manifest, std::string_view signature,
                                      std::string_view installed) {
  auto m = authenticate(keys, manifest, signature);
  if (!m) return m;
  if (auto n = checkNewer(m->version, installed); !n) return n.error();
  return m;
}

base::Result<Manifest> Verify(const Keys& keys, std::string_view manifest, std::string_view signature,
                              release::Reader& payload, std::string_view installed) {
  auto m = authenticate(keys, manifest, signature);
  if (!m) return m;
  // The payload is checked before the version, so an altered older package reports its damage
  // rather than its age.
  if (auto p = m->CheckPayload(payload); !p) return p.error();
  if (auto n = checkNewer(m->version, installed); !n) return n.error();
  return m;
}

}  // namespace update
