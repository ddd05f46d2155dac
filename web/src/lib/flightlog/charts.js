// Arithmetic shared by the flight log's time charts and their zoom-and-pan
// model. Every time here is a sample's `tMs` (milliseconds from the flight's
// origin) or a difference of two; positions on a chart are measured from the
// first sample.

export const PLOT_WIDTH = 10000;
export const MIN_WINDOW_MS = 2000;
export const DEEPEST_ZOOM = 1 / 600;
export const TAP_SLOP_PX = 6;
export const DOUBLE_TAP_MS = 350;
export const DOUBLE_TAP_PX = 24;
export const WHEEL_RATE = 0.0022;
export const WHEEL_RATE_FAST = 0.012;
export const WHEEL_MAX_PX = 240;
export const KEY_PAN = 0.15;
export const KEY_ZOOM = 1.4;

const fin = (v) => typeof v === 'number' && Number.isFinite(v);

/** The median of the sample intervals (the upper middle); 0 with fewer than 2 samples. */
export function medianInterval(samples) {
  if (!Array.isArray(samples) || samples.length < 2) return 0;
  const d = [];
  for (let i = 1; i < samples.length; i++) d.push(samples[i].tMs - samples[i - 1].tMs);
  d.sort((a, b) => a - b);
  return d[Math.floor(d.length / 2)];
}

/**
 * The runs of samples that carry a value: a sample without one ends a run, a
 * hole of more than 4 median intervals starts a new one. Each run is a list
 * of {s, v}.
 */
export function splitRuns(samples, value) {
  const med = medianInterval(samples);
  const runs = [];
  let run = [];
  let prev = null;
  for (const s of samples || []) {
    const v = value(s);
    if (!fin(v)) {
      if (run.length) runs.push(run);
      run = [];
      prev = s;
      continue;
    }
    if (run.length && med > 0 && prev && s.tMs - prev.tMs > 4 * med) {
      runs.push(run);
      run = [];
    }
    run.push({ s, v });
    prev = s;
  }
  if (run.length) runs.push(run);
  return runs;
}

const one = (n) => (Math.round(n * 10) / 10).toString();

/** An SVG path through the run's points: "M" to the first, "L" to each next. */
export function linePath(run, xOf, yOf) {
  return run.map((p, i) => `${i ? 'L' : 'M'}${one(xOf(p))} ${one(yOf(p))}`).join(' ');
}

/** The area under a run down to `base`; empty for runs shorter than 2. */
export function areaPath(run, xOf, yOf, base) {
  if (run.length < 2) return '';
  return `${linePath(run, xOf, yOf)} L${one(xOf(run[run.length - 1]))} ${one(base)} L${one(xOf(run[0]))} ${one(base)} Z`;
}

/** The flight's span for the horizontal scale: `stats.durationMs`, 1 when 0. */
export function spanOf(stats) {
  const d = Number(stats?.durationMs);
  return fin(d) && d > 0 ? d : 1;
}

/** Horizontal position of a moment: (tMs − first tMs) / span × width. */
export function xAt(tMs, t0, span, width = PLOT_WIDTH) {
  return ((tMs - t0) / span) * width;
}

/** The transform that shows the window lo…hi of a plot `width` wide. */
export function plotTransform(lo, hi, width = PLOT_WIDTH) {
  const w = hi - lo || 1;
  return `translate(${(-lo * width) / w} 0) scale(${1 / w} 1)`;
}

/** A range padded on both sides to a minimum span. */
export function padRange(lo, hi, minSpan) {
  if (hi - lo >= minSpan) return [lo, hi];
  const mid = (lo + hi) / 2;
  return [mid - minSpan / 2, mid + minSpan / 2];
}

/** Chart time: minutes, ":" and two-digit seconds (rounded). */
export function chartTime(ms) {
  const total = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

const TICK_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800];

/** Time ticks between two moments (ms from take-off): [{t, label, pos}]. */
export function timeTicks(from, to) {
  const span = Math.max(1, to - from);
  let step = 1800000;
  for (const s of TICK_STEPS_S) {
    if (span / (s * 1000) <= 6) {
      step = s * 1000;
      break;
    }
  }
  const out = [];
  for (let t = Math.ceil(from / step) * step; t <= to; t += step) out.push({ t, label: chartTime(t), pos: (t - from) / span });
  return out;
}

