// Flight View's pure parts: the attitude read-outs, the instrument gauges,
// the text strip and rail tiles, and what the control bar's toggles and
// popovers write into the settings.
import { hasFix, heightReading } from '../telemetry/height.js';
import { targetTrouble } from '../settings/destinations.js';

export const BAR_IDLE_MS = 3200;
export const RECORD_ERROR_MS = 6000;
export const RECORD_REFUSED = 'Recording could not start.';
export const RECORD_NO_ANSWER = 'Recording could not start — the Vevaruri did not respond.';

const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** Pitch and roll as the instrument shows them (0 and 0 while caged). */
export function attitudeShown(pitchDeg, rollDeg, live) {
  if (!live) return { pitch: 0, roll: 0 };
  return { pitch: clamp(num(pitchDeg), -90, 90), roll: clamp(num(rollDeg), -180, 180) };
}

/** The heading normalised to 0 (inclusive) to 360 and rounded to a whole degree. */
function headingWhole(deg) {
  const h = ((num(deg) % 360) + 360) % 360;
  return Math.round(h) % 360;
}

/** "045" for 45°, "270" for −90°. */
export function headingDigits(deg) {
  return String(headingWhole(deg)).padStart(3, '0');
}

/** The nearest of N, E, S, W the shorter way round; a tie goes to the earlier letter. */
export function compassLetter(deg) {
  const h = ((num(deg) % 360) + 360) % 360;
  const points = [
    ['N', 0],
    ['E', 90],
    ['S', 180],
    ['W', 270]
  ];
  let best = points[0];
  let bestD = Infinity;
  for (const p of points) {
    const d0 = Math.abs(h - p[1]);
    const d = Math.min(d0, 360 - d0);
    if (d < bestD) {
      best = p;
      bestD = d;
    }
  }
  return best[0];
}

export function attitudeLabel(pitchDeg, rollDeg, headingDeg, live) {
  if (!live) return 'Attitude unavailable — the flight controller is not sending it';
  const a = attitudeShown(pitchDeg, rollDeg, live);
  return `Attitude: pitch ${Math.round(a.pitch)} degrees, roll ${Math.round(a.roll)} degrees, heading ${headingWhole(headingDeg)}`;
}

export const PITCH_UNIT = 2.6;
/** The smallest the pitch ladder's numbers are drawn on screen, in CSS pixels (a little over 10, for rounding). */
export const RUNG_MIN_PX = 10.5;
/** Below this drawn width (CSS pixels) a dial has no room for readable pitch numbers: it shows the rungs alone. */
export const RUNG_NUMBERS_FROM_PX = 72;
/**
 * The pitch numbers' size in the dial's 200 units for a dial drawn `px`
 * wide: RUNG_MIN_PX on screen or more, 9 units on a large dial; 9 units
 * while the drawn size is not known; 0 (none) on a dial too small for them.
 */
export function rungUnits(px) {
  const w = Number(px);
  if (!(w > 0)) return 9;
  if (w < RUNG_NUMBERS_FROM_PX) return 0;
  return Math.max(9, (RUNG_MIN_PX * 200) / w);
}
/** The pitch ladder's rungs: {deg, y, half (half length), label}. */
export const pitchLadder = [-30, -20, -10, 10, 20, 30].map((deg) => ({
  deg,
  y: 100 - PITCH_UNIT * deg,
  half: deg % 20 === 0 ? 34 : 20,
  label: deg % 20 === 0 ? String(Math.abs(deg)) : ''
}));
/** The roll scale's ticks: {deg, len, width}. */
export const rollTicks = [-60, -45, -30, -20, -10, 0, 10, 20, 30, 45, 60].map((deg) => ({
  deg,
  len: deg % 30 === 0 ? 9 : 5,
  width: deg % 30 === 0 ? 2 : 1.2
}));

