import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import {
  createFeed, retryPause, watchFirstFrame, whepUrl,
  ANSWER_WAIT_MS, FRAME_WAIT_MS, READER_WAIT_MS, RETRY_MAX_MS, RETRY_MS
} from './videoFeed.js';
import VideoFeed from './components/VideoFeed.svelte';

// A stand-in for the reader from "/reader.js" that records every instance.
function standInReader() {
  const made = [];
  class Reader {
    constructor(conf) {
      this.conf = conf;
      this.closed = false;
      made.push(this);
    }
    close() {
      this.closed = true;
    }
    track(stream = { id: 's' }) {
      this.conf.onTrack({ streams: [stream] });
    }
    error(msg = 'peer connection failed') {
      this.conf.onError(msg);
    }
  }
  return { Reader, made };
}

// A video element as far as the player uses it: its stream, play(), its
// media events and the size of its picture, 0 until a frame is decoded.
function fakeVideo({ frameCallback = false } = {}) {
  const v = new EventTarget();
  v.srcObject = null;
  v.videoWidth = 0;
  v.play = vi.fn(() => Promise.reject(new Error('autoplay refused')));
  v.callbacks = new Map();
  if (frameCallback) {
    let next = 1;
    v.requestVideoFrameCallback = (cb) => {
      v.callbacks.set(next, cb);
      return next++;
    };
    v.cancelVideoFrameCallback = (h) => v.callbacks.delete(h);
  }
  // The first picture of the stream is decoded.
  v.frame = () => {
    v.videoWidth = 1280;
    v.dispatchEvent(new Event('loadeddata'));
  };
  return v;
}

