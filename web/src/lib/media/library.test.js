// Under a fixed zone, so day grouping does not depend on the machine.
process.env.TZ = 'America/New_York';

import { describe, it, expect } from 'vitest';
import {
  recordingAddress,
  thumbAddress,
  thumbNext,
  THUMB_TRIES,
  playErrorText,
  clampIn,
  clampOut,
  stepMark,
  timeAt,
  laneBlocks,
  selectionText,
  canRequest,
  groupByDay,
  clipLine,
  clearLabel,
  clearQuestion,
  nextLabel,
  laneLine,
  bufferView,
  locationFallback
} from './library.js';

describe('addresses', () => {
  it('encode the recording name', () => {
    expect(recordingAddress('a b #2.mp4')).toBe('/api/recordings/dl/a%20b%20%232.mp4');
    expect(thumbAddress('x?y.mp4')).toBe('/api/recordings/thumb/x%3Fy.mp4');
  });
});

describe('thumbnail retries', () => {
  const mid = () => 0.5;
  it.each([
    [200, 1, 'show'],
    [404, 1, 'hide'],
    [503, 1, 1000],
    [503, 2, 2000],
    [0, 3, 3000],
    [503, 5, 8000],
    [503, THUMB_TRIES, 'hide'],
    [500, THUMB_TRIES - 1, 8000]
  ])('status %s after try %s: %s', (status, tries, want) => {
    expect(thumbNext(status, tries, mid)).toBe(want);
  });

  it('spreads the pause by a quarter either way', () => {
    expect(thumbNext(503, 1, () => 0)).toBe(750);
    expect(thumbNext(503, 1, () => 1)).toBe(1250);
  });
});

describe('player errors', () => {
  it.each([
    [4, 'this browser does not support the recording’s format (code 4)'],
    [3, 'the browser could not decode it (code 3)'],
    [2, 'the connection dropped while loading it (code 2)'],
    [1, 'it could not be loaded (code 1)'],
    [undefined, 'it could not be loaded (code ?)']
  ])('code %s', (code, part) => {
    const t = playErrorText(code);
    expect(t.startsWith('This recording won’t play here — ')).toBe(true);
    expect(t).toContain(part);
    expect(t.endsWith('. Download it below — the file itself is intact.')).toBe(true);
  });
});

describe('timeline', () => {
  it.each([
    // v, out, length, want
    [5, 10, 20, 5],
    [9.95, 10, 20, 9.9],
    [-3, 10, 20, 0],
    [30, 25, 20, 19.9]
  ])('In dragged to %s with Out %s of %s stays at %s', (v, out, len, want) => {
    expect(clampIn(v, out, len)).toBeCloseTo(want, 9);
  });

  it.each([
    [15, 10, 20, 15],
    [10.05, 10, 20, 10.1],
    [2, 10, 20, 10.1],
    [40, 10, 20, 20]
  ])('Out dragged to %s with In %s of %s stays at %s', (v, inSec, len, want) => {
    expect(clampOut(v, inSec, len)).toBeCloseTo(want, 9);
  });

  // What is stored must read as typed: at most three decimals, whatever
  // the steps added up to.
  const decimals = (v) => (String(v).split('.')[1] ?? '').length;
  it('steps the marks by the keyboard in whole milliseconds', () => {
    let inSec = 0;
    let outSec = 20;
    const seen = [];
    for (let i = 0; i < 57; i++) {
      inSec = clampIn(stepMark(inSec, 100), outSec, 20);
      outSec = clampOut(stepMark(outSec, i % 3 ? -100 : -1000), inSec, 20);
      seen.push(inSec, outSec);
    }
    expect(seen.filter((v) => decimals(v) > 3)).toEqual([]);
    expect(clampIn(stepMark(0.2, 100), 10, 20)).toBe(0.3);
    expect(clampOut(stepMark(0.3, -100), 0.1, 20)).toBe(0.2);
    expect(stepMark(0.1 + 0.2, 0)).toBe(0.3);
  });

  it.each([
    // a drag or the playhead's time, out, length: kept to the millisecond
    [12.3456789, 30, 40, 12.346],
    [1 / 3, 30, 40, 0.333],
    [39.99999, 50, 40, 39.9],
    [0.1 + 0.2, 10, 20, 0.3]
  ])('In at %s with Out %s of %s is kept as %s', (v, out, len, want) => {
    expect(clampIn(v, out, len)).toBe(want);
    expect(decimals(clampOut(v, 0, len))).toBeLessThanOrEqual(3);
  });

  it('maps a pointer to a time on the bar', () => {
    expect(timeAt(150, 100, 200, 40)).toBe(10);
    expect(timeAt(50, 100, 200, 40)).toBe(0);
    expect(timeAt(400, 100, 200, 40)).toBe(40);
    expect(timeAt(150, 100, 0, 40)).toBe(0);
  });

  it('lays requests of the recording on the lane by In, at least 1.5 % wide', () => {
    const reqs = [
      { id: 'b', file: 'a.mp4', inSec: 50, outSec: 60 },
      { id: 'x', file: 'other.mp4', inSec: 0, outSec: 5 },
      { id: 'a', file: 'a.mp4', inSec: 10, outSec: 10.1 }
    ];
    const blocks = laneBlocks(reqs, 'a.mp4', 100);
    expect(blocks.map((b) => b.clip.id)).toEqual(['a', 'b']);
    expect(blocks[0]).toMatchObject({ left: 10, width: 1.5 });
    expect(blocks[1]).toMatchObject({ left: 50, width: 10 });
  });

  it('sends only a selection with Out after In', () => {
    expect(canRequest(0, 4)).toBe(true);
    expect(canRequest(3, 3)).toBe(false);
    expect(canRequest(null, 3)).toBe(false);
    expect(selectionText(1, 3.26)).toBe('= 2.3s selected');
    expect(selectionText(3, 3)).toBe('');
  });
});

