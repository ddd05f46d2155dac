import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { get } from 'svelte/store';
import { createStatusStream, STATUS_REOPEN_MS } from './status.js';

// A stand-in event source that records every instance.
function fakeEventSource() {
  const made = [];
  class FakeES {
    constructor(url) {
      this.url = url;
      this.closed = false;
      made.push(this);
    }
    close() {
      this.closed = true;
    }
    emit(data) {
      this.onmessage?.({ data });
    }
    fail() {
      this.onerror?.(new Event('error'));
    }
  }
  return { FakeES, made, open: () => made.filter((s) => !s.closed) };
}

describe('statusStream', () => {
  let es;
  let stream;
  beforeEach(() => {
    vi.useFakeTimers();
    es = fakeEventSource();
    stream = createStatusStream({ EventSource: es.FakeES });
  });
  afterEach(() => vi.useRealTimers());

  it('opens on the first subscriber, closes on the last, keeps the last document', () => {
    expect(es.made).toHaveLength(0);
    const seen = [];
    const a = stream.subscribe((v) => seen.push(v));
    const b = stream.subscribe(() => {});
    expect(es.made).toHaveLength(1);
    expect(es.made[0].url).toBe('/api/events');

    es.made[0].emit('{"stream":{"online":true}}');
    es.made[0].emit('not json');
    expect(seen).toEqual([null, { stream: { online: true } }]);

    a();
    expect(es.open()).toHaveLength(1);
    b();
    expect(es.open()).toHaveLength(0);
    // a later first subscriber sees the last document until a new message
    expect(get(stream)).toEqual({ stream: { online: true } });
    expect(es.made).toHaveLength(2); // get() subscribed once
  });

  it('reopens 2 s after an error and never keeps two sources', () => {
    const stop = stream.subscribe(() => {});
    es.made[0].fail();
    expect(es.made[0].closed).toBe(true);
    vi.advanceTimersByTime(STATUS_REOPEN_MS - 1);
    expect(es.made).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(es.made).toHaveLength(2);
    expect(es.open()).toHaveLength(1);

    // an error, then reconnect before the timer: one source, the timer is void
    es.made[1].fail();
    stream.reconnect();
    expect(es.open()).toHaveLength(1);
    vi.advanceTimersByTime(STATUS_REOPEN_MS * 2);
    expect(es.made).toHaveLength(3);
    expect(es.open()).toHaveLength(1);

    // an error after the last subscriber left does not reopen
    const last = es.made[2];
    stop();
    last.onerror?.();
    vi.advanceTimersByTime(STATUS_REOPEN_MS * 2);
    expect(es.open()).toHaveLength(0);
    stream.reconnect();
    expect(es.open()).toHaveLength(0);
  });

  it('reconnect replaces the source at once and ignores the old one', () => {
    const values = [];
    const stop = stream.subscribe((v) => values.push(v));
    const old = es.made[0];
    stream.reconnect();
    expect(old.closed).toBe(true);
    expect(es.made).toHaveLength(2);
    old.emit('{"old":1}');
    es.made[1].emit('{"new":1}');
    expect(values.at(-1)).toEqual({ new: 1 });
    expect(values).not.toContainEqual({ old: 1 });
    stop();
  });
});
