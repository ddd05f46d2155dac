import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import {
  createFeed, frameCheck, retryPause, watchFrames, whepUrl,
  ANSWER_WAIT_MS, FRAME_WAIT_MS, ONLINE_RETRY_MAX_MS, READER_WAIT_MS, RETRY_MAX_MS, RETRY_MS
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
    error(msg = 'peer connection failed', info = {}) {
      this.conf.onError(msg, info);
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
  // One more frame presented: every frame callback asked for is called.
  v.present = () => {
    const due = [...v.callbacks.entries()];
    v.callbacks.clear();
    for (const [, cb] of due) cb(0, { width: 1280 });
  };
  // The first picture of the stream is decoded.
  v.frame = () => {
    v.videoWidth = 1280;
    v.dispatchEvent(new Event('loadeddata'));
  };
  return v;
}

// A feed on a fake video in fake time, with what it reports recorded; the
// feed reads offline until the test sets `online`. `opts` adds to or
// replaces what the feed is given.
function feedFixture(videoOpts, opts = {}) {
  vi.useFakeTimers();
  const f = { win: {}, connected: [], stalled: [], offers: [], online: false };
  f.video = fakeVideo(videoOpts);
  f.feed = createFeed({
    url: whepUrl('http://vev.local', 'dravel'),
    onConnected: (v) => f.connected.push(v),
    onStalled: (v) => f.stalled.push(v),
    onNextOffer: (at) => f.offers.push(at),
    getVideo: () => f.video,
    online: () => f.online,
    win: f.win,
    ...opts
  });
  return f;
}

describe('video feed timing', () => {
  let fx;
  let win;
  let connected;
  let stalled;
  let video;
  let feed;
  beforeEach(() => {
    fx = feedFixture();
    ({ win, connected, stalled, video, feed } = fx);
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
    // a browser that tells of the first frame only keeps a session with a
    // picture for good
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

  it('says the server\'s busy sentence while it turns offers away, then the usual retry', () => {
    const refused = [];
    feed.destroy();
    fx = feedFixture(undefined, { onRefused: (t) => refused.push(t) });
    ({ win, connected, stalled, video, feed } = fx);
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    const BUSY = 'Too many people are starting the live picture — trying again in a moment.';
    feed.start();
    made[0].error(BUSY + '\n', { status: 503 });
    expect(refused).toEqual([BUSY]);
    expect(stalled).toEqual([true]);
    vi.advanceTimersByTime(RETRY_MS);
    made[1].error(BUSY, { status: 503 });
    expect(refused).toEqual([BUSY]);
    // a refusal of another kind is not busy: the usual sentence again
    vi.advanceTimersByTime(RETRY_MS);
    made[2].error('bad status code 502', { status: 502 });
    expect(refused).toEqual([BUSY, '']);
    vi.advanceTimersByTime(RETRY_MS);
    made[3].error(BUSY, { status: 503 });
    vi.advanceTimersByTime(RETRY_MS);
    expect(made).toHaveLength(5);
    made[4].track();
    video.frame();
    expect(refused).toEqual([BUSY, '', BUSY, '']);
    expect(connected.at(-1)).toBe(true);
    expect(stalled.at(-1)).toBe(false);
  });

  it.each([
    ['reads offline', false, [2500, 5000, 10000, 20000, 30000, 30000, 30000, 2500]],
    ['reads online', true, [2500, 5000, 5000, 5000, 5000, 5000, 5000, 2500]]
  ])('pauses 2.5 s after the first session without a picture; while the feed %s, doubling to its cap', (_, online, want) => {
    expect([1, 2, 3, 4, 5, 6, 20, 0].map((m) => retryPause(m, online))).toEqual(want);
    expect(retryPause(5, online)).toBe(online ? ONLINE_RETRY_MAX_MS : RETRY_MAX_MS);
  });

  it.each([
    ['reads offline', false],
    ['reads online', true]
  ])('closes a session whose media never comes, says so, and offers again after a pause (the feed %s)', (_, online) => {
    fx.online = online;
    const pause = (miss) => retryPause(miss, online);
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
    // every further silent session waits longer before the next offer, up
    // to the cap
    for (let miss = 1; miss <= 6; miss++) {
      vi.advanceTimersByTime(pause(miss) - 1);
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
    vi.advanceTimersByTime(pause(7));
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

  it('takes the pause from the feed\'s state when the session is given up', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    // three silent sessions while the feed reads offline: a 10 s pause
    for (let miss = 1; miss <= 3; miss++) {
      made[miss - 1].track();
      vi.advanceTimersByTime(FRAME_WAIT_MS);
      expect(fx.offers.at(-1)).toBe(Date.now() + retryPause(miss));
      if (miss < 3) vi.advanceTimersByTime(retryPause(miss));
    }
    expect(retryPause(3)).toBe(10000);
    vi.advanceTimersByTime(retryPause(3));
    // the feed reads online: the fourth silent session waits 5 s, not 20 s
    fx.online = true;
    made[3].track();
    vi.advanceTimersByTime(FRAME_WAIT_MS);
    expect(fx.offers.at(-1)).toBe(Date.now() + ONLINE_RETRY_MAX_MS);
    vi.advanceTimersByTime(ONLINE_RETRY_MAX_MS - 1);
    expect(made).toHaveLength(4);
    vi.advanceTimersByTime(1);
    expect(made).toHaveLength(5);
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
    ['refused before its answer', false, [true], RETRY_MS],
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

describe('frames of a video element', () => {
  it('reports every presented frame with a frame callback, from the first with a picture size', () => {
    const v = fakeVideo({ frameCallback: true });
    const seen = vi.fn();
    const w = watchFrames(v, seen);
    expect(w.everyFrame).toBe(true);
    // events before a picture has a size are no frame
    v.dispatchEvent(new Event('playing'));
    v.dispatchEvent(new Event('loadeddata'));
    expect(seen).not.toHaveBeenCalled();
    v.present();
    expect(seen).toHaveBeenCalledTimes(1);
    // the watch asks again after each frame
    v.present();
    v.present();
    expect(seen).toHaveBeenCalledTimes(3);
    expect(v.callbacks.size).toBe(1);
  });

  it('reports frames from media events alone, and says it cannot see every frame', () => {
    const v = fakeVideo();
    const seen = vi.fn();
    const w = watchFrames(v, seen);
    expect(w.everyFrame).toBe(false);
    v.dispatchEvent(new Event('playing'));
    expect(seen).not.toHaveBeenCalled();
    v.videoWidth = 640;
    v.dispatchEvent(new Event('resize'));
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('stops watching when told', () => {
    const v = fakeVideo({ frameCallback: true });
    const seen = vi.fn();
    const w = watchFrames(v, seen);
    w.stop();
    expect(v.callbacks.size).toBe(0);
    v.frame();
    v.present();
    expect(seen).not.toHaveBeenCalled();
  });
});

describe('frame check of a playing session', () => {
  it.each([
    ['a frame just now', 0, false, { frozen: false, next: FRAME_WAIT_MS, fresh: false }],
    ['a frame 4 s ago', 4000, false, { frozen: false, next: FRAME_WAIT_MS - 4000, fresh: false }],
    ['no frame for just under the wait', FRAME_WAIT_MS - 1, false, { frozen: false, next: 1, fresh: false }],
    ['no frame for the whole wait', FRAME_WAIT_MS, false, { frozen: true, next: 0, fresh: false }],
    ['no frame for a minute', 60000, false, { frozen: true, next: 0, fresh: false }],
    ['no frame for a minute on a hidden page', 60000, true, { frozen: false, next: FRAME_WAIT_MS, fresh: true }]
  ])('%s', (_, quiet, hidden, want) => {
    expect(frameCheck(quiet, hidden)).toEqual(want);
  });
});

describe('video feed whose picture stops', () => {
  let win;
  let connected;
  let stalled;
  let offers;
  let video;
  let hidden;
  let shown;
  let feed;
  beforeEach(() => {
    hidden = false;
    shown = [];
    ({ win, connected, stalled, offers, video, feed } = feedFixture(
      { frameCallback: true },
      {
        hidden: () => hidden,
        onShown: (fn) => {
          shown.push(fn);
          return () => shown.splice(shown.indexOf(fn), 1);
        }
      }
    ));
  });
  afterEach(() => {
    feed.destroy();
    vi.useRealTimers();
  });

  // A session that answered and played; frames every second for `seconds`.
  function playing(made, i, seconds = 0) {
    made[i].track();
    video.present();
    for (let s = 0; s < seconds; s++) {
      vi.advanceTimersByTime(1000);
      video.present();
    }
  }

  it('keeps a session while frames come, gives it up a frame wait after the last one, and plays again', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    playing(made, 0, 45);
    expect(connected).toEqual([true]);
    expect(made).toHaveLength(1);
    expect(made[0].closed).toBe(false);
    // the media stops; the connection and the clock would go on
    vi.advanceTimersByTime(FRAME_WAIT_MS - 1);
    expect(made[0].closed).toBe(false);
    expect(stalled).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(made[0].closed).toBe(true);
    expect(video.srcObject).toBeNull();
    expect(connected).toEqual([true, false]);
    expect(stalled).toEqual([true]);
    expect(offers.at(-1)).toBe(Date.now() + retryPause(1));
    // a frame of the session given up changes nothing
    video.frame();
    expect(connected.at(-1)).toBe(false);
    // the next offer after the first pause; its silence makes the next pause longer
    vi.advanceTimersByTime(retryPause(1));
    expect(made).toHaveLength(2);
    expect(offers.at(-1)).toBe(0);
    made[1].track();
    vi.advanceTimersByTime(FRAME_WAIT_MS);
    expect(made[1].closed).toBe(true);
    vi.advanceTimersByTime(retryPause(2) - 1);
    expect(made).toHaveLength(2);
    vi.advanceTimersByTime(1);
    // frames come again: connected, and the line goes
    playing(made, 2, 3);
    expect(connected.at(-1)).toBe(true);
    expect(stalled).toEqual([true, false]);
  });

  it('does not judge a hidden page, and gives a page shown again a whole frame wait', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    playing(made, 0, 2);
    hidden = true;
    vi.advanceTimersByTime(FRAME_WAIT_MS * 6);
    expect(made[0].closed).toBe(false);
    expect(stalled).toEqual([]);
    // shown again a little after the watch last looked
    vi.advanceTimersByTime(FRAME_WAIT_MS / 2 + 7);
    hidden = false;
    for (const fn of shown) fn();
    vi.advanceTimersByTime(FRAME_WAIT_MS - 1);
    expect(made[0].closed).toBe(false);
    vi.advanceTimersByTime(1);
    expect(made[0].closed).toBe(true);
    expect(stalled).toEqual([true]);
    // gone, it no longer listens
    feed.destroy();
    expect(shown).toEqual([]);
  });

  it('makes the waiting offer at once when kicked, and nothing else', () => {
    const { Reader, made } = standInReader();
    win.MediaMTXWebRTCReader = Reader;
    feed.start();
    // an open session waiting for its media is left alone
    made[0].track();
    feed.kick();
    expect(made).toHaveLength(1);
    // four silent sessions in a row: a 20 s pause runs
    for (let miss = 1; miss <= 4; miss++) {
      vi.advanceTimersByTime(FRAME_WAIT_MS);
      expect(made[miss - 1].closed).toBe(true);
      if (miss < 4) {
        vi.advanceTimersByTime(retryPause(miss));
        made[miss].track();
      }
    }
    expect(made).toHaveLength(4);
    expect(offers.at(-1)).toBe(Date.now() + retryPause(4));
    vi.advanceTimersByTime(1000);
    feed.kick();
    expect(made).toHaveLength(5);
    expect(feed.pending).toBe(false);
    expect(offers.at(-1)).toBe(0);
    // a playing session is left alone too
    playing(made, 4, 1);
    feed.kick();
    expect(made).toHaveLength(5);
    expect(made[4].closed).toBe(false);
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
