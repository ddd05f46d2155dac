// CRSF frames as the radio's backpack sends them to the telemetry port.
function crc8(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 0x80 ? ((crc << 1) ^ 0xd5) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}
export function frame(type, payload) {
  const body = [type, ...payload];
  return Buffer.from([0xc8, payload.length + 2, ...body, crc8(body)]);
}
const u16 = (v) => [(v >> 8) & 0xff, v & 0xff];
const s32 = (v) => [(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
export const battery = (deciV, pct) => frame(0x08, [...u16(deciV), ...u16(0), 0, 0, 0, pct]);
export const link = (lq) => frame(0x14, [200, 0, lq, 10, 0, 0, 3, 200, lq, 0]);
export const attitude = (pitch, roll, yaw) => frame(0x1e, [...u16(pitch & 0xffff), ...u16(roll & 0xffff), ...u16(yaw & 0xffff)]);
// Degrees, km/h, degrees, metres, satellites.
export const gps = (lat, lon, kmh, headingDeg, altM, sats) =>
  frame(0x02, [
    ...s32(Math.round(lat * 1e7) | 0),
    ...s32(Math.round(lon * 1e7) | 0),
    ...u16(Math.round(kmh * 10)),
    ...u16(Math.round(headingDeg * 100)),
    ...u16(altM + 1000),
    sats
  ]);
// Barometric altitude in whole metres (the top bit marks whole metres).
export const baro = (metres) => frame(0x09, u16(0x8000 | metres));
