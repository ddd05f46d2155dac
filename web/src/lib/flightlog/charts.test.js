import { describe, it, expect, vi } from 'vitest';
import {
  medianInterval,
  splitRuns,
  linePath,
  areaPath,
  timeTicks,
  chartTime,
  nearestSample,
  recordingSpans,
  placeBand,
  padRange,
  plotTransform,
  xAt,
  spanOf,
  ChartWindow
} from './charts.js';

const at = (ts, extra = {}) => ts.map((tMs) => ({ tMs, v: 1, ...extra }));

describe('drawing rules', () => {
  it('takes the upper middle of the sample intervals', () => {
    expect(medianInterval([])).toBe(0);
    expect(medianInterval(at([5]))).toBe(0);
    expect(medianInterval(at([0, 1000, 3000, 3500, 4500]))).toBe(1000);
    expect(medianInterval(at([0, 100, 400]))).toBe(300);
  });

  it('breaks lines at a 10 s hole in once-a-second samples but not at exactly 4 s', () => {
    const ts = [];
    for (let t = 0; t <= 20000; t += 1000) ts.push(t);
    ts.push(30000, 31000, 32000, 36000, 37000);
    const runs = splitRuns(at(ts), (s) => s.v);
    expect(runs.map((r) => [r[0].s.tMs, r[r.length - 1].s.tMs])).toEqual([
      [0, 20000],
      [30000, 37000]
    ]);
  });

  it('ends a run at a sample without a value', () => {
    const s = at([0, 1000, 2000, 3000, 4000]);
    s[2].v = null;
    expect(splitRuns(s, (x) => x.v).map((r) => r.length)).toEqual([2, 2]);
  });

  it('writes paths with one decimal and closes areas to the base', () => {
    const run = [{ x: 0, y: 1.26 }, { x: 10.04, y: 5 }];
    const X = (p) => p.x;
    const Y = (p) => p.y;
    expect(linePath(run, X, Y)).toBe('M0 1.3 L10 5');
    expect(areaPath(run, X, Y, 96)).toBe('M0 1.3 L10 5 L10 96 L0 96 Z');
    expect(areaPath([run[0]], X, Y, 96)).toBe('');
  });

  it('measures positions from the first sample over the flight span', () => {
    expect(spanOf({ durationMs: 0 })).toBe(1);
    expect(spanOf({ durationMs: 5000 })).toBe(5000);
    expect(xAt(3500, 1000, 5000)).toBe(5000);
    expect(plotTransform(0.25, 0.75)).toBe('translate(-5000 0) scale(2 1)');
  });

  it('pads a narrow range to its minimum span', () => {
    expect(padRange(-60, -58, 6)).toEqual([-62, -56]);
    expect(padRange(-90, -40, 6)).toEqual([-90, -40]);
  });

  it.each([
    ['90 s', 90000, 15000, 7],
    ['50 min', 3000000, 600000, 6],
    ['3 h', 10800000, 1800000, 7],
    ['4 h', 14400000, 1800000, 9]
  ])('ticks a %s flight', (_, span, step, count) => {
    const ticks = timeTicks(0, span);
    expect(ticks).toHaveLength(count);
    expect(ticks[1].t - ticks[0].t).toBe(step);
    expect(ticks[0]).toEqual({ t: 0, label: '0:00', pos: 0 });
  });

  it('keeps zoomed ticks on whole multiples from take-off', () => {
    const ticks = timeTicks(61000, 79000);
    expect(ticks.map((t) => t.label)).toEqual(['1:05', '1:10', '1:15']);
    expect(ticks[0].pos).toBeCloseTo(4000 / 18000, 9);
    expect(timeTicks(0, 90000).at(-1).label).toBe('1:30');
  });

  it('words chart times as m:ss, seconds rounded', () => {
    expect([0, 1499, 1500, 59600, 3600000].map(chartTime)).toEqual(['0:00', '0:01', '0:02', '1:00', '60:00']);
  });

  it('finds the nearest sample, the earlier on a tie', () => {
    const s = at([0, 1000, 2000, 4000]);
    expect(nearestSample(s, 1400).tMs).toBe(1000);
    expect(nearestSample(s, 1500).tMs).toBe(1000);
    expect(nearestSample(s, 1501).tMs).toBe(2000);
    expect(nearestSample(s, -5).tMs).toBe(0);
    expect(nearestSample(s, 9999).tMs).toBe(4000);
    expect(nearestSample([], 1)).toBeNull();
  });

  it('gathers recording spans, broken by a sample without one', () => {
    const s = [
      { tMs: 0, recording: 'a', offsetMs: 100 },
      { tMs: 1000, recording: 'a', offsetMs: 1100 },
      { tMs: 2000 },
      { tMs: 3000, recording: 'a', offsetMs: 3100 },
      { tMs: 4000, recording: 'b' }
    ];
    expect(recordingSpans(s)).toEqual([
      { recording: 'a', from: 0, to: 1000, offsetMs: 100 },
      { recording: 'a', from: 3000, to: 3000, offsetMs: 3100 },
      { recording: 'b', from: 4000, to: 4000, offsetMs: undefined }
    ]);
  });

  it('places bands in percent of the visible window with a minimum width', () => {
    expect(placeBand(0.5, 0.75, 0.5, 1, 0.5)).toEqual({ left: 0, width: 50 });
    expect(placeBand(0.7, 0.7, 0.5, 1, 0.5)).toMatchObject({ width: 0.5 });
    expect(placeBand(0.1, 0.2, 0.5, 1, 0.5)).toBeNull();
  });
});

