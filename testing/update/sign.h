// Making update files and "latest.json" envelopes: key pairs, signed
// manifests and the TAR layout. Used by the signing tool and by tests;
// never by the programs on the device.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace updatesign {

struct KeyPair {
  std::string publicKey;  // 32 bytes
  std::string secretKey;  // 64 bytes (seed and public key)
  std::string publicBase64() const;
};

KeyPair generate();
// fromSeed: the key pair of a 32-byte seed.
KeyPair fromSeed(const std::string& seed);

std::string base64(const std::string& raw);
std::string sha256Hex(const std::string& data);

// sign is the detached Ed25519 signature of msg.
std::string sign(const KeyPair& k, const std::string& msg);

struct ManifestFields {
  static ManifestFields of(std::string version, std::string notes = "") {
    ManifestFields m;
    m.version = std::move(version);
    m.notes = std::move(notes);
    return m;
  }
  std::string version = "1.0.18";
  std::string buildDate = "2026-09-01";
  std::string sha256;  // hex
  int64_t size = 0;
  int keyId = 0;
  std::string notes;
};
std::string manifestJSON(const ManifestFields& m);

// Tar entries: data, and a header size that may differ from it (to make
// broken files).
struct Entry {
  Entry(std::string n, std::string d, std::optional<int64_t> h = std::nullopt, char t = '0')
      : name(std::move(n)), data(std::move(d)), headerSize(h), type(t) {}
  std::string name;
  std::string data;
  std::optional<int64_t> headerSize;
  char type;  // '0' a file, 'x' a PAX header, 'L' a GNU long name
};
std::string ustarHeader(const std::string& name, int64_t size, char type = '0');
// tar is a TAR archive of the entries with its end blocks.
std::string tar(const std::vector<Entry>& entries);

struct Signed {
  std::string manifest, signature;
};
// signPayload makes the manifest of a payload (digest and size filled in)
// and its signature.
Signed signPayload(const KeyPair& k, const std::string& payload, ManifestFields m);

// updateFile: the four entries of an update file.
std::string updateFile(const Signed& s, const std::string& payload);

// envelope: "latest.json".
std::string envelope(const Signed& s, const std::string& payloadPath);

}  // namespace updatesign
