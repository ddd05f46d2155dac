import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  createConfigStore,
  SAVE_DELAY_MS,
  LOAD_RETRY_MS,
  SAVE_AUTH_EXPIRED,
  SAVE_FAILED
} from './config.js';

// A stand-in server for "/api/config": answers are queued per method; a
// POST can be held open until the test releases it.
function fakeServer(initial) {
  const state = { settings: structuredClone(initial), calls: [], getAnswers: [], postAnswers: [] };
  const respond = (status, body) => ({
    ok: status >= 200 && status < 300,
    status,
    json: async () => JSON.parse(body),
    text: async () => body
  });
  state.fetch = vi.fn(async (url, init = {}) => {
    const method = init.method ?? 'GET';
    state.calls.push({ method, body: init.body ? JSON.parse(init.body) : undefined, headers: init.headers });
    if (method === 'GET') {
      const a = state.getAnswers.shift();
      if (a === 'down') throw new TypeError('Failed to fetch');
      if (typeof a === 'number') return respond(a, 'nope');
      return respond(200, JSON.stringify(state.settings));
    }
    let a = state.postAnswers.shift();
    if (a && typeof a.then === 'function') a = await a;
    if (a === 'down') throw new TypeError('Failed to fetch');
    if (typeof a === 'number') return respond(a, 'nope');
    Object.assign(state.settings, JSON.parse(init.body));
    return respond(200, '{"ok":true}');
  });
  state.posts = () => state.calls.filter((c) => c.method === 'POST').map((c) => c.body);
  return state;
}

async function settle() {
  // lets pending promise chains run under fake timers
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0);
}

