// The pure parts of the flight-path views: colours, grid and scale steps,
// the fixed sky, tube frames, scene size, the trail glow and which view to
// show. No three.js here, so the page's other code and the tests never pull
// it in.

const RAMP = [
  [55, 43, 110],
  [128, 85, 255],
  [185, 164, 255],
  [236, 232, 255]
].map((c) => c.map((v) => v / 255));

export const MISSING_COLOUR = [0.4, 0.38, 0.55];

export const MARKER_COLOURS = {
  picture: [1, 0.361, 0.361],
  silent: [1, 0.361, 0.361],
  weak: [0.91, 0.639, 0.239],
  suspect: [0.91, 0.639, 0.239],
  clamped: [0.725, 0.643, 1],
  footage: [1, 0.698, 0.141]
};

export const STRIP_COLOURS = {
  picture: '#ff5c5c',
  silent: '#ff5c5c',
  weak: '#e8a33d',
  suspect: '#e8a33d',
  clamped: '#b9a4ff',
  footage: '#ffb224'
};

const fin = (v) => typeof v === 'number' && Number.isFinite(v);

/** The ramp colour (0…1 channels) of a value already normalised to 0…1; grey when missing. */
export function rampColour(v) {
  if (!fin(v)) return [...MISSING_COLOUR];
  const f = Math.min(1, Math.max(0, v)) * (RAMP.length - 1);
  const i = Math.min(RAMP.length - 2, Math.floor(f));
  const k = f - i;
  return RAMP[i].map((c, j) => c + (RAMP[i + 1][j] - c) * k);
}

/** A reading normalised over a range; a zero-width range maps to 0; missing stays null. */
export function normalise(v, range) {
  if (!fin(v) || !range) return null;
  const w = range.hi - range.lo;
  return w > 0 ? (v - range.lo) / w : 0;
}

const GRID_STEPS = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000];

/** Grid spacing in metres: the first step at least a third of the horizontal extent. */
export function gridStep(extent) {
  return GRID_STEPS.find((g) => g >= extent / 3) ?? 1000;
}

const SCALE_STEPS = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000];

/** The flat map's scale bar: the first length at least a quarter of the window's width. */
export function scaleBarStep(windowMetres) {
  return SCALE_STEPS.find((s) => s >= windowMetres / 4) ?? 5000;
}

export function scaleBarLabel(m) {
  return m >= 1000 ? `${m / 1000} km` : `${m} m`;
}

/**
 * The sky: `count` points on the upper half of a unit sphere from the classic
 * linear congruential generator (seed 77), so every flight shows the same sky.
 * A flat array of x, y, z.
 */
export function skyPoints(count = 200, seed = 77) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return (state & 0x7fffffff) / 0x80000000;
  };
  const out = new Float32Array(count * 3);
  for (let i = 0; i < count; i++) {
    const a = next() * Math.PI * 2;
    const y = 0.08 + next() * 0.92;
    const r = Math.sqrt(1 - y * y);
    out[i * 3] = Math.cos(a) * r;
    out[i * 3 + 1] = y;
    out[i * 3 + 2] = Math.sin(a) * r;
  }
  return out;
}

function normalize3(v) {
  const l = Math.hypot(v[0], v[1], v[2]);
  return l > 1e-9 ? [v[0] / l, v[1] / l, v[2] / l] : null;
}

// The horizontal direction at right angles to a tangent.
function horizontalPerp(t) {
  return normalize3([-t[2], 0, t[0]]) || [1, 0, 0];
}

/**
 * Frames carried along a path (parallel transport): for each point its
 * tangent and normal. The first normal is horizontal; each later one is the
 * previous with its tangent part removed, or the horizontal perpendicular
 * when that vanishes. Vertical stretches stay finite.
 */
export function transportFrames(points) {
  const n = points.length;
  const tangents = [];
  const normals = [];
  for (let i = 0; i < n; i++) {
    const a = points[Math.max(0, i - 1)];
    const b = points[Math.min(n - 1, i + 1)];
    tangents.push(normalize3([b.x - a.x, b.y - a.y, b.z - a.z]) || (i > 0 ? tangents[i - 1] : [1, 0, 0]));
  }
  for (let i = 0; i < n; i++) {
    const t = tangents[i];
    let nv = null;
    if (i > 0) {
      const p = normals[i - 1];
      const d = p[0] * t[0] + p[1] * t[1] + p[2] * t[2];
      nv = normalize3([p[0] - d * t[0], p[1] - d * t[1], p[2] - d * t[2]]);
    }
    normals.push(nv || horizontalPerp(t));
  }
  return { tangents, normals };
}

