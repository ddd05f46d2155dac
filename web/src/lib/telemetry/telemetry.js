// The Telemetry page's logic: the read-outs from the status document's
// telemetry section, the home-relative track kept in the browser, its
// projection onto the canvas, and the horizon's geometry.

export const TRACK_CAP = 3000;
export const METRES_PER_DEGREE = 111320;
// Room left between the farthest point and the canvas edge, in CSS pixels.
export const TRACK_MARGIN_PX = 24;

export const LISTENING = 'No telemetry — listening on UDP :14550…';
export const WAITING_FIX = 'waiting for GPS fix…';
export const ACQUIRING = 'acquiring track…';
export const NO_GPS_YET = 'No GPS yet — the track draws itself once the aircraft reports a fix.';
export const NO_ATTITUDE = 'Attitude not reported — the horizon below is a placeholder, not a reading.';

const DASH = '—';
const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
// Rounded to d decimals, never "-0".
const fixed = (v, d) => (Number(num(v).toFixed(d)) || 0).toFixed(d);

/** The "Radio link" tiles, "—" until the link group has arrived. */
export function linkMetrics(t) {
  const on = t?.have?.link === true;
  const v = (text) => (on ? text : DASH);
  return [
    { k: 'Uplink LQ', v: v(`${num(t?.uplinkLq)}%`) },
    { k: 'Uplink RSSI', v: v(`${num(t?.uplinkRssiDbm)} dBm`) },
    { k: 'Uplink SNR', v: v(`${num(t?.uplinkSnr)} dB`) },
    { k: 'Downlink LQ', v: v(`${num(t?.downlinkLq)}%`) },
    { k: 'Downlink RSSI', v: v(`${num(t?.downlinkRssiDbm)} dBm`) },
    { k: 'TX power', v: v(`${num(t?.txPowerMw)} mW`) }
  ];
}

/** The "Aircraft" tiles: battery, GPS and mode, each "—" until its group has arrived. */
export function aircraftMetrics(t) {
  const have = t?.have ?? {};
  const bat = (text) => (have.battery === true ? text : DASH);
  const gps = (text) => (have.gps === true ? text : DASH);
  return [
    { k: 'Battery', v: bat(`${fixed(t?.voltageV, 1)} V`) },
    { k: 'Remaining', v: bat(`${num(t?.batteryPct)}%`) },
    { k: 'Current', v: bat(`${fixed(t?.currentA, 1)} A`) },
    { k: 'Used', v: bat(`${num(t?.usedMAh)} mAh`) },
    { k: 'Satellites', v: gps(String(num(t?.sats))) },
    { k: 'Altitude', v: gps(`${num(t?.altM)} m`) },
    { k: 'Speed', v: gps(`${fixed(num(t?.groundMs) * 3.6, 0)} km/h`) },
    { k: 'Heading', v: gps(`${fixed(t?.headingDeg, 0)}°`) },
    { k: 'Mode', v: have.mode === true && t?.flightMode ? String(t.flightMode) : DASH, sm: true }
  ];
}

/**
 * Which explanations the page adds around the read-outs:
 * `linkOnly` — the radio link is up but the aircraft reports nothing yet;
 * `needsGpsModule` — battery, attitude or mode without GPS;
 * `trackNote` — under the track: "freestyle" (other readings, no GPS),
 * "nogps" (nothing at all) or "" (GPS present).
 */
export function readingNotes(t) {
  const have = t?.have ?? {};
  const gps = have.gps === true;
  const others = have.battery === true || have.attitude === true || have.mode === true;
  const anything = others || have.link === true || have.baro === true;
  return {
    linkOnly: have.link === true && have.battery !== true && !gps && have.attitude !== true,
    needsGpsModule: others && !gps,
    trackNote: gps ? '' : anything ? 'freestyle' : 'nogps'
  };
}

/** A usable GPS position of the telemetry section, or null (no fix, or exactly 0,0). */
export function gpsPosition(t) {
  if (!t || (t.have?.gps !== true && t.hasGps !== true)) return null;
  const lat = Number(t.lat);
  const lon = Number(t.lon);
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  if (lat === 0 && lon === 0) return null;
  return { lat, lon };
}

/**
 * The track kept in the browser: the home point (the first usable position)
 * and at most `cap` positions, each different from the one before.
 */
export function createTrack(cap = TRACK_CAP) {
  const track = {
    home: null,
    points: [],
    /** Notes the position of one status message; true when the track changed. */
    add(t) {
      const p = gpsPosition(t);
      if (!p) return false;
      if (!track.home) track.home = p;
      const last = track.points[track.points.length - 1];
      if (last && last.lat === p.lat && last.lon === p.lon) return false;
      track.points.push(p);
      if (track.points.length > cap) track.points.splice(0, track.points.length - cap);
      return true;
    },
    reset() {
      track.home = null;
      track.points = [];
    }
  };
  return track;
}

/** Metres east and north of home. */
export function toMetres(home, p) {
  return {
    east: (p.lon - home.lon) * METRES_PER_DEGREE * Math.cos((home.lat * Math.PI) / 180),
    north: (p.lat - home.lat) * METRES_PER_DEGREE
  };
}

/**
 * The track on a square canvas of `size` CSS pixels: home at the centre,
 * north up, scaled so the farthest extent (at least 1 m) reaches the
 * half-size less the margin. `extent` is that distance in metres.
 */
export function projectTrack(home, points, size) {
  const half = size / 2;
  const metres = points.map((p) => toMetres(home, p));
  let extent = 1;
  for (const m of metres) extent = Math.max(extent, Math.abs(m.east), Math.abs(m.north));
  const scale = Math.max(half - TRACK_MARGIN_PX, 0) / extent;
  return {
    home: { x: half, y: half },
    points: metres.map((m) => ({ x: half + m.east * scale, y: half - m.north * scale })),
    extent
  };
}

/**
 * The line drawn in the canvas's middle instead of a track, or "". The first
 * fix is home itself, so there is a track only once a second position came.
 */
export function trackMessage(track) {
  if (!track.home) return WAITING_FIX;
  if (track.points.length < 2) return ACQUIRING;
  return '';
}

/** Radii of the four rings, 1/5 to 4/5 of the half-size. */
export function ringRadii(size) {
  const half = size / 2;
  return [1, 2, 3, 4].map((i) => (half * i) / 5);
}

/**
 * The horizon: the dial turns by -roll and the horizon line moves down by
 * pitch/45 of half the height; `text` is the read-out under it.
 */
export function horizon(t, size) {
  const on = t?.have?.attitude === true;
  const pitch = on ? num(t.pitchDeg) : 0;
  const roll = on ? num(t.rollDeg) : 0;
  return {
    reported: on,
    rotate: roll ? -roll : 0,
    offset: (pitch / 45) * (size / 2),
    text: on ? `P ${fixed(t.pitchDeg, 0)}° · R ${fixed(t.rollDeg, 0)}° · Y ${fixed(t.yawDeg, 0)}°` : NO_ATTITUDE
  };
}
