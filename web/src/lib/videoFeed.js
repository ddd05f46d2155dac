// Live picture over WHEP: drives the reader from "/reader.js" and keeps a
// session going for as long as the player is shown. A missing reader script
// is waited for; a failed session is replaced by a fresh reader.
//
// A session counts as connected only once the video element has a decoded
// frame: the reader's track arrives when the answer is applied, before any
// media flows, and where media cannot get through (a network that drops
// WebRTC's packets, a stalled media server) no frame ever comes. A session
// without a frame FRAME_WAIT_MS after its answer (or without an answer
// ANSWER_WAIT_MS after its offer) is closed and a new offer made, after a
// pause that grows with every such session in a row; meanwhile the player
// reports itself stalled, so the page can say that the picture is not
// getting through and is being tried again.
//
// Frames, not the connection, say the picture is live for as long as it
// plays: a connection stays up and the video clock keeps counting when the
// media stops, so a session that presents no new frame for FRAME_WAIT_MS
// (while the page is shown) is given up in the same way. A feed that comes
// online again cuts a pause short (`kick`).
//
// The growing pause is for a feed that reads offline. While the feed reads
// online, a session without a picture means the media path stalled, not
// that the feed is gone: the pause then stays short, so the picture is back
// within a few seconds of media flowing again.
//
// An offer the server turns away because too many are starting the picture
// at once (503) is tried again on the usual pause like any refused offer;
// until a session gets further, the player reports the server's own
// sentence (`onRefused`), which the page shows instead of saying the
// picture is not getting through.

export const READER_WAIT_MS = 800;
export const RETRY_MS = 2500;
export const FRAME_WAIT_MS = 10000;
export const ANSWER_WAIT_MS = 20000;
export const RETRY_MAX_MS = 30000;
export const ONLINE_RETRY_MAX_MS = 5000;

/** The WHEP address of a media-server path on this page's own origin. */
export function whepUrl(origin, path) {
  return `${origin}/webrtc/${path}/whep`;
}

/**
 * The pause before the next offer after `misses` sessions in a row that
 * brought no picture: 2.5 s after the first, doubled after each further
 * one, at most 30 s; at most 5 s while the feed reads online.
 */
export function retryPause(misses, online = false) {
  const n = Math.max(1, Math.floor(Number(misses) || 0));
  return Math.min(online ? ONLINE_RETRY_MAX_MS : RETRY_MAX_MS, RETRY_MS * 2 ** (n - 1));
}

const FRAME_EVENTS = ['loadeddata', 'playing', 'resize'];

/**
 * What the frame watch of a playing session decides when it looks, from
 * the time since the last presented frame: a visible page without a new
 * frame for the frame wait is frozen; otherwise it looks again when the
 * wait since that frame would run out. A hidden page presents no frames,
 * so it is not judged: its wait starts afresh (`fresh`).
 *
 * @param {number} quietMs
 * @param {boolean} hidden
 * @returns {{ frozen: boolean, next: number, fresh: boolean }}
 */
export function frameCheck(quietMs, hidden) {
  if (hidden) return { frozen: false, next: FRAME_WAIT_MS, fresh: true };
  const quiet = Math.max(0, Number(quietMs) || 0);
  if (quiet >= FRAME_WAIT_MS) return { frozen: true, next: 0, fresh: false };
  return { frozen: false, next: FRAME_WAIT_MS - quiet, fresh: false };
}

/**
 * Calls onFrame for every decoded frame the video element presents of the
 * stream it was just given: the frame callback where the browser has one,
 * and besides (a hidden page presents no frames) each media event with a
 * picture size. Answers `stop`, which ends the watch, and `everyFrame`,
 * whether every frame is seen: only with the frame callback (media events
 * alone tell of the first picture, not of the ones after it).
 *
 * @param {any} video
 * @param {() => void} onFrame
 * @returns {{ stop: () => void, everyFrame: boolean }}
 */
