/*
 * Produces signed update artifacts with libsodium. It makes Ed25519 key pairs and signatures,
 * SHA-256 hex digests, and Base64 text. signPayload fills a manifest's hash and size, renders it
 * as fixed-order JSON, and signs those exact bytes. updateFile packs a marker, the manifest, the
 * signature and the payload into one ustar archive built by tar() and ustarHeader(). envelope
 * instead wraps the Base64 manifest and signature with a payload path for a release directory.
 */
#include "sign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace updatesign {

namespace {
// sodium_init returns 1 once already initialised, so calling it before every operation is
// harmless; only a negative result fails.
void ready() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
}
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::string KeyPair::publicBase64() const { return base64(publicKey); }

KeyPair generate() {
  ready();
  KeyPair k;
  k.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
  k.secretKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.publicKey.data()),
                      reinterpret_cast<unsigned char*>(k.secretKey.data()));
  return k;
}

KeyPair fromSeed(const std::string& seed) {
  ready();
  if (seed.size() != crypto_sign_SEEDBYTES) throw std::runtime_error("a seed is 32 bytes");
  KeyPair k;
  k.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
  k.secretKey.resize(crypto_sign_SECRETKEYBYTES);
  // libsodium's secret key holds the 32-byte seed followed by the public key, which is why the
  // signing tool can keep just its first 32 bytes.
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.publicKey.data()),
                           reinterpret_cast<unsigned char*>(k.secretKey.data()), u(seed));
  return k;
}

std::string base64(const std::string& raw) {
  ready();
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), u(raw), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, so the string is cut at the first NUL.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string sha256Hex(const std::string& data) {
  ready();
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, u(data), data.size());
  char hex[2 * sizeof d + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

std::string sign(const KeyPair& k, const std::string& msg) {
  ready();
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u(msg), msg.size(), u(k.secretKey));
  return sig;
}

std::string manifestJSON(const ManifestFields& m) {
  // ordered_json keeps insertion order, so the dumped text is stable, and the signature covers
  // exactly these bytes.
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["buildDate"] = m.buildDate;
  j["sha256"] = m.sha256;
  j["size"] = m.size;
  j["keyId"] = m.keyId;
  j["notes"] = m.notes;
  return j.dump(2) + "\n";
}

// The header has a fixed mode of 0644, an owner and group of 0, and an mtime of 0, so the same
// input always gives the same bytes.
std::string ustarHeader(const std::string& name, int64_t size, char type) {
  char h[512];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h + 100, "0000644", 7);
  std::memcpy(h + 108, "0000000", 7);
  std::memcpy(h + 116, "0000000", 7);
  // Eleven octal digits hold sizes below 8^11 bytes (8 GiB). For example, 1000 becomes
  // "00000001750".
  std::string sz = fmt::format("{:011o}", size);
  if (sz.size() > 11) {
    // Base-256 form for sizes that do not fit in octal.
    h[124] = static_cast<char>(0x80);
    // In base-256 form, the 0x80 flag is set in byte 124 and the size is stored big-endian in
    // bytes 128 to 135.
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    std::memcpy(h + 124, sz.data(), 11);
  }
  std::memcpy(h + 136, "00000000000", 11);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is summed with its own field set to spaces. It is then stored as six octal
  // digits, a NUL and a space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string ck = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, ck.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return std::string(h, sizeof h);
}

std::string tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // headerSize lets an entry declare a size other than its data's length.
    out += ustarHeader(e.name, e.headerSize.value_or(static_cast<int64_t>(e.data.size())), e.type);
    out += e.data;
    // Each member is padded to 512 bytes: for example, "1\n" gets 510 zeros, and exactly 512 bytes
    // get none.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks end the archive, and dravel-sign cuts exactly these 1024 bytes off to append a
  // streamed payload.
  out.append(1024, '\0');
  return out;
}

Signed signPayload(const KeyPair& k, const std::string& payload, ManifestFields m) {
  m.sha256 = sha256Hex(payload);
  m.size = static_cast<int64_t>(payload.size());
  Signed s;
  s.manifest = manifestJSON(m);
  s.signature = sign(k, s.manifest);
  return s;
}

std::string updateFile(const Signed& s, const std::string& payload) {
  return tar({{"dravel-update", "1\n"},
              {"manifest.json", s.manifest},
              {"manifest.sig", s.signature},
              {"payload", payload}});
}

std::string envelope(const Signed& s, const std::string& payloadPath) {
  nlohmann::ordered_json j;
  j["manifest"] = base64(s.manifest);
  j["signature"] = base64(s.signature);
  j["payload"] = payloadPath;
  return j.dump(2) + "\n";
}

}  // namespace updatesign
