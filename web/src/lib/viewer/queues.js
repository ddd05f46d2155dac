// Timers and queues of the viewer page, kept apart from the markup so they
// can be driven with fake timers.
import { callApi } from '../api.js';
import { failureText, wholeMs } from '../util.js';

export const OFF_WIFI = 'Could not reach the Vevaruri. Check you are still on its Wi-Fi.';

const realTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (t) => globalThis.clearTimeout(t)
};

/**
 * At most one still request in flight. A position asked for while one loads
 * is only remembered (a later one replaces it); when the request ends,
 * loaded or failed, the remembered position is asked for next.
 *
 * @param {(position: number) => Promise<unknown>} load
 */
export function createStillQueue(load) {
  let busy = false;
  let next = null;
  let stopped = false;

  function run(position) {
    busy = true;
    let p;
    try {
      p = Promise.resolve(load(position));
    } catch (e) {
      p = Promise.reject(e);
    }
    p.catch(() => {}).then(() => {
      busy = false;
      if (stopped || next === null) return;
      const n = next;
      next = null;
      run(n);
    });
  }

  return {
    ask(position) {
      if (stopped) return;
      if (busy) next = position;
      else run(position);
    },
    stop() {
      stopped = true;
      next = null;
    },
    get busy() {
      return busy;
    }
  };
}

/**
 * Loads an image address off screen; resolves with the address once it has
 * loaded, rejects when it fails.
 */
export function preloadImage(src, ImageCtor = globalThis.Image) {
  return new Promise((resolve, reject) => {
    const img = new ImageCtor();
    img.onload = () => resolve(src);
    img.onerror = () => reject(new Error('image failed'));
    img.src = src;
  });
}

export const CODE_ENTRY_HOLD_MS = 8000;

/**
 * Whether the code entry may show. While the feed is online and the player
 * has not connected it stays hidden for 8 s, then comes back (a viewer the
 * proxy refuses never gets a picture); it returns at once when the feed goes
 * offline. Call update with every change of the two flags.
 *
 * @param {(visible: boolean) => void} onChange
 */
export function createCodeEntryGate(onChange, timers = realTimers) {
  let timer = null;
  let visible = true;
  let online = false;
  let connected = false;
  let started = false;

  function set(v) {
    if (v !== visible) {
      visible = v;
      onChange(v);
    }
  }
  function cancel() {
    if (timer !== null) {
      timers.clearTimeout(timer);
      timer = null;
    }
  }
  function hold() {
    cancel();
    set(false);
    timer = timers.setTimeout(() => {
      timer = null;
      set(true);
    }, CODE_ENTRY_HOLD_MS);
  }

  return {
    update(nowOnline, nowConnected) {
      const wasOnline = online;
      const wasConnected = connected;
      online = !!nowOnline;
      connected = !!nowConnected;
      if (!online) {
        cancel();
        set(true);
      } else if (connected) {
        cancel();
      } else if (!started || !wasOnline || wasConnected) {
        // the feed came up, or the picture was lost while it stays up
        hold();
      }
      started = true;
    },
    destroy() {
      cancel();
    },
    get visible() {
      return visible;
    }
  };
}

export const CONTROLS_IDLE_MS = 2800;

/** The controls fade: poke on every movement; idle after `ms` (2800 by default) without one. */
export function createIdleTimer(onIdle, timers = realTimers, ms = CONTROLS_IDLE_MS) {
  let timer = null;
  let idle = false;
  function poke() {
    if (timer !== null) timers.clearTimeout(timer);
    if (idle) {
      idle = false;
      onIdle(false);
    }
    timer = timers.setTimeout(() => {
      timer = null;
      idle = true;
      onIdle(true);
    }, ms);
  }
  return {
    poke,
    destroy() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
    get idle() {
      return idle;
    }
  };
}

export const SAVED_LINE_MS = 4000;
export const PHOTO_NOT_SAVED = 'That photo could not be saved.';

/**
 * The file name a download answer proposes in its Content-Disposition
 * ("filename*=UTF-8''..." first, then "filename=..."), without any folder
 * part; the fallback when it names none.
 */
export function downloadName(disposition, fallback = 'photo.jpg') {
  const text = String(disposition ?? '');
  let name = '';
  const extended = /filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/.exec(text);
  if (extended) {
    try {
      name = decodeURIComponent(extended[1].trim());
    } catch {
      name = '';
    }
  }
  if (!name) {
    const plain = /filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;\s]+))/.exec(text);
    if (plain) name = plain[1] !== undefined ? plain[1].replace(/\\(.)/g, '$1') : plain[2];
  }
  name = name.split(/[\\/]/).pop().trim();
  return name || fallback;
}

