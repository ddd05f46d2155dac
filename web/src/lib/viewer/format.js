// Texts and small rules of the viewer page and the embed player.
import { hasFix, heightReading } from '../telemetry/height.js';

export const DEFAULT_BRAND = 'Dravel Vevaruri';
export const CONNECTING = 'Connecting to the live feed…';
export const WAITING = 'Waiting for the flight to start…';
// Under the connecting sentence while the player's sessions bring no picture.
export const NOT_GETTING_THROUGH = 'The live picture is not getting through. Trying again…';

/** Seconds as m:ss (minutes unpadded) of the value rounded, never below 0. */
export function clockTime(seconds) {
  const n = Number(seconds);
  const whole = Number.isFinite(n) ? Math.max(0, Math.round(n)) : 0;
  const m = Math.floor(whole / 60);
  const s = whole % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

function units(n, one, many) {
  return n === 1 ? `1 ${one} ago` : `${n} ${many} ago`;
}

/** The age of the last picture, as the waiting screen words it. */
export function ageText(offlineSec) {
  const s = Math.max(0, Math.floor(Number(offlineSec) || 0));
  if (s < 60) return 'a moment ago';
  if (s < 3600) return units(Math.floor(s / 60), 'minute', 'minutes');
  if (s < 86400) return units(Math.floor(s / 3600), 'hour', 'hours');
  return units(Math.floor(s / 86400), 'day', 'days');
}

/** The "since" line of the waiting screen, or empty when it has none. */
export function sinceLine(status) {
  if (status?.stream?.online) return '';
  const off = Number(status?.visitor?.offlineSec);
  if (!Number.isFinite(off) || off <= 0) return '';
  return 'Last picture ' + ageText(off);
}

/** The waiting screen's message. */
export function waitingMessage(status) {
  if (status?.stream?.online) return CONNECTING;
  const m = status?.visitor?.message;
  return typeof m === 'string' && m !== '' ? m : WAITING;
}

/** The embed player's line until its player connects. */
export function embedMessage(status) {
  if (status?.stream?.online) return CONNECTING;
  const m = status?.visitor?.message;
  return typeof m === 'string' && m !== '' ? m : CONNECTING;
}

/** Whether to say the picture is not getting through: only while the feed is up. */
export function showStalled(status, stalled) {
  return !!stalled && status?.stream?.online === true;
}

/** What a viewer may do beyond watching; every flag false when absent. */
export function grants(status) {
  const can = status?.can;
  return {
    library: can?.library === true,
    photo: can?.photo === true,
    request: can?.request === true
  };
}

/** The page's brand, or the product name. */
export function brandOf(status) {
  const b = status?.brand;
  return typeof b === 'string' && b.trim() !== '' ? b : DEFAULT_BRAND;
}

// The nine places of the standby text box, row by row.
export const STANDBY_POSITIONS = [
  'top-left', 'top', 'top-right',
  'left', 'center', 'right',
  'bottom-left', 'bottom', 'bottom-right'
];

const EDGES = ['start', 'center', 'end'];

/**
 * Where the standby text box sits: the row and column of a 3 by 3 grid
 * (1-based), its alignment in that cell and its text alignment (by column).
 * The server always sends one of the nine ("bottom" unless the pilot chose
 * another); anything else falls back to the server's own default.
 */
export function standbyPlacement(position) {
  const p = STANDBY_POSITIONS.includes(position) ? position : 'bottom';
  const idx = STANDBY_POSITIONS.indexOf(p);
  const row = Math.floor(idx / 3) + 1;
  const col = (idx % 3) + 1;
  return {
    position: p,
    row,
    col,
    alignSelf: EDGES[row - 1],
    justifySelf: EDGES[col - 1],
    align: ['left', 'center', 'right'][col - 1]
  };
}

/** The standby media type that applies, or empty. */
export function standbyMedia(status) {
  const t = status?.visitor?.standby?.mediaType;
  return t === 'image' || t === 'video' ? t : '';
}

// --- Past flights -----------------------------------------------------------

export const THUMB_RETRIES = 6;

/** Delay before the n-th thumbnail retry (n from 1). */
export function thumbRetryDelay(n) {
  return 600 + 700 * (n - 1);
}

/** The thumbnail's address for the n-th retry: its query replaced by ?try=n. */
export function thumbRetryAddress(thumb, n) {
  const base = String(thumb ?? '').split('?')[0];
  return `${base}?try=${n}`;
}

/** A still of a recording at a moment; with save, the download form. */
export function stillAddress(name, seconds, save = false) {
  const t = (Math.max(0, Number(seconds) || 0)).toFixed(2);
  return `/api/viewer/still/${encodeURIComponent(name)}?t=${t}${save ? '&save=1' : ''}`;
}

/** The slider's upper end: the length, at least 1. */
export function sliderMax(seconds) {
  const n = Number(seconds);
  return Number.isFinite(n) && n > 1 ? n : 1;
}

/** The out mark when a recording opens: its length rounded, held to 1..10 s. */
export function initialOutMark(seconds) {
  const n = Math.round(Number(seconds) || 0);
  return Math.min(10, Math.max(1, n));
}

/** The marks the clip form starts with: 5 s either side of the position. */
export function clipMarksAround(position, length) {
  const pos = Number(position) || 0;
  const len = sliderMax(length);
  return { inSec: Math.max(0, pos - 5), outSec: Math.min(len, pos + 5) };
}

/** The length text of a card: empty unless above 0. */
export function lengthText(seconds) {
  const n = Number(seconds);
  return Number.isFinite(n) && n > 0 ? clockTime(n) : '';
}

const finite = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

/**
 * The flight data read-out beside the picture: speed, height, battery and
 * signal, each only while its group reports (speed only with a GPS fix);
 * nothing while the telemetry is not online (a viewer whose grant leaves
 * it out gets a zeroed object, which reads offline). `compact` is the
 * small player's line: speed, height and the charge, no signal, each
 * value short enough to stand without its label.
 *
 * @param {any} t the status's telemetry
 * @param {boolean} [compact]
 * @returns {{ key: string, label: string, value: string }[]}
 */
export function flightData(t, compact = false) {
  if (t?.online !== true) return [];
  const have = t.have ?? {};
  const items = [];
  if (hasFix(t)) items.push({ key: 'speed', label: 'Speed', value: `${(finite(t.groundMs) * 3.6).toFixed(0)} km/h` });
  const h = heightReading(t);
  if (h) items.push({ key: 'height', label: h.label, value: `${h.metres} m${compact && h.baro ? ' baro' : ''}` });
  if (have.battery === true) {
    const pct = Math.round(finite(t.batteryPct));
    const volts = `${finite(t.voltageV).toFixed(1)} V`;
    const value = pct > 0 ? (compact ? `${pct}%` : `${pct}% · ${volts}`) : volts;
    items.push({ key: 'battery', label: 'Battery', value });
  }
  if (have.link === true && !compact) items.push({ key: 'signal', label: 'Signal', value: `${Math.round(finite(t.uplinkLq))}%` });
  return items;
}
