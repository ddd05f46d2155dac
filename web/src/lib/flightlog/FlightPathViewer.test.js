// The 3-D view's page side in jsdom: three.js builds the real scene, only
// the WebGL renderer is a stand-in that records what it was asked to draw.
import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import { render, cleanup } from '../testRender.js';
import { gpsSamples, statsOf } from './testFlights.js';
import { FlightPlayhead } from './path.js';
import { COLOUR_BY_KEY } from './scene.js';
import { clock } from './format.js';

const drawn = vi.hoisted(() => ({ renderers: [], scenes: [] }));

vi.mock('three', async (original) => {
  const THREE = await original();
  class FakeRenderer {
    constructor() {
      this.disposed = false;
      this.lost = false;
      drawn.renderers.push(this);
    }
    setPixelRatio() {}
    setSize() {}
    render(scene) {
      drawn.scenes.push(scene);
    }
    dispose() {
      this.disposed = true;
    }
    forceContextLoss() {
      this.lost = true;
    }
  }
  return { ...THREE, WebGLRenderer: FakeRenderer };
});

const FlightPathViewer = (await import('./FlightPathViewer.svelte')).default;

let frames = [];
beforeEach(() => {
  drawn.renderers.length = 0;
  drawn.scenes.length = 0;
  frames = [];
  localStorage.clear();
  // A browser that offers WebGL (the renderer above stands in for it) and no 2-D drawing.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation((kind) => (/webgl/.test(kind) ? {} : null));
  vi.stubGlobal('requestAnimationFrame', (f) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  const Observer = class {
    observe() {}
    disconnect() {}
  };
  vi.stubGlobal('ResizeObserver', Observer);
  vi.stubGlobal('IntersectionObserver', Observer);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function runFrames() {
  const now = frames;
  frames = [];
  now.forEach((f) => f(performance.now()));
  flushSync();
}

const colourButtons = (el) => [...el.querySelectorAll('[aria-label="Colour by"] button')];
const pressed = (el) => colourButtons(el).find((b) => b.getAttribute('aria-pressed') === 'true')?.textContent.trim();

describe('FlightPathViewer', () => {
  it('offers the channels with readings, disables the rest and remembers the choice', () => {
    const samples = gpsSamples(30, { battery: false });
    const el = render(FlightPathViewer, { samples, playhead: new FlightPlayhead() });
    expect(el.querySelector('[data-testid=flight-3d]')).not.toBeNull();
    const battery = colourButtons(el).find((b) => b.textContent.startsWith('Battery'));
    expect(battery.disabled).toBe(true);
    expect(battery.textContent.trim()).toBe('Battery –');
    expect(battery.title).toBe('Battery was not reported on this flight, so there is nothing to colour by.');
    expect(battery.getAttribute('aria-label')).toBe('Battery — not reported on this flight');
    expect(pressed(el)).toBe('Altitude');
    const speed = colourButtons(el).find((b) => b.textContent.trim() === 'Speed');
    expect(speed.title).toBe('Colour the whole path by speed');
    colourButtons(el)
      .find((b) => b.textContent.trim() === 'Signal')
      .click();
    flushSync();
    expect(pressed(el)).toBe('Signal');
    expect(localStorage.getItem(COLOUR_BY_KEY)).toBe('lq');
    expect(el.querySelector('.note').textContent).toMatch(/^Colour is signal — 55 % to 98 % on this flight/);
    cleanup();

    // The next view opens on the remembered choice.
    expect(pressed(render(FlightPathViewer, { samples, playhead: new FlightPlayhead() }))).toBe('Signal');
  });

  it('shows "Altitude" for a remembered choice this flight has no readings for', () => {
    localStorage.setItem(COLOUR_BY_KEY, 'batt');
    const el = render(FlightPathViewer, { samples: gpsSamples(30, { battery: false }), playhead: new FlightPlayhead() });
    expect(pressed(el)).toBe('Altitude');
    expect(localStorage.getItem(COLOUR_BY_KEY)).toBe('batt');
  });

  it('puts the markers, the aircraft and the labels into the scene and releases everything on leaving', () => {
    const playhead = new FlightPlayhead();
    const el = render(FlightPathViewer, { samples: gpsSamples(30), playhead });
    runFrames();
    expect(drawn.scenes.length).toBeGreaterThan(0);
    const scene = drawn.scenes.at(-1);
    const sprites = [];
    const owned = new Set();
    scene.traverse((o) => {
      if (o.isSprite) sprites.push(o);
      else if (o.geometry) owned.add(o.geometry);
      for (const m of [o.material].flat()) {
        if (!m) continue;
        owned.add(m);
        if (m.map) owned.add(m.map);
      }
    });
    // The glow, three markers, the hover, pick and between-fixes rings, the aircraft, "N" and "LAUNCH".
    expect(sprites).toHaveLength(10);
    for (const s of sprites) {
      expect(s.material.sizeAttenuation).toBe(false);
      expect(s.material.depthTest).toBe(false);
      expect(s.scale.x).toBeGreaterThan(0);
    }
    // Markers are drawn in the list's order, so the most serious lie on top.
    const markers = sprites.filter((s) => s.name.startsWith('marker ')).sort((a, b) => a.renderOrder - b.renderOrder);
    // footage from 0:10, weak at 0:20–0:22, footage again after it
    expect(markers.map((s) => s.name)).toEqual(['marker footage', 'marker footage', 'marker weak']);
    const glow = sprites.find((s) => s.material.blending === 2 /* additive */);
    expect(glow.visible).toBe(true);
    expect(glow.material.opacity).toBe(1);

    const released = new Set();
    for (const o of owned) o.addEventListener('dispose', () => released.add(o));
    expect(el.querySelector('canvas').dataset.first).toMatch(/^-?\d+,-?\d+$/);
    cleanup();
    expect([...owned].filter((o) => !released.has(o))).toEqual([]);
    expect(drawn.renderers.every((r) => r.disposed && r.lost)).toBe(true);
  });
  it('reads every time from the flight start, like the moments list, even when the first fix comes later', () => {
    // The canvas has a size here, so taps land on what the scene shows.
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(480);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(300);
    vi.spyOn(HTMLCanvasElement.prototype, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, width: 480, height: 300, right: 480, bottom: 300, x: 0, y: 0 });
    // No position for the first 8 s of the flight.
    const samples = gpsSamples(40).map((s, i) => (i < 8 ? { ...s, gps: undefined, baro: undefined } : s));
    const origin = samples[0].tMs;
    const weak = statsOf(samples).events[0];
    const listed = clock(weak.startMs - origin); // what "Moments worth a look" shows
    expect(listed).toBe('0:20');

    const playhead = new FlightPlayhead();
    const el = render(FlightPathViewer, { samples, playhead });
    runFrames();
    const clockText = () => el.querySelector('[data-testid=replay-clock]').textContent.trim();
    // At the first fix the clock already reads 8 s into the flight; the length is the whole flight's.
    expect(clockText()).toBe('0:08 / 0:39');
    expect(el.querySelector('[data-testid=hud] .t').textContent).toBe('0:08');

    // The slider at the weak moment: the heads-up box and the clock read its listed time.
    const slider = el.querySelector('input[type=range]');
    slider.value = String(weak.startMs / 1000);
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    runFrames();
    expect(el.querySelector('[data-testid=hud] .t').textContent).toBe(listed);
    expect(clockText()).toBe(`${listed} / 0:39`);

    // A tap on the weak marker picks it and its details read the same time.
    const canvas = el.querySelector('canvas');
    const [kind, mx, my, secs] = canvas.dataset.mark.split(',');
    expect(kind).toBe('weak');
    expect(clock(secs * 1000)).toBe(listed);
    for (const type of ['pointerdown', 'pointerup']) canvas.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: Number(mx) + 3, clientY: Number(my) + 3 }));
    flushSync();
    expect(el.querySelector('[data-testid=pick-details] .t').textContent).toBe(`${listed} into the flight`);
  });

  it('marks the chosen replay speed as pressed', () => {
    const el = render(FlightPathViewer, { samples: gpsSamples(30), playhead: new FlightPlayhead() });
    const speeds = () => [...el.querySelectorAll('.replay button')].filter((b) => /×$/.test(b.textContent.trim()));
    const chosen = () => speeds().filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent.trim());
    expect(chosen()).toEqual(['4×']);
    for (const s of ['10×', '1×', '4×']) {
      speeds()
        .find((b) => b.textContent.trim() === s)
        .click();
      flushSync();
      expect(chosen()).toEqual([s]);
    }
  });
});
