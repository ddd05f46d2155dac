import { describe, it, expect, vi, afterEach } from 'vitest';
import {
  createStillQueue, createCodeEntryGate, createIdleTimer, createSaveFlash, createWakeLock,
  downloadName, savePicture, PHOTO_NOT_SAVED, OFF_WIFI,
  sendClipRequest, unlockWithCode, loadRecordings, CODE_ENTRY_HOLD_MS
} from './queues.js';

afterEach(() => vi.useRealTimers());

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('still queue', () => {
  it('keeps one request in flight and ends on the last position asked for', async () => {
    const asked = [];
    const pending = [];
    const q = createStillQueue((pos) => {
      asked.push(pos);
      const d = deferred();
      pending.push(d);
      return d.promise;
    });
    q.ask(1);
    q.ask(2);
    q.ask(3);
    q.ask(4);
    expect(asked).toEqual([1]);
    pending[0].reject(new Error('failed')); // a failure moves on just the same
    await flush();
    expect(asked).toEqual([1, 4]);
    pending[1].resolve();
    await flush();
    expect(asked).toEqual([1, 4]);
    expect(q.busy).toBe(false);
    q.ask(5);
    expect(asked).toEqual([1, 4, 5]);
  });

  it('asks for nothing more once stopped', async () => {
    const asked = [];
    const d = deferred();
    const q = createStillQueue((p) => (asked.push(p), d.promise));
    q.ask(1);
    q.ask(2);
    q.stop();
    d.resolve();
    await flush();
    expect(asked).toEqual([1]);
  });
});

describe('code entry gate', () => {
  it('hides when the feed comes up, returns after 8 s without a picture, at once when it goes offline', () => {
    vi.useFakeTimers();
    const seen = [];
    const g = createCodeEntryGate((v) => seen.push(v));
    g.update(false, false);
    expect(g.visible).toBe(true);
    g.update(true, false);
    expect(g.visible).toBe(false);
    g.update(true, false); // another status message changes nothing
    vi.advanceTimersByTime(CODE_ENTRY_HOLD_MS - 1);
    expect(g.visible).toBe(false);
    vi.advanceTimersByTime(1);
    expect(g.visible).toBe(true);

    g.update(false, false);
    g.update(true, false);
    expect(g.visible).toBe(false);
    g.update(false, false);
    expect(g.visible).toBe(true);
    vi.advanceTimersByTime(CODE_ENTRY_HOLD_MS * 2);
    expect(seen).toEqual([false, true, false, true]);
  });

  it('cancels the hold when the player connects and holds again when the picture is lost', () => {
    vi.useFakeTimers();
    const g = createCodeEntryGate(() => {});
    g.update(true, false);
    g.update(true, true);
    vi.advanceTimersByTime(CODE_ENTRY_HOLD_MS);
    expect(g.visible).toBe(false);
    g.update(true, false);
    vi.advanceTimersByTime(CODE_ENTRY_HOLD_MS - 1);
    expect(g.visible).toBe(false);
    vi.advanceTimersByTime(1);
    expect(g.visible).toBe(true);
    g.destroy();
  });
});

describe('controls fade and photo flash', () => {
  it('turns idle 2800 ms after the last movement', () => {
    vi.useFakeTimers();
    const seen = [];
    const t = createIdleTimer((v) => seen.push(v));
    t.poke();
    vi.advanceTimersByTime(2000);
    t.poke();
    vi.advanceTimersByTime(2799);
    expect(t.idle).toBe(false);
    vi.advanceTimersByTime(1);
    expect(t.idle).toBe(true);
    t.poke();
    expect(seen).toEqual([true, false]);
    t.destroy();
  });

  it('saves while the picture is fetched, then shows the saved line or the refusal for 4000 ms', async () => {
    vi.useFakeTimers();
    const states = [];
    const f = createSaveFlash((s) => states.push(s));
    let finish;
    const save = vi.fn(() => new Promise((r) => (finish = r)));
    const first = f.start(save);
    expect(await f.start(save)).toBe(false); // a second press while saving
    expect(save).toHaveBeenCalledTimes(1);
    expect(states).toEqual([{ saving: true, saved: false, failure: '' }]);
    finish(null);
    expect(await first).toBe(true);
    expect(states.at(-1)).toEqual({ saving: false, saved: true, failure: '' });
    vi.advanceTimersByTime(3999);
    expect(states.at(-1).saved).toBe(true);
    vi.advanceTimersByTime(1);
    expect(states.at(-1)).toEqual({ saving: false, saved: false, failure: '' });

    expect(await f.start(async () => 'Busy taking another picture — try that again in a moment.')).toBe(true);
    expect(states.at(-1)).toEqual({
      saving: false, saved: false, failure: 'Busy taking another picture — try that again in a moment.'
    });
    expect(await f.start(async () => { throw new Error('x'); })).toBe(true);
    expect(states.at(-1).failure).toBe(PHOTO_NOT_SAVED);
    vi.advanceTimersByTime(4000);
    expect(states.at(-1)).toEqual({ saving: false, saved: false, failure: '' });
    f.destroy();
  });
});

