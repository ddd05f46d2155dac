import { describe, it, expect } from 'vitest';
import {
  rampColour,
  normalise,
  MISSING_COLOUR,
  gridStep,
  scaleBarStep,
  scaleBarLabel,
  skyPoints,
  transportFrames,
  sceneSize,
  trailGlow,
  viewChoice,
  no3dRequested,
  PixelRatioGuard,
  heightText,
  rampEnd,
  flatProjection,
  NOTE_NO3D,
  NOTE_NO_WEBGL,
  NOTE_LOST,
  spriteScale,
  gridFade,
  storedColourBy,
  storeColourBy,
  COLOUR_BY_KEY,
  FLAT_START,
  flatWindow,
  flatZoom,
  flatKey,
  nearestWithin
} from './scene.js';

const close = (a, b) => a.forEach((v, i) => expect(v).toBeCloseTo(b[i], 6));

describe('colour ramp', () => {
  it('runs through four even stops, linear between them', () => {
    close(rampColour(0), [55 / 255, 43 / 255, 110 / 255]);
    close(rampColour(1 / 3), [128 / 255, 85 / 255, 1]);
    close(rampColour(1), [236 / 255, 232 / 255, 1]);
    close(rampColour(1 / 6), [91.5 / 255, 64 / 255, 182.5 / 255]);
    close(rampColour(5), rampColour(1));
  });

  it('greys a missing reading and maps a zero-width range to the low end', () => {
    expect(rampColour(null)).toEqual(MISSING_COLOUR);
    expect(normalise(null, { lo: 0, hi: 1 })).toBeNull();
    expect(normalise(7, { lo: 7, hi: 7 })).toBe(0);
    expect(normalise(75, { lo: 50, hi: 100 })).toBe(0.5);
  });
});

describe('steps', () => {
  it.each([
    [3, 1],
    [10, 5],
    [60, 20],
    [70, 25],
    [280, 100],
    [2000, 1000],
    [9000, 1000]
  ])('grids a %s m extent every %s m', (extent, g) => expect(gridStep(extent)).toBe(g));

  it.each([
    [3, 1],
    [90, 25],
    [1000, 250],
    [3000, 1000],
    [50000, 5000]
  ])('sizes the scale bar for a %s m window at %s m', (w, s) => expect(scaleBarStep(w)).toBe(s));

  it('labels the scale bar in km from 1000 m', () => {
    expect([250, 1000, 2000].map(scaleBarLabel)).toEqual(['250 m', '1 km', '2 km']);
  });
});

describe('sky', () => {
  it('is the same 200 points every time, on the upper half of the unit sphere', () => {
    const a = skyPoints();
    expect(a).toHaveLength(600);
    expect(Array.from(skyPoints())).toEqual(Array.from(a));
    expect(Array.from(skyPoints(200, 78))).not.toEqual(Array.from(a));
    for (let i = 0; i < 200; i++) {
      expect(a[i * 3 + 1]).toBeGreaterThan(0);
      expect(Math.hypot(a[i * 3], a[i * 3 + 1], a[i * 3 + 2])).toBeCloseTo(1, 5);
    }
  });
});

describe('tube frames', () => {
  it('start horizontal and stay finite, unit and square to the path on vertical stretches', () => {
    const pts = [
      { x: 0, y: 0, z: 0 },
      { x: 0, y: 10, z: 0 },
      { x: 0, y: 20, z: 0 },
      { x: 5, y: 20, z: 0 },
      { x: 5, y: 20, z: 0 },
      { x: 5, y: 40, z: 3 }
    ];
    const { tangents, normals } = transportFrames(pts);
    expect(normals).toHaveLength(pts.length);
    expect(normals[0][1]).toBeCloseTo(0, 9);
    normals.forEach((n, i) => {
      n.forEach((v) => expect(Number.isFinite(v)).toBe(true));
      expect(Math.hypot(...n)).toBeCloseTo(1, 6);
      const t = tangents[i];
      expect(n[0] * t[0] + n[1] * t[1] + n[2] * t[2]).toBeCloseTo(0, 6);
    });
  });

  it('copes with a single point and a path standing still', () => {
    const { normals } = transportFrames([{ x: 1, y: 1, z: 1 }, { x: 1, y: 1, z: 1 }]);
    normals.forEach((n) => n.forEach((v) => expect(Number.isFinite(v)).toBe(true)));
  });
});