describe('video feed timing', () => {
  let win;
  let connected;
  let stalled;
  let video;
  let feed;
  beforeEach(() => {
    vi.useFakeTimers();
    win = {};
    connected = [];
    stalled = [];
    video = fakeVideo();
    feed = createFeed({
      url: whepUrl('http://vev.local', 'dravel'),
      onConnected: (v) => connected.push(v),
      onStalled: (v) => stalled.push(v),
      getVideo: () => video,
      win
    });
  });
  afterEach(() => {
    feed.destroy();
    vi.useRealTimers();
  });

  it('waits for the reader script every 800 ms, then connects at the first decoded frame', () => {
    feed.start();
    vi.advanceTimersByTime(READER_WAIT_MS * 3);
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    expect(made).toHaveLength(0);
    vi.advanceTimersByTime(READER_WAIT_MS);
    expect(made).toHaveLength(1);
    expect(made[0].conf.url).toBe('http://vev.local/webrtc/dravel/whep');
    const stream = { id: 'live' };
    made[0].track(stream);
    expect(video.srcObject).toBe(stream);
    expect(video.play).toHaveBeenCalled();
    // the answer is applied, but no media has come: not connected yet
    expect(connected).not.toContain(true);
    video.dispatchEvent(new Event('playing')); // no picture size yet
    expect(connected).not.toContain(true);
    video.frame();
    expect(connected.at(-1)).toBe(true);
    expect(stalled).toEqual([]);
    // a session with a picture is kept for good
    vi.advanceTimersByTime(FRAME_WAIT_MS * 10);
    expect(made).toHaveLength(1);
    expect(made[0].closed).toBe(false);
  });

  it('replaces a failed session after 2.5 s with a fresh reader', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    made[0].track();
    video.frame();
    made[0].error();
    expect(connected).toEqual([true, false]);
    expect(stalled).toEqual([]);
    vi.advanceTimersByTime(RETRY_MS - 1);
    expect(made).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(made).toHaveLength(2);
    expect(made[0].closed).toBe(true);
    // a late error of the old reader starts nothing new
    made[0].error();
    vi.advanceTimersByTime(RETRY_MS * 2);
    expect(made).toHaveLength(2);
    // two errors of the current reader still give one retry
    made[1].error();
    made[1].error();
    vi.advanceTimersByTime(RETRY_MS);
    expect(made).toHaveLength(3);
  });

  it('pauses 2.5 s after the first session without a picture, doubling to at most 30 s', () => {
    expect([1, 2, 3, 4, 5, 6, 20].map(retryPause)).toEqual([2500, 5000, 10000, 20000, 30000, 30000, 30000]);
    expect(retryPause(5)).toBe(RETRY_MAX_MS);
  });

  it('closes a session whose media never comes, says so, and offers again after a growing pause', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    made[0].track();
    vi.advanceTimersByTime(FRAME_WAIT_MS - 1);
    expect(made[0].closed).toBe(false);
    expect(stalled).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(made[0].closed).toBe(true); // the session is given up (DELETE)
    expect(video.srcObject).toBeNull();
    expect(stalled).toEqual([true]);
    // every further silent session waits longer before the next offer
    for (let miss = 1; miss <= 6; miss++) {
      vi.advanceTimersByTime(retryPause(miss) - 1);
      expect(made, `offer after miss ${miss}`).toHaveLength(miss);
      vi.advanceTimersByTime(1);
      expect(made).toHaveLength(miss + 1);
      made[miss].track();
      vi.advanceTimersByTime(FRAME_WAIT_MS);
      expect(made[miss].closed).toBe(true);
    }
    expect(stalled).toEqual([true]);
    expect(connected).not.toContain(true);
    // a frame of a session given up changes nothing
    video.frame();
    expect(connected).not.toContain(true);

    // media gets through: connected, no longer stalled, and the pause
    // starts over at 2.5 s when that session fails later
    vi.advanceTimersByTime(RETRY_MAX_MS);
    expect(made).toHaveLength(8);
    video.videoWidth = 0;
    made[7].track();
    video.frame();
    expect(connected.at(-1)).toBe(true);
    expect(stalled).toEqual([true, false]);
    made[7].error();
    vi.advanceTimersByTime(RETRY_MS);
    expect(made).toHaveLength(9);
  });

  it('gives up an offer that gets no answer in time, as a session without media', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    vi.advanceTimersByTime(ANSWER_WAIT_MS - 1);
    expect(made[0].closed).toBe(false);
    vi.advanceTimersByTime(1);
    expect(made[0].closed).toBe(true);
    expect(stalled).toEqual([true]);
    vi.advanceTimersByTime(retryPause(1));
    expect(made).toHaveLength(2);
    // an answer that comes late still gets its own full wait for media
    vi.advanceTimersByTime(ANSWER_WAIT_MS - 1000);
    made[1].track();
    vi.advanceTimersByTime(FRAME_WAIT_MS - 1);
    expect(made[1].closed).toBe(false);
    video.frame();
    expect(connected.at(-1)).toBe(true);
    expect(stalled).toEqual([true, false]);
  });

  it.each([
    ['refused before its answer', false, [], RETRY_MS],
    ['failing after its answer, before any picture', true, [true], retryPause(1)]
  ])('a session %s', (_, answered, wantStalled, pause) => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    if (answered) made[0].track();
    made[0].error('peer connection failed');
    expect(stalled).toEqual(wantStalled);
    vi.advanceTimersByTime(pause - 1);
    expect(made).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(made).toHaveLength(2);
  });

  it('stops everything when it goes', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    made[0].error();
    feed.destroy();
    expect(connected.at(-1)).toBe(false);
    expect(feed.pending).toBe(false);
    expect(stalled.at(-1) ?? false).toBe(false);
    vi.advanceTimersByTime(RETRY_MS * 4);
    expect(made).toHaveLength(1);
    made[0].track();
    expect(connected.at(-1)).toBe(false);
    feed.start();
    expect(made).toHaveLength(1);
  });

  it('says it is no longer stalled when it goes', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    made[0].track();
    vi.advanceTimersByTime(FRAME_WAIT_MS);
    feed.destroy();
    expect(stalled).toEqual([true, false]);
    vi.advanceTimersByTime(RETRY_MAX_MS);
    expect(made).toHaveLength(1);
  });

  it('a reader that throws on construction counts as a failed session', () => {
    let tries = 0;
    win.MediaMTXWebRTCReader = function () {
      tries++;
      throw new Error('no WebRTC');
    };
    feed.start();
    expect(tries).toBe(1);
    vi.advanceTimersByTime(RETRY_MS);
    expect(tries).toBe(2);
  });
});

