// Reading the text the radio tools print: scans, links, the access point's
// info, the interface list; network names; the join intent's form.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/files.h"
#include "netmgr/netmgr.h"

namespace netmgr {

namespace {

// Lines longer than this many bytes end `eachLine`'s reading.
constexpr size_t kMaxLine = 64 * 1024;

// The six whitespace bytes that "\s" matches, checked without depending on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The characters "\w" counts: ASCII letters, digits and underscore.
bool isWordChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// afterKey matches "^\s*KEY" and answers the rest of the line.
std::optional<std::string_view> afterKey(std::string_view line, std::string_view key) {
  line = skipSpace(line);
  if (line.substr(0, key.size()) != key) return std::nullopt;
  return line.substr(key.size());
}

// Splits on runs of whitespace and never yields an empty field, so "  a  b " gives {"a", "b"}.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Accepts only text that is wholly an int. A leading '-' is allowed, but not '+' or spaces. "12x",
// "" and out-of-range values all give nullopt.
std::optional<int> atoiWhole(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// lines calls f for each line of text (without its line feed); a line
// longer than the limit ends the reading.
template <class F>
void eachLine(std::string_view text, F&& f) {
  // A final line without a line feed is still handed to f. A trailing line feed leaves `text`
  // empty, so no empty last line is produced.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Ends the whole reading, not just this line; lines before it have already been handled.
    if (line.size() > kMaxLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// hasWord: "\bword\b" somewhere in s.
bool hasWord(std::string_view s, std::string_view word) {
  // Searching again from at + 1 finds later occurrences. In "NoPrivacy Privacy" the first match
  // fails its boundary check and the second passes.
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    bool before = at == 0 || !isWordChar(s[at - 1]);
    bool after = at + word.size() == s.size() || !isWordChar(s[at + word.size()]);
    if (before && after) return true;
  }
  return false;
}

// An empty string is not all NUL.
bool allNUL(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

}  // namespace

// Channels are 5 MHz apart from 2412: (2437 - 2412) / 5 + 1 = 6. Integer division puts in-between
// values on the lower channel, so 2414 gives 1. 2484 breaks the spacing and is special-cased to
// 14.
int freqToChannel(int mhz) {
  if (mhz < 2412 || mhz > 2484) return 0;
  if (mhz == 2484) return 14;
  return (mhz - 2412) / 5 + 1;
}

// Only a complete "\x" followed by two hex digits is decoded, so the escape needs four bytes.
// "\xZZ" and a trailing "\x4" are copied as they are. Hex digits of either case are accepted.
std::string decodeSSID(std::string_view p) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 3 < p.size() && p[i + 1] == 'x' && hex(p[i + 2]) >= 0 && hex(p[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(p[i + 2]) * 16 + hex(p[i + 3])));
      i += 3;
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

// Rejects stray continuation bytes, leads of five bytes or more, truncated sequences, overlong
// forms, surrogates and values above U+10FFFF. For example, C0 80 decodes to 0, which is below the
// two-byte minimum of 0x80, so it fails.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the number of continuation bytes. A three-byte sequence must reach at least
    // 0x800.
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Works on raw bytes, so it can be called on text that is not UTF-8. It finds C0 controls, DEL,
// and C1 controls in their UTF-8 form.
bool hasControlChar(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// 32 bytes is the longest SSID that 802.11 allows.
bool joinableName(std::string_view ssid) {
  return !ssid.empty() && ssid.size() <= 32 && validUTF8(ssid) && !hasControlChar(ssid);
}

// The output is ASCII except for the valid multi-byte sequences it copies, so it is valid UTF-8
// and can go into JSON or a log line. For example, x, newline, y, ESC becomes "x\ny\x1b" in
// quotes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c), ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c), ++i;
    } else {
      // One UTF-8 sequence as it is, a C1 control as \u00XX, a stray
      // byte as \xXX.
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      std::string_view seq = s.substr(i, n);
      // The size check rejects a sequence cut off by the end of the string.
      if (n > 1 && seq.size() == n && validUTF8(seq)) {
        if (c == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F)
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(seq[1]));
        else
          out += seq;
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c), ++i;
      }
    }
  }
  out += '"';
  return out;
}

