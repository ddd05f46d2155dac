// authStore: the sign-in state of this browser and the sign-in calls.
import { writable, get } from 'svelte/store';
import { statusStream } from './status.js';

export const SOMETHING_WRONG = 'Something went wrong';
export const CANNOT_REACH = 'Could not reach the device';

const initial = { loaded: false, setupRequired: false, authenticated: false, name: '' };

/**
 * @param {{fetch?: Function, status?: {reconnect: Function}}} [env]
 */
export function createAuthStore(env = {}) {
  const doFetch = (...a) => (env.fetch ?? globalThis.fetch)(...a);
  const status = env.status ?? statusStream;
  const store = writable({ ...initial });

  async function refresh() {
    try {
      const res = await doFetch('/api/auth/status', { method: 'GET' });
      if (!res.ok) throw new Error(String(res.status));
      const body = await res.json();
      store.set({
        loaded: true,
        setupRequired: body?.setupRequired === true,
        authenticated: body?.authenticated === true,
        name: typeof body?.name === 'string' ? body.name : ''
      });
    } catch {
      store.update((s) => ({ ...s, loaded: true }));
    }
  }

  // POSTs a JSON body; resolves to null on success or the sentence to show.
  async function post(path, body) {
    let res;
    try {
      res = await doFetch(path, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body)
      });
    } catch {
      return CANNOT_REACH;
    }
    if (res.ok) return null;
    let text = '';
    try {
      text = (await res.text()).trim();
    } catch {
      text = '';
    }
    return text || SOMETHING_WRONG;
  }

  async function signIn(path, name, password) {
    const failure = await post(path, { name, password });
    if (failure !== null) return failure;
    await refresh();
    status.reconnect();
    return null;
  }

  return {
    subscribe: store.subscribe,
    refresh,
    /** Creates the owner account; null on success, else a sentence. */
    setup: (name, password) => signIn('/api/auth/setup', name, password),
    /** Signs in; null on success, else a sentence. */
    login: (name, password) => signIn('/api/auth/login', name, password),
    /** Changes the owner's password; null on success, else a sentence. */
    changePassword: (current, next) => post('/api/auth/password', { current, next }),
    /**
     * Signs out; null when the sign-out is saved, else the sentence to show
     * (one the device could not save comes back after a restart). Either
     * way the state is read again.
     */
    async logout() {
      let failure = null;
      try {
        const res = await doFetch('/api/auth/logout', { method: 'POST' });
        if (!res.ok) failure = (await res.text().catch(() => '')).trim() || SOMETHING_WRONG;
      } catch {
        // not reached: the state read again below says whether it is signed out
      }
      await refresh();
      status.reconnect();
      return failure;
    },
    isAdmin: () => get(store).authenticated
  };
}

export const authStore = createAuthStore();
