// configStore: the console's settings ("/api/config"), read whole once per page
// load and written back a whole section at a time.
//
// Edits show at once; a burst of edits goes out as one POST 400 ms after the
// last of them. Writes wait until a read of the settings has succeeded (a
// failed first read is retried), so a section is never posted from defaults
// that merely stand in for settings not yet known. Saves run one at a time,
// in order, and a failed save restores the server's settings on screen: read
// afresh, or, when that read fails too, the last settings the server
// confirmed. `restored` counts those restores, so pages that copy settings
// into their own controls copy them again. Edits still waiting when the page
// is left are sent at once in a request that outlives the page.
import { writable } from 'svelte/store';

export const CONFIG_URL = '/api/config';
export const SAVE_DELAY_MS = 400;
export const LOAD_RETRY_MS = 2000;

export const SAVE_AUTH_EXPIRED =
  'A change did not save — your sign-in expired. Sign in again, then set it once more.';
export const SAVE_FAILED =
  'A change did not reach the Vevaruri and was undone — check the connection and try it again.';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * @param {{fetch?: Function, setTimeout?: Function, clearTimeout?: Function}} [env]
 */
export function createConfigStore(env = {}) {
  const doFetch = (...a) => (env.fetch ?? globalThis.fetch)(...a);
  const later = env.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const cancel = env.clearTimeout ?? ((t) => globalThis.clearTimeout(t));

  /** @type {Record<string, any>} */
  let current = {};
  const store = writable(current);
  const saveError = writable('');
  const restored = writable(0);
  // The settings as the server last confirmed them (read, or saved whole).
  let confirmed = {};

  let loadStarted = false;
  let loaded = false;
  let retryTimer = null;
  let saveTimer = null;
  let saving = false;
  let saveWanted = false;
  // Raised by reset, so answers to calls made before it are dropped.
  let generation = 0;
  /** Sections edited since their last save was built, with the fields given. */
  /** @type {Map<string, Record<string, any>>} */
  let pending = new Map();

  function publish(next) {
    current = next;
    store.set(current);
  }

  // The server's settings, with edits not yet sent laid over them.
  function adopt(server) {
    const next = { ...server };
    for (const [section, fields] of pending) {
      next[section] = { ...(isObject(next[section]) ? next[section] : {}), ...fields };
    }
    publish(next);
  }

  // markLoaded: the first read marks the store loaded before it publishes,
  // so subscribers that wait for the settings see them as loaded.
  async function read(markLoaded = false) {
    const gen = generation;
    try {
      const res = await doFetch(CONFIG_URL, { method: 'GET' });
      if (!res.ok) return false;
      const body = await res.json();
      if (!isObject(body) || gen !== generation) return false;
      if (markLoaded) loaded = true;
      confirmed = body;
      adopt(body);
      return true;
    } catch {
      return false;
    }
  }

  async function attemptLoad() {
    retryTimer = null;
    const gen = generation;
    const got = await read(true);
    if (gen !== generation) return;
    if (got) {
      if (pending.size) restartTimer();
      return;
    }
    retryTimer = later(attemptLoad, LOAD_RETRY_MS);
  }

  function load() {
    if (loadStarted) return;
    loadStarted = true;
    attemptLoad();
  }

  function restartTimer() {
    if (saveTimer !== null) cancel(saveTimer);
    saveTimer = later(() => {
      saveTimer = null;
      flush();
    }, SAVE_DELAY_MS);
  }

  function flush() {
    if (!loaded) {
      // Held until the settings are known; the load sends them afterwards.
      load();
      return;
    }
    if (saving) {
      saveWanted = true;
      return;
    }
    sendNext();
  }

  // The page is being left (closed, reloaded, another address): edits still
  // waiting for the timer go out at once, in a request that outlives the page.
  function leave() {
    if (!loaded || pending.size === 0) return;
    if (saveTimer !== null) cancel(saveTimer);
    saveTimer = null;
    saveWanted = false;
    sendNext({ keepalive: true });
  }

  async function sendNext({ keepalive = false } = {}) {
    const body = {};
    for (const section of pending.keys()) {
      const value = current[section];
      if (value !== undefined && value !== null) body[section] = value;
    }
    pending = new Map();
    if (Object.keys(body).length === 0) return;

    saving = true;
    const gen = generation;
    let status = 0;
    let ok = false;
    try {
      const res = await doFetch(CONFIG_URL, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
        ...(keepalive ? { keepalive: true } : {})
      });
      ok = res.ok;
      status = res.status;
    } catch {
      ok = false;
    }
    if (gen !== generation) {
      // reset while it was in flight: nothing of it is shown
    } else if (ok) {
      confirmed = { ...confirmed, ...body };
      saveError.set('');
    } else {
      // Undo the change on screen: the server's settings, or when they
      // cannot be read either, what it last confirmed.
      if (!(await read()) && gen === generation) adopt(confirmed);
      if (gen === generation) {
        saveError.set(status === 401 ? SAVE_AUTH_EXPIRED : SAVE_FAILED);
        restored.update((n) => n + 1);
      }
    }
    saving = false;
    if (saveWanted) {
      saveWanted = false;
      flush();
    }
  }

  return {
    subscribe: store.subscribe,
    saveError,
    /** Raised each time a failed save has put the settings on screen back. */
    restored,
    /** Reads the settings; only the first call of the page's life does anything. */
    load,
    /** The local value of section.key, or the default when missing or null. */
    val(section, key, def) {
      const s = current[section];
      if (!isObject(s)) return def;
      const v = s[key];
      return v === undefined || v === null ? def : v;
    },
    /** Merges fields into a section at once and schedules the save. */
    patch(section, fields) {
      const old = isObject(current[section]) ? current[section] : {};
      publish({ ...current, [section]: { ...old, ...fields } });
      pending.set(section, { ...(pending.get(section) ?? {}), ...fields });
      restartTimer();
    },
    /**
     * Forgets the settings held in memory (signing out): pending edits and
     * timers are dropped, and the next `load` reads the settings afresh.
     */
    reset() {
      if (saveTimer !== null) cancel(saveTimer);
      if (retryTimer !== null) cancel(retryTimer);
      saveTimer = null;
      retryTimer = null;
      pending = new Map();
      saveWanted = false;
      loadStarted = false;
      loaded = false;
      generation++;
      confirmed = {};
      saveError.set('');
      publish({});
    },
    /** Sends what is waiting for the save timer now: the page is being left. */
    leave,
    /** Restarts the save timer when something is waiting to be saved. */
    save() {
      if (pending.size) restartTimer();
    },
    /** For tests and diagnostics. */
    get loaded() {
      return loaded;
    },
    get busy() {
      return saving || saveTimer !== null || retryTimer !== null;
    }
  };
}

export const configStore = createConfigStore();

// A change made just before the page goes away (a reload within the save
// delay) is sent as the page is left rather than lost.
if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  window.addEventListener('pagehide', () => configStore.leave());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') configStore.leave();
  });
}
export const saveError = configStore.saveError;