// Removes the quotes that `quote` adds, so "bad\xff" comes out as bad\xff without quotes.
std::string shown(std::string_view s) {
  if (validUTF8(s) && !hasControlChar(s)) return std::string(s);
  std::string q = quote(s);
  return q.substr(1, q.size() - 2);
}

// Lines before the first "BSS " line are ignored. Each "BSS " line closes the current block and
// opens a new one, and the last block is pushed after the reading ends.
std::vector<bss> scanBlocks(std::string_view text) {
  std::vector<bss> blocks;
  std::optional<bss> cur;
  eachLine(text, [&](std::string_view line) {
    // Only an unindented "BSS " starts a block. Field lines are tab-indented and matched through
    // `afterKey`, which skips leading space.
    if (line.substr(0, 4) == "BSS ") {
      if (cur) blocks.push_back(*cur);
      cur = bss{};
      return;
    }
    if (!cur) return;
    // An empty value leaves the name empty. A later SSID line in the same block overwrites the
    // earlier one.
    if (auto r = afterKey(line, "SSID:")) {
      std::string v = base::trimSpace(skipSpace(*r));
      if (!v.empty()) {
        std::string name = decodeSSID(v);
        // Names made wholly of NUL bytes are treated as hidden and become empty, so `parseScan`
        // drops them.
        if (allNUL(name)) name.clear();  // a hidden network
        // An unreadable name keeps the ASCII form "iw" printed, such as "raw\xff". That form
        // cannot be mistaken for a real name and stays valid in JSON.
        if (!name.empty() && (!validUTF8(name) || hasControlChar(name))) {
          cur->unreadableName = true;
          cur->net.ssid = v;  // shown as "iw" printed it
        } else {
          cur->unreadableName = false;
          cur->net.ssid = name;
        }
      }
    } else if (auto r = afterKey(line, "freq:")) {
      // Only the leading digits count, so "2437.0" reads 2437. A 5 GHz frequency gives channel 0,
      // but the raw frequency is kept so that `parseScan` can pick the 5 GHz sentence.
      std::string_view d = skipSpace(*r);
      size_t n = 0;
      while (n < d.size() && isDigit(d[n])) ++n;
      if (auto f = atoiWhole(d.substr(0, n))) {
        cur->freq = *f;
        cur->net.channel = freqToChannel(*f);
      }
    } else if (auto r = afterKey(line, "signal:")) {
      std::string_view d = skipSpace(*r);
      // Takes an optional minus sign, then digits and dots. strtod must consume all of it or the
      // signal is 0, so "-.." gives 0 and "-70.00" gives -70.
      size_t n = (!d.empty() && d[0] == '-') ? 1 : 0;
      size_t start = n;
      while (n < d.size() && (isDigit(d[n]) || d[n] == '.')) ++n;
      if (n > start) {
        std::string num(d.substr(0, n));
        char* end = nullptr;
        double v = std::strtod(num.c_str(), &end);
        cur->net.signal = (end == num.c_str() + num.size()) ? v : 0;
      }
    } else if (auto r = afterKey(line, "capability:")) {
      // Privacy must appear as a whole word. Any RSN or WPA line also marks the block secured.
      if (hasWord(*r, "Privacy")) cur->net.secured = true;
    } else if (afterKey(line, "RSN:") || afterKey(line, "WPA:")) {
      cur->net.secured = true;
    }
  });
  if (cur) blocks.push_back(*cur);
  return blocks;
}

namespace {
// A case-sensitive prefix match; a name equal to the bare prefix also matches.
bool isBackpackName(std::string_view ssid) { return ssid.substr(0, kBackpackPrefix.size()) == kBackpackPrefix; }
}  // namespace

// Backpacks are kept only with a readable, joinable name and a known channel. Channel 14 passes
// because only 0 is checked. A backpack replaces the current best only with a strictly stronger
// signal, so ties keep the first.
std::optional<backpack> parseScanForBackpack(std::string_view text) {
  std::optional<backpack> best;
  for (const auto& b : scanBlocks(text)) {
    if (b.unreadableName || !isBackpackName(b.net.ssid) || b.net.channel == 0 || !joinableName(b.net.ssid)) continue;
    if (!best || b.net.signal > best->Signal) best = backpack{b.net.ssid, b.net.channel, b.net.signal};
  }
  return best;
}

