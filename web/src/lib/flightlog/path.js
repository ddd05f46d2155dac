// Flight-path reconstruction: turns a flight's samples into a path in local
// metres with an honest height above launch, the heading rule for the
// aircraft symbol, runs and gaps, smoothing, markers, colour channels and the
// replay position. Pure computation: no drawing, no calls.
//
// Times: a sample's `tMs` counts milliseconds from the flight's origin; a
// point's `t` is the same moment in seconds. Only differences of these are
// ever used.

import { hasFootage } from './charts.js';

export { hasFootage };

export const METRES_PER_DEGREE = 111320;
export const MIN_SATS = 5;
export const RUN_GAP_S = 4;

const fin = (v) => typeof v === 'number' && Number.isFinite(v);

/** Wraps an angle into −180…180. */
export function wrap180(a) {
  return ((((a % 360) + 540) % 360) + 360) % 360 - 180;
}

/** An angle normalised to 0…360. */
export function norm360(a) {
  return ((a % 360) + 360) % 360;
}

function hasFix(s) {
  const g = s?.gps;
  return !!g && fin(g.lat) && fin(g.lon) && fin(g.sats) && g.sats >= MIN_SATS;
}

function yawOf(s) {
  const y = s?.attitude?.yawDeg;
  return fin(y) ? y : null;
}

/**
 * How the aircraft symbol is turned: {ref, offset, heading(sample)}, where
 * heading gives degrees 0…360 or null.
 */
export function headingReference(samples) {
  const list = Array.isArray(samples) ? samples : [];
  const withYaw = list.filter((s) => yawOf(s) !== null).length;
  if (withYaw < 2) {
    return {
      ref: 'gps-course',
      offset: 0,
      heading: (s) => (fin(s?.gps?.headingDeg) ? norm360(s.gps.headingDeg) : null)
    };
  }
  const offsets = [];
  for (const s of list) {
    const yaw = yawOf(s);
    const g = s?.gps;
    if (yaw === null || !hasFix(s) || !fin(g.groundMs) || g.groundMs < 5 || !fin(g.headingDeg)) continue;
    offsets.push(wrap180(g.headingDeg - yaw));
  }
  let offset = 0;
  let ref = 'fc-relative';
  if (offsets.length >= 12) {
    // Equal offsets have equal sums: weigh each distinct value once, in
    // order of first appearance so the first wins a tie.
    const counts = new Map();
    for (const o of offsets) counts.set(o, (counts.get(o) || 0) + 1);
    const values = [...counts.keys()];
    const weights = values.map((v) => counts.get(v));
    let best = Infinity;
    for (const o of values) {
      let sum = 0;
      for (let k = 0; k < values.length; k++) {
        // |wrap180(o − p)| for offsets already inside −180…180
        let d = Math.abs(o - values[k]);
        if (d > 180) d = 360 - d;
        sum += d * weights[k];
      }
      if (sum < best) {
        best = sum;
        offset = o;
      }
    }
    ref = 'fc-aligned';
  }
  return {
    ref,
    offset,
    heading: (s) => {
      const yaw = yawOf(s);
      return yaw === null ? null : norm360(yaw + offset);
    }
  };
}

function emptyResult() {
  return { points: [], src: 'gps', floor: 0, flat: false, armSegmented: false, headingRef: 'gps-course' };
}

function makePoint(s, centre, cosLat) {
  const g = s.gps;
  const num = (v) => (fin(v) ? v : null);
  return {
    t: (Number(s.tMs) || 0) / 1000,
    x: (g.lon - centre.lon) * METRES_PER_DEGREE * cosLat,
    z: -(g.lat - centre.lat) * METRES_PER_DEGREE,
    y: 0,
    agl: null,
    alt: num(g.altM),
    baroAltM: num(s.baro?.altM),
    spd: num(g.groundMs) ?? 0,
    sats: g.sats,
    hdg: null,
    suspect: false,
    inNoise: false,
    est: false,
    clamped: false,
    lq: num(s.link?.uplinkLq),
    rssi: num(s.link?.uplinkRssiDbm),
    volt: num(s.battery?.voltageV),
    batt: num(s.battery?.pct),
    sample: s
  };
}

/**
 * Arm and disarm moments of a GPS altitude trace that drops to launch height
 * on arming: {moments: [{index, kind}], airborne: [bool per point], groundAlt}.
 */
