// Texts of the flight log page: times, durations, counts, the findings and
// the attitude chart's wording. Moments are placed from the flight's first
// sample (the same origin as `tMs`).

import { hasFootage } from './charts.js';

export { hasFootage };

const fin = (v) => typeof v === 'number' && Number.isFinite(v);

/** Minutes, ":" and two-digit seconds, both rounded down. */
export function clock(ms) {
  const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** A start time in the browser's locale (short month, day, hour, minute); the raw text when not a date. */
export function startText(at) {
  const d = new Date(at);
  if (typeof at !== 'string' || Number.isNaN(d.getTime())) return String(at ?? '');
  return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

const unit = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** A duration in words: "45 seconds", "1 minute", "2 minutes 5 seconds". */
export function spokenDuration(ms) {
  const s = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  if (s < 60) return unit(s, 'second');
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r ? `${unit(m, 'minute')} ${unit(r, 'second')}` : unit(m, 'minute');
}

/** "once", "twice", else the number and " times". */
export function countText(n) {
  return n === 1 ? 'once' : n === 2 ? 'twice' : `${n} times`;
}

/** The tags of a flight row. */
export function flightTags(f) {
  const tags = [];
  if (f?.haveLink) tags.push('Signal');
  if (f?.haveBattery) tags.push('Battery');
  if (f?.haveGps) tags.push('GPS');
  if (f?.haveAttitude) tags.push('Attitude');
  if (f?.haveFootage) tags.push('Footage');
  return tags;
}

export const EVENT_TITLES = { picture: 'Picture lost', silent: 'Radio stopped reporting', weak: 'Weak signal' };

/** The sentence of a moment worth a look. */
export function eventSentence(e) {
  const d = spokenDuration((e.endMs ?? 0) - (e.startMs ?? 0));
  if (e.kind === 'picture') return `Nothing on screen for ${d}.`;
  if (e.kind === 'silent') return `No readings arrived for ${d} — usually the radio losing the aircraft.`;
  return `Link quality fell to ${e.worstLq ?? 0}% for ${d}.`;
}

/**
 * The plain-language findings of a flight: [{tone, text}], tone one of
 * "good", "warn", "bad", "info". `origin` is the first sample's `tMs`.
 */
export function flightFindings(flight, stats, origin = 0) {
  const out = [];
  const link = stats?.link;
  const events = Array.isArray(stats?.events) ? stats.events : [];
  if (!link) {
    out.push({
      tone: 'info',
      text: 'No signal readings on this flight — the Vevaruri never heard from your radio. Set the backpack up once and every flight after it will have them.'
    });
  } else {
    const bad = events.filter((e) => e.kind === 'weak' || e.kind === 'silent');
    if (!bad.length) {
      out.push({ tone: 'good', text: `Your control link held up for the whole flight — it never fell below ${link.worstLq}%.` });
    } else {
      const total = bad.reduce((a, e) => a + Math.max(0, e.endMs - e.startMs), 0);
      let text = `Your signal went weak ${countText(bad.length)}, ${spokenDuration(total)} in total.`;
      let worst = null;
      for (const e of bad) if (e.kind === 'weak' && (!worst || e.worstLq < worst.worstLq)) worst = e;
      if (worst) text += ` The worst moment was ${worst.worstLq}% at ${clock(worst.startMs - origin)}.`;
      out.push({ tone: bad.some((e) => e.kind === 'silent') ? 'bad' : 'warn', text });
    }
    if (fin(link.worstDownlinkLq) && link.worstDownlinkLq < 70) {
      out.push({
        tone: 'info',
        text: `Your controls were getting through, but the readings coming back from the aircraft dipped to ${link.worstDownlinkLq}%. That affects what you see on screen, not your control of the aircraft.`
      });
    }
    if (fin(link.minTxPowerMw) && fin(link.maxTxPowerMw) && link.minTxPowerMw !== link.maxTxPowerMw) {
      out.push({
        tone: 'info',
        text: `Your radio changed its own transmit power during this flight (${link.minTxPowerMw}–${link.maxTxPowerMw} mW), so signal strength readings from different parts of it are not directly comparable.`
      });
    }
  }
  const pictures = events.filter((e) => e.kind === 'picture');
  if (pictures.length) {
    out.push({
      tone: 'bad',
      text: `The picture stopped ${countText(pictures.length)} — ${spokenDuration(stats?.video?.offlineMs)} of the flight with nothing on screen.`
    });
  } else if ((stats?.video?.onlineMs ?? 0) > 0) {
    out.push({ tone: 'good', text: 'The picture never dropped.' });
  } else {
    out.push({ tone: 'info', text: 'There was no video on this flight — your goggles were not plugged into the Vevaruri.' });
  }
  const b = stats?.battery;
  if (b) {
    let text = `Your pack went from ${Number(b.startV).toFixed(2)} V to ${Number(b.endV).toFixed(2)} V`;
    if (b.usedMAh > 0) text += `, using ${b.usedMAh} mAh`;
    out.push({ tone: 'info', text: text + '.' });
  }
  if (!flight?.haveGps) {
    out.push({
      tone: 'info',
      text: 'This aircraft did not report a position, so there is no flight path to draw. Everything above works without one.'
    });
  }
  if (flight?.truncated) {
    out.push({
      tone: 'warn',
      text: 'The very last moment of this flight was cut off — power was removed while the Vevaruri was still writing. Everything before it is intact.'
    });
  }
  return out;
}

/** An angle rounded, with "+" before positive values and "°" after. */
export function angleText(v) {
  const n = Math.round(v);
  return `${n > 0 ? '+' : ''}${n}°`;
}

/** Yaw readings unwrapped into a running total, the shorter way round each step. */
export function unwrapYaw(values) {
  const out = [];
  let prev = null;
  let total = 0;
  for (const v of values) {
    if (!fin(v)) {
      out.push(null);
      continue;
    }
    if (prev !== null) total += ((((v - prev + 540) % 360) + 360) % 360) - 180;
    prev = v;
    out.push(total);
  }
  return out;
}

const side = (v) => (v < 0 ? 'left' : 'right');

/** A running yaw total in words. */
export function yawWording(total) {
  const a = Math.abs(total);
  if (a < 45) return 'where it started';
  if (a < 360) return `${Math.round(a)}° ${side(total)}`;
  return `${(a / 360).toFixed(1)} turns ${side(total)}`;
}

/** The yaw lane's header without a moment. */
export function yawSummary(totals) {
  const list = totals.filter(fin);
  if (!list.length) return 'over the flight';
  const lo = Math.min(...list);
  const hi = Math.max(...list);
  if (hi - lo < 45) return 'it barely turned';
  return `${yawWording(list[list.length - 1])} by the end · ${((hi - lo) / 360).toFixed(1)} turns of swing`;
}

/** The shared pitch and roll scale: the largest extreme rounded up to 15°, at least 15. */
export function attitudeScale(att) {
  const m = Math.max(
    ...[att?.minPitchDeg, att?.maxPitchDeg, att?.minRollDeg, att?.maxRollDeg].filter(fin).map(Math.abs),
    0
  );
  return Math.max(15, Math.ceil(m / 15) * 15);
}