/** Hands a fetched file to the browser as a download under the given name. */
export function deliverDownload(blob, name, doc = globalThis.document, timers = realTimers) {
  const url = URL.createObjectURL(blob);
  const a = doc.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  doc.body.appendChild(a);
  a.click();
  a.remove();
  // The browser has taken the file by the time the next minute is over.
  timers.setTimeout(() => URL.revokeObjectURL(url), 60000);
}

/**
 * Fetches a picture and, once it has arrived whole, saves it as a download
 * named as the answer says. Resolves to null when saved, or to the sentence
 * to show: the server's own for a refusal (busy, not allowed, no picture).
 */
export async function savePicture(address, { fetch: doFetch = globalThis.fetch, deliver = deliverDownload } = {}) {
  let res;
  try {
    res = await doFetch(address, { cache: 'no-store' });
  } catch {
    return OFF_WIFI;
  }
  if (!res.ok) return failureText(res, PHOTO_NOT_SAVED);
  let blob;
  try {
    blob = await res.blob();
  } catch {
    return OFF_WIFI;
  }
  deliver(blob, downloadName(res.headers.get('content-disposition')));
  return null;
}

/**
 * A photo save: saving while the picture is fetched; then the saved line,
 * or the sentence saying why not, for 4000 ms. A press while saving does
 * nothing (start resolves false).
 *
 * @param {(state: {saving: boolean, saved: boolean, failure: string}) => void} onState
 */
export function createSaveFlash(onState, timers = realTimers) {
  let hide = null;
  let gone = false;
  const state = { saving: false, saved: false, failure: '' };
  const emit = () => onState({ ...state });
  return {
    async start(save) {
      if (state.saving || gone) return false;
      if (hide !== null) timers.clearTimeout(hide);
      hide = null;
      state.saving = true;
      state.saved = false;
      state.failure = '';
      emit();
      let failure;
      try {
        failure = await save();
      } catch {
        failure = PHOTO_NOT_SAVED;
      }
      if (gone) return true;
      state.saving = false;
      state.saved = failure === null || failure === undefined;
      state.failure = state.saved ? '' : String(failure);
      emit();
      hide = timers.setTimeout(() => {
        hide = null;
        state.saved = false;
        state.failure = '';
        emit();
      }, SAVED_LINE_MS);
      return true;
    },
    destroy() {
      gone = true;
      if (hide !== null) timers.clearTimeout(hide);
      hide = null;
    }
  };
}

/**
 * The screen wake lock: asked for while the page is visible, forgotten when
 * the browser releases it, released when the page is left. Browsers without
 * the facility are skipped.
 */
export function createWakeLock(nav = globalThis.navigator, doc = globalThis.document) {
  let lock = null;
  let asking = false;
  let gone = false;
  return {
    async request() {
      const wl = nav?.wakeLock;
      if (gone || !wl || typeof wl.request !== 'function') return;
      if (lock || asking || doc?.visibilityState !== 'visible') return;
      asking = true;
      try {
        const l = await wl.request('screen');
        if (gone) {
          l.release?.().catch?.(() => {});
          return;
        }
        lock = l;
        l.addEventListener?.('release', () => {
          if (lock === l) lock = null;
        });
      } catch {
        // refused (battery saver, not visible): asked again at the next moment
      } finally {
        asking = false;
      }
    },
    release() {
      gone = true;
      const l = lock;
      lock = null;
      if (l) Promise.resolve(l.release?.()).catch(() => {});
    },
    get held() {
      return lock !== null;
    }
  };
}


/** Sends a clip request; resolves to null on success or the sentence to show. */
export async function sendClipRequest(fields, doFetch) {
  const { file, requester, note } = fields;
  const inSec = wholeMs(fields.inSec);
  const outSec = wholeMs(fields.outSec);
  if (!(outSec > inSec)) return 'The end has to come after the start.';
  const r = await callApi('/api/viewer/clips', {
    json: { file, inSec, outSec, requester: String(requester ?? '').trim(), note: String(note ?? '').trim() },
    read: 'none',
    fallback: 'That request did not go through.',
    unreachable: OFF_WIFI,
    fetch: doFetch
  });
  return r.ok ? null : r.message;
}

/** Unlocks with a code; resolves to null on success or the sentence to show. */
export async function unlockWithCode(code, doFetch) {
  const r = await callApi('/api/viewer/unlock', {
    json: { code },
    read: 'none',
    fallback: 'That code was not recognised.',
    unreachable: 'The Vevaruri did not answer. Try again.',
    fetch: doFetch
  });
  return r.ok ? null : r.message;
}

/** Reads the viewer library: {ok, list} or {ok: false, message}. */
export async function loadRecordings(doFetch) {
  const r = await callApi('/api/viewer/recordings', {
    fallback: 'Those flights are not available right now.',
    unreachable: OFF_WIFI,
    fetch: doFetch
  });
  if (!r.ok) return r;
  return { ok: true, list: Array.isArray(r.data) ? r.data : [] };
}
