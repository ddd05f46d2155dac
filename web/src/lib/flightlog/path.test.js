import { describe, it, expect } from 'vitest';
import {
  reconstructFlightPath,
  headingReference,
  runsAndGaps,
  centripetalCatmullRom,
  pathMarkers,
  pathChannels,
  channelRange,
  chooseChannel,
  playheadAt,
  FlightPlayhead,
  densestWindow,
  wrap180
} from './path.js';

const LAT = 47.0;
const LON = 8.0;
const M = 1 / 111320; // one metre north, in degrees

// A sample once a second at metres (east, north) from a fixed spot.
function sample(i, { east = i * 3, north = 0, alt = 500, baro, sats = 12, spd = 6, course = 90, yaw, lq = 95, online = true, tMs, ...rest } = {}) {
  const s = {
    tMs: tMs ?? i * 1000,
    video: { online, bitrateMbps: 4 },
    link: lq === null ? undefined : { uplinkLq: lq, downlinkLq: 90, uplinkRssiDbm: -60 },
    gps: { lat: LAT + north * M, lon: LON + (east * M) / Math.cos((LAT * Math.PI) / 180), altM: alt, groundMs: spd, headingDeg: course, sats },
    ...rest
  };
  if (baro !== undefined) s.baro = { altM: baro };
  if (yaw !== undefined) s.attitude = { pitchDeg: 0, rollDeg: 0, yawDeg: yaw };
  return s;
}

