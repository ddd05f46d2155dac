import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { createFeed, whepUrl, READER_WAIT_MS, RETRY_MS } from './videoFeed.js';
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

describe('video feed timing', () => {
  let win;
  let connected;
  let video;
  let feed;
  beforeEach(() => {
    vi.useFakeTimers();
    win = {};
    connected = [];
    video = { srcObject: null, play: vi.fn(() => Promise.reject(new Error('autoplay refused'))) };
    feed = createFeed({
      url: whepUrl('http://vev.local', 'dravel'),
      onConnected: (v) => connected.push(v),
      getVideo: () => video,
      win
    });
  });
  afterEach(() => {
    feed.destroy();
    vi.useRealTimers();
  });

  it('waits for the reader script every 800 ms, then connects', () => {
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
    expect(connected.at(-1)).toBe(true);
    expect(video.srcObject).toBe(stream);
    expect(video.play).toHaveBeenCalled();
  });

  it('replaces a failed session after 2.5 s with a fresh reader', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    made[0].track();
    made[0].error();
    expect(connected).toEqual([true, false]);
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

  it('stops everything when it goes', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    made[0].error();
    feed.destroy();
    expect(connected.at(-1)).toBe(false);
    expect(feed.pending).toBe(false);
    vi.advanceTimersByTime(RETRY_MS * 4);
    expect(made).toHaveLength(1);
    made[0].track();
    expect(connected.at(-1)).toBe(false);
    feed.start();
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
    expect(isConnected).toBe(true);
    expect(el.play).toHaveBeenCalled();

    unmount(c);
    expect(made[0].closed).toBe(true);
    target.remove();
  });
});