describe('scene size and trail', () => {
  it('keeps at least 10 m across and 5 m up', () => {
    expect(sceneSize([{ x: 1, y: 1, z: -2 }])).toEqual({ extent: 10, top: 5, radius: 10 });
    expect(sceneSize([{ x: -40, y: 100, z: 20 }])).toEqual({ extent: 40, top: 100, radius: 72 });
  });

  it('glows fully at the playhead, fades over 7 s, and not ahead of it', () => {
    expect(trailGlow(0)).toBe(1);
    expect(trailGlow(3.5)).toBeCloseTo(0.25, 9);
    expect(trailGlow(7)).toBe(0);
    expect(trailGlow(-1)).toBe(0);
  });
});

describe('fallback to the flat map', () => {
  it.each([
    [{ points: 1 }, true, ''],
    [{ points: 1, no3d: true }, true, ''],
    [{ points: 5, no3d: true }, true, NOTE_NO3D],
    [{ points: 5, webgl: false }, true, NOTE_NO_WEBGL],
    [{ points: 5, lost: true }, true, NOTE_LOST],
    [{ points: 5 }, false, '']
  ])('%o', (input, flat, note) => expect(viewChoice(input)).toEqual({ flat, note }));

  it('reads no3d with any value', () => {
    expect(['?no3d', '?no3d=0', '?a=1&no3d=yes', '?x=no3d', ''].map(no3dRequested)).toEqual([true, true, true, false, false]);
  });
});

describe('PixelRatioGuard', () => {
  it('caps the device ratio at 2 and drops to 1 for good when busy frames average over 30 ms', () => {
    const g = new PixelRatioGuard(3);
    expect(g.ratio).toBe(2);
    for (let i = 0; i < 59; i++) expect(g.frame(40)).toBe(false);
    expect(g.frame(40)).toBe(true);
    expect(g.ratio).toBe(1);
    for (let i = 0; i < 60; i++) g.frame(1);
    expect(g.ratio).toBe(1);
  });

  it('holds only the last 60 frames', () => {
    const g = new PixelRatioGuard(2);
    for (let i = 0; i < 60; i++) g.frame(1);
    // Fast frames from long ago do not dilute the slow ones now.
    for (let i = 0; i < 44; i++) g.frame(40);
    expect(g.ratio).toBe(2);
    g.frame(40);
    expect(g.ratio).toBe(1);
  });
});

describe('read-out texts', () => {
  it.each([
    [{ suspect: true }, {}, 'unreliable — GPS glitch'],
    [{ clamped: true }, {}, '0 m — at or below launch'],
    [{ inNoise: true }, { armSegmented: true }, 'on the ground'],
    [{ inNoise: true }, { floor: 7 }, 'at ground (±7 m)'],
    [{ y: 42.6 }, {}, '43 m'],
    [{ y: 42.4, est: true }, {}, '≈42 m (estimated)']
  ])('%o', (p, r, text) => expect(heightText(p, r)).toBe(text));

  it('writes ramp ends whole when integral or at least 10', () => {
    expect([3, 2.46, 12.7, -3.25].map(rampEnd)).toEqual(['3', '2.5', '13', '-3.3']);
  });
});

describe('flatProjection', () => {
  it('fills 1000 units with the larger extent, centred, north up', () => {
    const m = 1 / 111320;
    const fixes = [
      { lat: 0, lon: 0 },
      { lat: 100 * m, lon: 0 },
      { lat: 100 * m, lon: 50 * m }
    ];
    const p = flatProjection(fixes);
    expect(p.metresPerUnit).toBeCloseTo(0.1, 6);
    const a = p.project(0, 0);
    const b = p.project(100 * m, 50 * m);
    expect(a.x).toBeCloseTo(250, 3);
    expect(a.y).toBeCloseTo(1000, 3);
    expect(b.x).toBeCloseTo(750, 3);
    expect(b.y).toBeCloseTo(0, 3);
  });

  it('survives a single spot', () => {
    const p = flatProjection([{ lat: 47, lon: 8 }]);
    expect(p.project(47, 8)).toEqual({ x: 500, y: 500 });
  });
});

describe('screen-sized sprites', () => {
  it('span their pixels on screen whatever the camera distance', () => {
    // A sprite of scale s at view depth z spans s·z in view units; the
    // projection maps the half height tan(fov/2)·z to half the drawing.
    const fov = 48;
    const h = 600;
    const s = spriteScale(20, fov, h);
    for (const z of [5, 500]) {
      const ndc = (s * z) / (Math.tan(((fov / 2) * Math.PI) / 180) * z);
      expect((ndc * h) / 2).toBeCloseTo(20, 9);
    }
    expect(spriteScale(44, fov, h)).toBeCloseTo(2.2 * s, 12);
    expect(Number.isFinite(spriteScale(20, fov, 0))).toBe(true);
  });
});