/** The three instrument gauges from the telemetry section. */
export function gauges(t) {
  const have = t?.have ?? {};
  return [
    { label: 'Batt', unit: 'V', value: num(t?.voltageV), min: 13.2, max: 16.8, warnBelow: 0.35, dangerBelow: 0.15, precision: 1, live: have.battery === true },
    { label: 'Charge', unit: '%', value: num(t?.batteryPct), min: 0, max: 100, warnBelow: 0.3, dangerBelow: 0.15, precision: 0, live: have.battery === true },
    { label: 'Uplink', unit: '%', value: num(t?.uplinkLq), min: 0, max: 100, warnBelow: 0.7, dangerBelow: 0.5, precision: 0, live: have.link === true }
  ];
}

const kmh = (ms) => (num(ms) * 3.6).toFixed(0);

/**
 * The OSD text strip: six read-outs, "—" while their group is missing; the
 * height and speed as the viewers read them (height from the barometer,
 * marked so, while the GPS has no fix; speed only with a fix).
 */
export function osdStrip(t) {
  const have = t?.have ?? {};
  const h = heightReading(t);
  const dash = '—';
  return [
    { k: '', v: have.battery ? `${num(t.voltageV).toFixed(1)}V` : dash },
    { k: '', v: have.battery ? `${num(t.batteryPct)}%` : dash },
    { k: 'ALT', v: h ? `${h.metres}m${h.baro ? ' baro' : ''}` : dash },
    { k: 'SPD', v: hasFix(t) ? kmh(t.groundMs) : dash },
    { k: 'LQ', v: have.link ? String(num(t.uplinkLq)) : dash },
    { k: 'SAT', v: have.gps ? String(num(t.sats)) : dash }
  ];
}

/** The rail's telemetry tile and its hint (empty when none); height and speed as the strip's. */
export function telemetryTile(t) {
  const have = t?.have ?? {};
  const h = heightReading(t);
  const dash = '—';
  return {
    items: [
      { k: h?.baro ? 'ALT (baro)' : 'ALT', v: h ? `${h.metres} m` : dash },
      { k: 'SPD', v: hasFix(t) ? `${kmh(t.groundMs)} km/h` : dash },
      { k: 'SAT', v: have.gps ? String(num(t.sats)) : dash },
      { k: 'MODE', v: have.mode && t.flightMode ? String(t.flightMode) : dash }
    ],
    hint:
      have.link && !have.battery && !have.gps
        ? "Radio link up; the flight controller isn't reporting battery or GPS yet."
        : ''
  };
}

/** "H.264" or "H.265" for the status's codec. */
export function codecText(codec) {
  if (!codec || codec === 'H264') return 'H.264';
  if (codec === 'HEVC') return 'H.265';
  return String(codec);
}

/** The rail's stream tiles. */
export function streamTiles(s) {
  const w = num(s?.width);
  const h = num(s?.height);
  const fps = num(s?.fps);
  return [
    { k: 'Resolution', v: w > 0 && h > 0 ? `${w}×${h}` : '—', sub: codecText(s?.codec) },
    { k: 'Frame rate', v: `${fps > 0 ? Math.round(fps) : '—'} fps` },
    { k: 'Bitrate', v: `${num(s?.bitrateMbps).toFixed(1)} Mb/s` }
  ];
}

/** The stage's aspect ratio. */
export function stageAspect(s) {
  const w = num(s?.width);
  const h = num(s?.height);
  return w > 0 && h > 0 ? `${w} / ${h}` : '16 / 9';
}

const targetsOf = (list) => (Array.isArray(list) ? list : []);

/** Whether any restream target is enabled. */
export function anyRestreamOn(targets) {
  return targetsOf(targets).some((t) => t?.enabled === true);
}

/** The restream toggle: every target on when none was, else every target off. */
export function toggleAllTargets(targets) {
  const on = !anyRestreamOn(targets);
  return targetsOf(targets).map((t) => ({ ...t, enabled: on }));
}

/** The list with one target's `enabled` set. */
export function setTargetEnabled(targets, id, enabled) {
  return targetsOf(targets).map((t) => (t?.id === id ? { ...t, enabled } : t));
}

