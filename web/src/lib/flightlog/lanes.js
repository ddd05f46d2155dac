// The lanes, header values and moment sentences of the timeline and signal
// charts.
import { padRange, hasFootage } from './charts.js';

const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const num = (v) => (fin(v) ? v : null);

const up = (s) => num(s?.link?.uplinkLq);
const down = (s) => num(s?.link?.downlinkLq);
const upRssi = (s) => num(s?.link?.uplinkRssiDbm);
const downRssi = (s) => num(s?.link?.downlinkRssiDbm);
const snr = (s) => num(s?.link?.uplinkSnrDb);
const volts = (s) => num(s?.battery?.voltageV);
const bitrate = (s) => (s?.video?.online ? num(s.video.bitrateMbps) : null);

function rangeOf(samples, fns) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of samples)
    for (const f of fns) {
      const v = f(s);
      if (v === null) continue;
      lo = Math.min(lo, v);
      hi = Math.max(hi, v);
    }
  return lo === Infinity ? null : [lo, hi];
}

const pair = (a, b, unit = '') => `${a ?? '—'}${unit} ↑ · ${b ?? '—'}${unit} ↓`;
const round0 = (v) => Math.round(v).toString();

const LQ_LANE = { lo: 0, hi: 100, threshold: 70, scale: ['100%', '70%', '0'] };

/** The timeline's lanes. */
export function timelineLanes(samples, stats) {
  const link = stats?.link;
  const lanes = [];
  lanes.push({
    key: 'lq',
    title: 'Link quality',
    height: 96,
    ...LQ_LANE,
    series: [
      { value: up, area: true, cls: 'up' },
      { value: down, area: false, cls: 'down' }
    ],
    header: (m) => (m ? (m.link ? pair(up(m), down(m), '%') : 'no radio') : link ? pair(link.medianLq, link.medianDownlinkLq, '%') : '—')
  });
  const rr = rangeOf(samples, [upRssi, downRssi]);
  const [rlo, rhi] = rr ? padRange(rr[0], rr[1], 6) : [-100, -30];
  lanes.push({
    key: 'rssi',
    title: 'Signal strength',
    height: 54,
    lo: rlo,
    hi: rhi,
    scale: [`${round0(rhi)} dBm`, `${round0(rlo)} dBm`],
    series: [
      { value: upRssi, area: false, cls: 'up' },
      { value: downRssi, area: false, cls: 'down' }
    ],
    header: (m) =>
      m ? (m.link ? pair(upRssi(m), downRssi(m), ' dBm') : 'no radio') : link ? pair(link.medianRssiDbm, link.medianDownlinkRssiDbm, ' dBm') : '—'
  });
  const peak = fin(stats?.video?.peakBitrateMbps) && stats.video.peakBitrateMbps > 0 ? stats.video.peakBitrateMbps : 1;
  lanes.push({
    key: 'pic',
    title: 'Picture',
    height: 54,
    lo: 0,
    hi: peak,
    scale: [`${round0(peak)} Mbit/s`, '0'],
    series: [{ value: bitrate, area: true, cls: 'pic' }],
    header: (m) =>
      m
        ? m.video?.online
          ? `${Number(m.video.bitrateMbps ?? 0).toFixed(1)} Mbit/s`
          : 'no picture'
        : (stats?.video?.onlineMs ?? 0) > 0
          ? `${Number(stats.video.medianBitrateMbps ?? 0).toFixed(1)} Mbit/s typical`
          : '—'
  });
  const vr = rangeOf(samples, [volts]);
  if (vr) {
    const [vlo, vhi] = padRange(vr[0], vr[1], 0.4);
    const b = stats?.battery;
    lanes.push({
      key: 'bat',
      title: 'Battery',
      height: 54,
      lo: vlo,
      hi: vhi,
      scale: [`${vhi.toFixed(1)} V`, `${vlo.toFixed(1)} V`],
      series: [{ value: volts, area: false, cls: 'bat' }],
      header: (m) =>
        m
          ? m.battery && fin(m.battery.voltageV)
            ? `${m.battery.voltageV.toFixed(2)} V · ${m.battery.pct ?? '—'}%`
            : 'no reading'
          : b
            ? `${Number(b.startV).toFixed(2)} → ${Number(b.endV).toFixed(2)} V`
            : '—'
    });
  }
  lanes.push({
    key: 'footage',
    title: 'Footage',
    footage: true,
    series: [],
    scale: [],
    header: (m) => {
      if (m) return m.recording ? 'recording' : 'not recording';
      const n = countSpans(samples);
      return `${n} recording${n === 1 ? '' : 's'}`;
    }
  });
  return lanes;
}

function countSpans(samples) {
  let n = 0;
  let prev = '';
  for (const s of samples) {
    const r = s.recording || '';
    if (r && r !== prev) n++;
    prev = r;
  }
  return n;
}

