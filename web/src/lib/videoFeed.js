// Live picture over WHEP: drives the reader from "/reader.js" and keeps a
// session going for as long as the player is shown. A missing reader script
// is waited for; a failed session is replaced by a fresh reader.

export const READER_WAIT_MS = 800;
export const RETRY_MS = 2500;

/** The WHEP address of a media-server path on this page's own origin. */
export function whepUrl(origin, path) {
  return `${origin}/webrtc/${path}/whep`;
}

/**
 * @param {{
 *   url: string,
 *   onConnected: (v: boolean) => void,
 *   getVideo: () => HTMLVideoElement | null | undefined,
 *   win?: any,
 *   setTimeout?: Function,
 *   clearTimeout?: Function
 * }} opts
 */
export function createFeed(opts) {
  const win = opts.win ?? globalThis;
  const later = opts.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const cancel = opts.clearTimeout ?? ((t) => globalThis.clearTimeout(t));

  let gone = false;
  let reader = null;
  let timer = null;
  let generation = 0;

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

  function closeReader() {
    const r = reader;
    reader = null;
    if (!r) return;
    try {
      r.close();
    } catch {
      // a reader that failed to close is dropped all the same
    }
  }

  function failed(gen) {
    if (gen !== generation) return;
    opts.onConnected(false);
    cancelPending();
    if (!gone) schedule(RETRY_MS);
  }

  function start() {
    if (gone) return;
    closeReader();
    const Reader = win.MediaMTXWebRTCReader;
    if (typeof Reader !== 'function') {
      schedule(READER_WAIT_MS);
      return;
    }
    const gen = ++generation;
    try {
      reader = new Reader({
        url: opts.url,
        onError: () => failed(gen),
        onTrack: (evt) => {
          if (gen !== generation || gone) return;
          opts.onConnected(true);
          const video = opts.getVideo();
          if (!video) return;
          video.srcObject = evt?.streams?.[0] ?? null;
          try {
            const p = video.play();
            if (p && typeof p.catch === 'function') p.catch(() => {});
          } catch {
            // autoplay refused: the picture starts on the next tap
          }
        }
      });
    } catch {
      failed(gen);
    }
  }

  return {
    start,
    destroy() {
      gone = true;
      generation++;
      opts.onConnected(false);
      cancelPending();
      closeReader();
    },
    /** For tests: whether a start is waiting on a timer. */
    get pending() {
      return timer !== null;
    }
  };
}