/** The broadcast popover's badge: [variant, text]. */
export function broadcastBadge(b) {
  if (b?.enabled !== true) return ['off', 'Off'];
  switch (b.state) {
    case 'live':
      return ['on', 'Live'];
    case 'connecting':
      return ['warn', 'Starting'];
    case 'waiting':
      return ['warn', 'Waiting'];
    default:
      return ['off', 'Error'];
  }
}

const kinds = { rtmp: 'RTMP', srt: 'SRT', mpegts: 'MPEG-TS' };
export function kindLabel(kind) {
  return kinds[kind] ?? String(kind ?? '');
}

/**
 * A restream target's state badge [variant, text], its runner's note, and
 * the reason it failed or connects again (the Destinations page's words for
 * it, `targetTrouble`), an error while the runner has given up.
 */
export function targetState(target, runners) {
  if (target?.enabled !== true) return { badge: ['off', 'Off'], line: '', reason: '', error: false };
  const r = (Array.isArray(runners) ? runners : []).find((x) => x?.id === target.id);
  let badge;
  // A blank URL reads "Needs URL" whatever the runner says; its error line still shows.
  if (String(target.url ?? '').trim() === '') badge = ['warn', 'Needs URL'];
  else if (!r) badge = ['warn', 'Starting'];
  else if (r.state === 'live') badge = ['on', 'Live'];
  else if (r.state === 'connecting') badge = ['warn', 'Connecting'];
  else if (r.state === 'waiting') badge = ['warn', 'Waiting'];
  else badge = ['off', 'Error'];
  const reason = targetTrouble(target, r);
  return { badge, line: r?.note ? String(r.note) : '', reason, error: r?.state === 'error' && reason !== '' };
}

/** The first connected display, or null. */
export function firstDisplay(displays) {
  return (Array.isArray(displays) ? displays : []).find((d) => d?.connected === true) ?? null;
}

export const scalingChoices = ['Fit', 'Fill', 'Crop'];
const scalingValue = { Fit: 'fit', Fill: 'fill', Crop: 'crop' };
const scalingLabel = { fit: 'Fit', fill: 'Fill', crop: 'Crop' };

/** The shown scaling for a display, from the stored presets ("Fit" when absent). */
export function scalingFor(presets, display) {
  const p = presets && typeof presets === 'object' ? presets[display?.fingerprint] : undefined;
  return scalingLabel[p?.aspect] ?? 'Fit';
}

/** The presets map with this display's choice set; the other screens' entries stay. */
export function presetsWith(presets, display, choice) {
  const map = presets && typeof presets === 'object' && !Array.isArray(presets) ? presets : {};
  return {
    ...map,
    [display.fingerprint]: { aspect: scalingValue[choice] ?? 'fit', name: display.name || display.connector || '' }
  };
}

const APPLIES = ' Applies to the monitor in seconds and is remembered for this exact screen.';
export function scalingNote(choice) {
  if (choice === 'Fill') return 'Fill stretches edge-to-edge — shapes may distort.' + APPLIES;
  if (choice === 'Crop') return 'Crop fills the screen without distortion by trimming the edges.' + APPLIES;
  return 'Fit shows everything, undistorted — bars if shapes differ.' + APPLIES;
}

/** The line under the broadcast popover's bitrate slider. */
export function bitrateNote(resolution, recommended, cap, uncapped) {
  const tail = ' Resolution and the cap live on Video & Output.';
  if (uncapped) {
    return `Efficient for ${resolution} is about ${recommended} Mb/s; the cap is off, so this goes to ${cap} Mb/s.${tail}`;
  }
  return `Capped at ${cap} Mb/s — the efficient rate for ${resolution}. Slide down for a weak uplink.${tail}`;
}

/** Whether the bar is hidden: idle, no popover open, and not pinned under the picture. */
export function barHidden(idle, popover, narrow, fullscreen) {
  if (narrow && !fullscreen) return false;
  return idle && !popover;
}
