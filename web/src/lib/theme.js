// Theme: turns the pilot's colour into the accent variables and the surface
// palette of the two looks, and puts them on the document's root element.

export const defaultAccent = '#8055ff';
export const defaultPreset = 'protool';

/** Surface tokens of each look: saturation, lightness and (some) alpha. */
export const presetTokens = {
  cockpit: [
    ['--bg', 0.54, 0.051],
    ['--sheet', 0.47, 0.076],
    ['--panel', 0.44, 0.125, 0.78],
    ['--panel-2', 0.41, 0.172, 0.86],
    ['--glass', 0.49, 0.1, 0.6],
    ['--hair', 1, 0.814, 0.13],
    ['--hair-2', 1, 0.827, 0.24],
    ['--text', 0.54, 0.959],
    ['--muted', 0.25, 0.667],
    ['--faint', 0.19, 0.459]
  ],
  protool: [
    ['--bg', 0.06, 0.068],
    ['--sheet', 0.05, 0.105],
    ['--panel', 0.05, 0.181],
    ['--panel-2', 0.05, 0.236],
    ['--glass', 0.06, 0.145, 0.95],
    ['--hair', 0.1, 0.78, 0.22],
    ['--hair-2', 0.1, 0.84, 0.36],
    ['--text', 0.04, 0.965],
    ['--muted', 0.06, 0.66],
    ['--faint', 0.06, 0.47]
  ]
};

const GREY_SATURATION = 0.12;
const COCKPIT_HOME_HUE = 257;

/**
 * Parses "#rgb", "#rrggbb", "rgb" or "rrggbb" (surrounding blanks allowed).
 * @param {unknown} text
 * @returns {{r:number,g:number,b:number}|null} null when malformed
 */
export function parseHexColor(text) {
  if (typeof text !== 'string') return null;
  let t = text.trim();
  if (t.startsWith('#')) t = t.slice(1);
  if (/^[0-9a-fA-F]{3}$/.test(t)) t = t.replace(/./g, (c) => c + c);
  if (!/^[0-9a-fA-F]{6}$/.test(t)) return null;
  return {
    r: parseInt(t.slice(0, 2), 16),
    g: parseInt(t.slice(2, 4), 16),
    b: parseInt(t.slice(4, 6), 16)
  };
}

function channelHex(c) {
  const v = Math.min(255, Math.max(0, Math.round(c)));
  return v.toString(16).padStart(2, '0');
}

/** "#rrggbb" in lower case; each channel rounded and held to 0..255. */
export function toHexColor(r, g, b) {
  return '#' + channelHex(r) + channelHex(g) + channelHex(b);
}

/**
 * Channels 0..255 to hue (degrees, 0 to below 360), saturation and lightness (0..1).
 * @returns {{h:number,s:number,l:number}}
 */
export function rgbToHsl(r, g, b) {
  const rn = r / 255;
  const gn = g / 255;
  const bn = b / 255;
  const max = Math.max(rn, gn, bn);
  const min = Math.min(rn, gn, bn);
  const l = (max + min) / 2;
  const d = max - min;
  if (d === 0) return { h: 0, s: 0, l };
  const s = d / (1 - Math.abs(2 * l - 1));
  let h;
  if (max === rn) h = ((gn - bn) / d) % 6;
  else if (max === gn) h = (bn - rn) / d + 2;
  else h = (rn - gn) / d + 4;
  h *= 60;
  if (h < 0) h += 360;
  return { h, s: Math.min(1, s), l };
}

/**
 * Hue, saturation and lightness to channels 0..255 (not rounded).
 * @returns {{r:number,g:number,b:number}}
 */
export function hslToRgb({ h, s, l }) {
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const hh = (((h % 360) + 360) % 360) / 60;
  const x = c * (1 - Math.abs((hh % 2) - 1));
  let r1 = 0;
  let g1 = 0;
  let b1 = 0;
  if (hh < 1) [r1, g1, b1] = [c, x, 0];
  else if (hh < 2) [r1, g1, b1] = [x, c, 0];
  else if (hh < 3) [r1, g1, b1] = [0, c, x];
  else if (hh < 4) [r1, g1, b1] = [0, x, c];
  else if (hh < 5) [r1, g1, b1] = [x, 0, c];
  else [r1, g1, b1] = [c, 0, x];
  const m = l - c / 2;
  return { r: (r1 + m) * 255, g: (g1 + m) * 255, b: (b1 + m) * 255 };
}

function linear(c) {
  const v = c / 255;
  return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
}

