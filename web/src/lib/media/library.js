// The Media Library's logic that needs no browser: addresses, thumbnail
// retries, the player's error sentence, the timeline's marks and lane, the
// rolling buffer's readouts and the clip requests' grouping and wording.
import { bytesText, clipTime } from './format.js';
import { msOf } from '../util.js';

export const DL_PREFIX = '/api/recordings/dl/';
export const THUMB_PREFIX = '/api/recordings/thumb/';

/** A recording's download address with its name URL-encoded. */
export function recordingAddress(name) {
  return DL_PREFIX + encodeURIComponent(String(name ?? ''));
}

/** A recording's thumbnail address with its name URL-encoded. */
export function thumbAddress(name) {
  return THUMB_PREFIX + encodeURIComponent(String(name ?? ''));
}

// Thumbnails. The Vevaruri makes one at a time and answers 503 to the rest
// meanwhile, so a 503 (or a lost answer) is asked again after a short,
// growing pause with a little spread, up to THUMB_TRIES tries in all; a 404
// means the recording has none.
export const THUMB_TRIES = 6;
const THUMB_PAUSES_MS = [1000, 2000, 3000, 5000, 8000];

/**
 * What to do after try number `tries` (from 1) answered `status` (0 when
 * the request did not complete): "show", "hide", or a pause in ms before
 * the next try.
 * @returns {'show' | 'hide' | number}
 */
export function thumbNext(status, tries, rand = Math.random) {
  if (status >= 200 && status < 300) return 'show';
  if (status === 404 || tries >= THUMB_TRIES) return 'hide';
  const base = THUMB_PAUSES_MS[Math.min(Math.max(tries, 1), THUMB_PAUSES_MS.length) - 1];
  return Math.round(base * (0.75 + 0.5 * rand()));
}

/** Why a recording will not play, from the media error code. */
export function playErrorText(code) {
  const reason =
    code === 4
      ? 'this browser does not support the recording’s format'
      : code === 3
        ? 'the browser could not decode it'
        : code === 2
          ? 'the connection dropped while loading it'
          : 'it could not be loaded';
  const shown = code === undefined || code === null || code === '' ? '?' : String(code);
  return `This recording won’t play here — ${reason} (code ${shown}). Download it below — the file itself is intact.`;
}