// Hidden names, backpacks and the own access point are dropped. The remaining blocks are merged by
// name, each is explained, and the list is sorted. An empty `ownSSID` filters nothing.
std::vector<Network> parseScan(std::string_view text, const std::string& ownSSID, int apChannel) {
  std::vector<bss> kept;
  for (auto& b : scanBlocks(text)) {
    const std::string& name = b.net.ssid;
    // An unreadable name is never taken for a backpack, even when its printed form starts with the
    // prefix.
    if (name.empty() || (!b.unreadableName && isBackpackName(name)) || (!ownSSID.empty() && name == ownSSID))
      continue;
    // A linear search over the kept blocks; names compare byte for byte.
    auto same = std::find_if(kept.begin(), kept.end(), [&](const bss& k) { return k.net.ssid == name; });
    if (same == kept.end()) {
      kept.push_back(b);
      continue;
    }
    // A block with a known channel always replaces one without. Between blocks alike in this, the
    // stronger signal wins. So Home at -70 on channel 6 beats Home at -40 on 5180 MHz.
    bool haveKnown = same->net.channel != 0, newKnown = b.net.channel != 0;
    if (haveKnown != newKnown) {
      if (newKnown) *same = b;
    } else if (b.net.signal > same->net.signal) {
      *same = b;
    }
  }
  std::vector<Network> out;
  for (auto& b : kept) {
    Network n = b.net;
    // The checks run in this order: unreadable name, disallowed channel, joinable, 5 GHz, unknown
    // channel. Only the joinable branch sets `joinable`; the others leave it false.
    if (b.unreadableName) {
      n.joinable = false;
      n.why = "The Vevaruri cannot read this network's name, so it will not try to join it.";
    } else if (n.channel != 0 && !channelAllowed(n.channel)) {
      n.joinable = false;
      n.why = fmt::format(
          "This network is on Wi-Fi channel {}. The Vevaruri only uses channels 1 to 11, because those work "
          "everywhere in the world, so it will not join it.",
          n.channel);
    } else if (n.channel != 0) {
      n.joinable = true;
      // An access point on channel 0 never asks for a move. Otherwise any other channel does: 11
      // against 6 does.
      n.needsMove = apChannel != 0 && apChannel != n.channel;
    } else if (b.freq >= 5000) {
      n.why =
          "This network is on the 5 GHz band. The Vevaruri's own Wi-Fi is 2.4 GHz and it has one radio, so it cannot "
          "be on both. Most routers offer the same network on 2.4 GHz as well — switch that on in the router and it "
          "will appear here.";
    } else {
      n.why = "The Vevaruri could not tell which channel this network is on, so it will not try to join it.";
    }
    out.push_back(std::move(n));
  }
  // Strongest first, and an equal signal falls back to byte order of the names, so Alpha comes
  // before Zed.
  std::stable_sort(out.begin(), out.end(), [](const Network& a, const Network& b) {
    if (a.signal != b.signal) return a.signal > b.signal;
    return a.ssid < b.ssid;
  });
  return out;
}

// A run error's message passes through unchanged. A timeout is checked before the exit code, which
// a timed-out run does not usefully set. Unlisted codes are reported as the errno 256 - code: 161
// gives 95.
std::string scanFailureReason(const base::Result<base::RunResult>& run) {
  if (!run) return run.error().message();
  if (run->timedOut)
    return fmt::format("it did not finish within {}s — the radio is busy serving the Vevaruri's own Wi-Fi",
                       std::chrono::duration_cast<std::chrono::seconds>(kScanDeadline).count());
  int code = run->exitCode;
  switch (code) {
    case 156:
      return "the Wi-Fi interface was down when we looked. The Vevaruri brings it up and looks again";
    case 240:
      return "the radio was busy with another scan, so this one was refused. Nothing is wrong; the Vevaruri looks "
             "again every twenty seconds";
    case 254:
    case 255:
      return fmt::format("the scan was refused (code {}). This one does not clear by itself and needs looking at",
                         code);
    default:
      return fmt::format(
          "the scan failed with an unrecognised code {}. `iw` reports the negated errno, so this is errno {}", code,
          256 - code);
  }
}