/** Relative luminance of channels 0..255. */
export function luminance({ r, g, b }) {
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

/** Contrast ratio of two colours, at least 1. */
export function contrastRatio(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/** "#ffffff" or "#111111", whichever reads better on the colour (white on a tie). */
export function readableTextOn(rgb) {
  const white = contrastRatio({ r: 255, g: 255, b: 255 }, rgb);
  const dark = contrastRatio({ r: 17, g: 17, b: 17 }, rgb);
  return white >= dark ? '#ffffff' : '#111111';
}

/**
 * The accent colours for the pilot's colour, held to a usable range.
 * @returns {{accent:string,accent2:string,onAccent:string}|null}
 */
export function deriveAccent(colour) {
  const rgb = parseHexColor(colour);
  if (!rgb) return null;
  const hsl = rgbToHsl(rgb.r, rgb.g, rgb.b);
  const held = {
    h: hsl.h,
    s: Math.max(0.25, hsl.s),
    l: Math.min(0.78, Math.max(0.42, hsl.l))
  };
  const a = hslToRgb(held);
  const a2 = hslToRgb({ h: held.h, s: held.s, l: Math.min(0.92, held.l + 0.18) });
  return {
    accent: toHexColor(a.r, a.g, a.b),
    accent2: toHexColor(a2.r, a2.g, a2.b),
    onAccent: readableTextOn(a)
  };
}

function rgbaText(rgb, a) {
  const c = (v) => Math.min(255, Math.max(0, Math.round(v)));
  return `rgba(${c(rgb.r)}, ${c(rgb.g)}, ${c(rgb.b)}, ${a})`;
}

function colourText(h, s, l, a) {
  const rgb = hslToRgb({ h, s, l });
  return a === undefined ? toHexColor(rgb.r, rgb.g, rgb.b) : rgbaText(rgb, a);
}

/** Distance between two hues in degrees, 0 to 180. */
export function hueDistance(a, b) {
  const d = Math.abs((((a - b) % 360) + 360) % 360);
  return Math.min(d, 360 - d);
}

/**
 * Token values of a look for the pilot's colour: the ten surface tokens,
 * "--space-veil" and "--grid". null for a malformed colour or unknown look.
 * @returns {Record<string,string>|null}
 */
export function presetPalette(colour, preset) {
  const rgb = parseHexColor(colour);
  const tokens = presetTokens[preset];
  if (!rgb || !tokens) return null;
  const { h, s } = rgbToHsl(rgb.r, rgb.g, rgb.b);
  const grey = s < GREY_SATURATION;
  const scale = preset === 'cockpit' ? 1 - (0.72 * hueDistance(h, COCKPIT_HOME_HUE)) / 180 : 1;
  /** @type {Record<string,string>} */
  const out = {};
  for (const [name, ts, tl, ta] of tokens) {
    out[name] = colourText(h, grey ? 0 : ts * scale, tl, ta);
  }
  const full = grey ? 0 : 1;
  out['--space-veil'] =
    'radial-gradient(88% 66% at 50% 30%, ' +
    colourText(h, full, 0.69, 0.17) +
    ', transparent 62%), radial-gradient(120% 100% at 50% 50%, transparent 55%, rgba(2, 1, 8, 0.6))';
  if (preset === 'cockpit') {
    const g = colourText(h, full, 0.69, 0.055);
    out['--grid'] =
      'linear-gradient(' + g + ' 1px, transparent 1px), linear-gradient(90deg, ' + g + ' 1px, transparent 1px)';
  } else {
    out['--grid'] = 'none';
  }
  return out;
}

/** Every variable a palette may set, over both looks. */
export const paletteVariables = [
  ...new Set([...presetTokens.cockpit, ...presetTokens.protool].map((t) => t[0])),
  '--space-veil',
  '--grid'
];

/**
 * Puts the theme on the document's root element. A look other than the two
 * known ones is shown as the default look.
 */
export function applyTheme(colour, preset = defaultPreset, root = globalThis.document?.documentElement) {
  if (!root) return;
  const look = presetTokens[preset] ? preset : defaultPreset;
  const style = root.style;
  const accent = deriveAccent(colour);
  if (!accent) {
    style.removeProperty('--accent');
    style.removeProperty('--accent-2');
    style.removeProperty('--on-accent');
    root.removeAttribute('data-brand');
  } else {
    style.setProperty('--accent', accent.accent);
    style.setProperty('--accent-2', accent.accent2);
    style.setProperty('--on-accent', accent.onAccent);
    root.setAttribute('data-brand', accent.accent);
  }
  root.setAttribute('data-preset', look);
  if (!accent) return;
  for (const name of paletteVariables) style.removeProperty(name);
  const palette = presetPalette(colour, look);
  for (const [name, value] of Object.entries(palette ?? {})) style.setProperty(name, value);
}