export function watchFrames(video, onFrame) {
  let done = false;
  let handle = null;
  const everyFrame = typeof video.requestVideoFrameCallback === 'function';
  function stop() {
    done = true;
    for (const e of FRAME_EVENTS) video.removeEventListener(e, onEvent);
    if (handle !== null) {
      try {
        video.cancelVideoFrameCallback?.(handle);
      } catch {
        // nothing left to cancel
      }
      handle = null;
    }
  }
  function onEvent() {
    if (!done && video.videoWidth > 0) onFrame();
  }
  function ask() {
    handle = video.requestVideoFrameCallback(() => {
      handle = null;
      if (done) return;
      ask();
      onFrame();
    });
  }
  for (const e of FRAME_EVENTS) video.addEventListener(e, onEvent);
  if (everyFrame) ask();
  return { stop, everyFrame };
}

/** Calls fn whenever this page is shown again; answers how to stop. */
function whenShown(fn) {
  const doc = globalThis.document;
  if (!doc) return () => {};
  const h = () => {
    if (doc.visibilityState === 'visible') fn();
  };
  doc.addEventListener('visibilitychange', h);
  return () => doc.removeEventListener('visibilitychange', h);
}

/**
 * @param {{
 *   url: string,
 *   onConnected: (v: boolean) => void,
 *   onStalled?: (v: boolean) => void,
 *   onRefused?: (sentence: string) => void,
 *   onNextOffer?: (at: number) => void,
 *   online?: () => boolean,
 *   getVideo: () => HTMLVideoElement | null | undefined,
 *   watchFrames?: (video: any, onFrame: () => void) => { stop: () => void, everyFrame: boolean },
 *   hidden?: () => boolean,
 *   onShown?: (fn: () => void) => () => void,
 *   now?: () => number,
 *   win?: any,
 *   setTimeout?: Function,
 *   clearTimeout?: Function
 * }} opts
 */