/** The sample nearest to tMs (the earlier on a tie), or null. */
export function nearestSample(samples, tMs) {
  if (!samples?.length) return null;
  let lo = 0;
  let hi = samples.length - 1;
  if (tMs <= samples[0].tMs) return samples[0];
  if (tMs >= samples[hi].tMs) return samples[hi];
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (samples[mid].tMs <= tMs) lo = mid;
    else hi = mid;
  }
  return tMs - samples[lo].tMs <= samples[hi].tMs - tMs ? samples[lo] : samples[hi];
}

/** Spans of consecutive samples naming the same recording. */
export function recordingSpans(samples) {
  const out = [];
  let cur = null;
  for (const s of samples || []) {
    const r = typeof s.recording === 'string' ? s.recording : '';
    if (!r) {
      cur = null;
      continue;
    }
    if (cur && cur.recording === r) {
      cur.to = s.tMs;
      continue;
    }
    cur = { recording: r, from: s.tMs, to: s.tMs, offsetMs: s.offsetMs };
    out.push(cur);
  }
  return out;
}

/**
 * A band from…to (flight fractions) placed in percent of the visible window
 * lo…hi: {left, width}, null when wholly outside; at least `minPct` wide.
 */
export function placeBand(from, to, lo, hi, minPct) {
  const w = hi - lo;
  if (!(w > 0) || to < lo || from > hi) return null;
  const left = ((from - lo) / w) * 100;
  const width = Math.max(minPct, ((to - from) / w) * 100);
  return { left, width };
}

/** Whether a moment can be watched: a recording and an offset into it. */
export function hasFootage(s) {
  return !!s && typeof s.recording === 'string' && s.recording !== '' && fin(s.offsetMs);
}

/**
 * The zoom-and-pan model of one chart. Positions are fractions 0…1 of the
 * flight; the caller passes pointer events with the chart's box and gets the
 * window, hover and pin back from the fields.
 *
 * `sampleAt(f)` gives the sample at flight fraction f, `fractionOf(sample)`
 * the reverse; `onOpen(sample)` opens a moment with footage.
 */
export class ChartWindow {
  constructor({ spanMs = 1, sampleAt = () => null, fractionOf = null, onOpen = () => {}, onChange = () => {} } = {}) {
    this.sampleAt = sampleAt;
    this.fractionOf = fractionOf;
    this.onOpen = onOpen;
    this.onChange = onChange;
    this.setSpan(spanMs);
  }

  /** A new flight: whole window, no pin, no hover. */
  setSpan(spanMs) {
    this.spanMs = fin(spanMs) && spanMs > 0 ? spanMs : 1;
    this.lo = 0;
    this.hi = 1;
    this.hover = null;
    this.hoverPct = 0;
    this.pinned = null;
    this.dragging = false;
    this.pointers = new Map();
    this.anchors = null;
    this.press = null;
    this.mayTap = false;
    this.lastTap = null;
    this.grab = 0;
    this.changed();
  }

  changed() {
    this.onChange(this);
  }

  get width() {
    return this.hi - this.lo;
  }

  get zoomed() {
    return this.width < 0.9995;
  }

  get minWidth() {
    return Math.min(1, Math.max(MIN_WINDOW_MS / this.spanMs, DEEPEST_ZOOM));
  }

  /** Sets the window, widened to the minimum and kept inside the flight. */
  set(lo, hi) {
    let w = hi - lo;
    let mid = (lo + hi) / 2;
    if (!(w >= this.minWidth)) w = this.minWidth;
    if (w >= 1) {
      this.lo = 0;
      this.hi = 1;
      this.changed();
      return;
    }
    lo = mid - w / 2;
    if (!fin(lo)) lo = 0;
    if (lo < 0) lo = 0;
    if (lo + w > 1) lo = 1 - w;
    this.lo = lo;
    this.hi = lo + w;
    this.changed();
  }

  whole() {
    this.set(0, 1);
  }

  /** Zoom by factor about f (0…1 across the visible window). */
  zoomAbout(f, factor) {
    const w = this.width;
    const nw = Math.min(1, Math.max(this.minWidth, w * factor));
    const lo = this.lo + f * w - f * nw;
    this.set(lo, lo + nw);
  }