describe('clip requests', () => {
  it('groups consecutive requests by local day, unparsable ones as Undated', () => {
    const list = [
      { id: 1, created: '2026-08-02T01:30:00Z' }, // Aug 1, 21:30 in New York
      { id: 2, created: '2026-08-01T14:00:00-04:00' },
      { id: 3, created: '2026-07-31T23:59:59-04:00' },
      { id: 4, created: 'soon' },
      { id: 5, created: '2026-07-31T08:00:00-04:00' }
    ];
    const groups = groupByDay(list);
    expect(groups.map((g) => g.items.map((c) => c.id))).toEqual([[1, 2], [3], [4], [5]]);
    expect(groups[0].label).toBe(new Date(2026, 7, 1).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' }));
    expect(groups[2].label).toBe('Undated');
  });

  it('words a request line, the clear button and the next bar', () => {
    expect(clipLine({ inSec: 1.5, outSec: 4, requester: ' Ana ' })).toBe('00:01.500 → 00:04.000 · 2.5s · Ana');
    expect(clipLine({ inSec: 0, outSec: 62 })).toBe('00:00.000 → 01:02.000 · 62.0s');
    expect(clearLabel(1)).toBe('Clear 1 completed request');
    expect(clearLabel(3)).toBe('Clear 3 completed requests');
    expect(clearQuestion(1)).toMatch(/^Clear 1 finished request \(done and rejected\)\? This removes only/);
    expect(clearQuestion(2)).toMatch(/^Clear 2 finished requests \(done/);
    expect(nextLabel(1)).toBe('Next: send this shot to your PC →');
    expect(nextLabel(4)).toBe('Next: send these 4 shots to your PC →');
  });

  it('describes the selected lane block or the count', () => {
    expect(laneLine({ requester: '', inSec: 1, outSec: 2, status: 'pending', contact: '@ana', note: 'the dive' }, 2)).toBe(
      'Unnamed asked for 00:01.000–00:02.000 · pending · @ana · “the dive”'
    );
    expect(laneLine(null, 2)).toMatch(/^2 requests on this recording/);
    expect(laneLine(null, 0)).toBe('');
  });
});

describe('rolling buffer', () => {
  it('reads out a holding buffer with gaps', () => {
    const v = bufferView({ state: 'holding', heldSec: 300, targetSec: 600, bytes: 120e6, budgetBytes: 574425000, gaps: 2, note: 'ok' }, true);
    expect(v).toMatchObject({ showGauge: true, held: 5, max: 10, live: true, state: 'Holding', trouble: false, errLine: '' });
    expect(v.tiles.map((t) => t.v)).toEqual(['Holding', '120 MB', '574 MB', '2']);
    expect(v.gapLine).toMatch(/^There are 2 gaps/);
    expect(bufferView({ state: 'holding', gaps: 1 }, true).gapLine).toMatch(/^There is a gap/);
  });

  it('reads out an off or failing buffer', () => {
    const off = bufferView(undefined, false);
    expect(off).toMatchObject({ showGauge: false, live: false, state: 'Off', max: 10, note: 'Waiting for the Vevaruri to report on the buffer.' });
    expect(off.tiles.map((t) => t.v)).toEqual(['Off', '—', '—', '—']);
    const err = bufferView({ state: 'error', lastErr: 'feed gone', restarts: 3, targetSec: 0 }, true);
    expect(err).toMatchObject({ state: 'Interrupted', trouble: true, errLine: 'feed gone · 3 restarts', max: 1 });
    expect(bufferView({ state: 'unavailable', lastErr: 'no room' }, true)).toMatchObject({ state: 'Unavailable', errLine: 'no room' });
    // A note that is the last error itself is not printed twice.
    expect(bufferView({ state: 'error', note: 'feed gone', lastErr: 'feed gone', restarts: 3 }, true)).toMatchObject({ note: 'feed gone', errLine: '3 restarts' });
    expect(bufferView({ state: 'unavailable', note: 'no room', lastErr: 'no room' }, true)).toMatchObject({ note: 'no room', errLine: '' });
  });

  it('names the place it is still kept when the choice is not offered', () => {
    expect(locationFallback('ram')).toContain('still set to memory');
    expect(locationFallback(' Card ')).toContain('still set to the memory card');
  });
});
