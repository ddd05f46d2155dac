import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import PastFlightsSheet from './PastFlightsSheet.svelte';

// Images that load only when a test says so.
class FakeImage {
  static all = [];
  constructor() {
    FakeImage.all.push(this);
  }
  set src(v) {
    this._src = v;
  }
  get src() {
    return this._src;
  }
  load() {
    this.onload?.();
  }
  fail() {
    this.onerror?.();
  }
}
const stills = () => FakeImage.all.filter((i) => i.src?.startsWith('/api/viewer/still/'));
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

let mounted = null;
let target = null;
let posts = [];
const recordings = [
  { name: 'flight one.mp4', modified: '2026-12-01 10:00:00', modUnix: 1, seconds: 30, thumb: '/api/viewer/thumb/flight one.mp4' },
  { name: 'b.mp4', modified: '2026-11-30 09:00:00', modUnix: 0, seconds: 0, thumb: '/api/viewer/thumb/b.mp4' }
];

beforeEach(() => {
  FakeImage.all = [];
  posts = [];
  vi.stubGlobal('Image', FakeImage);
  vi.stubGlobal('fetch', async (url, init) => {
    if (url === '/api/viewer/recordings') return new Response(JSON.stringify(recordings));
    if (url === '/api/viewer/clips') {
      posts.push(JSON.parse(init.body));
      return new Response('{}');
    }
    return new Response('', { status: 404 });
  });
});
afterEach(() => {
  if (mounted) unmount(mounted);
  target?.remove();
  mounted = target = null;
  vi.unstubAllGlobals();
});

async function open(can) {
  target = document.createElement('div');
  document.body.appendChild(target);
  mounted = mount(PastFlightsSheet, { target, props: { can, save: async () => null } });
  await settle();
  return target;
}
const button = (el, text) => [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
function slide(el, value) {
  const s = el.querySelector('input[type=range]');
  s.value = String(value);
  s.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

describe('PastFlightsSheet', () => {
  it('lists the flights and scrubs with one still request at a time, ending on the last position', async () => {
    const el = await open({ library: true, photo: false, request: false });
    expect(el.querySelector('[role=dialog]').getAttribute('aria-label')).toBe('Past flights');
    const cards = el.querySelectorAll('.card');
    expect(cards.length).toBe(2);
    expect(cards[0].textContent).toContain('0:30');
    expect(cards[1].querySelector('.len')).toBeNull(); // no length for 0 s

    cards[0].click();
    flushSync();
    expect(el.textContent).toContain('0:00 of 0:30');
    expect(el.textContent).toContain('Getting the picture…');
    expect(button(el, 'Save this photo')).toBeUndefined();
    expect(stills().map((i) => i.src)).toEqual(['/api/viewer/still/flight%20one.mp4?t=0.00']);

    slide(el, 5);
    slide(el, 10);
    slide(el, 12.5);
    expect(stills().length).toBe(1);
    stills()[0].load();
    await settle();
    expect(el.querySelector('.frame img').getAttribute('src')).toBe('/api/viewer/still/flight%20one.mp4?t=0.00');
    expect(stills().map((i) => i.src).at(-1)).toBe('/api/viewer/still/flight%20one.mp4?t=12.50');
    expect(stills().length).toBe(2);
    stills()[1].load();
    await settle();
    expect(el.querySelector('.frame img').getAttribute('src')).toBe('/api/viewer/still/flight%20one.mp4?t=12.50');
    expect(el.querySelector('.frame img').getAttribute('alt')).toBe('Frame at 0:13');
    expect(stills().length).toBe(2);
  });

  it('moves the focus into the opened recording and back to its row on "← All flights"', async () => {
    const el = await open({ library: true, photo: false, request: false });
    el.querySelectorAll('.card')[1].click();
    await settle();
    expect(document.activeElement).toBe(el.querySelector('input[type=range]'));
    el.querySelector('button.back').click();
    await settle();
    expect(document.activeElement).toBe(el.querySelectorAll('.card')[1]);
  });

  it('presets the clip marks 5 s around the position and sends the request', async () => {
    const el = await open({ library: true, photo: true, request: true });
    el.querySelector('.card').click();
    flushSync();
    expect(button(el, 'Save this photo').disabled).toBe(true); // no still yet
    slide(el, 2);
    button(el, 'Ask for this clip').click();
    flushSync();
    expect(el.querySelector('.ask p').textContent.replace(/\s+/g, ' ')).toContain('From 0:00 to 0:07.');
    button(el, 'Never mind').click();
    flushSync();
    slide(el, 28);
    button(el, 'Ask for this clip').click();
    flushSync();
    expect(el.querySelector('.ask p').textContent.replace(/\s+/g, ' ')).toContain('From 0:23 to 0:30.');

    const [name, note] = el.querySelectorAll('.ask input, .ask textarea');
    name.value = ' Ann ';
    name.dispatchEvent(new Event('input', { bubbles: true }));
    note.value = 'the loop';
    note.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    el.querySelector('.ask').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle();
    expect(posts).toEqual([{ file: 'flight one.mp4', inSec: 23, outSec: 30, requester: 'Ann', note: 'the loop' }]);
    expect(el.querySelector('.ask')).toBeNull();
    expect(el.textContent).toContain('Asked for. The pilot will see it.');

    // The name stays for the next request; the note is cleared.
    button(el, 'Ask for this clip').click();
    flushSync();
    const [name2, note2] = el.querySelectorAll('.ask input, .ask textarea');
    expect(name2.value).toBe(' Ann ');
    expect(note2.value).toBe('');
  });

  it('retries a failed thumbnail at ?try=n and gives up after six', async () => {
    const el = await open({ library: true });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const img = () => el.querySelector('.card img');
      const seen = [];
      for (let n = 1; n <= 7; n++) {
        img().dispatchEvent(new Event('error'));
        vi.advanceTimersByTime(600 + 700 * (n - 1));
        flushSync();
        seen.push(img().getAttribute('src'));
      }
      expect(seen.slice(0, 6)).toEqual([1, 2, 3, 4, 5, 6].map((n) => `/api/viewer/thumb/flight one.mp4?try=${n}`));
      expect(seen[6]).toBe(seen[5]);
      expect(el.querySelector('.card .thumb').classList.contains('broken')).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