describe('reconstructFlightPath', () => {
  it('gives an empty result with fewer than 2 good fixes', () => {
    const r = reconstructFlightPath([sample(0), sample(1, { sats: 4 })]);
    expect(r).toEqual({ points: [], src: 'gps', floor: 0, flat: false, armSegmented: false, headingRef: 'gps-course' });
  });

  it('places points in local metres around the mean position, north as −z', () => {
    const r = reconstructFlightPath([sample(0, { east: 0, north: -50 }), sample(1, { east: 100, north: 50 })]);
    expect(r.points[0].x).toBeCloseTo(-50, 1);
    expect(r.points[0].z).toBeCloseTo(50, 1);
    expect(r.points[1].x).toBeCloseTo(50, 1);
    expect(r.points[1].z).toBeCloseTo(-50, 1);
    expect(r.points[1].t).toBe(1);
  });

  it('drops repeated positions', () => {
    const r = reconstructFlightPath([sample(0, { east: 0 }), sample(1, { east: 0 }), sample(2, { east: 5 })]);
    expect(r.points.map((p) => p.t)).toEqual([0, 2]);
  });

  it('uses the arm-segmented model when the GPS altitude drops at take-off and jumps back at landing', () => {
    const s = [];
    for (let i = 0; i < 5; i++) s.push(sample(i, { alt: 350, spd: 0, east: i }));
    const heights = [2, 10, 30, 60, 80, 60, 30, 10, 3];
    heights.forEach((h, k) => s.push(sample(5 + k, { alt: h, east: 10 + k * 8, spd: k === heights.length - 1 ? 1 : 6 })));
    for (let i = 0; i < 4; i++) s.push(sample(14 + i, { alt: 352, spd: 0, east: 90 + i }));
    const r = reconstructFlightPath(s);
    expect(r.armSegmented).toBe(true);
    expect(r.src).toBe('gps');
    expect(r.floor).toBe(0);
    const ys = r.points.map((p) => p.y);
    expect(ys.slice(0, 5)).toEqual([0, 0, 0, 0, 0]);
    expect(ys.slice(5, 14)).toEqual(heights);
    expect(ys.slice(14)).toEqual([0, 0, 0, 0]);
    expect(r.points[0].inNoise).toBe(true);
    expect(r.points[7].inNoise).toBe(false);
  });

  it('marks an airborne reading of exactly 0 m clamped', () => {
    const s = [];
    for (let i = 0; i < 3; i++) s.push(sample(i, { alt: 400, spd: 0, east: i }));
    [1, 20, 0, 15, 30].forEach((h, k) => s.push(sample(3 + k, { alt: h, east: 10 + k * 5 })));
    const r = reconstructFlightPath(s);
    expect(r.armSegmented).toBe(true);
    expect(r.points[5].clamped).toBe(true);
    expect(r.points[5].y).toBe(0);
    expect(pathMarkers(r.points).some((m) => m.kind === 'clamped' && m.ground)).toBe(true);
  });

  it('marks a one-reading 120 m jump in the air as glitched, drawn at 0 with a suspect marker', () => {
    const s = [];
    for (let i = 0; i < 3; i++) s.push(sample(i, { alt: 300, spd: 0, east: i }));
    [2, 40, 50, 170, 55, 60, 58].forEach((h, k) => s.push(sample(3 + k, { alt: h, east: 10 + k * 5 })));
    const r = reconstructFlightPath(s);
    const p = r.points[6];
    expect(p.suspect).toBe(true);
    expect(p.agl).toBeNull();
    expect(p.y).toBe(0);
    expect(p.inNoise).toBe(false);
    expect(r.points.filter((q) => q.suspect)).toHaveLength(1);
    expect(pathMarkers(r.points).map((m) => m.kind)).toContain('suspect');
  });

  it('uses the barometer with 9 of 10 fixes carrying it, with a 1 m band', () => {
    const s = [];
    for (let i = 0; i < 10; i++) s.push(sample(i, { baro: i === 4 ? undefined : i < 2 ? 0.2 : 12 + i, alt: 480 + i }));
    const r = reconstructFlightPath(s);
    expect(r.src).toBe('baro');
    expect(r.floor).toBe(1);
    expect(r.armSegmented).toBe(false);
    expect(r.flat).toBe(false);
    // The missing barometer reading is estimated from its neighbours in time.
    expect(r.points[4].est).toBe(true);
    expect(r.points[4].agl).toBeCloseTo((r.points[3].agl + r.points[5].agl) / 2, 6);
  });

  it('reports a hop that never rises above the band as flat, drawn at 0 throughout', () => {
    const s = [];
    for (let i = 0; i < 12; i++) s.push(sample(i, { baro: 100 + (i % 3) * 0.3, spd: i < 3 ? 0 : 4 }));
    const r = reconstructFlightPath(s);
    expect(r.flat).toBe(true);
    expect(r.points.every((p) => p.y === 0 && p.inNoise)).toBe(true);
  });

  it('takes the launch altitude from the densest 30 m window and a GPS band between 6 and 20 m', () => {
    expect(densestWindow([1, 2, 3, 50, 51, 52, 53], 30)).toEqual([50, 51, 52, 53]);
    expect(densestWindow([1, 2, 50, 51], 30)).toEqual([1, 2]);
    const s = [];
    for (let i = 0; i < 6; i++) s.push(sample(i, { alt: 200 + (i % 2) * 3, spd: 0, east: i }));
    for (let i = 6; i < 12; i++) s.push(sample(i, { alt: 260, east: i * 5 }));
    const r = reconstructFlightPath(s);
    expect(r.src).toBe('gps');
    expect(r.armSegmented).toBe(false);
    expect(r.floor).toBe(6);
    expect(r.points[8].y).toBe(57);
  });

  it('rejects GPS heights that cannot be right', () => {
    const s = [];
    for (let i = 0; i < 6; i++) s.push(sample(i, { alt: 120, spd: 0, east: i }));
    // Before the aircraft first moves, a reading far from launch is glitched.
    s[2].gps.altM = 150;
    for (let i = 6; i < 14; i++) s.push(sample(i, { alt: 160, east: i * 5 }));
    s[9].gps.altM = 30; // below 40 m with a launch above 100 m
    s[11].gps.altM = 260; // leaps away from both neighbours
    const r = reconstructFlightPath(s);
    expect(r.points.filter((p) => p.suspect).map((p) => p.t)).toEqual([2, 9, 11]);
  });
});

