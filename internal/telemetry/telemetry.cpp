#include "telemetry/telemetry.h"

#include "base/netaddr.h"
#include "base/text.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace telemetry {

namespace {

// The CRC table of CRC-8/DVB-S2, built once.
constexpr std::array<uint8_t, 256> makeCrcTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint8_t c = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; b++) c = (c & 0x80) ? static_cast<uint8_t>((c << 1) ^ 0xD5) : static_cast<uint8_t>(c << 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint8_t, 256> crcTable = makeCrcTable();

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline int16_t sbe16(const uint8_t* p) { return static_cast<int16_t>(be16(p)); }
inline int32_t sbe32(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
}
inline int s8(uint8_t b) { return static_cast<int8_t>(b); }

bool isSync(uint8_t b) { return b == 0xC8 || b == 0xEA || b == 0xEC || b == 0xEE; }

// The telemetry groups, in the order of Have's fields.
constexpr int kGroups = 6;

// groupOf is the group of a frame type; -1 for a type of no group.
int groupOf(uint8_t type) {
  switch (type) {
    case 0x08: return 0;  // battery
    case 0x02: return 1;  // gps
    case 0x09: return 2;  // baro
    case 0x1E: return 3;  // attitude
    case 0x21: return 4;  // mode
    case 0x14: return 5;  // link
    default: return -1;
  }
}

bool& flagOf(Have& h, int group) {
  switch (group) {
    case 0: return h.battery;
    case 1: return h.gps;
    case 2: return h.baro;
    case 3: return h.attitude;
    case 4: return h.mode;
    default: return h.link;
  }
}

// expire forgets the groups of t that are overdue at now by their own
// rhythm, so that a radio that stops sending one group (a lost GPS module)
// does not show its last values as current, and every group once the link
// is offline; a group forgotten starts its rhythm afresh.
void expire(Telemetry& t, std::array<GroupAge, kGroups>& ages, bool online, base::MonoTime now) {
  Have stale;
  for (int g = 0; g < kGroups; g++) {
    if (!online || (flagOf(t.have, g) && now - ages[g].at >= ages[g].staleAfter())) {
      flagOf(stale, g) = true;
      ages[g] = GroupAge{};
    }
  }
  if (stale.any()) t.forget(stale);
}

// kIgnoredLogged: at most this many ignored senders are logged while one
// is followed.
constexpr size_t kIgnoredLogged = 16;

}  // namespace

uint8_t crc8(const uint8_t* p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; i++) crc = crcTable[crc ^ p[i]];
  return crc;
}

int txPowerMw(uint8_t index) {
  static constexpr int table[] = {0, 10, 25, 100, 500, 1000, 2000, 250, 50};
  return index < std::size(table) ? table[index] : 0;
}

void GroupAge::refresh(base::MonoTime t, uint64_t seq) {
  if (seq == datagram) return;
  if (datagram != 0) {
    for (int i = kGroupGaps - 1; i > 0; i--) gaps[i] = gaps[i - 1];
    gaps[0] = t - at;
    known = std::min(known + 1, kGroupGaps);
  }
  at = t;
  datagram = seq;
}

base::Duration GroupAge::staleAfter() const {
  if (known == 0) return kGroupStaleMax;
  base::Duration longest = *std::max_element(gaps.begin(), gaps.begin() + known);
  return std::clamp<base::Duration>(3 * longest, kFreshFor, kGroupStaleMax);
}

void Telemetry::forget(const Have& g) {
  if (g.battery) {
    have.battery = false;
    voltageV = currentA = 0;
    usedMAh = batteryPct = 0;
  }
  if (g.gps) {
    have.gps = false;
    hasGps = false;
    lat = lon = groundMs = headingDeg = 0;
    altM = sats = 0;
  }
  if (g.baro) {
    have.baro = false;
    baroAltM = baroVarioMs = 0;
  }
  if (g.attitude) {
    have.attitude = false;
    pitchDeg = rollDeg = yawDeg = 0;
  }
  if (g.mode) {
    have.mode = false;
    flightMode.clear();
  }
  if (g.link) {
    have.link = false;
    uplinkRssiDbm = uplinkLq = uplinkSnr = downlinkRssiDbm = downlinkLq = txPowerMw = 0;
  }
}

nlohmann::ordered_json jsonNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0)
    return static_cast<int64_t>(v);
  return v;
}

void to_json(nlohmann::ordered_json& j, const Have& h) {
  j = nlohmann::ordered_json::object();
  j["battery"] = h.battery;
  j["gps"] = h.gps;
  j["baro"] = h.baro;
  j["attitude"] = h.attitude;
  j["mode"] = h.mode;
  j["link"] = h.link;
}

