// statusStream: the live status document from the server's event stream.
// The first subscriber opens the stream, the last one to leave closes it.
// The app reopens a lost stream itself after 2 s rather than relying on the
// browser's own reconnection.
import { writable } from 'svelte/store';

export const STATUS_EVENTS_URL = '/api/events';
export const STATUS_REOPEN_MS = 2000;

/**
 * @param {{EventSource?: any, setTimeout?: Function, clearTimeout?: Function}} [env]
 */
export function createStatusStream(env = {}) {
  const ES = () => env.EventSource ?? globalThis.EventSource;
  const later = env.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const cancel = env.clearTimeout ?? ((t) => globalThis.clearTimeout(t));

  let source = null;
  let reopenTimer = null;
  let stopped = true;

  const store = writable(/** @type {any} */ (null), () => {
    stopped = false;
    open();
    return () => {
      stopped = true;
      cancelReopen();
      closeSource();
    };
  });

  function cancelReopen() {
    if (reopenTimer !== null) {
      cancel(reopenTimer);
      reopenTimer = null;
    }
  }

  function closeSource() {
    if (source) {
      const s = source;
      source = null;
      s.onmessage = null;
      s.onerror = null;
      try {
        s.close();
      } catch {
        // already closed
      }
    }
  }

  function open() {
    if (stopped) return;
    const Ctor = ES();
    if (!Ctor) return;
    const s = new Ctor(STATUS_EVENTS_URL);
    source = s;
    s.onmessage = (ev) => {
      if (source !== s) return;
      let doc;
      try {
        doc = JSON.parse(ev.data);
      } catch {
        return; // keep the last good document
      }
      store.set(doc);
    };
    s.onerror = () => {
      if (source !== s) return;
      closeSource();
      if (stopped) return;
      cancelReopen();
      reopenTimer = later(() => {
        reopenTimer = null;
        open();
      }, STATUS_REOPEN_MS);
    };
  }

  return {
    subscribe: store.subscribe,
    /** Closes the stream and opens a new one at once (so the server picks the view again). */
    reconnect() {
      if (stopped) return;
      cancelReopen();
      closeSource();
      open();
    }
  };
}

export const statusStream = createStatusStream();