// A flight of 100 s with a sample every second; fractions map to samples.
function makeWindow(spanMs = 100000, opts = {}) {
  const samples = [];
  for (let t = 0; t <= spanMs; t += 1000) samples.push({ tMs: t });
  const onOpen = vi.fn();
  const w = new ChartWindow({
    spanMs,
    sampleAt: (f) => nearestSample(samples, f * spanMs),
    fractionOf: (s) => s.tMs / spanMs,
    onOpen,
    ...opts
  });
  return { w, samples, onOpen };
}

const box = { left: 0, width: 1000 };
const ev = (pointerId, clientX, extra = {}) => ({ pointerId, clientX, clientY: 10, pointerType: 'touch', button: 0, ...extra });

describe('ChartWindow', () => {
  it('stops zooming in at a 2 s window, or 1/600 of a very long flight', () => {
    const { w } = makeWindow(100000);
    for (let i = 0; i < 50; i++) w.key('+');
    expect(w.width).toBeCloseTo(0.02, 9);
    const long = makeWindow(36000000).w;
    for (let i = 0; i < 80; i++) long.zoomAbout(0.5, 0.5);
    expect(long.width).toBeCloseTo(1 / 600, 9);
    const short = makeWindow(1500).w;
    expect(short.minWidth).toBe(1);
  });

  it('zooms about a point and keeps the window inside the flight', () => {
    const { w } = makeWindow();
    w.zoomAbout(0.25, 0.5);
    expect([w.lo, w.hi]).toEqual([0.125, 0.625]);
    w.pan(-1);
    expect([w.lo, w.hi]).toEqual([0, 0.5]);
    w.pan(5);
    expect([w.lo, w.hi]).toEqual([0.5, 1]);
    expect(w.zoomed).toBe(true);
    w.zoomAbout(0, 10);
    expect([w.lo, w.hi, w.zoomed]).toEqual([0, 1, false]);
  });

  it('pinches about the two anchored fingers', () => {
    const { w } = makeWindow();
    w.pointerDown(ev(1, 200), box);
    w.pointerDown(ev(2, 400), box);
    expect(w.mayTap).toBe(false);
    w.pointerMove(ev(2, 600), box);
    // The fingers hold flight fractions 0.2 and 0.4 at view fractions 0.2 and 0.6.
    expect(w.lo).toBeCloseTo(0.1, 9);
    expect(w.hi).toBeCloseTo(0.6, 9);
    w.pointerMove(ev(2, 205), box); // fingers together: ignored
    expect(w.hi).toBeCloseTo(0.6, 9);
  });

  it('pans with a dragged finger and ends the tap past 6 px', () => {
    const { w } = makeWindow();
    w.zoomAbout(0.5, 0.5);
    w.pointerDown(ev(1, 500), box);
    w.pointerMove(ev(1, 505), box);
    expect(w.dragging).toBe(false);
    expect(w.lo).toBe(0.25);
    w.pointerMove(ev(1, 405), box);
    expect(w.dragging).toBe(true);
    expect(w.lo).toBeCloseTo(0.3, 9);
    w.pointerUp(ev(1, 405, { type: 'pointerup' }));
    expect(w.dragging).toBe(false);
    expect(w.click({ detail: 1, timeStamp: 10, clientX: 405, clientY: 10 }, box)).toBeUndefined();
    expect(w.pinned).toBeNull();
  });

  const tap = (w, x, time) => {
    w.pointerDown(ev(1, x), box);
    w.pointerUp(ev(1, x, { type: 'pointerup' }));
    w.click({ detail: 1, timeStamp: time, clientX: x, clientY: 10 }, box);
  };

  it('shows the whole flight on two taps 300 ms and 10 px apart', () => {
    const { w } = makeWindow();
    w.zoomAbout(0.5, 0.2);
    tap(w, 500, 1000);
    expect(w.pinned.tMs).toBe(50000);
    tap(w, 510, 1300);
    expect(w.pinned).toBeNull();
    expect(w.zoomed).toBe(false);
  });

  it('pins twice on two taps 400 ms apart', () => {
    const { w } = makeWindow();
    tap(w, 500, 1000);
    tap(w, 700, 1400);
    expect(w.pinned.tMs).toBe(70000);
    expect(w.zoomed).toBe(false);
  });

  it('pins the middle of the view on a keyboard click', () => {
    const { w } = makeWindow();
    w.zoomAbout(0, 0.5);
    w.click({ detail: 0 }, box);
    expect(w.pinned.tMs).toBe(25000);
  });

  it('pans on a horizontal wheel and zooms on a vertical one, the amount held', () => {
    const { w } = makeWindow();
    w.zoomAbout(0.5, 0.5);
    w.wheel({ deltaX: 100, deltaY: 10, clientX: 0 }, box);
    expect(w.lo).toBeCloseTo(0.3, 9);
    const { w: z } = makeWindow();
    z.wheel({ deltaY: -10000, deltaMode: 0, clientX: 500 }, box);
    expect(z.width).toBeCloseTo(Math.exp(-240 * 0.0022), 9);
    const { w: c } = makeWindow();
    c.wheel({ deltaY: -10, deltaMode: 1, ctrlKey: true, clientX: 0 }, box);
    expect(c.width).toBeCloseTo(Math.exp(-160 * 0.012), 9);
    expect(c.lo).toBe(0);
  });

  it('works from the keys: pan, zoom about the pin, whole, Escape and Enter', () => {
    const { w, samples, onOpen } = makeWindow();
    w.zoomAbout(0.5, 0.5);
    w.key('ArrowRight');
    expect(w.lo).toBeCloseTo(0.325, 9);
    w.pin(samples[60]);
    w.key('+');
    // The pin stays at the same place in the view.
    expect((0.6 - w.lo) / w.width).toBeCloseTo((0.6 - 0.325) / 0.5, 9);
    expect(w.key('Enter')).toBe(true);
    expect(onOpen).not.toHaveBeenCalled();
    w.pin({ tMs: 60000, recording: 'r.mp4', offsetMs: 5000 });
    w.key('Enter');
    expect(onOpen).toHaveBeenCalledWith({ tMs: 60000, recording: 'r.mp4', offsetMs: 5000 });
    w.key('Escape');
    expect(w.pinned).toBeNull();
    expect(w.zoomed).toBe(true);
    w.key('Escape');
    expect(w.zoomed).toBe(false);
    w.zoomAbout(0.5, 0.5);
    w.key('0');
    expect(w.zoomed).toBe(false);
    expect(w.key('x')).toBe(false);
  });

  it('centres the window where the overview is pressed outside it, then drags it', () => {
    const { w } = makeWindow();
    w.zoomAbout(0, 0.2);
    w.overviewPress(0.5);
    expect([w.lo, w.hi].map((v) => +v.toFixed(6))).toEqual([0.4, 0.6]);
    w.overviewDrag(0.7);
    expect(+w.lo.toFixed(6)).toBe(0.6);
    expect(w.overviewValue()).toEqual({ now: 70, text: 'showing 1:00 to 1:20 of 1:40' });
  });

  it('hovers with a free mouse and forgets a touch hover after a drag', () => {
    const { w } = makeWindow();
    w.pointerMove(ev(9, 300, { pointerType: 'mouse' }), box);
    expect(w.hover.tMs).toBe(30000);
    expect(w.hoverPct).toBe(30);
    w.pointerDown(ev(1, 300), box);
    w.pointerMove(ev(1, 380), box);
    w.pointerUp(ev(1, 380, { type: 'pointerup' }));
    expect(w.hover).toBeNull();
  });

  it('resets window, pin and hover for a new flight', () => {
    const { w, samples } = makeWindow();
    w.zoomAbout(0.5, 0.1);
    w.pin(samples[3]);
    w.setSpan(5000);
    expect([w.lo, w.hi, w.pinned, w.hover]).toEqual([0, 1, null, null]);
  });

  it('tells a pin off screen by more than 0.2 %', () => {
    const { w } = makeWindow();
    w.set(0.5, 0.6);
    expect([0.497, 0.499, 0.55, 0.601, 0.603].map((f) => w.offScreen(f))).toEqual([true, false, false, false, true]);
  });
});

describe('AttitudeWindow', () => {
  it('keeps at least 2 s or 4 median intervals and zooms by fixed steps', async () => {
    const { AttitudeWindow } = await import('./charts.js');
    const w = new AttitudeWindow({ spanMs: 100000, medianMs: 1000 });
    expect(w.minWidth).toBeCloseTo(0.04, 9);
    const box = { left: 0, width: 1000 };
    expect(w.wheel({ deltaY: 10, clientX: 500 }, box)).toBe(false);
    expect(w.wheel({ deltaY: -10, clientX: 500 }, box)).toBe(true);
    expect(w.width).toBeCloseTo(0.8, 9);
    w.key('+');
    expect(w.width).toBeCloseTo(0.64, 9);
    w.key('-');
    expect(w.width).toBeCloseTo(0.8, 9);
    for (let i = 0; i < 40; i++) w.key('+');
    expect(w.width).toBeCloseTo(0.04, 9);
  });
});
