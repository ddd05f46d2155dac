// Video & Output's pure parts: the correction of a saved resolution and
// bitrate that the source or the cap no longer allows, with its notice, and
// the row texts.
import { broadcastBadge } from '../cockpit/cockpit.js';
import { recommendedBitrate, bitrateCap, clampBitrate, pickResolution, resolutionHeight, resolutionChoices, UNCAPPED_MAX, MIN_BITRATE } from '../broadcastLimits.js';

const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

/**
 * The corrected resolution and bitrate for the saved ones and the source
 * size, and the notice when either changes (empty otherwise).
 * @param {{resolution: string, bitrate: any, uncapped: boolean}} saved
 * @param {{width?: number, height?: number}} source
 */
export function correctOutput(saved, source) {
  const w = num(source?.width);
  const h = num(source?.height);
  const resolution = pickResolution(saved.resolution, w, h);
  const bitrate = clampBitrate(resolution, saved.bitrate, saved.uncapped);
  const changed = resolution !== saved.resolution || bitrate !== saved.bitrate;
  if (!changed) return { resolution, bitrate, changed, notice: '' };
  const reasons = [];
  if (resolution !== saved.resolution) {
    if (h > 0 && resolutionHeight(saved.resolution) > h) {
      reasons.push(
        `${saved.resolution} is bigger than the picture your goggles are sending (${w}×${h}), and scaling past the source adds no detail, only upload`
      );
    } else {
      reasons.push(`${saved.resolution} is more than this Vevaruri's encoder can produce`);
    }
  }
  if (bitrate !== saved.bitrate) {
    const b = saved.bitrate;
    if (typeof b !== 'number' || !Number.isFinite(b) || b <= 0) {
      // Neither sentence of the cap fits a bitrate that is no usable number.
      reasons.push(`the saved bitrate (${String(b)}) is not a usable number, so the recommended ${recommendedBitrate(resolution)} Mb/s for ${resolution} is used`);
    } else if (Math.round(b) < MIN_BITRATE) {
      reasons.push(`${b} Mb/s is below the ${MIN_BITRATE} Mb/s this console offers at the least`);
    } else if (Math.round(b) > bitrateCap(resolution, saved.uncapped)) {
      if (saved.uncapped) reasons.push(`${b} Mb/s is more than this console offers (${UNCAPPED_MAX} Mb/s)`);
      else reasons.push(`${b} Mb/s is above the ${recommendedBitrate(resolution)} Mb/s recommended for ${resolution}, and the cap below is on`);
    } else {
      // Inside the limits: only the rounding to whole megabits changed it.
      reasons.push(`this console sets the bitrate in whole Mb/s, so ${b} is rounded to ${bitrate}`);
    }
  }
  const notice =
    `Your saved setting was ${saved.resolution} at ${saved.bitrate} Mb/s, and has been corrected to ` +
    `${resolution} at ${bitrate} Mb/s — ${reasons.join('; ')}.`;
  return { resolution, bitrate, changed, notice };
}

/**
 * Decides when the page writes a correction: at most once for each distinct
 * saved value in a page visit, and never while a save error is shown (a
 * refused save re-reads the old value, which would start the round again).
 */
export function createCorrector() {
  const done = new Set();
  return {
    /** The correction to write, or null. */
    consider(saved, source, saveErrorText) {
      const c = correctOutput(saved, source);
      if (!c.changed || saveErrorText) return null;
      const key = JSON.stringify([saved.resolution, saved.bitrate, saved.uncapped === true]);
      if (done.has(key)) return null;
      done.add(key);
      return c;
    }
  };
}

/** Bitrate after a new resolution is chosen. */
export function bitrateForResolution(resolution, current, uncapped) {
  return uncapped ? clampBitrate(resolution, current, true) : recommendedBitrate(resolution);
}

/** The badge [variant, text] and sub line of "Enable broadcast branch". */
export function broadcastRow(b) {
  const enabled = b?.enabled === true;
  const badge = broadcastBadge(b);
  const liveText = `Live · ${num(b?.width)}×${num(b?.height)} · ${num(b?.bitrate)} Mb/s (HW)`;
  const waiting = b?.state === 'waiting';
  const live = b?.state === 'live';
  const base = live ? liveText : waiting ? 'Waiting for a picture from the goggles' : 'Starts a second HW-encoded feed at rtsp/…/broadcast';
  let sub = base;
  if (b?.auto === true) {
    sub = base + ' — running because a destination is sending the branded version. Switch it on here to keep it running on its own.';
  } else if (waiting) {
    sub = base + '. Nothing is wrong — it starts the moment video arrives.';
  }
  const error = enabled && b?.state === 'error' && b?.lastErr ? String(b.lastErr) : '';
  return { badge, sub, error };
}

/** The sub line of the resolution row. */
export function resolutionSub(source) {
  const w = num(source?.width);
  const h = num(source?.height);
  if (!(h > 0)) return 'No picture from the goggles yet, so every size is offered. The list narrows to what the source can fill once video arrives.';
  const choices = resolutionChoices(w, h);
  if (choices.length === 1) return `Your goggles send ${w}×${h}, so ${choices[0]} is the one size offered — scaling up adds no detail.`;
  return `Sizes up to the ${w}×${h} picture your goggles send.`;
}

/** The sub line of the bitrate row. */
export function bitrateSub(resolution, uncapped) {
  const rec = recommendedBitrate(resolution);
  if (uncapped) return `Efficient for ${resolution} is about ${rec} Mb/s. You have turned the cap off, so this goes to ${UNCAPPED_MAX} Mb/s.`;
  return `Held at ${rec} Mb/s for ${resolution} — the efficient value. Go lower for a weak uplink, or turn the cap off below to go higher.`;
}

export { bitrateCap, recommendedBitrate };