/** Scene size: horizontal extent (≥ 10 m), top (≥ 5 m) and radius R. */
export function sceneSize(points) {
  let extent = 10;
  let top = 5;
  for (const p of points) {
    extent = Math.max(extent, Math.abs(p.x), Math.abs(p.z));
    top = Math.max(top, p.y);
  }
  return { extent, top, radius: Math.max(extent, top * 0.72) };
}

/** The tube radius for a scene of radius R. */
export function tubeRadius(radius) {
  return Math.max(0.35, radius * 0.006);
}

function smoothstep(a, b, x) {
  const t = Math.min(1, Math.max(0, (x - a) / (b - a)));
  return t * t * (3 - 2 * t);
}

/** The trail's glow for a ring flown `age` seconds before the playhead (none ahead of it). */
export function trailGlow(age) {
  if (!(age >= 0)) return 0;
  const g = 1 - smoothstep(0, 7, age);
  return g * g;
}

export const NOTE_NO3D = '3-D view switched off (no3d) — showing the flat map instead.';
export const NOTE_NO_WEBGL = "This browser can't show the 3-D view, so here is the flat map — same flight, same data.";
export const NOTE_LOST = 'The 3-D view stopped (graphics context lost) — showing the flat map instead.';

/**
 * Which view the "3-D" choice shows: {flat, note}. Fewer than 2 points show
 * the flat map alone (no note); otherwise no3d, a missing drawing context or
 * a lost one each show it with their line.
 */
export function viewChoice({ points = 0, no3d = false, webgl = true, lost = false } = {}) {
  if (points < 2) return { flat: true, note: '' };
  if (no3d) return { flat: true, note: NOTE_NO3D };
  if (!webgl) return { flat: true, note: NOTE_NO_WEBGL };
  if (lost) return { flat: true, note: NOTE_LOST };
  return { flat: false, note: '' };
}

/** Whether the address asks for the 3-D view to be off (any value of no3d). */
export function no3dRequested(search) {
  try {
    return new URLSearchParams(search || '').has('no3d');
  } catch {
    return false;
  }
}

/** Whether this browser can make a WebGL context at all. */
export function webglAvailable(doc = globalThis.document) {
  try {
    const c = doc.createElement('canvas');
    return !!(c.getContext('webgl2') || c.getContext('webgl'));
  } catch {
    return false;
  }
}

/**
 * The pixel-ratio guard: starts at the device's (at most 2); once the mean
 * of the last 60 frame times while playing or dragging exceeds 30 ms it
 * drops to 1 for good.
 */
export class PixelRatioGuard {
  constructor(deviceRatio = 1) {
    this.ratio = Math.min(2, Math.max(1, Number(deviceRatio) || 1));
    this.frames = [];
    this.dropped = false;
  }
  /** Records one busy frame; true when the ratio just dropped. */
  frame(ms) {
    if (this.dropped) return false;
    this.frames.push(ms);
    if (this.frames.length > 60) this.frames.shift();
    if (this.frames.length < 60) return false;
    const mean = this.frames.reduce((a, b) => a + b, 0) / this.frames.length;
    if (mean > 30 && this.ratio > 1) {
      this.ratio = 1;
      this.dropped = true;
      return true;
    }
    return false;
  }
}

/** Height text of a point under the path's model. */
export function heightText(p, result) {
  if (!p) return '';
  if (p.suspect) return 'unreliable — GPS glitch';
  if (p.clamped) return '0 m — at or below launch';
  if (p.inNoise) return result?.armSegmented ? 'on the ground' : `at ground (±${result?.floor ?? 0} m)`;
  const m = `${Math.round(p.y)} m`;
  return p.est ? `≈${m} (estimated)` : m;
}

/** A ramp end: whole numbers when integral or at least 10, else one decimal. */
export function rampEnd(v) {
  return Number.isInteger(v) || Math.abs(v) >= 10 ? String(Math.round(v)) : v.toFixed(1);
}

/** The flat map's projection of fixes into a 1000-unit square, north up. */
export function flatProjection(fixes) {
  let minLat = Infinity, maxLat = -Infinity, minLon = Infinity, maxLon = -Infinity;
  for (const f of fixes) {
    minLat = Math.min(minLat, f.lat);
    maxLat = Math.max(maxLat, f.lat);
    minLon = Math.min(minLon, f.lon);
    maxLon = Math.max(maxLon, f.lon);
  }
  const cos = Math.cos((((minLat + maxLat) / 2) * Math.PI) / 180);
  const ex = Math.max((maxLon - minLon) * cos, 0.000001);
  const ey = Math.max(maxLat - minLat, 0.000001);
  const factor = 1000 / Math.max(ex, ey);
  const ox = (1000 - (maxLon - minLon) * cos * factor) / 2;
  const oy = (1000 - (maxLat - minLat) * factor) / 2;
  return {
    metresPerUnit: 111320 / factor,
    project: (lat, lon) => ({ x: ox + (lon - minLon) * cos * factor, y: oy + (maxLat - lat) * factor })
  };
}