describe('headingReference', () => {
  it('falls back to the GPS course with fewer than 2 yaw readings', () => {
    const h = headingReference([sample(0, { course: 123, yaw: 10 }), sample(1, { course: 370 })]);
    expect(h.ref).toBe('gps-course');
    expect(h.heading(sample(1, { course: 370 }))).toBe(10);
  });

  it('is fc-relative with yaw but never 5 m/s', () => {
    const s = [];
    for (let i = 0; i < 20; i++) s.push(sample(i, { spd: 4, yaw: 30, course: 90 }));
    const h = headingReference(s);
    expect(h.ref).toBe('fc-relative');
    expect(h.offset).toBe(0);
    expect(h.heading(s[0])).toBe(30);
    expect(reconstructFlightPath(s).headingRef).toBe('fc-relative');
  });

  it('aligns with the compass from the most central offset of 12 or more fast legs', () => {
    const s = [];
    for (let i = 0; i < 14; i++) s.push(sample(i, { spd: 8, yaw: 350, course: i === 0 ? 200 : i < 4 ? 12 : 10 }));
    const h = headingReference(s);
    expect(h.ref).toBe('fc-aligned');
    expect(h.offset).toBe(20);
    expect(h.heading(s[1])).toBe(10);
  });

  it('keeps the previous heading where a point has no yaw', () => {
    const s = [sample(0, { yaw: 45 }), sample(1, { yaw: 50 }), sample(2)];
    const r = reconstructFlightPath(s);
    expect(r.points.map((p) => p.hdg)).toEqual([45, 50, 50]);
  });

  it('wraps angles into −180…180', () => {
    expect([0, 180, 190, -190, 360, 725].map(wrap180)).toEqual([0, -180, -170, 170, 0, 5]);
  });
});

describe('runs, gaps and smoothing', () => {
  const pts = (ts) => ts.map((t, i) => ({ t, x: i * 10, y: (i % 2) * 5, z: 0, est: false }));

  it('splits at a 10 s loss of fixes, bridging it with the two points only', () => {
    const { runs, gaps } = runsAndGaps(pts([0, 1, 2, 12, 13, 17]));
    expect(runs.map((r) => r.map((p) => p.t))).toEqual([[0, 1, 2], [12, 13, 17]]);
    expect(gaps.map(([a, b]) => [a.t, b.t])).toEqual([[2, 12]]);
  });

  it('resamples 4 points a segment plus the last, without height overshoot', () => {
    const run = [
      { t: 0, x: 0, y: 0, z: 0 },
      { t: 1, x: 10, y: 50, z: 0 },
      { t: 2, x: 20, y: 50, z: 0 },
      { t: 3, x: 30, y: 0, z: 0, est: true }
    ];
    const out = centripetalCatmullRom(run);
    expect(out).toHaveLength(13);
    expect(out[0]).toMatchObject({ t: 0, x: 0, y: 0 });
    expect(out[12]).toMatchObject({ t: 3, x: 30, y: 0, est: true });
    for (let i = 0; i < 3; i++) {
      const lo = Math.min(run[i].y, run[i + 1].y);
      const hi = Math.max(run[i].y, run[i + 1].y);
      for (let k = 0; k < 4; k++) {
        const q = out[i * 4 + k];
        expect(q.y).toBeGreaterThanOrEqual(lo);
        expect(q.y).toBeLessThanOrEqual(hi);
        expect(q.t).toBeCloseTo(i + k / 4, 9);
        expect(q.est).toBe(i === 2);
      }
    }
    // The flat top stays flat rather than bulging above the data.
    expect(out.slice(4, 8).every((q) => q.y === 50)).toBe(true);
  });

  it('passes through its data points and copes with repeated points', () => {
    const run = [
      { t: 0, x: 0, y: 0, z: 0 },
      { t: 1, x: 0, y: 0, z: 0 },
      { t: 2, x: 5, y: 2, z: 7 }
    ];
    const out = centripetalCatmullRom(run);
    expect(out.every((q) => Number.isFinite(q.x) && Number.isFinite(q.y) && Number.isFinite(q.z))).toBe(true);
    expect(out[4]).toMatchObject({ x: 0, y: 0, z: 0 });
    expect(out[8]).toMatchObject({ x: 5, y: 2, z: 7 });
  });

  it('leaves a single-point run alone', () => {
    expect(centripetalCatmullRom([{ t: 0, x: 1, y: 2, z: 3 }])).toEqual([{ t: 0, x: 1, y: 2, z: 3, est: false }]);
  });
});