void to_json(nlohmann::ordered_json& j, const Telemetry& t) {
  j = nlohmann::ordered_json::object();
  j["online"] = t.online;
  j["source"] = t.source;
  j["ageMs"] = t.ageMs;
  j["updated"] = t.updated;
  j["voltageV"] = jsonNumber(t.voltageV);
  j["currentA"] = jsonNumber(t.currentA);
  j["usedMAh"] = t.usedMAh;
  j["batteryPct"] = t.batteryPct;
  j["hasGps"] = t.hasGps;
  j["lat"] = jsonNumber(t.lat);
  j["lon"] = jsonNumber(t.lon);
  j["altM"] = t.altM;
  j["groundMs"] = jsonNumber(t.groundMs);
  j["headingDeg"] = jsonNumber(t.headingDeg);
  j["sats"] = t.sats;
  j["baroAltM"] = jsonNumber(t.baroAltM);
  j["baroVarioMs"] = jsonNumber(t.baroVarioMs);
  j["pitchDeg"] = jsonNumber(t.pitchDeg);
  j["rollDeg"] = jsonNumber(t.rollDeg);
  j["yawDeg"] = jsonNumber(t.yawDeg);
  j["flightMode"] = t.flightMode;
  j["uplinkRssiDbm"] = t.uplinkRssiDbm;
  j["uplinkLq"] = t.uplinkLq;
  j["uplinkSnr"] = t.uplinkSnr;
  j["downlinkRssiDbm"] = t.downlinkRssiDbm;
  j["downlinkLq"] = t.downlinkLq;
  j["txPowerMw"] = t.txPowerMw;
  j["have"] = t.have;
}

std::string rfc3339Local(base::WallTime t, int fracDigits) { return base::rfc3339Local(t, fracDigits); }

bool framePossible(uint8_t type, const uint8_t* p, size_t n) {
  switch (type) {
    case 0x02:  // GPS: degrees × 10^7, course in hundredths of a degree
      return n >= 15 && std::abs(int64_t(sbe32(p))) <= 900000000 && std::abs(int64_t(sbe32(p + 4))) <= 1800000000 &&
             be16(p + 10) <= 36000;
    case 0x08:  // battery: decivolts, percent
      return n >= 8 && be16(p) <= 2000 && p[7] <= 100;
    case 0x09:  // barometer: every value is an altitude
      return n >= 2;
    case 0x14:  // link statistics: link qualities in percent
      return n >= 10 && p[2] <= 100 && p[8] <= 100;
    case 0x1E:  // attitude, 1/10000 rad: pitch within ±π/2, roll within ±π
      return n >= 6 && std::abs(sbe16(p)) <= 15708 && std::abs(sbe16(p + 2)) <= 31416;
    case 0x21: {  // flight mode: printable text, then its zero byte, last
      if (n < 2 || p[n - 1] != 0) return false;
      for (size_t i = 0; i + 1 < n; i++)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
      return true;
    }
    default:
      return false;
  }
}

// ---- Monitor: decoding ----

// Datagram is what one datagram has shown so far, and where its accepted
// frames go.
struct Monitor::Datagram {
  base::MonoTime at{};  // its arrival
  uint64_t seq = 0;     // its number
  bool inRun = false;   // follows the run's latest datagram within the window
  size_t covered = 0;   // bytes of frames whose checksum matched, envelopes included
  int accepted = 0;
  Telemetry* target = nullptr;
  GroupTimes* targetFresh = nullptr;
};

void Monitor::consume(const uint8_t* b, size_t n, std::string_view sender) {
  // Read the clocks before taking the lock; they are the datagram's arrival.
  base::MonoTime mono = opts_.clock->mono();
  base::WallTime wall = opts_.clock->now();
  const std::string host = base::hostOf(sender);
  std::string ignored;  // the log line of an ignored sender
  {
    std::unique_lock lock(mu);
    Datagram d;
    d.at = mono;
    d.seq = ++datagramSeq;
    const bool followed = following && followedSends(sender, host, mono);
    if (following && !followed && mono - fromAt < kRunWindow) {
      // Another radio while one is followed: its frames are read into a
      // scratch copy only to tell it from noise for the log.
      Telemetry scratch;
      GroupTimes scratchFresh{};
      d.target = &scratch;
      d.targetFresh = &scratchFresh;
      scan(b, n, d);
      // A radio is its address, unless it shares the followed one.
      std::string radio = host == fromHost ? std::string(sender) : host;
      if (d.accepted > 0 && ignoredLogged.size() < kIgnoredLogged && ignoredLogged.insert(std::move(radio)).second)
        ignored = fmt::format("telemetry: ignoring the frames from {} — following {} until it falls silent", sender,
                              from);
    } else {
      consumeFollowed(b, n, sender, host, followed, wall, d);
    }
  }
  if (!ignored.empty()) opts_.logf.line(ignored);
}