  /** Pan by d (a fraction of the flight), keeping the width. */
  pan(d) {
    const w = this.width;
    let lo = this.lo + d;
    lo = Math.min(1 - w, Math.max(0, lo));
    this.lo = lo;
    this.hi = lo + w;
    this.changed();
  }

  /** Flight fraction under view fraction f. */
  at(f) {
    return this.lo + f * this.width;
  }

  setHover(f) {
    const s = this.sampleAt(this.at(f));
    this.hover = s;
    this.hoverPct = f * 100;
    this.changed();
  }

  clearHover() {
    if (this.hover === null) return;
    this.hover = null;
    this.changed();
  }

  pointerDown(e, box) {
    if (e.pointerType === 'mouse' && e.button !== 0) return false;
    const f = (e.clientX - box.left) / box.width;
    this.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY, f });
    if (this.pointers.size === 1) {
      this.press = { x: e.clientX, y: e.clientY };
      this.mayTap = true;
    } else if (this.pointers.size === 2) {
      this.mayTap = false;
      this.hover = null;
      const [a, b] = [...this.pointers.values()];
      this.anchors = [this.at(a.f), this.at(b.f)];
      this.pinchIds = [...this.pointers.keys()];
      this.changed();
    }
    return true;
  }

  pointerMove(e, box) {
    const f = (e.clientX - box.left) / box.width;
    const p = this.pointers.get(e.pointerId);
    if (!p) {
      if (e.pointerType === 'mouse' && this.pointers.size === 0) this.setHover(f);
      return;
    }
    if (this.pointers.size === 1) {
      if (Math.abs(e.clientX - this.press.x) > TAP_SLOP_PX || Math.abs(e.clientY - this.press.y) > TAP_SLOP_PX) this.mayTap = false;
      const dx = e.clientX - p.x;
      p.x = e.clientX;
      p.y = e.clientY;
      p.f = f;
      if (!this.mayTap) {
        this.dragging = true;
        this.pan((-dx / box.width) * this.width);
      } else if (e.pointerType === 'mouse') this.setHover(f);
      return;
    }
    p.x = e.clientX;
    p.y = e.clientY;
    p.f = f;
    if (this.pointers.size === 2 && this.anchors) {
      const [i1, i2] = this.pinchIds;
      const x1 = this.pointers.get(i1)?.f;
      const x2 = this.pointers.get(i2)?.f;
      if (fin(x1) && fin(x2)) this.pinch(x1, x2);
    }
  }

  /** Both fingers at view fractions x1, x2 hold their anchored flight fractions. */
  pinch(x1, x2) {
    if (!this.anchors || Math.abs(x2 - x1) < 0.02) return;
    const [a1, a2] = this.anchors;
    const w = (a2 - a1) / (x2 - x1);
    if (!(w > 0)) return;
    const lo = a1 - x1 * w;
    this.set(lo, lo + w);
  }

  pointerUp(e) {
    this.pointers.delete(e.pointerId);
    if (e.type === 'pointercancel') this.mayTap = false;
    if (this.pointers.size < 2) this.anchors = null;
    if (this.pointers.size === 0) {
      this.dragging = false;
      if (e.pointerType !== 'mouse' && !this.mayTap) this.hover = null;
      this.changed();
    }
  }

  /** A click: from the keyboard (detail 0) it pins the middle; taps pin or reset. */
  click(e, box) {
    if (e.detail === 0) {
      this.pin(this.sampleAt(this.at(0.5)));
      return;
    }
    if (!this.mayTap) return;
    const now = e.timeStamp;
    const last = this.lastTap;
    if (last && now - last.time <= DOUBLE_TAP_MS && Math.hypot(e.clientX - last.x, e.clientY - last.y) <= DOUBLE_TAP_PX) {
      this.lastTap = null;
      this.pinned = null;
      this.whole();
      return;
    }
    this.lastTap = { time: now, x: e.clientX, y: e.clientY };
    this.pin(this.sampleAt(this.at((e.clientX - box.left) / box.width)));
  }

  pin(sample) {
    this.pinned = sample;
    this.changed();
  }

  unpin() {
    this.pin(null);
  }

  /** A wheel event over the chart (the page does not scroll meanwhile). */
  wheel(e, box) {
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 120 : 1;
    const hold = (v) => Math.max(-WHEEL_MAX_PX, Math.min(WHEEL_MAX_PX, v * unit));
    const dx = hold(e.deltaX || 0);
    const dy = hold(e.deltaY || 0);
    if (!e.ctrlKey && Math.abs(dx) > Math.abs(dy)) {
      this.pan((dx / box.width) * this.width);
      return;
    }
    const rate = e.ctrlKey ? WHEEL_RATE_FAST : WHEEL_RATE;
    this.zoomAbout((e.clientX - box.left) / box.width, Math.exp(dy * rate));
  }

  /** Where keyboard zoom centres: the pinned moment when in view, else the middle. */
  keyFocus() {
    const p = this.pinned;
    if (p && this.fractionOf) {
      const f = this.fractionOf(p);
      if (f >= this.lo && f <= this.hi) return (f - this.lo) / this.width;
    }
    return 0.5;
  }

  /** A key on the chart; true when it was used. */
  key(k) {
    switch (k) {
      case 'ArrowLeft':
        this.pan(-KEY_PAN * this.width);
        return true;
      case 'ArrowRight':
        this.pan(KEY_PAN * this.width);
        return true;
      case '+':
      case '=':
        this.zoomAbout(this.keyFocus(), 1 / KEY_ZOOM);
        return true;
      case '-':
      case '_':
        this.zoomAbout(this.keyFocus(), KEY_ZOOM);
        return true;
      case 'Home':
      case '0':
        this.whole();
        return true;
      case 'Escape':
        if (this.pinned) this.unpin();
        else this.whole();
        return true;
      case 'Enter': {
        const m = this.hover || this.pinned;
        if (hasFootage(m)) this.onOpen(m);
        return true;
      }
      default:
        return false;
    }
  }

  /** The overview strip: a press outside the lit window centres it there first. */
  overviewPress(f) {
    const w = this.width;
    if (f < this.lo || f > this.hi) this.set(f - w / 2, f + w / 2);
    this.grab = f - this.lo;
  }

  overviewDrag(f) {
    const w = this.width;
    const lo = f - this.grab;
    this.set(lo, lo + w);
  }

  /** The overview's slider value (the window's middle in percent) and text. */
  overviewValue() {
    return {
      now: Math.round(((this.lo + this.hi) / 2) * 100),
      text: `showing ${chartTime(this.lo * this.spanMs)} to ${chartTime(this.hi * this.spanMs)} of ${chartTime(this.spanMs)}`
    };
  }

  /** Whether a pin lies outside the view by more than 0.2 % of the flight. */
  offScreen(f) {
    return f < this.lo - 0.002 || f > this.hi + 0.002;
  }
}