export function detectArming(points) {
  const moments = [];
  const airborne = new Array(points.length).fill(false);
  let onGround = true;
  let remembered = [];
  let groundAlt = null;
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    airborne[i] = !onGround;
    if (i + 1 >= points.length) break;
    const a = p.alt;
    const b = points[i + 1].alt;
    if (onGround) {
      if (fin(a)) remembered.push(a);
      if (!fin(a) || !fin(b)) continue;
      if (a - b >= 100 && b <= 5) {
        let ok = true;
        for (let k = i + 2; k <= i + 3 && k < points.length; k++) {
          const c = points[k].alt;
          if (!fin(c) || !(c < a - 50)) ok = false;
        }
        if (ok) {
          const sorted = [...remembered].sort((x, y) => x - y);
          groundAlt = sorted[Math.floor(sorted.length / 2)];
          onGround = false;
          moments.push({ index: i + 1, kind: 'arm' });
        }
      }
    } else if (fin(a) && fin(b) && b - a >= 100 && p.spd < 3 && points[i + 1].spd < 3 && Math.abs(b - groundAlt) <= 40) {
      onGround = true;
      remembered = [];
      moments.push({ index: i + 1, kind: 'disarm' });
    }
  }
  return { moments, airborne, groundAlt };
}

// Marks points glitched whose value jumps away from both clean neighbours in
// opposite directions. `eligible(i)` picks the points looked at, `same(i, j)`
// says whether j may serve as i's neighbour; two passes.
function neighbourGlitches(points, value, eligible, same, isGlitch) {
  for (let pass = 0; pass < 2; pass++) {
    for (let i = 0; i < points.length; i++) {
      if (!eligible(i) || points[i].suspect) continue;
      let a = -1;
      for (let j = i - 1; j >= 0; j--) {
        if (!same(i, j)) break;
        if (eligible(j) && !points[j].suspect) {
          a = j;
          break;
        }
      }
      let b = -1;
      for (let j = i + 1; j < points.length; j++) {
        if (!same(i, j)) break;
        if (eligible(j) && !points[j].suspect) {
          b = j;
          break;
        }
      }
      if (a < 0 || b < 0) continue;
      if (isGlitch(points[a], points[i], points[b], value)) points[i].suspect = true;
    }
  }
}

function opposite(d1, d2) {
  return (d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0);
}

function armSegmented(points, arming) {
  const stretch = new Array(points.length).fill(-1);
  let k = -1;
  for (let i = 0; i < points.length; i++) {
    if (arming.airborne[i] && (i === 0 || !arming.airborne[i - 1])) k++;
    if (arming.airborne[i]) stretch[i] = k;
  }
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    if (!arming.airborne[i]) continue;
    p.agl = p.alt;
    if (p.alt === 0) p.clamped = true;
  }
  neighbourGlitches(
    points,
    (p) => p.agl,
    (i) => arming.airborne[i] && !points[i].clamped && fin(points[i].agl),
    (i, j) => stretch[j] === stretch[i],
    (a, p, b) => {
      const d1 = p.agl - a.agl;
      const d2 = b.agl - p.agl;
      if (Math.abs(d1) > 75 && Math.abs(d2) > 75 && opposite(d1, d2)) return true;
      const r1 = d1 / Math.max(1e-9, p.t - a.t);
      const r2 = d2 / Math.max(1e-9, b.t - p.t);
      return Math.abs(r1) > 30 && Math.abs(r2) > 30 && opposite(r1, r2);
    }
  );
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    if (p.suspect) p.agl = null;
    if (!arming.airborne[i]) {
      p.y = 0;
      p.inNoise = true;
    } else if (p.suspect || !fin(p.agl)) {
      p.y = 0;
      p.inNoise = false;
    } else {
      p.y = p.agl;
    }
  }
  return { src: 'gps', floor: 0, flat: false, armSegmented: true };
}

/** The largest run of sorted values inside a window of `size` (earliest on a tie). */
export function densestWindow(sorted, size) {
  let bestI = 0;
  let bestJ = -1;
  let j = 0;
  for (let i = 0; i < sorted.length; i++) {
    if (j < i) j = i;
    while (j + 1 < sorted.length && sorted[j + 1] - sorted[i] <= size) j++;
    if (j - i > bestJ - bestI) {
      bestI = i;
      bestJ = j;
    }
  }
  return sorted.slice(bestI, bestJ + 1);
}

