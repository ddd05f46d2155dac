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

export const READER_WAIT_MS = 800;
export const RETRY_MS = 2500;
export const FRAME_WAIT_MS = 10000;
export const ANSWER_WAIT_MS = 20000;
export const RETRY_MAX_MS = 30000;

/** The WHEP address of a media-server path on this page's own origin. */
export function whepUrl(origin, path) {
  return `${origin}/webrtc/${path}/whep`;
}

/**
 * The pause before the next offer after `misses` sessions in a row that
 * brought no picture: 2.5 s after the first, doubled after each further
 * one, at most 30 s.
 */
export function retryPause(misses) {
  const n = Math.max(1, Math.floor(Number(misses) || 0));
  return Math.min(RETRY_MAX_MS, RETRY_MS * 2 ** (n - 1));
}

const FRAME_EVENTS = ['loadeddata', 'playing', 'resize'];

/**
 * Calls onFrame once, when the video element presents its first decoded
 * frame of the stream it was just given: the frame callback where the
 * browser has one, else (and also, since a hidden page may present no
 * frames) the first media event with a picture size. Answers a function that
 * stops watching.
 *
 * @param {any} video
 * @param {() => void} onFrame
 */
export function watchFirstFrame(video, onFrame) {
  let done = false;
  let handle = null;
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
  function fire() {
    if (done) return;
    stop();
    onFrame();
  }
  function onEvent() {
    if (video.videoWidth > 0) fire();
  }
  for (const e of FRAME_EVENTS) video.addEventListener(e, onEvent);
  if (typeof video.requestVideoFrameCallback === 'function') {
    handle = video.requestVideoFrameCallback(() => {
      handle = null;
      fire();
    });
  }
  return stop;
}

/**
 * @param {{
 *   url: string,
 *   onConnected: (v: boolean) => void,
 *   onStalled?: (v: boolean) => void,
 *   getVideo: () => HTMLVideoElement | null | undefined,
 *   watchFrame?: (video: any, onFrame: () => void) => () => void,
 *   win?: any,
 *   setTimeout?: Function,
 *   clearTimeout?: Function
 * }} opts
 */
export function createFeed(opts) {
  const win = opts.win ?? globalThis;
  const later = opts.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const cancel = opts.clearTimeout ?? ((t) => globalThis.clearTimeout(t));
  const watchFrame = opts.watchFrame ?? watchFirstFrame;
  const onStalled = opts.onStalled ?? (() => {});

  let gone = false;
  let reader = null;
  let timer = null;
  let generation = 0;
  // The current session: its frame deadline, its frame watch, whether its
  // track and its first frame came.
  let frameTimer = null;
  let stopWatch = null;
  let tracked = false;
  let framed = false;
  // Sessions in a row that brought no picture, and whether that is shown.
  let misses = 0;
  let stalled = false;

  function setStalled(v) {
    if (v !== stalled) {
      stalled = v;
      onStalled(v);
    }
  }

  function cancelPending() {
    if (timer !== null) {
      cancel(timer);
      timer = null;
    }
  }

  function schedule(ms) {
    cancelPending();
    timer = later(() => {
      timer = null;
      start();
    }, ms);
  }

  function armDeadline(gen, ms) {
    if (frameTimer !== null) cancel(frameTimer);
    frameTimer = later(() => {
      frameTimer = null;
      noPicture(gen);
    }, ms);
  }

  function endSession() {
    if (frameTimer !== null) {
      cancel(frameTimer);
      frameTimer = null;
    }
    if (stopWatch) {
      stopWatch();
      stopWatch = null;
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

  // A session whose answer came but whose picture did not (or that never got
  // an answer in time) is a miss: the viewer is told, and the next offer
  // waits longer.
  function missed() {
    misses++;
    setStalled(true);
    schedule(retryPause(misses));
  }

  function noPicture(gen) {
    if (gen !== generation || gone || framed) return;
    generation++;
    endSession();
    const video = opts.getVideo();
    if (video) video.srcObject = null;
    missed();
  }

  function failed(gen) {
    if (gen !== generation) return;
    generation++;
    const hadTrack = tracked;
    const hadFrame = framed;
    opts.onConnected(false);
    endSession();
    cancelPending();
    if (gone) return;
    if (hadTrack && !hadFrame) missed();
    else schedule(RETRY_MS);
  }

  function gotFrame(gen) {
    if (gen !== generation || gone || framed) return;
    framed = true;
    misses = 0;
    if (frameTimer !== null) {
      cancel(frameTimer);
      frameTimer = null;
    }
    stopWatch = null;
    setStalled(false);
    opts.onConnected(true);
  }

  function gotTrack(gen, evt) {
    if (gen !== generation || gone) return;
    const video = opts.getVideo();
    if (!video) return;
    const stream = evt?.streams?.[0] ?? null;
    if (video.srcObject !== stream) video.srcObject = stream;
    if (!tracked) {
      tracked = true;
      // The media has its own wait, counted from the answer.
      armDeadline(gen, FRAME_WAIT_MS);
      stopWatch = watchFrame(video, () => gotFrame(gen));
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
        onError: () => failed(gen),
        onTrack: (evt) => gotTrack(gen, evt)
      });
    } catch {
      failed(gen);
      return;
    }
    if (gen === generation && !tracked) armDeadline(gen, ANSWER_WAIT_MS);
  }

  return {
    start,
    destroy() {
      gone = true;
      generation++;
      opts.onConnected(false);
      setStalled(false);
      cancelPending();
      endSession();
    },
    /** For tests: whether a start is waiting on a timer. */
    get pending() {
      return timer !== null;
    }
  };
}