// Without "type AP" anywhere the info stays empty. The ssid is the text after the four letters
// "ssid", trimmed and then decoded, so spaces inside the name and an escaped trailing space
// survive. The channel is the first field after the key, and anything that is not a whole number
// gives 0.
APInfo parseAPInfo(std::string_view text) {
  APInfo info;
  if (text.find("type AP") == std::string_view::npos) return info;
  eachLine(text, [&](std::string_view raw) {
    std::string line = base::trimSpace(raw);
    auto f = fields(line);
    // A key with no value is ignored.
    if (f.size() < 2) return;
    if (f[0] == "ssid") {
      info.ssid = decodeSSID(base::trimSpace(std::string_view(line).substr(4)));
    } else if (f[0] == "channel") {
      info.channel = atoiWhole(f[1]).value_or(0);
    }
  });
  return info;
}

// "Not connected" anywhere means unlinked. Otherwise the link counts only when an SSID line holds
// a non-empty name, and the last such line wins.
std::pair<bool, std::string> parseLink(std::string_view text) {
  if (text.find("Not connected") != std::string_view::npos) return {false, ""};
  std::string ssid;
  eachLine(text, [&](std::string_view raw) {
    std::string line = base::trimSpace(raw);
    if (line.rfind("SSID:", 0) == 0) ssid = decodeSSID(base::trimSpace(std::string_view(line).substr(5)));
  });
  return {!ssid.empty(), ssid};
}

// Only lines of exactly two fields count, and ap0 is excluded. Sorting picks the lowest name in
// byte order, so "wlan0" is chosen over "wlx00".
std::optional<std::string> parseInterfaces(std::string_view text) {
  std::vector<std::string> names;
  eachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() == 2 && f[0] == "Interface" && f[1] != kAPInterface) names.emplace_back(f[1]);
  });
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names.front();
}

// Missing or null keys leave "" and 0, which then fail the name and channel checks. Extra keys are
// ignored.
base::Result<intent> parseIntent(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    return base::Error(std::string("not JSON: ") + e.what());
  }
  if (!j.is_object()) return base::Error("not a JSON object");
  intent w;
  if (auto it = j.find("ssid"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error("ssid is not a string");
    w.ssid = it->get<std::string>();
  }
  if (auto it = j.find("channel"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Error("channel is not a whole number");
    long long c = it->get<long long>();
    // Values far outside int's range become -1 before the narrowing cast, so they fail
    // `channelAllowed` instead of wrapping.
    w.channel = (c < -1000000 || c > 1000000) ? -1 : static_cast<int>(c);
  }
  if (!joinableName(w.ssid)) return base::Error("it names no network the Vevaruri can join");
  if (!channelAllowed(w.channel)) return base::errorf("channel {} is outside 1 to 11", w.channel);
  return w;
}

// ordered_json keeps ssid first, and the output is compact. The replace handler substitutes U+FFFD
// for invalid UTF-8 in the name instead of throwing.
std::string encodeIntent(const intent& w) {
  json j = json::object();
  j["ssid"] = w.ssid;
  j["channel"] = w.channel;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Prefix 0 needs its own mask, because shifting a 32-bit value by 32 is undefined. A /24 gives
// 0xFFFFFF00.
bool IPv4Net::contains(uint32_t ip) const {
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return (ip & mask) == (addr & mask);
}

// inet_pton's network byte order is converted to host order to match `addr`. Text that does not
// parse is not contained.
bool IPv4Net::contains(std::string_view dotted) const {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(dotted).c_str(), &a) != 1) return false;
  return contains(ntohl(a.s_addr));
}

const IPv4Net& backpackNetwork() {
  static const IPv4Net net = [] {
    std::string_view s = kBackpackAddress;
    size_t slash = s.find('/');
    IPv4Net n;
    in_addr a{};
    inet_pton(AF_INET, std::string(s.substr(0, slash)).c_str(), &a);
    n.prefix = atoiWhole(s.substr(slash + 1)).value_or(32);
    uint32_t mask = n.prefix == 0 ? 0 : ~uint32_t(0) << (32 - n.prefix);
    n.addr = ntohl(a.s_addr) & mask;
    return n;
  }();
  return net;
}

}  // namespace netmgr