function launchFloor(points, src) {
  const altOf = (p) => (src === 'baro' ? p.baroAltM : p.alt);
  const trusted = (p) => (src === 'baro' ? fin(p.baroAltM) : fin(p.alt) && p.sats >= 8);
  const trustedPts = points.filter(trusted);
  let basis;
  if (trustedPts.length < 3) basis = points.filter((p) => fin(altOf(p)) || fin(p.alt));
  else {
    const slow = trustedPts.filter((p) => p.spd < 2);
    basis = slow.length >= 5 ? slow : trustedPts;
  }
  const alts = basis
    .map((p) => (fin(altOf(p)) ? altOf(p) : p.alt))
    .filter(fin)
    .sort((a, b) => a - b);
  const win = densestWindow(alts, 30);
  const launch = win.length ? win[Math.floor(win.length / 2)] : 0;
  let band = 1;
  if (src === 'gps') {
    let far = 0;
    for (const a of win) far = Math.max(far, Math.abs(a - launch));
    band = Math.min(20, Math.max(6, Math.ceil(far)));
  }
  for (const p of points) p.agl = trusted(p) ? altOf(p) - launch : null;

  if (src === 'gps') {
    let minX = Infinity, maxX = -Infinity, minZ = Infinity, maxZ = -Infinity;
    for (const p of points) {
      minX = Math.min(minX, p.x);
      maxX = Math.max(maxX, p.x);
      minZ = Math.min(minZ, p.z);
      maxZ = Math.max(maxZ, p.z);
    }
    const span = Math.max(maxX - minX, maxZ - minZ);
    let moving = points.findIndex((p) => p.spd >= 3);
    if (moving < 0) moving = points.length;
    points.forEach((p, i) => {
      if (launch > 100 && fin(p.alt) && p.alt < 40) p.suspect = true;
      else if (span < 300 && fin(p.agl) && p.agl < -band) p.suspect = true;
      else if (i < moving && fin(p.agl) && Math.abs(p.agl) > band) p.suspect = true;
    });
    neighbourGlitches(
      points,
      null,
      (i) => fin(points[i].agl),
      () => true,
      (a, p, b) => {
        const d1 = p.agl - a.agl;
        const d2 = b.agl - p.agl;
        return Math.abs(d1) > 80 && Math.abs(d2) > 80 && opposite(d1, d2);
      }
    );
    for (const p of points) if (p.suspect) p.agl = null;
  }

  // Fill missing heights from the nearest readings in time.
  const known = [];
  points.forEach((p, i) => {
    if (fin(p.agl)) known.push(i);
  });
  if (known.length) {
    let k = 0;
    points.forEach((p, i) => {
      if (p.suspect || fin(p.agl)) return;
      while (k < known.length && known[k] < i) k++;
      const before = k > 0 ? points[known[k - 1]] : null;
      const after = k < known.length ? points[known[k]] : null;
      if (before && after) {
        const dt = after.t - before.t;
        const f = dt > 0 ? (p.t - before.t) / dt : 0;
        p.agl = before.agl + (after.agl - before.agl) * f;
      } else p.agl = (before || after).agl;
      p.est = true;
    });
  }
  const clean = points.filter((p) => !p.suspect && !p.est && fin(p.agl));
  const flat = clean.length === 0 || !clean.some((p) => p.agl > band);
  for (const p of points) {
    if (p.suspect || !fin(p.agl)) {
      p.y = 0;
      p.inNoise = !p.suspect;
    } else if (flat || (p.agl >= -band && p.agl <= 0)) {
      p.y = 0;
      p.inNoise = !p.est;
    } else {
      p.y = p.agl;
    }
  }
  return { src, floor: band, flat, armSegmented: false };
}