/** A recording's modification time in the browser's locale. */
export function modifiedText(modUnix) {
  const d = new Date(Number(modUnix) * 1000);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(undefined, { month: 'numeric', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

// ---- the timeline -----------------------------------------------------------

/** The shortest selection the handles allow, in seconds. */
export const MIN_SPAN = 0.1;
const MIN_SPAN_MS = 100;

const finite = (v, d = 0) => (Number.isFinite(Number(v)) ? Number(v) : d);

// The marks are worked out in whole milliseconds and given back in seconds
// (an integer over 1000), so steps and clamps add no binary-fraction noise.
const finiteMs = (v, d) => (Number.isFinite(Number(v)) ? msOf(v) : msOf(d));

/** The In mark dragged to v: within the recording and at most MIN_SPAN before Out, in whole milliseconds. */
export function clampIn(v, out, length) {
  const hi = Math.min(finiteMs(out, length), finiteMs(length, 0)) - MIN_SPAN_MS;
  return Math.max(0, Math.min(finiteMs(v, 0), hi)) / 1000;
}

/** The Out mark dragged to v: within the recording and at least MIN_SPAN after In, in whole milliseconds. */
export function clampOut(v, inSec, length) {
  return Math.min(finiteMs(length, 0), Math.max(finiteMs(v, 0), finiteMs(inSec, 0) + MIN_SPAN_MS)) / 1000;
}

/** A mark moved by `stepMs` milliseconds (before it is clamped). */
export function stepMark(sec, stepMs) {
  return (finiteMs(sec, 0) + stepMs) / 1000;
}

/** The time under a pointer at x on a bar starting at `left` and `width` wide. */
export function timeAt(x, left, width, length) {
  if (!(width > 0) || !(length > 0)) return 0;
  const f = Math.max(0, Math.min(1, (x - left) / width));
  return f * length;
}

/** Percent of the recording's length, held to 0..100. */
export function pct(t, length) {
  if (!(length > 0)) return 0;
  return Math.max(0, Math.min(100, (finite(t) / length) * 100));
}

/** The requests made on one recording as lane blocks, sorted by In. */
export function laneBlocks(requests, file, length) {
  return (Array.isArray(requests) ? requests : [])
    .filter((r) => r && r.file === file)
    .slice()
    .sort((a, b) => finite(a.inSec) - finite(b.inSec))
    .map((r) => ({
      clip: r,
      left: pct(r.inSec, length),
      width: Math.max(1.5, pct(finite(r.outSec) - finite(r.inSec), length))
    }));
}

/** The selection in seconds with one decimal and "s selected", or "" when Out is not after In. */
export function selectionText(inSec, outSec) {
  if (inSec === null || outSec === null || !(outSec > inSec)) return '';
  return `= ${(outSec - inSec).toFixed(1)}s selected`;
}

/** Whether the request form may be sent. */
export function canRequest(inSec, outSec) {
  return Number.isFinite(inSec) && Number.isFinite(outSec) && outSec > inSec;
}

// ---- clip requests -----------------------------------------------------------

export const STATUS_BADGE = { pending: 'warn', approved: 'soon', done: 'on', rejected: 'off' };

export const isFinished = (c) => c?.status === 'done' || c?.status === 'rejected';
export const isOwed = (c) => c?.status === 'pending' || c?.status === 'approved';

const dayKey = (d) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;

/**
 * Requests grouped by the local day of `created`: consecutive requests of
 * one day form one group; an unparsable time groups under "Undated".
 * @returns {{key: string, label: string, items: any[]}[]}
 */
export function groupByDay(list) {
  const groups = [];
  for (const c of Array.isArray(list) ? list : []) {
    const d = new Date(typeof c?.created === 'string' ? c.created : NaN);
    const ok = !Number.isNaN(d.getTime());
    const key = ok ? dayKey(d) : 'undated';
    const last = groups[groups.length - 1];
    if (last && last.key === key) {
      last.items.push(c);
      continue;
    }
    const label = ok ? d.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' }) : 'Undated';
    groups.push({ key, label, items: [c] });
  }
  return groups;
}

/** A request's line: In → Out · duration · requester. */
export function clipLine(c) {
  const dur = (finite(c?.outSec) - finite(c?.inSec)).toFixed(1);
  const who = String(c?.requester ?? '').trim();
  return `${clipTime(c?.inSec)} → ${clipTime(c?.outSec)} · ${dur}s${who ? ' · ' + who : ''}`;
}

const plural = (n, one, many) => (n === 1 ? one : many);

export const clearLabel = (n) => `Clear ${n} completed ${plural(n, 'request', 'requests')}`;
export const clearQuestion = (n) =>
  `Clear ${n} finished request${plural(n, '', 's')} (done and rejected)? This removes only the request records — your recordings and exports are untouched.`;
export const nextLabel = (n) => `Next: send ${n === 1 ? 'this shot' : `these ${n} shots`} to your PC →`;
export const DELETE_CLIP_QUESTION = 'Delete this clip request for good? This cannot be undone.';
export const deleteRecordingQuestion = (name) => `Delete ${name} for good? This cannot be undone.`;

/** The line under the lane: the selected request, or how many there are. */
export function laneLine(selected, count) {
  if (selected) {
    const who = String(selected.requester ?? '').trim() || 'Unnamed';
    let s = `${who} asked for ${clipTime(selected.inSec)}–${clipTime(selected.outSec)} · ${selected.status ?? ''}`;
    const contact = String(selected.contact ?? '').trim();
    if (contact) s += ` · ${contact}`;
    const note = String(selected.note ?? '').trim();
    if (note) s += ` · “${note}”`;
    return s;
  }
  if (count === 0) return '';
  return `${count} ${plural(count, 'request', 'requests')} on this recording — tap one to load its range.`;
}

// ---- the rolling buffer ---------------------------------------------------------

const STATE_TEXT = { holding: 'Holding', starting: 'Starting', unavailable: 'Unavailable', error: 'Interrupted' };

/**
 * The buffer's readouts from its status section.
 * @param {any} b  status.buffer
 * @param {boolean} enabled  the buffer.enabled setting
 */
export function bufferView(b, enabled) {
  const buf = b && typeof b === 'object' ? b : {};
  const state = String(buf.state ?? 'off');
  const holding = state === 'holding';
  const trouble = state === 'error' || state === 'unavailable';
  const gaps = Math.max(0, Math.trunc(finite(buf.gaps)));
  const restarts = Math.max(0, Math.trunc(finite(buf.restarts)));
  const targetMin = Math.max(1, (buf.targetSec == null ? 600 : finite(buf.targetSec, 600)) / 60);
  const note = String(buf.note ?? '').trim();
  // The note often is the last error itself; it is shown once.
  const lastErr = String(buf.lastErr ?? '').trim();
  const errText = lastErr === note ? '' : lastErr;
  return {
    showGauge: !!enabled,
    held: finite(buf.heldSec) / 60,
    max: targetMin,
    live: holding,
    state: STATE_TEXT[state] ?? 'Off',
    tiles: [
      { k: 'State', v: STATE_TEXT[state] ?? 'Off' },
      { k: 'Using', v: holding ? bytesText(buf.bytes) : '—' },
      { k: 'Limit', v: enabled ? bytesText(buf.budgetBytes) : '—' },
      { k: 'Gaps', v: holding ? String(gaps) : '—' }
    ],
    note: note || 'Waiting for the Vevaruri to report on the buffer.',
    trouble,
    gapLine:
      holding && gaps > 0
        ? `${gaps === 1 ? 'There is a gap' : `There are ${gaps} gaps`} — the recorder restarted, so what is held is not one continuous stretch.`
        : '',
    errLine: trouble ? [errText, restarts > 0 ? `${restarts} restarts` : ''].filter(Boolean).join(' · ') : ''
  };
}

/** The fieldset's sentence when the choice of place is not offered. */
export function locationFallback(location) {
  const where = String(location ?? '').trim().toLowerCase() === 'card' ? 'the memory card' : 'memory';
  return `The choice of where the buffer is kept is not offered right now; it is still set to ${where}. Reload the page to try again.`;
}