/**
 * The scale that makes a screen-sized sprite (one that does not shrink with
 * distance) `px` pixels tall or wide under a perspective camera of vertical
 * field `fovDeg`, drawn `heightPx` pixels tall.
 */
export function spriteScale(px, fovDeg, heightPx) {
  return (px * 2 * Math.tan(((fovDeg / 2) * Math.PI) / 180)) / Math.max(1, heightPx);
}

/**
 * The ground grid's brightness at `d` metres from the centre of a square of
 * half-size `half`: a glow that is strongest at the centre and gone by a
 * third of the way out, over a base that eases off smoothly with distance
 * and reaches nothing at the edge (so the corners vanish rather than end).
 * The same curve runs in the grid's shader.
 */
export function gridFade(d, half) {
  const f = 1 - smoothstep(0, half, d);
  const g = Math.exp(-((d / (0.3 * half)) ** 2));
  return 0.55 * f + 0.45 * g;
}

/** Where the "Colour by" choice is remembered in the browser. */
export const COLOUR_BY_KEY = 'dravel.flightlog.colourBy';

const storageOf = (s) => {
  try {
    return s === undefined ? globalThis.localStorage : s;
  } catch {
    return null;
  }
};

/** The remembered "Colour by" channel key, or '' when none (or storage is refused). */
export function storedColourBy(storage) {
  try {
    return storageOf(storage)?.getItem(COLOUR_BY_KEY) ?? '';
  } catch {
    return '';
  }
}

/** Remembers the "Colour by" choice; a refusing storage is ignored. */
export function storeColourBy(key, storage) {
  try {
    storageOf(storage)?.setItem(COLOUR_BY_KEY, key);
  } catch {
    // private mode or storage off: the choice lasts for this view only
  }
}

export const FLAT_START = { x: -16, y: -16, size: 1032 };

/**
 * The flat map's window held to its limits: between 1/40 of the full size
 * and the full size, back at the start at full size, and its centre kept
 * on the 1000-unit map.
 */
export function flatWindow(x, y, size) {
  size = Math.min(FLAT_START.size, Math.max(FLAT_START.size / 40, size));
  if (size >= FLAT_START.size - 1e-6) return { ...FLAT_START };
  const cx = Math.min(1000, Math.max(0, x + size / 2));
  const cy = Math.min(1000, Math.max(0, y + size / 2));
  return { x: cx - size / 2, y: cy - size / 2, size };
}

/** The window zoomed by `factor` about the map point (mx, my), which stays where it is on screen. */
export function flatZoom(win, factor, mx = win.x + win.size / 2, my = win.y + win.size / 2) {
  const size = win.size * factor;
  const fx = (mx - win.x) / win.size;
  const fy = (my - win.y) / win.size;
  return flatWindow(mx - fx * size, my - fy * size, size);
}

/**
 * The flat map's keys: arrows pan 15 % of the window, "+" or "=" zoom in
 * (× 0.8) and "-" out (× 1.25) about the centre, "Home" or "0" show the
 * whole path. Null for any other key.
 */
export function flatKey(win, key) {
  const step = win.size * 0.15;
  switch (key) {
    case 'ArrowLeft':
      return flatWindow(win.x - step, win.y, win.size);
    case 'ArrowRight':
      return flatWindow(win.x + step, win.y, win.size);
    case 'ArrowUp':
      return flatWindow(win.x, win.y - step, win.size);
    case 'ArrowDown':
      return flatWindow(win.x, win.y + step, win.size);
    case '+':
    case '=':
      return flatZoom(win, 0.8);
    case '-':
      return flatZoom(win, 1.25);
    case 'Home':
    case '0':
      return { ...FLAT_START };
    default:
      return null;
  }
}

/**
 * The flat map's pick: of the points ({x, y} in map units), the nearest to
 * (x, y) no farther than maxDistance; the earlier one on a tie; null when
 * none is that near. In a cluster of markers, the one under the finger's
 * centre wins, not the one drawn last.
 */
export function nearestWithin(points, x, y, maxDistance) {
  let best = null;
  let bestD = maxDistance;
  for (const p of points) {
    const d = Math.hypot(p.x - x, p.y - y);
    if (d < bestD || (best === null && d <= bestD)) {
      bestD = d;
      best = p;
    }
  }
  return best;
}