/** The flight's path: {points, src, floor, flat, armSegmented, headingRef}. */
export function reconstructFlightPath(samples) {
  const list = Array.isArray(samples) ? samples : [];
  const fixes = list.filter(hasFix);
  if (fixes.length < 2) return emptyResult();
  let lat = 0;
  let lon = 0;
  for (const s of fixes) {
    lat += s.gps.lat;
    lon += s.gps.lon;
  }
  const centre = { lat: lat / fixes.length, lon: lon / fixes.length };
  const cosLat = Math.cos((centre.lat * Math.PI) / 180);
  const withBaro = fixes.filter((s) => fin(s.baro?.altM)).length;
  const src = withBaro >= 0.8 * fixes.length ? 'baro' : 'gps';

  const points = [];
  let lastKey = null;
  for (const s of fixes) {
    const key = s.gps.lat.toFixed(6) + ',' + s.gps.lon.toFixed(6);
    if (key === lastKey) continue;
    lastKey = key;
    points.push(makePoint(s, centre, cosLat));
  }

  const heading = headingReference(list);
  let prev = null;
  points.forEach((p, i) => {
    let h = heading.heading(p.sample);
    if (h === null) {
      if (i === 0) h = fin(p.sample.gps.headingDeg) ? norm360(p.sample.gps.headingDeg) : null;
      else h = prev;
    }
    p.hdg = h;
    prev = h;
  });

  let model = null;
  if (src === 'gps') {
    const arming = detectArming(points);
    if (arming.moments.length) model = armSegmented(points, arming);
  }
  if (!model) model = launchFloor(points, src);
  return { points, ...model, headingRef: heading.ref };
}

/** Runs of points at most 4 s apart, and the gaps between them as [a, b] pairs. */
export function runsAndGaps(points) {
  const runs = [];
  const gaps = [];
  let run = [];
  for (let i = 0; i < points.length; i++) {
    if (i > 0 && points[i].t - points[i - 1].t > RUN_GAP_S) {
      gaps.push([points[i - 1], points[i]]);
      runs.push(run);
      run = [];
    }
    run.push(points[i]);
  }
  if (run.length) runs.push(run);
  return { runs, gaps };
}

function dist(a, b) {
  return Math.hypot(b.x - a.x, b.y - a.y, b.z - a.z);
}

// One coordinate of a Catmull-Rom segment at knot value tt (Barry and Goldman's pyramid).
function barryGoldman(v0, v1, v2, v3, t0, t1, t2, t3, tt) {
  const a1 = ((t1 - tt) / (t1 - t0)) * v0 + ((tt - t0) / (t1 - t0)) * v1;
  const a2 = ((t2 - tt) / (t2 - t1)) * v1 + ((tt - t1) / (t2 - t1)) * v2;
  const a3 = ((t3 - tt) / (t3 - t2)) * v2 + ((tt - t2) / (t3 - t2)) * v3;
  const b1 = ((t2 - tt) / (t2 - t0)) * a1 + ((tt - t0) / (t2 - t0)) * a2;
  const b2 = ((t3 - tt) / (t3 - t1)) * a2 + ((tt - t1) / (t3 - t1)) * a3;
  return ((t2 - tt) / (t2 - t1)) * b1 + ((tt - t1) / (t2 - t1)) * b2;
}

/**
 * A run resampled with a centripetal Catmull-Rom spline: 4 points a segment
 * (at 0, ¼, ½, ¾) plus the run's last point. Heights never overshoot the
 * segment's ends; times are linear; a point is estimated when an end is.
 */
export function centripetalCatmullRom(run) {
  if (!Array.isArray(run) || run.length < 2) return (run || []).map((p) => ({ t: p.t, x: p.x, y: p.y, z: p.z, est: !!p.est }));
  const out = [];
  const n = run.length;
  for (let i = 0; i < n - 1; i++) {
    const p0 = run[i > 0 ? i - 1 : 0];
    const p1 = run[i];
    const p2 = run[i + 1];
    const p3 = run[i + 2 < n ? i + 2 : n - 1];
    const t0 = 0;
    const t1 = t0 + Math.max(Math.sqrt(dist(p0, p1)), 0.0001);
    const t2 = t1 + Math.max(Math.sqrt(dist(p1, p2)), 0.0001);
    const t3 = t2 + Math.max(Math.sqrt(dist(p2, p3)), 0.0001);
    const yLo = Math.min(p1.y, p2.y);
    const yHi = Math.max(p1.y, p2.y);
    const est = !!(p1.est || p2.est);
    for (let q = 0; q < 4; q++) {
      const u = q / 4;
      const tt = t1 + (t2 - t1) * u;
      out.push({
        t: p1.t + (p2.t - p1.t) * u,
        x: barryGoldman(p0.x, p1.x, p2.x, p3.x, t0, t1, t2, t3, tt),
        y: Math.min(yHi, Math.max(yLo, barryGoldman(p0.y, p1.y, p2.y, p3.y, t0, t1, t2, t3, tt))),
        z: barryGoldman(p0.z, p1.z, p2.z, p3.z, t0, t1, t2, t3, tt),
        est
      });
    }
  }
  const last = run[n - 1];
  out.push({ t: last.t, x: last.x, y: last.y, z: last.z, est: !!last.est });
  return out;
}