describe('grid fade', () => {
  it('is brightest at the centre, falls steadily with distance and is gone at the edge', () => {
    const half = 300;
    expect(gridFade(0, half)).toBeCloseTo(1, 9);
    let last = Infinity;
    for (let d = 0; d <= half; d += 15) {
      const k = gridFade(d, half);
      expect(k).toBeLessThan(last);
      last = k;
    }
    expect(gridFade(half, half)).toBeLessThan(1e-4);
    expect(gridFade(half * 1.4, half)).toBeLessThan(1e-4); // the square's corners
    // The glow: the inner third is much brighter than a straight fall-off would give.
    expect(gridFade(half * 0.1, half)).toBeGreaterThan(0.9);
    expect(gridFade(half * 0.5, half)).toBeLessThan(0.35);
  });
});

describe('remembered Colour by', () => {
  it('stores and reads the choice; a missing or refusing storage gives none', () => {
    const mem = new Map();
    const storage = { getItem: (k) => mem.get(k) ?? null, setItem: (k, v) => mem.set(k, v) };
    expect(storedColourBy(storage)).toBe('');
    storeColourBy('batt', storage);
    expect(mem.get(COLOUR_BY_KEY)).toBe('batt');
    expect(storedColourBy(storage)).toBe('batt');
    const refusing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      }
    };
    expect(storedColourBy(refusing)).toBe('');
    expect(() => storeColourBy('lq', refusing)).not.toThrow();
    expect(storedColourBy(null)).toBe('');
  });
});

describe('flat map window', () => {
  const zoomed = { x: 200, y: 300, size: 200 };

  it('holds the size between 1/40 and the whole, and the centre on the map', () => {
    expect(flatWindow(0, 0, 5000)).toEqual(FLAT_START);
    expect(flatWindow(100, 100, 1).size).toBeCloseTo(1032 / 40, 9);
    expect(flatWindow(-900, 2000, 100)).toEqual({ x: -50, y: 950, size: 100 });
  });

  it('zooms about a point that stays put, and back to the start at full size', () => {
    const w = flatZoom(zoomed, 0.5, 250, 350);
    expect(w).toEqual({ x: 225, y: 325, size: 100 });
    expect(flatZoom(zoomed, 100)).toEqual(FLAT_START);
  });

  it.each([
    ['ArrowLeft', { x: 170, y: 300, size: 200 }],
    ['ArrowRight', { x: 230, y: 300, size: 200 }],
    ['ArrowUp', { x: 200, y: 270, size: 200 }],
    ['ArrowDown', { x: 200, y: 330, size: 200 }],
    ['+', { x: 220, y: 320, size: 160 }],
    ['=', { x: 220, y: 320, size: 160 }],
    ['-', { x: 175, y: 275, size: 250 }],
    ['Home', FLAT_START],
    ['0', FLAT_START],
    ['a', null]
  ])('key %s', (key, want) => {
    const got = flatKey(zoomed, key);
    if (!want) return expect(got).toBeNull();
    for (const k of ['x', 'y', 'size']) expect(got[k]).toBeCloseTo(want[k], 9);
  });

  it('pans nowhere at full size', () => {
    expect(flatKey(FLAT_START, 'ArrowLeft')).toEqual(FLAT_START);
  });
});

describe('flat map pick', () => {
  // A cluster: three markers 4 units apart, all within reach of each other.
  const cluster = [
    { id: 'a', x: 0, y: 0 },
    { id: 'b', x: 4, y: 0 },
    { id: 'c', x: 8, y: 0 },
    { id: 'd', x: 8, y: 0 }
  ];
  it.each([
    ['the centre of the first', 0, 0, 'a'],
    ['the centre of the middle one', 4, 0, 'b'],
    ['nearer the middle one than the first', 2.5, 1, 'b'],
    ['half way between two (the earlier)', 2, 0, 'a'],
    ['two at the same place (the earlier)', 8, 0, 'c'],
    ['at the reach exactly', 8, 16, 'c'],
    ['beyond the reach', 30, 0, null]
  ])('a tap on %s', (_, x, y, want) => {
    expect(nearestWithin(cluster, x, y, 16)?.id ?? null).toBe(want);
  });
});
