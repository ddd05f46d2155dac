import { describe, it, expect, afterEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import { render, cleanup } from '../testRender.js';
import WatchModal from './WatchModal.svelte';
import SignalTimeline from './SignalTimeline.svelte';
import SignalDetail from './SignalDetail.svelte';
import AttitudeChart from './AttitudeChart.svelte';
import FlatMap from './FlatMap.svelte';
import { gpsSamples, statsOf, RECORDING, until, text } from './testFlights.js';

HTMLCanvasElement.prototype.getContext = () => null;

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const fire = (el, ev) => {
  el.dispatchEvent(ev);
  flushSync();
};
const key = (el, k) => fire(el, new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
// A click from the keyboard (detail 0) pins the moment in the middle of the view.
const keyboardClick = (el) => fire(el, new MouseEvent('click', { bubbles: true, detail: 0 }));
const button = (el, name) => [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === name || b.getAttribute('aria-label') === name);

describe('WatchModal', () => {
  const recordings = (list) => vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify(list))));
  const moment = { recording: RECORDING, offsetMs: 9000 };

  it('plays the recording from the moment, held short of its end', async () => {
    recordings([{ name: 'other.mp4', url: '/x' }, { name: RECORDING, url: '/api/recordings/' + RECORDING }]);
    const el = render(WatchModal, { moment, onclose: () => {} });
    expect(el.querySelector('h3').textContent).toBe(RECORDING + ' — from 0:09');
    await until('the video', () => el.querySelector('video'));
    const video = el.querySelector('video');
    expect(video.getAttribute('src')).toBe('/api/recordings/' + RECORDING);
    expect(video.controls && video.autoplay).toBe(true);
    for (const [length, at] of [
      [20, 9],
      [5, 4.5]
    ]) {
      Object.defineProperty(video, 'duration', { value: length, configurable: true });
      fire(video, new Event('loadedmetadata'));
      expect(video.currentTime).toBe(at);
    }
    fire(video, new Event('error'));
    expect(el.textContent).toContain("This recording wouldn't play here. You can still download it from the Media Library.");
  });

  it.each([
    ['a recording no longer listed', () => recordings([{ name: 'other.mp4', url: '/x' }]), 'That recording is no longer on the card.'],
    ['a refused answer', () => vi.stubGlobal('fetch', async () => new Response('no', { status: 500 })), "The Vevaruri didn't answer"],
    ['no answer', () => vi.stubGlobal('fetch', async () => Promise.reject(new TypeError('offline'))), "The Vevaruri didn't answer"]
  ])('says so for %s, with the way to the media library', async (_, answer, sentence) => {
    answer();
    const el = render(WatchModal, { moment: { recording: RECORDING, offsetMs: 12500 }, onclose: () => {} });
    expect(el.querySelector('h3').textContent).toBe(RECORDING + ' — from 0:12');
    await until(sentence, () => el.textContent.includes(sentence));
    expect(el.querySelector('a').getAttribute('href')).toBe(
      '/console/media?file=' + encodeURIComponent(RECORDING) + '&t=12.5'
    );
    expect(el.querySelector('a').textContent).toBe('Open the Media Library');
  });

  it('closes on ✕, on Escape and on a click outside the player, not inside it', () => {
    recordings([]);
    const onclose = vi.fn();
    const el = render(WatchModal, { moment, onclose });
    button(el, 'Close').click();
    key(el.querySelector('[role=dialog]'), 'Escape');
    fire(el.querySelector('[role=dialog]'), new MouseEvent('click', { bubbles: true }));
    expect(onclose).toHaveBeenCalledTimes(2);
    fire(el.querySelector('[data-testid=watch-modal]'), new MouseEvent('click', { bubbles: true }));
    expect(onclose).toHaveBeenCalledTimes(3);
  });

  it('takes the focus as it opens and gives it back to its opener as it closes', () => {
    recordings([]);
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const el = render(WatchModal, { moment, onclose: () => {} });
    expect(document.activeElement).toBe(el.querySelector('[role=dialog]'));
    cleanup();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});

describe('time charts', () => {
  const samples = gpsSamples(41); // 40 s long: the middle is the sample at 0:20
  const stats = statsOf(samples);

  it('the timeline pins the middle moment from the keyboard and opens its footage', () => {
    const onpick = vi.fn();
    const el = render(SignalTimeline, { samples, stats, onpick });
    const lanes = [...el.querySelectorAll('[data-lane]')].map((l) => l.dataset.lane);
    expect(lanes).toEqual(expect.arrayContaining(['lq', 'rssi']));
    expect(el.querySelectorAll('.bands .band[data-kind=weak]')).toHaveLength(1);
    expect(el.querySelector('.moment').textContent).toContain('Move across the chart to read any moment');
    keyboardClick(el.querySelector('[role=application]'));
    const pinned = el.querySelector('.pinned');
    expect(pinned.textContent).toContain('0:20');
    button(pinned, 'Watch this moment').click();
    expect(onpick).toHaveBeenCalledWith(samples[20]);
    button(pinned, 'Unpin').click();
    flushSync();
    expect(el.querySelector('.pinned')).toBeNull();
  });

  it('the timeline zooms from the keyboard and the strip follows', () => {
    const el = render(SignalTimeline, { samples, stats });
    const strip = el.querySelector('[role=slider]');
    const before = strip.getAttribute('aria-valuetext');
    key(el.querySelector('[role=application]'), '+');
    expect(strip.getAttribute('aria-valuetext')).not.toBe(before);
    key(el.querySelector('[role=application]'), '0');
    expect(strip.getAttribute('aria-valuetext')).toBe(before);
  });

  it('the signal tab lists the figures, the changed transmit power and where it got worst', () => {
    const el = render(SignalDetail, { samples, stats, thinned: true });
    expect(el.querySelector('.rail').textContent).toContain('Uplink LQ');
    expect(text(el)).toContain('Your radio changed its own transmit power during this flight (25 mW to 100 mW)');
    expect(el.querySelector('.worst').textContent).toContain('55%');
    expect(text(el)).toContain('The figures at the top are measured on every reading');

    const none = render(SignalDetail, { samples, stats: statsOf(samples, { link: false }) });
    expect(text(none)).toContain('There are no signal readings on this flight');
    expect(none.querySelector('[role=application]')).toBeNull();
  });

  it('the attitude tab explains a flight without attitude and reads a pinned moment', () => {
    const none = render(AttitudeChart, { samples, stats, haveAttitude: false });
    expect(none.textContent).toContain('No attitude was recorded on this flight.');

    const onpick = vi.fn();
    const el = render(AttitudeChart, { samples, stats, haveAttitude: true, onpick });
    expect([...el.querySelectorAll('[data-lane]')].map((l) => l.dataset.lane)).toEqual(['pitch', 'roll', 'yaw']);
    keyboardClick(el.querySelector('[role=application]'));
    expect(text(el)).toContain('Pinned: pitch +5°, roll -12°');
    button(el, 'Watch this moment').click();
    expect(onpick).toHaveBeenCalledWith(samples[20]);
  });

  it('while zoomed, the attitude overview row shows faint pitch and roll and moves the window where pressed or dragged', () => {
    const el = render(AttitudeChart, { samples, stats, haveAttitude: true });
    expect(el.querySelector('[data-testid=attitude-overview]')).toBeNull();
    const chart = el.querySelector('[role=application]');
    for (let i = 0; i < 4; i++) key(chart, '+'); // 0.8^4 of the flight
    const row = el.querySelector('[data-testid=attitude-overview]');
    expect(row).not.toBeNull();
    expect([...row.querySelectorAll('path')].map((p) => p.dataset.trace)).toEqual(['pitch', 'roll']);
    expect(row.querySelector('path').getAttribute('d')).toMatch(/^M0(\.0)? /); // from take-off, not the zoomed stretch
    vi.spyOn(row, 'getBoundingClientRect').mockReturnValue({ left: 100, width: 1000, top: 0, height: 24, right: 1100, bottom: 24 });
    const lit = () => {
      const s = row.querySelector('.lit').style;
      return [parseFloat(s.left), parseFloat(s.width)];
    };
    const [, width] = lit();
    expect(width).toBeCloseTo(40.96, 6);
    const centre = () => lit()[0] + lit()[1] / 2;
    const pointer = (type, x) => fire(row, new MouseEvent(type, { bubbles: true, clientX: x }));
    pointer('pointerdown', 100 + 300); // inside the lit window: centred there all the same
    expect(centre()).toBeCloseTo(30, 6);
    pointer('pointermove', 100 + 650);
    expect(centre()).toBeCloseTo(65, 6);
    pointer('pointermove', 100 + 990); // held inside the flight
    expect(lit()[0] + lit()[1]).toBeCloseTo(100, 6);
    pointer('pointerup', 100 + 990);
    pointer('pointermove', 100 + 200); // no button: nothing moves
    expect(lit()[0] + lit()[1]).toBeCloseTo(100, 6);
    expect(lit()[1]).toBeCloseTo(width, 6);
    button(el, 'Whole flight').click();
    flushSync();
    expect(el.querySelector('[data-testid=attitude-overview]')).toBeNull();
  });
});

describe('FlatMap', () => {
  const samples = gpsSamples(41);
  const box = (el) => el.querySelector('svg').getAttribute('viewBox').split(' ').map(Number);

  it('pans and zooms from the keyboard, and shows the whole path again', () => {
    const el = render(FlatMap, { samples });
    const svg = el.querySelector('svg');
    expect(box(el)).toEqual([-16, -16, 1032, 1032]);
    key(svg, 'ArrowLeft'); // nothing to pan at full size
    expect(box(el)).toEqual([-16, -16, 1032, 1032]);
    key(svg, '+');
    const [x, y, size] = box(el);
    expect(size).toBeCloseTo(825.6, 6);
    key(svg, 'ArrowRight');
    expect(box(el)[0]).toBeCloseTo(x + size * 0.15, 6);
    key(svg, 'ArrowUp');
    expect(box(el)[1]).toBeCloseTo(y - size * 0.15, 6);
    expect(button(el, 'Whole path')).toBeTruthy();
    key(svg, 'Home');
    expect(box(el)).toEqual([-16, -16, 1032, 1032]);
    expect(button(el, 'Whole path')).toBeUndefined();
  });

  it('picks a trouble marker with Enter and opens its footage', () => {
    const onpick = vi.fn();
    const el = render(FlatMap, { samples, onpick });
    const marks = [...el.querySelectorAll('[aria-label^="Trouble at "]')];
    expect(marks.map((m) => m.getAttribute('aria-label'))).toEqual(['Trouble at 0:20', 'Trouble at 0:21', 'Trouble at 0:22']);
    key(marks[0], 'Enter');
    expect(el.querySelector('.picked-text').textContent).toBe('At 0:20 — link quality 55%, 430 m up, 14 satellites. Opening the footage at that moment.');
    expect(onpick).toHaveBeenCalledWith(samples[20]);
  });

  it('picks the marker under a press in a cluster, whatever the click is aimed at', () => {
    const el = render(FlatMap, { samples });
    const svg = el.querySelector('svg');
    // A small map: the three markers' 32 px targets overlap.
    const W = 160;
    vi.spyOn(svg, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, width: W, height: W, right: W, bottom: W });
    const [vx, vy, size] = box(el);
    const marks = [...el.querySelectorAll('[aria-label^="Trouble at "]')];
    const at = marks.map((m) => {
      const c = m.querySelector('.dot');
      return { x: ((Number(c.getAttribute('cx')) - vx) / size) * W, y: ((Number(c.getAttribute('cy')) - vy) / size) * W };
    });
    expect(Math.hypot(at[0].x - at[1].x, at[0].y - at[1].y)).toBeLessThan(16);
    const top = marks.at(-1); // drawn last: what a browser aims a click at in the cluster
    marks.forEach((m, i) => {
      const where = { bubbles: true, clientX: at[i].x, clientY: at[i].y };
      fire(svg, new MouseEvent('pointerdown', where));
      fire(svg, new MouseEvent('pointerup', where));
      fire(top, new MouseEvent('click', { ...where, detail: 1 }));
      expect(el.querySelector('.picked-text').textContent).toMatch(new RegExp(`^At ${m.getAttribute('aria-label').slice('Trouble at '.length)} — `));
    });
    // A click that no press made (assistive technology) picks its own marker.
    fire(marks[0], new MouseEvent('click', { bubbles: true, detail: 0 }));
    expect(el.querySelector('.picked-text').textContent).toMatch(/^At 0:20 — /);
  });

  it('says when no positions were recorded', () => {
    const el = render(FlatMap, { samples: gpsSamples(5, { gps: false }) });
    expect(el.textContent).toContain('No positions were recorded on this flight.');
  });
});