export function createFeed(opts) {
  const win = opts.win ?? globalThis;
  const later = opts.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const cancel = opts.clearTimeout ?? ((t) => globalThis.clearTimeout(t));
  const watch = opts.watchFrames ?? watchFrames;
  const onStalled = opts.onStalled ?? (() => {});
  const onRefused = opts.onRefused ?? (() => {});
  const onNextOffer = opts.onNextOffer ?? (() => {});
  // Whether the feed reads online now (a player shown only while it does
  // need not say).
  const online = opts.online ?? (() => true);
  const now = opts.now ?? (() => Date.now());
  const hidden = opts.hidden ?? (() => globalThis.document?.visibilityState === 'hidden');
  const onShown = opts.onShown ?? whenShown;

  let gone = false;
  let reader = null;
  let timer = null;
  let generation = 0;
  // The current session: its frame deadline (before the first frame) or
  // frame watch (after it), whether its track and its first frame came, and
  // when the last frame was presented.
  let frameTimer = null;
  let frames = null;
  let tracked = false;
  let framed = false;
  let lastFrameAt = 0;
  // Sessions in a row that brought no picture, and whether that is shown.
  let misses = 0;
  let stalled = false;
  // The server's sentence while it turns offers away as busy, else empty.
  let refusal = '';

  // A page shown again gets a whole frame wait from that moment.
  const unsubscribe = onShown(() => {
    if (framed) lastFrameAt = Math.max(lastFrameAt, now());
  });

  function setStalled(v) {
    if (v !== stalled) {
      stalled = v;
      onStalled(v);
    }
  }

  function setRefusal(sentence) {
    if (sentence !== refusal) {
      refusal = sentence;
      onRefused(sentence);
    }
  }

  function cancelPending() {
    if (timer !== null) {
      cancel(timer);
      timer = null;
      onNextOffer(0);
    }
  }

  function schedule(ms) {
    cancelPending();
    timer = later(() => {
      timer = null;
      onNextOffer(0);
      start();
    }, ms);
    onNextOffer(now() + ms);
  }

  function armTimer(ms, fn) {
    if (frameTimer !== null) cancel(frameTimer);
    frameTimer = later(() => {
      frameTimer = null;
      fn();
    }, ms);
  }

  function endSession() {
    if (frameTimer !== null) {
      cancel(frameTimer);
      frameTimer = null;
    }
    if (frames) {
      frames.stop();
      frames = null;
    }
    const r = reader;
    reader = null;
    if (!r) return;
    try {
      r.close();
    } catch {
      // a reader that failed to close is dropped all the same
    }
  }

  // A session that brought no picture (its answer came but its media did
  // not, it never got an answer in time, or its picture stopped) is a
  // miss: the viewer is told, and the next offer waits longer.
  function missed() {
    misses++;
    setRefusal('');
    setStalled(true);
    schedule(retryPause(misses, online() === true));
  }

  // Gives up the current session as a miss: closed, its picture taken off.
  function giveUp() {
    generation++;
    opts.onConnected(false);
    endSession();
    const video = opts.getVideo();
    if (video) video.srcObject = null;
    missed();
  }

  function noPicture(gen) {
    if (gen !== generation || gone || framed) return;
    giveUp();
  }

  // The frame watch of a playing session: frames, not the connection, say
  // the picture is live.
  function look(gen) {
    if (gen !== generation || gone) return;
    const v = frameCheck(now() - lastFrameAt, hidden());
    if (v.fresh) lastFrameAt = now();
    if (v.frozen) giveUp();
    else armTimer(v.next, () => look(gen));
  }

  function failed(gen, message, info) {
    if (gen !== generation) return;
    generation++;
    const hadTrack = tracked;
    const hadFrame = framed;
    opts.onConnected(false);
    endSession();
    cancelPending();
    if (gone) return;
    if (hadTrack && !hadFrame) missed();
    else {
      // A refused offer (a busy or unreachable media server) is tried again
      // on the usual pause, and the viewer is told it is being tried again;
      // in the server's own words when it was too busy to take the offer.
      if (!hadTrack) {
        setRefusal(info?.status === 503 && typeof message === 'string' ? message.trim() : '');
        setStalled(true);
      }
      schedule(RETRY_MS);
    }
  }

  function gotFrame(gen) {
    if (gen !== generation || gone) return;
    lastFrameAt = now();
    if (framed) return;
    framed = true;
    misses = 0;
    setRefusal('');
    setStalled(false);
    opts.onConnected(true);
    // Without a report of every frame, the first one is all there is to go by.
    if (frames?.everyFrame) armTimer(FRAME_WAIT_MS, () => look(gen));
    else if (frameTimer !== null) {
      cancel(frameTimer);
      frameTimer = null;
    }
  }

  function gotTrack(gen, evt) {
    if (gen !== generation || gone) return;
    const video = opts.getVideo();
    if (!video) return;
    const stream = evt?.streams?.[0] ?? null;
    if (video.srcObject !== stream) video.srcObject = stream;
    if (!tracked) {
      tracked = true;
      setRefusal('');
      // The media has its own wait, counted from the answer.
      armTimer(FRAME_WAIT_MS, () => noPicture(gen));
      frames = watch(video, () => gotFrame(gen));
    }
    try {
      const p = video.play();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch {
      // autoplay refused: the picture starts on the next tap
    }
  }

  function start() {
    if (gone) return;
    endSession();
    const Reader = win.MediaMTXWebRTCReader;
    if (typeof Reader !== 'function') {
      schedule(READER_WAIT_MS);
      return;
    }
    const gen = ++generation;
    tracked = false;
    framed = false;
    try {
      reader = new Reader({
        url: opts.url,
        onError: (message, info) => failed(gen, message, info),
        onTrack: (evt) => gotTrack(gen, evt)
      });
    } catch {
      failed(gen);
      return;
    }
    if (gen === generation && !tracked) armTimer(ANSWER_WAIT_MS, () => noPicture(gen));
  }

  return {
    start,
    /**
     * The feed's state changed for the better (it is online again): an
     * offer waiting out a pause is made at once.
     */
    kick() {
      if (gone || timer === null) return;
      cancelPending();
      start();
    },
    destroy() {
      gone = true;
      unsubscribe();
      generation++;
      opts.onConnected(false);
      setStalled(false);
      setRefusal('');
      cancelPending();
      endSession();
    },
    /** For tests: whether a start is waiting on a timer. */
    get pending() {
      return timer !== null;
    }
  };
}
