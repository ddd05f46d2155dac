// dravel-sign: the publisher's signing tool (and the tests').
//
//   dravel-sign keygen SECRET
//       makes a key pair: SECRET holds the seed (Base64, mode 0600),
//       SECRET.pub the public key for a key slot (also printed).
//   dravel-sign package [options] PAYLOAD OUT
//       writes the update file the owner uploads.
//   dravel-sign release [options] PAYLOAD DIR
//       writes DIR/latest.json and the payload beside it (DIR/NAME).
// Options: -key SECRET (required), -version V (required), -date D,
// -notes TEXT, -key-id N, -name NAME (release: the payload's file name).
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sign.h"

namespace {

// Usage errors exit with status 2, while runtime failures caught in main exit with 1.
int usage() {
  std::fprintf(stderr,
               "usage: dravel-sign keygen SECRET\n"
               "       dravel-sign package -key SECRET -version V [-date D] [-notes T] [-key-id N] PAYLOAD OUT\n"
               "       dravel-sign release -key SECRET -version V [-date D] [-notes T] [-key-id N] [-name NAME] "
               "PAYLOAD DIR\n");
  return 2;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode applies only when the file is created. Partial writes are looped until all bytes are
// out, and the data is fsynced before closing.
void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    off += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
}

// Trailing whitespace such as keygen's newline is trimmed. The buffer is as long as the text
// because decoded Base64 is never longer. Exactly 32 decoded bytes are required, and fromSeed
// rebuilds the full key pair from them.
updatesign::KeyPair loadKey(const std::string& path) {
  std::string text = readAll(path);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::string seed(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(seed.data()), seed.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 32)
    throw std::runtime_error(path + " does not hold a Base64 seed of 32 bytes");
  seed.resize(len);
  return updatesign::fromSeed(seed);
}

// Streams a file through SHA-256 without holding it.
std::pair<std::string, int64_t> hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The file is read in 1 MiB chunks. The result is the hex digest and the byte count, and an
  // empty file gives a count of 0.
  std::vector<char> buf(1 << 20);
  int64_t n = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = in.gcount();
    // gcount also covers the final short read, which happens when end of file is reached
    // mid-chunk.
    if (got <= 0) break;
    crypto_hash_sha256_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(got));
    n += got;
  }
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, d);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return {hex, n};
}

void copyInto(std::ostream& out, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  out << in.rdbuf();
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string cmd = args[0];
  try {
    if (cmd == "keygen") {
      if (args.size() != 2) return usage();
      auto k = updatesign::generate();
      // Only the first 32 bytes of libsodium's secret key, the seed, are stored. loadKey derives
      // the rest.
      writeFile(args[1], updatesign::base64(k.secretKey.substr(0, 32)) + "\n", 0600);
      writeFile(args[1] + ".pub", k.publicBase64() + "\n", 0644);
      std::cout << k.publicBase64() << "\n";
      return 0;
    }
    if (cmd != "package" && cmd != "release") return usage();
    std::map<std::string, std::string> opt;
    std::vector<std::string> pos;
    for (size_t i = 1; i < args.size(); ++i) {
      // Any argument longer than "-" that has a following argument takes that argument as its
      // value, and a repeated option keeps the last value. For example, "-key s -version 1.2 p
      // out" gives opt {key, version} and pos {p, out}.
      if (args[i].size() > 1 && args[i][0] == '-' && i + 1 < args.size()) {
        opt[args[i].substr(1)] = args[i + 1];
        ++i;
      } else {
        pos.push_back(args[i]);
      }
    }
    if (pos.size() != 2 || !opt.count("key") || !opt.count("version")) return usage();
    auto key = loadKey(opt["key"]);
    updatesign::ManifestFields m;
    m.version = opt["version"];
    m.buildDate = opt.count("date") ? opt["date"] : "";
    m.notes = opt.count("notes") ? opt["notes"] : "";
    // stoi throws on text that is not a number, and the catch below turns that into exit status 1.
    m.keyId = opt.count("key-id") ? std::stoi(opt["key-id"]) : 0;
    // The digest and size come from streaming the file, so a large payload is never held in
    // memory.
    auto [digest, size] = hashFile(pos[0]);
    m.sha256 = digest;
    m.size = size;
    updatesign::Signed s;
    s.manifest = updatesign::manifestJSON(m);
    s.signature = updatesign::sign(key, s.manifest);
    if (cmd == "package") {
      std::ofstream out(pos[1], std::ios::binary | std::ios::trunc);
      auto head = updatesign::tar({{"dravel-update", "1\n"},
                                   {"manifest.json", s.manifest},
                                   {"manifest.sig", s.signature}});
      // The three small members are written as tar() builds them, minus the final 1024 bytes, so a
      // payload member can follow and the archive stays one valid tar.
      out.write(head.data(), static_cast<std::streamsize>(head.size() - 1024));  // without the end blocks
      out << updatesign::ustarHeader("payload", size);
      copyInto(out, pos[0]);
      // The payload is padded to a 512-byte boundary, and two zero blocks end the archive. For
      // example, size 1000 gives (512 - 488) % 512 = 24 bytes of padding plus 1024.
      std::string pad((512 - size % 512) % 512 + 1024, '\0');
      out.write(pad.data(), static_cast<std::streamsize>(pad.size()));
      if (!out.flush()) throw std::runtime_error("cannot write " + pos[1]);
      return 0;
    }
    // Without -name, the payload is stored as "dravel-control-" followed by the version.
    std::string name = opt.count("name") ? opt["name"] : "dravel-control-" + m.version;
    ::mkdir(pos[1].c_str(), 0755);
    {
      std::ofstream out(pos[1] + "/" + name, std::ios::binary | std::ios::trunc);
      copyInto(out, pos[0]);
    }
    // latest.json refers to the payload by its name within DIR, not by a full path.
    writeFile(pos[1] + "/latest.json", updatesign::envelope(s, name), 0644);
    return 0;
  } catch (const std::exception& e) {
    // Any exception, including a failed read, write or seed check, prints its message and returns
    // 1.
    std::fprintf(stderr, "dravel-sign: %s\n", e.what());
    return 1;
  }
}
