/*
 * Reports HDMI connectors from a DRM sysfs tree. Detect globs the connector folders and strips the
 * card prefix. For connected ones it reads the modes file through readModes and the EDID through
 * parseEDID, which derives maker letters, a hashed fingerprint and a name cut by printableText.
 * The Output records are sorted by connector and converted to and from JSON.
 */
#include "display/display.h"

#include <glob.h>
#include <sodium.h>

#include <algorithm>
#include <set>

#include "base/files.h"

namespace display {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const Output& o) {
  j = nlohmann::ordered_json{{"connector", o.connector}, {"connected", o.connected},
                             {"name", o.name},           {"fingerprint", o.fingerprint},
                             {"native", o.native},       {"modes", o.modes}};
}

void from_json(const nlohmann::ordered_json& j, Output& o) {
  // Decoding starts from defaults. A missing key or a value of the wrong kind leaves that field at
  // its default rather than failing.
  o = Output{};
  if (!j.is_object()) return;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  o.connector = str("connector");
  o.name = str("name");
  o.fingerprint = str("fingerprint");
  o.native = str("native");
  if (auto it = j.find("connected"); it != j.end() && it->is_boolean()) o.connected = it->get<bool>();
  if (auto it = j.find("modes"); it != j.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) o.modes.push_back(m.get<std::string>());
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A mode "WxH" split in its two decimal parts.
bool splitMode(std::string_view m, std::string_view& w, std::string_view& h) {
  auto x = m.find('x');
  if (x == std::string_view::npos) return false;
  w = m.substr(0, x);
  h = m.substr(x + 1);
  return allDigits(w) && allDigits(h);
}

// The connector name: the base name without "card", digits and "-".
std::string connectorName(const std::string& base) {
  // Example: "card1-HDMI-A-2" gives "HDMI-A-2". Text without "card", digits and then a dash is
  // returned unchanged.
  if (base.rfind("card", 0) != 0) return base;
  size_t i = 4;
  while (i < base.size() && base[i] >= '0' && base[i] <= '9') i++;
  if (i == 4 || i >= base.size() || base[i] != '-') return base;
  return base.substr(i + 1);
}

}  // namespace

int64_t area(std::string_view mode) {
  std::string_view w, h;
  if (!splitMode(mode, w, h)) return 0;
  // Sysfs modes are small numbers; anything longer is not a mode.
  if (w.size() > 9 || h.size() > 9) return 0;
  // Nine digits each keep the product below about 1e18, inside int64_t, and stoll cannot throw on
  // them. Example: "1280x720" gives 921600.
  return std::stoll(std::string(w)) * std::stoll(std::string(h));
}

Modes readModes(const fs::path& path) {
  Modes out;
  auto text = base::readFile(path);
  if (!text) return out;
  std::set<std::string> seen;
  size_t pos = 0;
  // Using <= lets the last line run even without a final line feed. A trailing line feed yields
  // one empty line, which splitMode rejects.
  while (pos <= text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string line = base::trimSpace(std::string_view(*text).substr(pos, nl - pos));
    pos = nl + 1;
    std::string_view w, h;
    if (!splitMode(line, w, h) || !seen.insert(line).second) continue;
    if (out.native.empty()) out.native = line;
    out.modes.push_back(line);
  }
  // stable_sort keeps file order among modes of equal area. native was taken before sorting, so it
  // stays the first valid line of the file.
  std::stable_sort(out.modes.begin(), out.modes.end(),
                   [](const std::string& a, const std::string& b) { return area(a) > area(b); });
  return out;
}

std::string printableText(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    // One multi-byte character: its length, its lowest value and its value.
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The chain above maps leads 0xf5 to 0xff to 3, so they are cleared here; leads 0x80 to 0xc1
    // already get 0. Skipping only the lead byte lets the bytes that follow be checked on their
    // own.
    if (c >= 0xf5) n = 0;
    if (n == 0 || i + n > s.size()) {
      i++;
      continue;
    }
    uint32_t cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
    bool ok = true;
    for (size_t k = 1; k < n; k++) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (d & 0x3f);
    }
    // Example: "\xc3\xa9" gives cp 0xe9, which is kept. "\xed\xa0\x80" gives 0xd800, a surrogate,
    // which is dropped.
    uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (!ok || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      i++;
      continue;
    }
    if (cp >= 0xa0) out.append(s.substr(i, n));  // C1 controls dropped
    i += n;
  }
  return out;
}

Edid parseEDID(std::string_view e) {
  Edid out;
  if (e.size() < 128) return out;
  auto b = [&](size_t i) { return static_cast<unsigned char>(e[i]); };
  // The block must start with the 8-byte header: a zero, six 0xff bytes, then a zero.
  if (b(0) != 0 || b(7) != 0) return out;
  for (size_t i = 1; i <= 6; i++)
    if (b(i) != 0xff) return out;

  unsigned v = (b(8) << 8) | b(9);
  std::string maker;
  // Each letter is a 5-bit field of bytes 8 and 9 plus 64. Example: bytes 0x10, 0xAC give v 4268,
  // fields 4, 5 and 12, letters "DEL". Any field outside A to Z makes the maker "UNK".
  for (unsigned letter : {((v >> 10) & 31) + 64, ((v >> 5) & 31) + 64, (v & 31) + 64}) {
    if (letter < 'A' || letter > 'Z') {
      maker = "UNK";
      break;
    }
    maker.push_back(static_cast<char>(letter));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Only bytes 8 to 15 are hashed, so the name does not affect the fingerprint; the first 6 digest
  // bytes become 12 hex digits.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(e.data() + 8), 8);
  static const char* hex = "0123456789abcdef";
  std::string fp = maker + "-";
  for (int i = 0; i < 6; i++) {
    fp.push_back(hex[digest[i] >> 4]);
    fp.push_back(hex[digest[i] & 15]);
  }
  out.fingerprint = fp;

  for (size_t off : {54, 72, 90, 108}) {
    // A descriptor whose first three bytes are zero and whose fourth is 0xfc holds the name: the
    // 13 bytes from offset 5, cut at the first line feed.
    if (b(off) != 0 || b(off + 1) != 0 || b(off + 2) != 0 || b(off + 3) != 0xfc) continue;
    std::string_view text = e.substr(off + 5, 13);
    text = text.substr(0, text.find('\n'));
    // The name goes into the status document: raw bytes from the monitor
    // are cut to printable text and valid UTF-8 first.
    out.name = base::trimSpace(printableText(text));
    break;
  }
  return out;
}

std::vector<Output> Detect(const fs::path& drmDir) {
  std::vector<Output> out;
  glob_t g{};
  std::string pattern = (drmDir / "card*-HDMI-*").string();
  // A glob failure, including no match or a missing folder, leaves the list empty.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      fs::path dir = g.gl_pathv[i];
      Output o;
      o.connector = connectorName(dir.filename().string());
      o.connected = base::readTrim(dir / "status") == "connected";
      if (o.connected) {
        auto m = readModes(dir / "modes");
        o.native = m.native;
        o.modes = std::move(m.modes);
        // An EDID shorter than 128 bytes is skipped, leaving name and fingerprint empty while the
        // modes stay.
        if (auto edid = base::readFile(dir / "edid"); edid && edid->size() >= 128) {
          auto p = parseEDID(*edid);
          o.name = p.name;
          o.fingerprint = p.fingerprint;
        }
      }
      out.push_back(std::move(o));
    }
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end(), [](const Output& a, const Output& b) { return a.connector < b.connector; });
  return out;
}

}  // namespace display