/**
 * The attitude chart's simpler zoom: its smallest window is the larger of
 * 2000 ms and 4 median intervals; the wheel zooms by 1.25 or 0.8 about the
 * pointer (a zoom-out at the whole flight is left to the page); "+" and "-"
 * zoom by 0.8 and 1.25 about the middle.
 */
export class AttitudeWindow extends ChartWindow {
  constructor(opts = {}) {
    super(opts);
    this.medianMs = opts.medianMs ?? 0;
  }

  get minWidth() {
    return Math.min(1, Math.max(MIN_WINDOW_MS, 4 * (this.medianMs || 0)) / this.spanMs);
  }

  /** True when the wheel was used (the page should not scroll). */
  wheel(e, box) {
    const dy = e.deltaY || 0;
    if (dy > 0 && !this.zoomed) return false;
    if (dy === 0) return false;
    this.zoomAbout((e.clientX - box.left) / box.width, dy > 0 ? 1.25 : 0.8);
    return true;
  }

  /** The overview row: a press or a drag centres the window at f (a fraction of the flight). */
  centreAt(f) {
    const w = this.width;
    const c = Math.min(1, Math.max(0, Number(f) || 0));
    this.set(c - w / 2, c + w / 2);
  }

  key(k) {
    if (k === '+' || k === '=') {
      this.zoomAbout(0.5, 0.8);
      return true;
    }
    if (k === '-') {
      this.zoomAbout(0.5, 1.25);
      return true;
    }
    if (k === '_' || k === 'Home' || k === '0') return false;
    return super.key(k);
  }
}
