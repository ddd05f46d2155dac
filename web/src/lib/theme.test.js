import { describe, it, expect, beforeEach } from 'vitest';
import {
  parseHexColor,
  toHexColor,
  rgbToHsl,
  hslToRgb,
  readableTextOn,
  deriveAccent,
  presetPalette,
  applyTheme,
  paletteVariables,
  hueDistance
} from './theme.js';

describe('colour arithmetic', () => {
  it.each([
    ['#abc', { r: 0xaa, g: 0xbb, b: 0xcc }],
    ['  8055FF ', { r: 0x80, g: 0x55, b: 0xff }],
    ['#000000', { r: 0, g: 0, b: 0 }],
    ['blue', null],
    ['##abc', null],
    ['#abcd', null],
    ['#12345g', null],
    ['', null],
    [undefined, null]
  ])('parseHexColor(%j)', (text, want) => {
    expect(parseHexColor(text)).toEqual(want);
  });

  it('toHexColor rounds and holds channels', () => {
    expect(toHexColor(127.5, -3, 300)).toBe('#8000ff');
    expect(toHexColor(10.4, 0, 15)).toBe('#0a000f');
  });

  it('rgbToHsl and hslToRgb agree on a round trip', () => {
    for (const hex of ['#8055ff', '#ff0000', '#00ff80', '#123456', '#fedcba', '#808080', '#ffffff']) {
      const c = parseHexColor(hex);
      const back = hslToRgb(rgbToHsl(c.r, c.g, c.b));
      expect(toHexColor(back.r, back.g, back.b)).toBe(hex);
    }
    expect(rgbToHsl(255, 0, 0)).toEqual({ h: 0, s: 1, l: 0.5 });
    expect(rgbToHsl(0, 0, 255).h).toBe(240);
    expect(rgbToHsl(255, 0, 255).h).toBe(300);
    expect(rgbToHsl(128, 128, 128).s).toBe(0);
  });

  it('readableTextOn picks the better contrast', () => {
    expect(readableTextOn({ r: 0x80, g: 0x55, b: 0xff })).toBe('#ffffff');
    expect(readableTextOn({ r: 255, g: 230, b: 0 })).toBe('#111111');
    expect(readableTextOn({ r: 0, g: 0, b: 0 })).toBe('#ffffff');
  });

  it('hueDistance wraps around the circle', () => {
    expect(hueDistance(257, 257)).toBe(0);
    expect(hueDistance(77, 257)).toBe(180);
    expect(hueDistance(10, 350)).toBe(20);
  });
});

describe('deriveAccent', () => {
  it('keeps a usable colour and lightens the second accent', () => {
    expect(deriveAccent('#8055ff')).toEqual({ accent: '#8055ff', accent2: '#c5b1ff', onAccent: '#ffffff' });
    expect(deriveAccent('#abc')).toEqual(deriveAccent('#aabbcc'));
  });

  it('holds black to hue 0, saturation 0.25, lightness 0.42', () => {
    const a = deriveAccent('#000000');
    const c = parseHexColor(a.accent);
    const hsl = rgbToHsl(c.r, c.g, c.b);
    expect(hsl.h).toBeCloseTo(0, 0);
    expect(hsl.s).toBeCloseTo(0.25, 2);
    expect(hsl.l).toBeCloseTo(0.42, 2);
    expect(a.accent).toBe(toHexColor(...Object.values(hslToRgb({ h: 0, s: 0.25, l: 0.42 }))));
  });

  it('caps the lightness of both accents', () => {
    const a = deriveAccent('#ffffff');
    const c1 = parseHexColor(a.accent);
    const c2 = parseHexColor(a.accent2);
    expect(rgbToHsl(c1.r, c1.g, c1.b).l).toBeCloseTo(0.78, 2);
    expect(rgbToHsl(c2.r, c2.g, c2.b).l).toBeCloseTo(0.92, 2);
    expect(a.onAccent).toBe('#111111');
  });

  it('has no accent for a malformed colour', () => {
    expect(deriveAccent('blue')).toBeNull();
  });
});

