// CRSF frames for tests: each builder gives a whole frame with its checksum
// computed bit by bit, independent of the decoder's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace crsftesting {

using Bytes = std::vector<uint8_t>;

// refCrc is the CRC-8/DVB-S2 computed bit by bit, independent of the table.
inline uint8_t refCrc(const uint8_t* p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0xD5) : static_cast<uint8_t>(crc << 1);
  }
  return crc;
}

inline Bytes frame(uint8_t type, const Bytes& payload, uint8_t sync = 0xC8) {
  Bytes f{sync, static_cast<uint8_t>(payload.size() + 2), type};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(refCrc(f.data() + 2, f.size() - 2));
  return f;
}

// msp wraps a CRSF frame in an MSP v2 envelope with a checksum that is
// deliberately wrong.
inline Bytes msp(const Bytes& inner, char dir = '<') {
  Bytes m{'$', 'X', static_cast<uint8_t>(dir), 0, 0x11, 0x10, static_cast<uint8_t>(inner.size() & 0xFF),
          static_cast<uint8_t>(inner.size() >> 8)};
  m.insert(m.end(), inner.begin(), inner.end());
  m.push_back(0x5A);
  return m;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes u16(int v) { return {static_cast<uint8_t>((v >> 8) & 0xFF), static_cast<uint8_t>(v & 0xFF)}; }
inline Bytes s32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}

inline Bytes battery(int deciV, int deciA, int mah, int pct) {
  return frame(0x08, cat({u16(deciV), u16(deciA),
                          {static_cast<uint8_t>(mah >> 16), static_cast<uint8_t>(mah >> 8), static_cast<uint8_t>(mah)},
                          {static_cast<uint8_t>(pct)}}));
}
inline Bytes gps(int32_t lat, int32_t lon, int speed, int heading, int alt, int sats) {
  return frame(0x02, cat({s32(lat), s32(lon), u16(speed), u16(heading), u16(alt), {static_cast<uint8_t>(sats)}}));
}
inline Bytes link(int8_t rssi, int lq, int8_t snr, int power, int8_t dlRssi, int dlLq) {
  return frame(0x14, {static_cast<uint8_t>(rssi), 0, static_cast<uint8_t>(lq), static_cast<uint8_t>(snr), 0, 0,
                      static_cast<uint8_t>(power), static_cast<uint8_t>(dlRssi), static_cast<uint8_t>(dlLq), 0});
}
inline Bytes attitude(int16_t pitch, int16_t roll, int16_t yaw) {
  return frame(0x1E, cat({u16(static_cast<uint16_t>(pitch)), u16(static_cast<uint16_t>(roll)),
                          u16(static_cast<uint16_t>(yaw))}));
}

}  // namespace crsftesting
