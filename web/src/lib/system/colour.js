// The colour picker's arithmetic: hue (0–360), saturation and brightness
// (0–1) in the HSV sense, converted to and from the accent's hex text
// through HSL with the theme's colour functions.
import { parseHexColor, rgbToHsl, hslToRgb, toHexColor } from '../theme.js';

export const SWATCHES = [
  ['Violet', '#8055ff'],
  ['Blue', '#2f7dd1'],
  ['Teal', '#14a5b8'],
  ['Green', '#25a05f'],
  ['Amber', '#c8791a'],
  ['Red', '#d13f38'],
  ['Pink', '#c43a80'],
  ['Slate', '#6b7280']
];

export const PICKER_PRESETS = ['#8b63ff', '#e8433d', '#f5a524', '#25b36b', '#2f7dd1', '#d4408f', '#14b8c4', '#8a8f9c'];

export const LOOKS = [
  { id: 'cockpit', label: 'Glass cockpit', desc: 'Deep, tinted glass panels with a star field behind them.' },
  { id: 'protool', label: 'Pro video tool', desc: 'Flat, neutral panels and square corners, like an editing suite.' }
];

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** Whether two colour texts name the same colour (case and "#" aside). */
export function sameColour(a, b) {
  const pa = parseHexColor(a);
  const pb = parseHexColor(b);
  return !!pa && !!pb && pa.r === pb.r && pa.g === pb.g && pa.b === pb.b;
}

/**
 * The hex text as {h, s, v}; null when malformed. A grey keeps `keepHue`
 * (it has no hue of its own), so the strip does not jump while dragging.
 */
export function hexToHsv(text, keepHue = 0) {
  const rgb = parseHexColor(text);
  if (!rgb) return null;
  const { h, s, l } = rgbToHsl(rgb.r, rgb.g, rgb.b);
  const v = l + s * Math.min(l, 1 - l);
  const sv = v === 0 ? 0 : 2 * (1 - l / v);
  return { h: s === 0 ? keepHue : h, s: clamp(sv, 0, 1), v: clamp(v, 0, 1) };
}

/** {h, s, v} as "#rrggbb". */
export function hsvToHex({ h, s, v }) {
  const sv = clamp(s, 0, 1);
  const vv = clamp(v, 0, 1);
  const l = vv * (1 - sv / 2);
  const m = Math.min(l, 1 - l);
  const sl = m === 0 ? 0 : (vv - l) / m;
  const rgb = hslToRgb({ h: ((h % 360) + 360) % 360, s: sl, l });
  return toHexColor(rgb.r, rgb.g, rgb.b);
}

/** The hex field's text as "#rrggbb" when it is 3 or 6 hex digits, else null. */
export function parseHexField(text) {
  const rgb = parseHexColor(text);
  return rgb ? toHexColor(rgb.r, rgb.g, rgb.b) : null;
}

/**
 * A key on the saturation/brightness field: arrows step 0.02 (0.1 with
 * Shift), left/right saturation, up/down brightness. null for other keys.
 */
export function stepField(hsv, key, shift) {
  const d = shift ? 0.1 : 0.02;
  if (key === 'ArrowLeft') return { ...hsv, s: clamp(hsv.s - d, 0, 1) };
  if (key === 'ArrowRight') return { ...hsv, s: clamp(hsv.s + d, 0, 1) };
  if (key === 'ArrowUp') return { ...hsv, v: clamp(hsv.v + d, 0, 1) };
  if (key === 'ArrowDown') return { ...hsv, v: clamp(hsv.v - d, 0, 1) };
  return null;
}

/** A key on the hue strip: arrows step 4° (20° with Shift), held to 0–360. */
export function stepHue(hsv, key, shift) {
  const d = shift ? 20 : 4;
  if (key === 'ArrowLeft' || key === 'ArrowDown') return { ...hsv, h: clamp(hsv.h - d, 0, 360) };
  if (key === 'ArrowRight' || key === 'ArrowUp') return { ...hsv, h: clamp(hsv.h + d, 0, 360) };
  return null;
}

/** A pointer position inside a box as fractions 0–1 (x right, y down). */
export function pointerFraction(clientX, clientY, rect) {
  return {
    x: rect.width > 0 ? clamp((clientX - rect.left) / rect.width, 0, 1) : 0,
    y: rect.height > 0 ? clamp((clientY - rect.top) / rect.height, 0, 1) : 0
  };
}
