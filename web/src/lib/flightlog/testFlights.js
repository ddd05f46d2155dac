// Small flights for the flight log's component tests: samples as the
// server serves them, a minute or so long, with the statistics the page
// reads; and the few helpers those tests share.
import { flushSync } from 'svelte';

/** Resolves once `check` holds, re-rendering between tries; fails naming what it awaited. */
export async function until(what, check) {
  for (let i = 0; i < 200; i++) {
    flushSync();
    if (check()) return;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`waited for ${what}`);
}

/** An element's text with its runs of white space made single spaces. */
export const text = (el) => el.textContent.replace(/\s+/g, ' ');

// jsdom lays nothing out and draws nothing: no resize reports, no 2-D drawing.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

export const RECORDING = 'dravel-20260801-101530-test.mp4';

/**
 * A flight of `n` one-second samples circling a field, a weak stretch at
 * 20–22 s and a recording from 10 s on. Options drop parts: `gps`,
 * `battery`, `attitude`.
 */
export function gpsSamples(n = 40, { gps = true, battery = true, attitude = true } = {}) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const a = (i / n) * Math.PI * 2;
    const s = { tMs: 5000 + i * 1000, recording: '', video: { online: true, bitrateMbps: 6 } };
    if (i >= 10) {
      s.recording = RECORDING;
      s.offsetMs = (i - 10) * 1000;
    }
    s.link = { uplinkLq: i >= 20 && i <= 22 ? 55 : 98, uplinkRssiDbm: -60, uplinkSnrDb: 9, downlinkLq: 96, downlinkRssiDbm: -58 };
    if (battery) s.battery = { voltageV: 16.8 - i * 0.01, pct: 100 - i };
    if (gps)
      s.gps = { lat: 47.3769 + Math.sin(a) * 0.0012, lon: 8.5417 + Math.cos(a) * 0.0018, altM: 410 + i, groundMs: 9.5, headingDeg: (i * 9) % 360, sats: 14 };
    if (gps) s.baro = { altM: 2 + 20 * Math.sin(a / 2) };
    if (attitude) s.attitude = { pitchDeg: 5, rollDeg: -12, yawDeg: (i * 9) % 360 };
    out.push(s);
  }
  return out;
}

export function statsOf(samples, { link = true, attitude = true } = {}) {
  const t0 = samples[0].tMs;
  return {
    durationMs: samples.at(-1).tMs - t0,
    video: { onlineMs: samples.at(-1).tMs - t0, offlineMs: 0, medianBitrateMbps: 6, peakBitrateMbps: 6 },
    link: link
      ? {
          samples: samples.length,
          medianLq: 98,
          medianDownlinkLq: 96,
          worstLq: 55,
          worstDownlinkLq: 96,
          medianRssiDbm: -60,
          medianDownlinkRssiDbm: -58,
          worstRssiDbm: -66,
          worstDownlinkRssiDbm: -60,
          medianSnrDb: 9,
          worstSnrDb: 7,
          minTxPowerMw: 25,
          maxTxPowerMw: 100
        }
      : undefined,
    attitude: attitude ? { samples: samples.length, minPitchDeg: 5, maxPitchDeg: 5, minRollDeg: -12, maxRollDeg: -12 } : undefined,
    events: [{ kind: 'weak', startMs: t0 + 20000, endMs: t0 + 23000, worstLq: 55, recording: RECORDING, offsetMs: 10000 }]
  };
}