Monitor::Shown Monitor::shown() const {
  return Shown{cur, fresh, seen, last, lastWall, runOpen, runAt, pending, pendingFresh, fromAt};
}

void Monitor::show(Shown s) {
  cur = std::move(s.cur);
  fresh = s.fresh;
  seen = s.seen;
  last = s.last;
  lastWall = s.lastWall;
  runOpen = s.runOpen;
  runAt = s.runAt;
  pending = std::move(s.pending);
  pendingFresh = s.pendingFresh;
  fromAt = s.fromAt;
}

bool Monitor::followedSends(std::string_view sender, std::string_view host, base::MonoTime mono) {
  if (sender == from) return true;
  if (portsApart || host != fromHost) return false;
  if (beforeMove && sender == movedFrom && mono - movedAt < kRunWindow) {
    // The port the radio left sends again: two radios share the address.
    // The first is followed again with what it had shown; the other's
    // frames since the move are gone.
    show(std::move(*beforeMove));
    beforeMove.reset();
    from = movedFrom;
    portsApart = true;
    ignoredLogged.clear();
    return true;
  }
  // The radio sends from a new port; what it has shown is kept aside until
  // the port it left has been quiet for the window.
  beforeMove = shown();
  movedFrom = from;
  movedAt = mono;
  from = std::string(sender);
  return true;
}

void Monitor::consumeFollowed(const uint8_t* b, size_t n, std::string_view sender, std::string_view host,
                              bool followed, base::WallTime wall, Datagram& d) {
  const base::MonoTime mono = d.at;
  const bool newSender = !followed;
  if (newSender) {
    // Nothing of another sender's run carries over.
    runOpen = false;
    pending.reset();
  }
  // Groups that went stale are gone before a new run copies the readings.
  expire(cur, fresh, seen && mono - last < kFreshFor, mono);
  d.inRun = runOpen && mono - runAt < kRunWindow;
  if (!d.inRun) pending.reset();
  scan(b, n, d);
  if (d.accepted > 0) {
    if (newSender) {
      following = true;
      from = std::string(sender);
      fromHost = std::string(host);
      portsApart = false;
      beforeMove.reset();
      ignoredLogged.clear();
    }
    // Only accepted frames keep the radio followed: its noise and its
    // impossible frames do not.
    fromAt = mono;
    if (d.inRun) {
      // The second datagram of a run, or a later one: show its frames and
      // any that waited.
      if (pending) {
        cur = std::move(*pending);
        fresh = pendingFresh;
        pending.reset();
      }
      cur.source = from;
      seen = true;
      last = mono;
      lastWall = wall;
    }
    runOpen = true;
    runAt = mono;
  } else if (d.covered < n) {
    // Bytes that are no frame, and nothing accepted: noise.
    runOpen = false;
    pending.reset();
  }
  if (beforeMove && mono - movedAt >= kRunWindow) beforeMove.reset();
}

void Monitor::scan(const uint8_t* b, size_t n, Datagram& d) {
  size_t i = 0;
  while (i < n) {
    // MSP v2 envelope around one CRSF frame: "$X" + direction, flag,
    // function (2), size (2, little-endian), payload, checksum.
    if (n - i >= 8 && b[i] == '$' && b[i + 1] == 'X' && (b[i + 2] == '<' || b[i + 2] == '>' || b[i + 2] == '!')) {
      size_t size = static_cast<size_t>(b[i + 6]) | (static_cast<size_t>(b[i + 7]) << 8);
      if (size >= 4 && 9 + size <= n - i) {
        if (decodeCRSFFrame(b + i + 8, size, d)) d.covered += 9 + size;
        i += 9 + size;
      } else {
        i++;
      }
      continue;
    }
    if (isSync(b[i]) && i + 1 < n) {
      size_t len = b[i + 1];
      if (len >= 2 && len <= 62 && len + 2 <= n - i) {
        if (decodeCRSFFrame(b + i, len + 2, d)) d.covered += len + 2;
        i += len + 2;
        continue;
      }
    }
    i++;
  }
}

bool Monitor::decodeCRSFFrame(const uint8_t* f, size_t size, Datagram& d) {
  if (size < 4) return false;
  size_t len = f[1];
  if (len < 2 || size < len + 2) return false;
  if (crc8(f + 2, len - 1) != f[len + 1]) return false;
  decode(f[2], f + 3, len - 2, d);
  return true;
}