describe('pathMarkers', () => {
  it('gives one marker per stretch, the first kind that applies, most serious last', () => {
    const s = [
      sample(0, { online: false }),
      sample(1, { online: false }),
      sample(2, { lq: null }),
      sample(3, { lq: 50 }),
      sample(4, { lq: 60 }),
      sample(5, { recording: 'rec.mp4', offsetMs: 4000 }),
      sample(6, { recording: 'rec.mp4' }),
      sample(7, { lq: 40, online: false })
    ];
    const points = s.map((x, i) => ({ t: i, sample: x, suspect: false, clamped: false }));
    const m = pathMarkers(points);
    expect(m.map((k) => [k.kind, k.index, k.count])).toEqual([
      ['footage', 5, 1],
      ['weak', 3, 2],
      ['silent', 2, 1],
      ['picture', 0, 2],
      ['picture', 7, 1]
    ]);
  });
});

describe('channels and playhead', () => {
  const points = [
    { t: 10, x: 0, y: 0, z: 0, hdg: 90, lq: 90, rssi: null, spd: 1, batt: null },
    { t: 12, x: 10, y: 4, z: -2, hdg: 180, lq: 70, rssi: null, spd: 3, batt: null },
    { t: 20, x: 10, y: 4, z: -10, hdg: 0, lq: null, rssi: null, spd: 2, batt: null }
  ];

  it('lists the channels in order and ranges them over finite readings', () => {
    expect(pathChannels.map((c) => [c.key, c.label, c.unit])).toEqual([
      ['lq', 'Signal', '%'],
      ['rssi', 'RSSI', 'dBm'],
      ['alt', 'Altitude', 'm'],
      ['spd', 'Speed', 'm/s'],
      ['batt', 'Battery', '%']
    ]);
    expect(channelRange(points, pathChannels[0])).toEqual({ lo: 70, hi: 90 });
    expect(channelRange(points, pathChannels[1])).toBeNull();
  });

  it('falls back to altitude for a channel without readings', () => {
    expect(chooseChannel('batt', points).key).toBe('alt');
    expect(chooseChannel('lq', points).key).toBe('lq');
    expect(chooseChannel('nonsense', points).key).toBe('alt');
  });

  it('interpolates between the two points around t, held inside the flight', () => {
    const a = playheadAt(points, 11);
    expect(a).toMatchObject({ x: 5, y: 2, z: -1, hdg: 90, measured: false, gap: 2 });
    expect(a.fix).toBe(points[1]);
    const b = playheadAt(points, 12.1);
    expect(b.measured).toBe(true);
    expect(b.fix).toBe(points[1]);
    expect(playheadAt(points, 5)).toMatchObject({ t: 10, x: 0, measured: true });
    expect(playheadAt(points, 99)).toMatchObject({ t: 20, z: -10, measured: true });
    expect(playheadAt([], 1)).toBeNull();
  });

  it('starts the replay paused at speed 4; seek stops and moves', () => {
    const ph = new FlightPlayhead(3);
    expect([ph.t, ph.playing, ph.speed]).toEqual([3, false, 4]);
    ph.playing = true;
    ph.seek(8);
    expect([ph.t, ph.playing]).toEqual([8, false]);
  });
});

describe('reconstruction cost', () => {
  it('reconstructs and smooths 2,000 samples', () => {
    const s = [];
    for (let i = 0; i < 2000; i++) {
      const a = i / 60;
      s.push(sample(i, { east: Math.cos(a) * 300, north: Math.sin(a) * 300, baro: 40 + 30 * Math.sin(a / 3), yaw: (i * 6) % 360, spd: 8 }));
    }
    const t0 = performance.now();
    const r = reconstructFlightPath(s);
    const { runs } = runsAndGaps(r.points);
    runs.forEach(centripetalCatmullRom);
    pathMarkers(r.points);
    const ms = performance.now() - t0;
    // A figure for the report, not a limit: the machine may be loaded.
    console.log(`flight path: 2000 samples reconstructed in ${ms.toFixed(1)} ms`);
    expect(r.points).toHaveLength(2000);
  });
});
