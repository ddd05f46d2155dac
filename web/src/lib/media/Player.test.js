import { describe, it, expect, vi, afterEach, beforeEach } from 'vitest';
import { flushSync } from 'svelte';
import { render, cleanup } from '../testRender.js';
import Player from './Player.svelte';

const REC = { name: 'a b #1.mp4', url: '/api/recordings/dl/a b #1.mp4' };

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve());
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

// Gives the element a length and a settable time, then says the metadata came.
function metadata(video, length) {
  let t = 0;
  Object.defineProperty(video, 'duration', { configurable: true, get: () => length });
  Object.defineProperty(video, 'currentTime', { configurable: true, get: () => t, set: (v) => (t = v) });
  video.dispatchEvent(new Event('loadedmetadata'));
  flushSync();
}

const sendButton = (el) => [...el.querySelectorAll('button')].find((b) => /Request clip|Saving/.test(b.textContent));

describe('player', () => {
  it('loads the encoded address, retries once after 1500 ms, then explains', () => {
    const el = render(Player, { rec: REC, clips: [] });
    const video = el.querySelector('video');
    expect(video.getAttribute('src')).toBe('/api/recordings/dl/a%20b%20%231.mp4');
    expect(el.textContent).toContain('Loading the recording…');
    video.dispatchEvent(new Event('error'));
    flushSync();
    expect(el.textContent).not.toContain('won’t play');
    vi.advanceTimersByTime(1499);
    expect(HTMLMediaElement.prototype.load).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(HTMLMediaElement.prototype.load).toHaveBeenCalledTimes(1);
    video.dispatchEvent(new Event('error'));
    flushSync();
    expect(el.textContent).toContain('This recording won’t play here — it could not be loaded (code ?).');
    expect(el.querySelector('a').getAttribute('href')).toBe('/api/recordings/dl/a%20b%20%231.mp4');
    expect(el.querySelector('a').textContent).toBe('Download the recording');
  });

  it('marks the whole length, seeks to the asked moment within it, and sends only Out after In', () => {
    const el = render(Player, { rec: REC, clips: [], seek: 30 });
    const video = el.querySelector('video');
    expect(sendButton(el).disabled).toBe(true);
    metadata(video, 12.5);
    expect(video.currentTime).toBe(12.5);
    expect(el.textContent).toContain('In 00:00.000 · Out 00:12.500');
    expect(el.textContent).toContain('= 12.5s selected');
    expect(sendButton(el).disabled).toBe(false);
    // End at the playhead at 0: Out equals In, nothing to send.
    video.currentTime = 0;
    [...el.querySelectorAll('button')].find((b) => b.textContent === 'End at playhead').click();
    flushSync();
    expect(sendButton(el).disabled).toBe(true);
    expect(el.textContent).not.toContain('selected');
  });

  it.each([
    ['a refusal', () => Promise.resolve(new Response('out point must be after in point\n', { status: 400 })), 'out point must be after in point'],
    ['an empty refusal', () => Promise.resolve(new Response('', { status: 500 })), 'could not save'],
    ['no answer', () => Promise.reject(new TypeError('offline')), 'network error']
  ])('shows %s under the form', async (_, answer, text) => {
    vi.stubGlobal('fetch', vi.fn(answer));
    const onsaved = vi.fn();
    const el = render(Player, { rec: REC, clips: [], onsaved });
    metadata(el.querySelector('video'), 8);
    sendButton(el).click();
    flushSync();
    await vi.waitFor(() => expect(el.textContent).toContain(text));
    expect(onsaved).not.toHaveBeenCalled();
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('/api/clips');
    expect(JSON.parse(init.body)).toEqual({ file: REC.name, inSec: 0, outSec: 8, note: '', requester: '', contact: '' });
  });

  it('loads a request from the lane and describes it', () => {
    const clips = [
      { id: 'c2', file: REC.name, inSec: 4, outSec: 6, requester: 'Ana', status: 'approved', contact: '', note: 'jump' },
      { id: 'c1', file: REC.name, inSec: 1, outSec: 2, requester: '', status: 'pending' },
      { id: 'c9', file: 'other.mp4', inSec: 1, outSec: 2 }
    ];
    const el = render(Player, { rec: REC, clips });
    const video = el.querySelector('video');
    metadata(video, 10);
    const blocks = el.querySelectorAll('.block');
    expect(blocks.length).toBe(2);
    expect(el.textContent).toContain('2 requests on this recording — tap one to load its range.');
    blocks[1].click();
    flushSync();
    expect(video.currentTime).toBe(4);
    expect(el.textContent).toContain('In 00:04.000 · Out 00:06.000');
    expect(el.textContent).toContain('Ana asked for 00:04.000–00:06.000 · approved · “jump”');
  });
});