describe('first frame of a video element', () => {
  it.each([
    ['with a frame callback', true],
    ['from media events alone', false]
  ])('is reported once, %s', (_, frameCallback) => {
    const v = fakeVideo({ frameCallback });
    const seen = vi.fn();
    watchFirstFrame(v, seen);
    // events before a picture has a size are no frame
    v.dispatchEvent(new Event('playing'));
    v.dispatchEvent(new Event('loadeddata'));
    expect(seen).not.toHaveBeenCalled();
    if (frameCallback) {
      expect(v.callbacks.size).toBe(1);
      [...v.callbacks.values()][0](0, { width: 1280 });
    } else {
      v.videoWidth = 640;
      v.dispatchEvent(new Event('resize'));
    }
    v.frame();
    v.dispatchEvent(new Event('playing'));
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('stops watching when told', () => {
    const v = fakeVideo({ frameCallback: true });
    const seen = vi.fn();
    const stop = watchFirstFrame(v, seen);
    stop();
    expect(v.callbacks.size).toBe(0);
    v.frame();
    expect(seen).not.toHaveBeenCalled();
  });
});

describe('VideoFeed component', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    delete window.MediaMTXWebRTCReader;
    vi.useRealTimers();
  });

  it('connects once the reader script has run, and closes on unmount', () => {
    const target = document.createElement('div');
    document.body.appendChild(target);
    let isConnected = false;
    const props = {
      path: 'broadcast',
      fill: true,
      filter: 'brightness(1.2)',
      get connected() {
        return isConnected;
      },
      set connected(v) {
        isConnected = v;
      }
    };
    const c = mount(VideoFeed, { target, props });
    flushSync();
    const el = target.querySelector('video');
    expect(el.muted).toBe(true);
    expect(el.autoplay).toBe(true);
    expect(el.hasAttribute('playsinline')).toBe(true);
    expect(el.classList.contains('fill')).toBe(true);
    expect(el.style.filter).toBe('brightness(1.2)');

    const { Reader, made } = standInReader();
    window.MediaMTXWebRTCReader = Reader;
    el.play = vi.fn(() => Promise.resolve());
    vi.advanceTimersByTime(READER_WAIT_MS);
    expect(made).toHaveLength(1);
    expect(made[0].conf.url).toBe(`${window.location.origin}/webrtc/broadcast/whep`);
    made[0].track({ id: 'x' });
    flushSync();
    expect(el.play).toHaveBeenCalled();
    expect(isConnected).toBe(false);
    Object.defineProperty(el, 'videoWidth', { value: 1280, configurable: true });
    el.dispatchEvent(new Event('loadeddata'));
    flushSync();
    expect(isConnected).toBe(true);

    unmount(c);
    expect(made[0].closed).toBe(true);
    target.remove();
  });

  it('reports a player whose media never comes as stalled', () => {
    const target = document.createElement('div');
    document.body.appendChild(target);
    let isStalled = false;
    const props = {
      get stalled() {
        return isStalled;
      },
      set stalled(v) {
        isStalled = v;
      }
    };
    const { Reader, made } = standInReader();
    window.MediaMTXWebRTCReader = Reader;
    const c = mount(VideoFeed, { target, props });
    flushSync();
    target.querySelector('video').play = () => Promise.resolve();
    made[0].track({ id: 'x' });
    vi.advanceTimersByTime(FRAME_WAIT_MS);
    flushSync();
    expect(isStalled).toBe(true);
    expect(made[0].closed).toBe(true);
    unmount(c);
    target.remove();
  });
});