export const MARKER_ORDER = ['footage', 'clamped', 'suspect', 'weak', 'silent', 'picture'];
export const GROUND_MARKERS = new Set(['suspect', 'clamped']);

/** The marker kind of a point, or null. */
export function markerKind(p) {
  const s = p.sample || {};
  if (s.video?.online !== true) return 'picture';
  if (!s.link) return 'silent';
  if (fin(s.link.uplinkLq) && s.link.uplinkLq < 70) return 'weak';
  if (p.suspect) return 'suspect';
  if (p.clamped) return 'clamped';
  if (hasFootage(s)) return 'footage';
  return null;
}

/** One marker per stretch of same-kind points, most serious kinds last. */
export function pathMarkers(points) {
  const out = [];
  let cur = null;
  points.forEach((p, i) => {
    const kind = markerKind(p);
    if (cur && cur.kind === kind) {
      cur.count++;
      return;
    }
    cur = kind ? { kind, index: i, point: p, count: 1, ground: GROUND_MARKERS.has(kind) } : null;
    if (cur) out.push(cur);
  });
  return MARKER_ORDER.flatMap((k) => out.filter((m) => m.kind === k));
}

/** The "Colour by" choices. */
export const pathChannels = [
  { key: 'lq', label: 'Signal', unit: '%', value: (p) => p.lq },
  { key: 'rssi', label: 'RSSI', unit: 'dBm', value: (p) => p.rssi },
  { key: 'alt', label: 'Altitude', unit: 'm', value: (p) => p.y },
  { key: 'spd', label: 'Speed', unit: 'm/s', value: (p) => p.spd },
  { key: 'batt', label: 'Battery', unit: '%', value: (p) => p.batt }
];

/** A channel's range over the points: {lo, hi}, or null without readings. */
export function channelRange(points, channel) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of points) {
    const v = channel.value(p);
    if (!fin(v)) continue;
    lo = Math.min(lo, v);
    hi = Math.max(hi, v);
  }
  return lo === Infinity ? null : { lo, hi };
}

/** The channel to colour by: the chosen one when it has readings, else "alt". */
export function chooseChannel(key, points) {
  const ch = pathChannels.find((c) => c.key === key);
  if (ch && channelRange(points, ch)) return ch;
  return pathChannels.find((c) => c.key === 'alt');
}

/** The replay position shared by the page and the 3-D view. */
export class FlightPlayhead {
  constructor(t = 0) {
    this.t = t;
    this.playing = false;
    this.speed = 4;
  }
  pause() {
    this.playing = false;
  }
  seek(t) {
    this.playing = false;
    this.t = t;
  }
}

/**
 * Where the playhead is at time t (seconds): {x, y, z, hdg, fix, measured,
 * gap, t, index}. Null without points.
 */
export function playheadAt(points, t) {
  if (!points?.length) return null;
  const first = points[0];
  const last = points[points.length - 1];
  const tt = Math.min(last.t, Math.max(first.t, Number(t) || 0));
  if (points.length === 1) return { t: tt, x: first.x, y: first.y, z: first.z, hdg: first.hdg, fix: first, measured: true, gap: 0, index: 0 };
  let lo = 0;
  let hi = points.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (points[mid].t <= tt) lo = mid;
    else hi = mid;
  }
  const a = points[lo];
  const b = points[hi];
  const span = b.t - a.t;
  const f = span > 0 ? (tt - a.t) / span : 0;
  return {
    t: tt,
    x: a.x + (b.x - a.x) * f,
    y: a.y + (b.y - a.y) * f,
    z: a.z + (b.z - a.z) * f,
    hdg: a.hdg,
    fix: f < 0.5 ? a : b,
    measured: f <= 0.02 || f >= 0.98,
    gap: span,
    index: f < 0.5 ? lo : hi
  };
}
