// Arithmetic of the 240-degree arc gauge.

export const GAUGE_RADIUS = 42;
const circumference = 2 * Math.PI * GAUGE_RADIUS;
/** Length of the 240-degree arc. */
export const ARC_LENGTH = (circumference * 240) / 360;
/** The track's dash pattern: the arc, then a gap of a whole circumference. */
export const TRACK_DASH = `${ARC_LENGTH} ${circumference}`;

/** The filled share of the arc, 0..1; 0 when not live or the range is empty. */
export function gaugeFraction(value, min, max, live) {
  if (!live || !(max > min)) return 0;
  const f = (Number(value) - min) / (max - min);
  if (!Number.isFinite(f)) return 0;
  return Math.min(1, Math.max(0, f));
}

/** "off", "danger", "warn" or "ok". */
export function gaugeTone(fraction, live, warnBelow, dangerBelow) {
  if (!live) return 'off';
  if (dangerBelow > 0 && fraction <= dangerBelow) return 'danger';
  if (warnBelow > 0 && fraction <= warnBelow) return 'warn';
  return 'ok';
}

/** Dash pattern of the value arc for a fraction. */
export function valueDash(fraction) {
  const len = ARC_LENGTH * fraction;
  return `${len} ${circumference}`;
}

/** The accessible label of the gauge. */
export function gaugeLabel(label, value, unit, live, precision) {
  if (!live) return `${label}: no reading — the sensor is not reporting`;
  const num = Number(value).toFixed(precision);
  return `${label}: ${num}${unit ? ' ' + unit : ''}`;
}