describe('configStore', () => {
  let server;
  let store;
  beforeEach(() => {
    vi.useFakeTimers();
    server = fakeServer({
      output: { bitrate: 8, resolution: '1920×1080' },
      destinations: { list: [{ name: 'yt', key: 'secret' }] }
    });
    store = createConfigStore({ fetch: server.fetch });
  });
  afterEach(() => vi.useRealTimers());

  it('loads once and reads values with defaults', async () => {
    expect(store.val('output', 'bitrate', 12)).toBe(12);
    store.load();
    store.load();
    await settle();
    expect(server.calls.filter((c) => c.method === 'GET')).toHaveLength(1);
    expect(store.val('output', 'bitrate', 12)).toBe(8);
    expect(store.val('output', 'missing', 'x')).toBe('x');
    expect(store.val('nosection', 'k', 3)).toBe(3);
    store.patch('output', { bitrate: null });
    expect(store.val('output', 'bitrate', 12)).toBe(12);
  });

  it('folds a burst of patches into one POST of whole sections', async () => {
    store.load();
    await settle();
    store.patch('output', { bitrate: 10 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 50);
    store.patch('output', { bitrate: 11 });
    store.patch('visitor', { message: 'hi' });
    // the first patch is visible at once
    expect(get(store).output).toEqual({ bitrate: 11, resolution: '1920×1080' });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1);
    expect(server.posts()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(server.posts()).toEqual([
      { output: { bitrate: 11, resolution: '1920×1080' }, visitor: { message: 'hi' } }
    ]);
    const post = server.calls.find((c) => c.method === 'POST');
    expect(post.headers).toEqual({ 'content-type': 'application/json' });
    expect(get(store.saveError)).toBe('');
    store.save(); // nothing marked: no request
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
    expect(server.posts()).toHaveLength(1);
  });

  it('is loaded by the time subscribers see the first settings, even an empty file', async () => {
    server.settings = {};
    const seen = [];
    const stop = store.subscribe((v) => seen.push([Object.keys(v).length, store.loaded]));
    store.load();
    await settle();
    stop();
    // the value {} before the load, then the server's {} already marked loaded
    expect(seen).toEqual([
      [0, false],
      [0, true]
    ]);
  });

  it('retries a failed first load and holds edits until it succeeds', async () => {
    server.getAnswers.push('down', 500);
    store.load();
    await settle();
    expect(store.loaded).toBe(false);
    // an edit before the settings are known shows, but is not posted
    store.patch('destinations', { enabled: true });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 3);
    expect(server.posts()).toHaveLength(0);
    expect(get(store).destinations).toEqual({ enabled: true });

    await vi.advanceTimersByTimeAsync(LOAD_RETRY_MS); // second try: 500
    await settle();
    expect(store.loaded).toBe(false);
    expect(server.posts()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(LOAD_RETRY_MS); // third try: OK
    await settle();
    expect(store.loaded).toBe(true);
    // the stored keys of the section survive, with the edit laid over them
    expect(get(store).destinations).toEqual({ list: [{ name: 'yt', key: 'secret' }], enabled: true });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(server.posts()).toEqual([{ destinations: { list: [{ name: 'yt', key: 'secret' }], enabled: true } }]);
  });

  it('runs saves one at a time, in order', async () => {
    store.load();
    await settle();
    let release;
    server.postAnswers.push(new Promise((r) => (release = r)));
    store.patch('output', { bitrate: 5 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(server.posts()).toHaveLength(1);
    // a newer change while the first save is still on its way
    store.patch('output', { bitrate: 6 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 5);
    expect(server.posts()).toHaveLength(1);
    release();
    await settle();
    expect(server.posts().map((b) => b.output.bitrate)).toEqual([5, 6]);
    expect(server.settings.output.bitrate).toBe(6);
  });

  it.each([
    [401, SAVE_AUTH_EXPIRED],
    [500, SAVE_FAILED],
    ['down', SAVE_FAILED]
  ])('a failed save (%s) restores the server settings and says so', async (answer, sentence) => {
    store.load();
    await settle();
    server.postAnswers.push(answer);
    store.patch('output', { bitrate: 30 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(get(store).output.bitrate).toBe(8);
    expect(get(store.saveError)).toBe(sentence);
    // the next good save clears the banner
    store.patch('output', { bitrate: 9 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(get(store.saveError)).toBe('');
  });

  it('puts back what the server last confirmed when the re-read after a failed save fails too', async () => {
    store.load();
    await settle();
    // A save that went through is what is in force afterwards.
    store.patch('output', { bitrate: 10 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(get(store.restored)).toBe(0);
    server.postAnswers.push(500);
    server.getAnswers.push('down');
    store.patch('output', { bitrate: 30 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(get(store).output).toEqual({ bitrate: 10, resolution: '1920×1080' });
    expect(get(store.saveError)).toBe(SAVE_FAILED);
    // Pages that copy settings into their controls are told to copy again.
    expect(get(store.restored)).toBe(1);
  });

  it('an edit made while a failing save is on its way is kept and sent next', async () => {
    store.load();
    await settle();
    let release;
    server.postAnswers.push(new Promise((r) => (release = r)).then(() => 500));
    store.patch('output', { bitrate: 30 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    store.patch('visitor', { message: 'later' });
    release();
    await settle();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await settle();
    expect(get(store).output.bitrate).toBe(8);
    expect(get(store).visitor).toEqual({ message: 'later' });
    expect(server.posts().at(-1)).toEqual({ visitor: { message: 'later' } });
  });

  it('sends waiting edits at once, in a request that outlives the page, when the page is left', async () => {
    store.leave(); // nothing waiting: nothing sent
    store.load();
    await settle();
    store.patch('branding', { accent: '#2f7dd1' });
    store.patch('branding', { preset: 'cockpit' });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS / 4);
    expect(server.posts()).toEqual([]);
    store.leave();
    await settle();
    expect(server.posts()).toEqual([{ branding: { accent: '#2f7dd1', preset: 'cockpit' } }]);
    expect(server.fetch.mock.calls.at(-1)[1].keepalive).toBe(true);
    // The timer it replaced does not send it again.
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
    expect(server.posts()).toHaveLength(1);
    store.leave();
    expect(server.posts()).toHaveLength(1);
  });

  it('reset forgets the settings and edits; the next load reads afresh', async () => {
    store.load();
    await settle();
    store.patch('output', { bitrate: 20 });
    store.reset();
    expect(get(store)).toEqual({});
    expect(store.val('output', 'bitrate', 12)).toBe(12);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
    expect(server.posts()).toHaveLength(0);
    expect(store.loaded).toBe(false);
    server.settings.output.bitrate = 9;
    store.load();
    await settle();
    expect(store.val('output', 'bitrate', 12)).toBe(9);
  });
});