void Monitor::decode(uint8_t type, const uint8_t* p, size_t n, Datagram& d) {
  // Only a frame of a known type with its whole payload and possible
  // values is taken: any other frame that passed the 8-bit check may be
  // noise that matched by chance.
  if (!framePossible(type, p, n)) return;
  const int group = groupOf(type);
  if (flagOf(suppress, group)) return;
  d.accepted++;
  if (!d.target) {
    // Outside a run the frames wait beside the values shown.
    if (!d.inRun && !pending) {
      pending = cur;
      pendingFresh = fresh;
    }
    d.target = pending ? &*pending : &cur;
    d.targetFresh = pending ? &pendingFresh : &fresh;
  }
  (*d.targetFresh)[group].refresh(d.at, d.seq);
  Telemetry& t = *d.target;
  switch (type) {
    case 0x02:  // GPS
      t.have.gps = true;
      t.hasGps = true;
      t.lat = sbe32(p) / 10000000.0;
      t.lon = sbe32(p + 4) / 10000000.0;
      t.groundMs = be16(p + 8) / 36.0;
      t.headingDeg = be16(p + 10) / 100.0;
      t.altM = static_cast<int>(be16(p + 12)) - 1000;
      t.sats = p[14];
      break;
    case 0x08:  // battery
      t.have.battery = true;
      t.voltageV = be16(p) / 10.0;
      t.currentA = be16(p + 2) / 10.0;
      t.usedMAh = static_cast<int>((uint32_t(p[4]) << 16) | (uint32_t(p[5]) << 8) | p[6]);
      t.batteryPct = p[7];
      break;
    case 0x09: {  // barometric altitude and vertical speed
      t.have.baro = true;
      uint16_t v = be16(p);
      if (v & 0x8000)
        t.baroAltM = v & 0x7FFF;
      else
        t.baroAltM = (static_cast<int>(v) - 10000) / 10.0;
      if (n >= 3) {
        int s = s8(p[2]);
        double mag = std::exp(0.026 * std::abs(s)) - 1;
        t.baroVarioMs = s > 0 ? mag : (s < 0 ? -mag : 0.0);
      }
      break;
    }
    case 0x14:  // link statistics
      t.have.link = true;
      t.uplinkRssiDbm = s8(p[0]);
      t.uplinkLq = p[2];
      t.uplinkSnr = s8(p[3]);
      t.txPowerMw = txPowerMw(p[6]);
      t.downlinkRssiDbm = s8(p[7]);
      t.downlinkLq = p[8];
      break;
    case 0x1E:  // attitude, 1/10000 rad
      t.have.attitude = true;
      t.pitchDeg = -(sbe16(p) / 10000.0 * 57.29578);
      t.rollDeg = sbe16(p + 2) / 10000.0 * 57.29578;
      t.yawDeg = sbe16(p + 4) / 10000.0 * 57.29578;
      break;
    case 0x21:  // flight mode text, zero-terminated
      t.have.mode = true;
      t.flightMode.assign(reinterpret_cast<const char*>(p), n - 1);
      break;
    default:
      break;
  }
}

Telemetry Monitor::Snapshot() const {
  Telemetry t;
  GroupTimes groups;
  bool any;
  base::MonoTime at;
  base::WallTime wall;
  {
    std::shared_lock lock(mu);
    t = cur;
    groups = fresh;
    any = seen;
    at = last;
    wall = lastWall;
  }
  t.online = false;
  t.ageMs = 0;
  t.updated.clear();
  // Read after the copy, so a frame that arrived meanwhile is never
  // younger than now.
  const base::MonoTime now = opts_.clock->mono();
  if (any) {
    auto elapsed = now - at;
    t.ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    t.online = elapsed < kFreshFor;
    t.updated = rfc3339Local(wall);
  }
  expire(t, groups, t.online, now);
  return t;
}

std::optional<base::MonoTime> Monitor::OfflineAt() const {
  base::MonoTime at;
  {
    std::shared_lock lock(mu);
    if (!seen) return std::nullopt;
    at = last + kFreshFor;
  }
  if (opts_.clock->mono() >= at) return std::nullopt;
  return at;
}

void Monitor::Suppress(const Have& g) {
  std::unique_lock lock(mu);
  suppress = g;
  // A hidden group starts its rhythm afresh when it is shown again.
  auto hide = [&g](Telemetry& t, GroupTimes& ages) {
    t.forget(g);
    Have h = g;
    for (int i = 0; i < kGroups; i++)
      if (flagOf(h, i)) ages[i] = GroupAge{};
  };
  hide(cur, fresh);
  if (pending) hide(*pending, pendingFresh);
  if (beforeMove) {
    hide(beforeMove->cur, beforeMove->fresh);
    if (beforeMove->pending) hide(*beforeMove->pending, beforeMove->pendingFresh);
  }
}

Have Monitor::Suppressed() const {
  std::shared_lock lock(mu);
  return suppress;
}

}  // namespace telemetry
