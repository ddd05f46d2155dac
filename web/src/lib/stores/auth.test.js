import { describe, it, expect, vi } from 'vitest';
import { get } from 'svelte/store';
import { createAuthStore, SOMETHING_WRONG, CANNOT_REACH } from './auth.js';

const answer = (status, body = '') => ({
  ok: status >= 200 && status < 300,
  status,
  json: async () => JSON.parse(body),
  text: async () => body
});

function setup(routes) {
  const calls = [];
  const fetch = vi.fn(async (url, init = {}) => {
    calls.push({ url, method: init.method, body: init.body && JSON.parse(init.body) });
    const r = routes[url];
    if (r === 'down') throw new TypeError('Failed to fetch');
    return typeof r === 'function' ? r() : r;
  });
  const status = { reconnect: vi.fn() };
  return { store: createAuthStore({ fetch, status }), calls, status };
}

describe('authStore', () => {
  it('refresh fills the state, with defaults for missing fields', async () => {
    const { store } = setup({ '/api/auth/status': answer(200, '{"authenticated":true}') });
    expect(get(store).loaded).toBe(false);
    await store.refresh();
    expect(get(store)).toEqual({ loaded: true, setupRequired: false, authenticated: true, name: '' });
    expect(store.isAdmin()).toBe(true);
  });

  it('a failed refresh only marks the state loaded', async () => {
    const { store } = setup({ '/api/auth/status': 'down' });
    await store.refresh();
    expect(get(store)).toEqual({ loaded: true, setupRequired: false, authenticated: false, name: '' });
  });

  it('login success refreshes and reconnects the status stream', async () => {
    const { store, calls, status } = setup({
      '/api/auth/login': answer(200, '{"ok":true}'),
      '/api/auth/status': answer(200, '{"authenticated":true,"name":"pilot","setupRequired":false}')
    });
    expect(await store.login('pilot', 'pw')).toBeNull();
    expect(calls[0]).toEqual({ url: '/api/auth/login', method: 'POST', body: { name: 'pilot', password: 'pw' } });
    expect(get(store).name).toBe('pilot');
    expect(status.reconnect).toHaveBeenCalledTimes(1);
  });

  it.each([
    [answer(401, '  wrong name or password \n'), 'wrong name or password'],
    [answer(500, '   '), SOMETHING_WRONG],
    ['down', CANNOT_REACH]
  ])('a refused sign-in reports a sentence (%#)', async (reply, sentence) => {
    const { store, status } = setup({ '/api/auth/setup': reply });
    expect(await store.setup('pilot', 'pw')).toBe(sentence);
    expect(status.reconnect).not.toHaveBeenCalled();
  });

  it('changePassword reports without refreshing; logout always refreshes and reconnects', async () => {
    const { store, calls, status } = setup({
      '/api/auth/password': answer(403, 'bad origin'),
      '/api/auth/logout': 'down',
      '/api/auth/status': answer(200, '{"setupRequired":false}')
    });
    expect(await store.changePassword('a', 'b')).toBe('bad origin');
    expect(calls).toHaveLength(1);
    expect(calls[0].body).toEqual({ current: 'a', next: 'b' });
    expect(await store.logout()).toBeNull();
    expect(calls.map((c) => c.url)).toEqual(['/api/auth/password', '/api/auth/logout', '/api/auth/status']);
    expect(status.reconnect).toHaveBeenCalledTimes(1);
  });
});