describe('saving a picture', () => {
  it.each([
    ['attachment; filename="dravel-2026-12-12-230501.jpg"', 'dravel-2026-12-12-230501.jpg'],
    ['attachment; filename=still.jpg', 'still.jpg'],
    ["attachment; filename=\"x.jpg\"; filename*=UTF-8''flight%20one%200m05s.jpg", 'flight one 0m05s.jpg'],
    ['attachment; filename="a \\"b\\".jpg"', 'a "b".jpg'],
    ['attachment; filename="../../etc/passwd"', 'passwd'],
    ['attachment', 'photo.jpg'],
    [null, 'photo.jpg']
  ])('names the download from %j', (header, name) => {
    expect(downloadName(header)).toBe(name);
  });

  it('saves the fetched picture under its name, and passes on the sentence of a refusal', async () => {
    const delivered = [];
    const deliver = (blob, name) => delivered.push([blob.size, name]);
    const ok = async () =>
      new Response(new Uint8Array([0xff, 0xd8, 0xff]), {
        headers: { 'content-type': 'image/jpeg', 'content-disposition': 'attachment; filename="p.jpg"' }
      });
    expect(await savePicture('/api/snapshot.jpg?save=1', { fetch: ok, deliver })).toBeNull();
    expect(delivered).toEqual([[3, 'p.jpg']]);

    const busy = async () => new Response('Busy taking another picture — try that again in a moment.\n', { status: 503 });
    expect(await savePicture('/x', { fetch: busy, deliver })).toBe('Busy taking another picture — try that again in a moment.');
    expect(await savePicture('/x', { fetch: async () => new Response('', { status: 403 }), deliver })).toBe(PHOTO_NOT_SAVED);
    expect(await savePicture('/x', { fetch: async () => { throw new TypeError('offline'); }, deliver })).toBe(OFF_WIFI);
    expect(delivered.length).toBe(1);
  });
});

describe('wake lock', () => {
  it('asks while visible, forgets a released lock and releases on leaving', async () => {
    const listeners = {};
    const lock = { release: vi.fn(async () => {}), addEventListener: (n, fn) => (listeners[n] = fn) };
    const nav = { wakeLock: { request: vi.fn(async () => lock) } };
    const doc = { visibilityState: 'hidden' };
    const w = createWakeLock(nav, doc);
    await w.request();
    expect(nav.wakeLock.request).not.toHaveBeenCalled();
    doc.visibilityState = 'visible';
    await w.request();
    await w.request();
    expect(nav.wakeLock.request).toHaveBeenCalledTimes(1);
    listeners.release();
    expect(w.held).toBe(false);
    await w.request();
    expect(nav.wakeLock.request).toHaveBeenCalledTimes(2);
    w.release();
    expect(lock.release).toHaveBeenCalledTimes(1);
    await createWakeLock({}, doc).request(); // no facility: skipped quietly
  });
});

describe('calls', () => {
  const answer = (status, body) => async () => new Response(body, { status });
  const down = async () => {
    throw new TypeError('failed to fetch');
  };

  it('unlocks, or gives the refusal text, the fallback or the connection sentence', async () => {
    let sent;
    expect(await unlockWithCode('abcd-2345', async (u, init) => ((sent = [u, init]), new Response('{"ok":true}')))).toBe(null);
    expect(sent[0]).toBe('/api/viewer/unlock');
    expect(JSON.parse(sent[1].body)).toEqual({ code: 'abcd-2345' });
    expect(await unlockWithCode('x', answer(403, 'That code was not recognised.\n'))).toBe('That code was not recognised.');
    expect(await unlockWithCode('x', answer(403, ''))).toBe('That code was not recognised.');
    expect(await unlockWithCode('x', down)).toBe('The Vevaruri did not answer. Try again.');
  });

  it('sends a clip request with trimmed texts, refusing an end before the start', async () => {
    let body;
    const ok = async (u, init) => ((body = JSON.parse(init.body)), new Response('{}'));
    expect(await sendClipRequest({ file: 'a.mp4', inSec: 5, outSec: 5 }, ok)).toBe('The end has to come after the start.');
    expect(body).toBeUndefined();
    expect(await sendClipRequest({ file: 'a.mp4', inSec: 1, outSec: 9, requester: ' Ann ', note: ' the loop ' }, ok)).toBe(null);
    expect(body).toEqual({ file: 'a.mp4', inSec: 1, outSec: 9, requester: 'Ann', note: 'the loop' });
    // Marks from sums of steps go out in whole milliseconds.
    expect(await sendClipRequest({ file: 'a.mp4', inSec: 0.1 + 0.2, outSec: 12.30000000001 }, ok)).toBe(null);
    expect([body.inSec, body.outSec]).toEqual([0.3, 12.3]);
    expect(await sendClipRequest({ file: 'a.mp4', inSec: 1, outSec: 9 }, answer(400, ''))).toBe('That request did not go through.');
    expect(await sendClipRequest({ file: 'a.mp4', inSec: 1, outSec: 9 }, down)).toBe(
      'Could not reach the Vevaruri. Check you are still on its Wi-Fi.'
    );
  });

  it('reads the library list or the sentence for its failure', async () => {
    expect(await loadRecordings(answer(200, '[{"name":"a.mp4"}]'))).toEqual({ ok: true, list: [{ name: 'a.mp4' }] });
    expect((await loadRecordings(answer(403, 'The pilot is not sharing past flights right now.'))).message).toBe(
      'The pilot is not sharing past flights right now.'
    );
    expect((await loadRecordings(answer(500, ''))).message).toBe('Those flights are not available right now.');
    expect((await loadRecordings(down)).message).toBe('Could not reach the Vevaruri. Check you are still on its Wi-Fi.');
  });
});