describe('presetPalette', () => {
  it('gives violet its full cockpit strength', () => {
    const p = presetPalette('#8055ff', 'cockpit');
    expect(p['--bg']).toBe('#0a0614');
    expect(p['--panel']).toBe('rgba(25, 18, 46, 0.78)');
    expect(p['--hair']).toBe('rgba(184, 160, 255, 0.13)');
    expect(p['--grid']).toBe(
      'linear-gradient(rgba(137, 97, 255, 0.055) 1px, transparent 1px), linear-gradient(90deg, rgba(137, 97, 255, 0.055) 1px, transparent 1px)'
    );
    expect(p['--space-veil']).toBe(
      'radial-gradient(88% 66% at 50% 30%, rgba(137, 97, 255, 0.17), transparent 62%), radial-gradient(120% 100% at 50% 50%, transparent 55%, rgba(2, 1, 8, 0.6))'
    );
  });

  it('scales cockpit saturation by hue distance from violet, not protool', () => {
    // hue 77 is opposite 257: cockpit --hair saturation falls to 0.28
    const opposite = toHexColor(...Object.values(hslToRgb({ h: 77, s: 1, l: 0.5 })));
    const want = hslToRgb({ h: 77, s: 0.28, l: 0.814 });
    const got = presetPalette(opposite, 'cockpit')['--hair'];
    expect(got).toBe(`rgba(${Math.round(want.r)}, ${Math.round(want.g)}, ${Math.round(want.b)}, 0.13)`);
    const pro = hslToRgb({ h: 77, s: 0.06, l: 0.068 });
    expect(presetPalette(opposite, 'protool')['--bg']).toBe(toHexColor(pro.r, pro.g, pro.b));
    expect(presetPalette(opposite, 'protool')['--grid']).toBe('none');
  });

  it('gives a grey colour a colourless palette', () => {
    const p = presetPalette('#808080', 'cockpit');
    for (const [name, value] of Object.entries(p)) {
      if (name === '--space-veil' || name === '--grid') continue;
      const m = /^#(..)(..)(..)$/.exec(value) ?? /^rgba\((\d+), (\d+), (\d+)/.exec(value);
      expect(m, name).not.toBeNull();
      const ch = value.startsWith('#') ? m.slice(1).map((h) => parseInt(h, 16)) : m.slice(1).map(Number);
      expect(new Set(ch).size, `${name} ${value}`).toBe(1);
    }
    expect(p['--grid']).toContain('rgba(176, 176, 176, 0.055)');
  });

  it('has nothing for a malformed colour or an unknown look', () => {
    expect(presetPalette('nope', 'cockpit')).toBeNull();
    expect(presetPalette('#8055ff', 'neon')).toBeNull();
  });
});

describe('applyTheme', () => {
  let root;
  beforeEach(() => {
    root = document.createElement('html');
  });

  it('sets the accent, brand, look and palette', () => {
    applyTheme('#abc', 'cockpit', root);
    const a = deriveAccent('#aabbcc');
    expect(root.style.getPropertyValue('--accent')).toBe(a.accent);
    expect(root.style.getPropertyValue('--accent-2')).toBe(a.accent2);
    expect(root.style.getPropertyValue('--on-accent')).toBe(a.onAccent);
    expect(root.getAttribute('data-brand')).toBe(a.accent);
    expect(root.getAttribute('data-preset')).toBe('cockpit');
    expect(root.style.getPropertyValue('--bg')).toBe(presetPalette('#abc', 'cockpit')['--bg']);
  });

  it('switching looks replaces every palette variable', () => {
    applyTheme('#8055ff', 'cockpit', root);
    applyTheme('#8055ff', 'protool', root);
    const pro = presetPalette('#8055ff', 'protool');
    for (const name of paletteVariables) expect(root.style.getPropertyValue(name)).toBe(pro[name]);
  });

  it('a malformed colour drops the accent but keeps the palette', () => {
    applyTheme('#8055ff', 'cockpit', root);
    const bg = root.style.getPropertyValue('--bg');
    applyTheme('blue', 'protool', root);
    expect(root.style.getPropertyValue('--accent')).toBe('');
    expect(root.style.getPropertyValue('--accent-2')).toBe('');
    expect(root.style.getPropertyValue('--on-accent')).toBe('');
    expect(root.hasAttribute('data-brand')).toBe(false);
    expect(root.getAttribute('data-preset')).toBe('protool');
    expect(root.style.getPropertyValue('--bg')).toBe(bg);
  });

  it('shows an unknown look as the default look', () => {
    applyTheme('#8055ff', 'neon', root);
    expect(root.getAttribute('data-preset')).toBe('protool');
    expect(root.style.getPropertyValue('--grid')).toBe('none');
  });
});
