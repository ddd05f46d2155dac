import { describe, it, expect } from 'vitest';
import {
  createTrack,
  projectTrack,
  trackMessage,
  ringRadii,
  horizon,
  linkMetrics,
  aircraftMetrics,
  readingNotes,
  TRACK_CAP,
  WAITING_FIX,
  ACQUIRING,
  NO_ATTITUDE
} from './telemetry.js';

const gps = (lat, lon) => ({ have: { gps: true }, hasGps: true, lat, lon });

describe('the track', () => {
  it('ignores 0,0 and positions without a fix; home is the first usable one', () => {
    const t = createTrack();
    expect(trackMessage(t)).toBe(WAITING_FIX);
    expect(t.add(gps(0, 0))).toBe(false);
    expect(t.add({ have: {}, lat: 47, lon: 8 })).toBe(false);
    expect(t.add(null)).toBe(false);
    expect(t.home).toBeNull();
    expect(t.add(gps(47.1, 0))).toBe(true);
    expect(t.home).toEqual({ lat: 47.1, lon: 0 });
    expect(t.add(gps(0, 0))).toBe(false);
    expect(t.add(gps(47.2, 8.5))).toBe(true);
    expect(t.home).toEqual({ lat: 47.1, lon: 0 });
    expect(t.points).toEqual([
      { lat: 47.1, lon: 0 },
      { lat: 47.2, lon: 8.5 }
    ]);
    expect(trackMessage(t)).toBe('');
  });

  it('appends only a position that differs from the last, and resets', () => {
    const t = createTrack();
    t.add(gps(1, 1));
    expect(t.add(gps(1, 1))).toBe(false);
    t.add(gps(1, 2));
    t.add(gps(1, 1));
    expect(t.points.length).toBe(3);
    t.reset();
    expect(t.home).toBeNull();
    expect(t.points).toEqual([]);
  });

  it('keeps the newest 3000 positions', () => {
    expect(TRACK_CAP).toBe(3000);
    const t = createTrack();
    for (let i = 1; i <= 3005; i++) t.add(gps(10, i / 1000));
    expect(t.points.length).toBe(3000);
    expect(t.points[0].lon).toBe(6 / 1000);
    expect(t.points[2999].lon).toBe(3005 / 1000);
    expect(t.home).toEqual({ lat: 10, lon: 0.001 });
  });

  it('"acquiring track…" from the first fix until the aircraft has moved', () => {
    expect(trackMessage({ home: { lat: 1, lon: 1 }, points: [] })).toBe(ACQUIRING);
    const t = createTrack();
    expect(trackMessage(t)).toBe(WAITING_FIX);
    const fix = (lon) => ({ have: { gps: true }, lat: 47, lon });
    t.add(fix(8));
    expect(trackMessage(t)).toBe(ACQUIRING);
    t.add(fix(8));
    expect(trackMessage(t)).toBe(ACQUIRING);
    t.add(fix(8.0001));
    expect(trackMessage(t)).toBe('');
  });
});

describe('the projection', () => {
  it('puts home in the middle, north up, the farthest extent at half less 24 px', () => {
    const home = { lat: 60, lon: 10 };
    // 100 m north, and east by a longitude step worth 50 m at 60°.
    const north = { lat: 60 + 100 / 111320, lon: 10 };
    const east = { lat: 60, lon: 10 + 50 / (111320 * Math.cos(Math.PI / 3)) };
    const p = projectTrack(home, [home, north, east], 248);
    expect(p.home).toEqual({ x: 124, y: 124 });
    expect(p.extent).toBeCloseTo(100, 6);
    expect(p.points[0]).toEqual({ x: 124, y: 124 });
    expect(p.points[1].x).toBeCloseTo(124, 6);
    expect(p.points[1].y).toBeCloseTo(24, 6);
    expect(p.points[2].x).toBeCloseTo(174, 6);
    expect(p.points[2].y).toBeCloseTo(124, 6);
  });

  it('holds the scale at 1 m for a track that has not moved far', () => {
    const home = { lat: 0.5, lon: 0.5 };
    const p = projectTrack(home, [home, { lat: 0.5, lon: 0.5 + 0.1 / 111320 }], 148);
    expect(p.extent).toBe(1);
    expect(p.points[1].x - 74).toBeCloseTo(5 * Math.cos((0.5 * Math.PI) / 180), 3);
  });

  it('rings at 1/5 to 4/5 of the half-size', () => {
    expect(ringRadii(200)).toEqual([20, 40, 60, 80]);
  });
});

describe('the horizon', () => {
  it('turns by -roll and moves by pitch/45 of half the height', () => {
    const h = horizon({ have: { attitude: true }, pitchDeg: 22.5, rollDeg: -30.4, yawDeg: 359.6 }, 200);
    expect(h).toEqual({ reported: true, rotate: 30.4, offset: 50, text: 'P 23° · R -30° · Y 360°' });
  });

  it('is a level placeholder without attitude', () => {
    expect(horizon({ have: {}, pitchDeg: 10, rollDeg: 10 }, 200)).toEqual({ reported: false, rotate: 0, offset: 0, text: NO_ATTITUDE });
    expect(horizon({ have: { attitude: true }, pitchDeg: -0.2, rollDeg: 0, yawDeg: 0 }, 100).text).toBe('P 0° · R 0° · Y 0°');
  });
});

describe('the read-outs', () => {
  const full = {
    have: { battery: true, gps: true, link: true, mode: true, attitude: true },
    uplinkLq: 92, uplinkRssiDbm: -61, uplinkSnr: 9, downlinkLq: 88, downlinkRssiDbm: -70, txPowerMw: 250,
    voltageV: 15.24, batteryPct: 71, currentA: 12.35, usedMAh: 640,
    sats: 11, altM: 123, groundMs: 10, headingDeg: 271.6, flightMode: 'ACRO'
  };

  it('shows each group with its units once it has arrived', () => {
    expect(linkMetrics(full).map((m) => m.v)).toEqual(['92%', '-61 dBm', '9 dB', '88%', '-70 dBm', '250 mW']);
    expect(aircraftMetrics(full).map((m) => m.v)).toEqual(['15.2 V', '71%', '12.3 A', '640 mAh', '11', '123 m', '36 km/h', '272°', 'ACRO']);
    expect(aircraftMetrics(full).find((m) => m.k === 'Mode').sm).toBe(true);
  });

  it('shows "—" for every group not yet reported', () => {
    const none = { ...full, have: {} };
    expect(linkMetrics(none).every((m) => m.v === '—')).toBe(true);
    expect(aircraftMetrics(none).every((m) => m.v === '—')).toBe(true);
    expect(linkMetrics(null).length).toBe(6);
  });

  it.each([
    ['link only', { link: true }, { linkOnly: true, needsGpsModule: false, trackNote: 'freestyle' }],
    ['battery without GPS', { link: true, battery: true }, { linkOnly: false, needsGpsModule: true, trackNote: 'freestyle' }],
    ['attitude without GPS', { attitude: true }, { linkOnly: false, needsGpsModule: true, trackNote: 'freestyle' }],
    ['with GPS', { link: true, gps: true, battery: true }, { linkOnly: false, needsGpsModule: false, trackNote: '' }],
    ['nothing', {}, { linkOnly: false, needsGpsModule: false, trackNote: 'nogps' }]
  ])('notes: %s', (_, have, want) => {
    expect(readingNotes({ have })).toEqual(want);
  });
});