/** The timeline's sentence about a moment. */
export function timelineSentence(m, stats) {
  const online = m?.video?.online === true;
  if (!online && !m?.link) return 'Nothing was reporting at this moment.';
  if (!online) return 'No picture at this moment.';
  if (stats?.link && !m.link) return 'Your radio was not reporting at this moment — the picture was still coming through.';
  if (m.link && fin(m.link.uplinkLq) && m.link.uplinkLq < 70) return `The control link was weak here — ${m.link.uplinkLq}% of signals getting through.`;
  if (m.link && fin(m.link.downlinkLq) && m.link.downlinkLq < 70)
    return `Your controls were getting through, but the readings coming back were patchy — ${m.link.downlinkLq}%.`;
  return 'Everything was healthy here.';
}

export const TIMELINE_LEGEND = [
  { cls: 'up', text: 'Uplink — your controls reaching the aircraft' },
  { cls: 'down', text: 'Downlink — its readings coming back to you' }
];

const one = (v, unit, typical) => (v === null || v === undefined ? '—' : `${v}${unit}${typical ? ' typical' : ''}`);

/** The signal tab's lanes. */
export function detailLanes(samples, stats) {
  const link = stats?.link || {};
  const lanes = [
    {
      key: 'up',
      title: 'Uplink · your controls reaching the aircraft',
      height: 62,
      ...LQ_LANE,
      series: [{ value: up, area: true, cls: 'up' }],
      header: (m) => (m ? (m.link ? one(up(m), '%') : 'no radio') : one(link.medianLq, '%', true))
    },
    {
      key: 'down',
      title: 'Downlink · its readings coming back to you',
      height: 62,
      ...LQ_LANE,
      series: [{ value: down, area: true, cls: 'down' }],
      header: (m) => (m ? (m.link ? one(down(m), '%') : 'no radio') : one(link.medianDownlinkLq, '%', true))
    }
  ];
  const rr = rangeOf(samples, [upRssi, downRssi]);
  if (rr) {
    const [lo, hi] = padRange(rr[0], rr[1], 6);
    lanes.push({
      key: 'rssi',
      title: 'Signal strength · both directions',
      height: 62,
      lo,
      hi,
      scale: [`${round0(hi)} dBm — stronger`, `${round0(lo)} dBm — weaker`],
      series: [
        { value: upRssi, area: false, cls: 'up' },
        { value: downRssi, area: false, cls: 'down' }
      ],
      header: (m) =>
        m
          ? m.link
            ? pair(upRssi(m), downRssi(m), ' dBm')
            : 'no radio'
          : fin(link.medianRssiDbm)
            ? `${link.medianRssiDbm} dBm ↑ · ${link.medianDownlinkRssiDbm ?? '—'} dBm ↓ typical`
            : '—'
    });
  }
  const sr = rangeOf(samples, [snr]);
  if (sr) {
    const [lo, hi] = padRange(sr[0], sr[1], 6);
    lanes.push({
      key: 'snr',
      title: 'Noise margin · how much room the signal had',
      height: 62,
      lo,
      hi,
      scale: [`${round0(hi)} dB`, `${round0(lo)} dB`],
      series: [{ value: snr, area: false, cls: 'up' }],
      header: (m) => (m ? (m.link ? one(snr(m), ' dB') : 'no radio') : one(link.medianSnrDb, ' dB', true))
    });
  }
  return lanes;
}

/** The signal tab's sentence about a moment. */
export function detailSentence(m) {
  if (!m?.link) return 'The radio was not reporting at this moment.';
  if (fin(m.link.uplinkLq) && m.link.uplinkLq < 70) return 'Your controls were only partly getting through here.';
  if (fin(m.link.downlinkLq) && m.link.downlinkLq < 70) return 'Your controls were fine; the readings coming back were patchy.';
  return 'Both directions were healthy here.';
}

const WORST = [
  ['Uplink link quality', up, 'worstLq', '%'],
  ['Downlink link quality', down, 'worstDownlinkLq', '%'],
  ['Uplink signal strength', upRssi, 'worstRssiDbm', ' dBm'],
  ['Downlink signal strength', downRssi, 'worstDownlinkRssiDbm', ' dBm'],
  ['Signal-to-noise margin', snr, 'worstSnrDb', ' dB']
];

/** "Where it got worst": per measure the drawn sample with the lowest reading. */
export function worstMoments(samples, stats) {
  const out = [];
  for (const [label, fn, key, unit] of WORST) {
    let best = null;
    for (const s of samples) {
      const v = fn(s);
      if (v !== null && (best === null || v < best.value)) best = { sample: s, value: v };
    }
    if (!best) continue;
    const worst = stats?.link?.[key];
    out.push({
      label,
      unit,
      sample: best.sample,
      value: best.value,
      flightWorst: fin(worst) && worst !== best.value ? worst : null,
      footage: hasFootage(best.sample)
    });
  }
  return out;
}
