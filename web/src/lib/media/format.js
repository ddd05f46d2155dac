// How footage sizes and clip times are written on the media pages. Kept free
// of imports so any page can use it.

/**
 * A size in megabytes as its number and unit, shown apart: 1000 MB or more
 * as gigabytes with one decimal, else whole megabytes.
 * @param {number} mb
 * @returns {{num: string, unit: 'GB' | 'MB'}}
 */
export function sizeParts(mb) {
  const v = Number(mb);
  const n = Number.isFinite(v) && v > 0 ? v : 0;
  if (n >= 1000) return { num: (n / 1000).toFixed(1), unit: 'GB' };
  return { num: String(Math.round(n)), unit: 'MB' };
}

/** The same rule as one text: "1.5 GB", "12 MB". */
export function sizeText(mb) {
  const p = sizeParts(mb);
  return `${p.num} ${p.unit}`;
}

/** A byte count by the size rule. */
export function bytesText(bytes) {
  return sizeText((Number(bytes) || 0) / 1e6);
}

const two = (n) => String(n).padStart(2, '0');

/**
 * A clip time as [HH:]MM:SS.mmm, rounded to whole milliseconds; hours only
 * when there are any; "—" for no time.
 * @param {number | null | undefined} sec
 */
export function clipTime(sec) {
  if (sec === null || sec === undefined || sec === '') return '—';
  const v = Number(sec);
  if (!Number.isFinite(v)) return '—';
  const ms = Math.max(0, Math.round(v * 1000));
  const h = Math.floor(ms / 3600000);
  const m = Math.floor((ms % 3600000) / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  const rest = String(ms % 1000).padStart(3, '0');
  return `${h > 0 ? two(h) + ':' : ''}${two(m)}:${two(s)}.${rest}`;
}
