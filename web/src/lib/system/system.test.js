import { describe, it, expect, vi, afterEach } from 'vitest';
import {
  ARM_MS,
  powerTap,
  powerOffOutcome,
  requestPowerOff,
  noteLines,
  POWERING_OFF,
  POWER_OFF_REFUSED,
  POWER_OFF_UNCONFIRMED,
  POWER_OFF_GONE,
  STATUS_SILENT_MS,
  unconfirmedText,
  uptimeText,
  deviceMetrics,
  clockOutcome,
  supplyBadge,
  outcomeLines
} from './system.js';
import { hexToHsv, hsvToHex, parseHexField, stepField, stepHue, sameColour, SWATCHES, PICKER_PRESETS } from './colour.js';
import {
  pollCheck,
  pollInstall,
  installVerdict,
  POLL_MS,
  CHECK_MAX_READS,
  INSTALL_MAX_READS,
  INSTALL_SILENT,
  READ_FAILED,
  UNREACHABLE
} from './updates.js';

describe('power off', () => {
  it('arms on the first tap and sends only on a second tap within 5 s', () => {
    const armedAt = 10_000;
    expect(powerTap(null, armedAt)).toBe('arm');
    expect(powerTap(armedAt, armedAt + 1)).toBe('send');
    expect(powerTap(armedAt, armedAt + ARM_MS)).toBe('send');
    // More than 5 s later the tap only arms the button again.
    expect(powerTap(armedAt, armedAt + ARM_MS + 1)).toBe('arm');
  });

  it.each([
    ['the server sentence', { ok: true, status: 200, data: { ok: true, message: 'Bye.' } }, { done: true, text: 'Bye.', error: false }],
    ['no sentence', { ok: true, status: 200, data: { ok: true } }, { done: true, text: POWERING_OFF, error: false }],
    ['a refusal', { ok: false, status: 400, message: 'no' }, { done: false, text: 'no', error: true }],
    ['an empty refusal', { ok: false, status: 500, message: '' }, { done: false, text: POWER_OFF_REFUSED, error: true }],
    // No answer is no confirmation: the button stays, nothing says it is powering off.
    ['no answer', { ok: false, status: 0, message: 'x' }, { done: false, text: POWER_OFF_UNCONFIRMED, error: true }]
  ])('answer: %s', (_, res, want) => {
    expect(powerOffOutcome(res)).toEqual(want);
  });
  it.each([
    ['an empty body', '', POWER_OFF_REFUSED],
    ['only white space', ' \n', POWER_OFF_REFUSED],
    ['its own sentence', 'A recording is being finished.\n', 'A recording is being finished.']
  ])('a refusal with %s reads', async (_, body, sentence) => {
    const fetch = vi.fn(async () => new Response(body, { status: 409 }));
    const out = powerOffOutcome(await requestPowerOff(fetch));
    expect(out).toEqual({ done: false, text: sentence, error: true });
    expect(fetch.mock.calls[0][0]).toBe('/api/system/power');
    expect(JSON.parse(fetch.mock.calls[0][1].body)).toEqual({ action: 'off' });
  });

  it('the unconfirmed sentence does not claim the power-off happened', () => {
    expect(POWER_OFF_UNCONFIRMED).not.toMatch(/^Powering off/);
    expect(POWER_OFF_UNCONFIRMED).toMatch(/did not confirm/);
    // Unplugging is advised only once the status stream has gone silent.
    expect(unconfirmedText(0)).toBe(POWER_OFF_UNCONFIRMED);
    expect(unconfirmedText(STATUS_SILENT_MS - 1)).toBe(POWER_OFF_UNCONFIRMED);
    expect(unconfirmedText(STATUS_SILENT_MS)).toBe(POWER_OFF_GONE);
  });
});

describe('device read-outs', () => {
  it.each([
    [0, '00:00:00'],
    [3661, '01:01:01'],
    [100 * 3600 + 59, '100:00:59'],
    [undefined, '—']
  ])('uptime %s is %s', (sec, want) => expect(uptimeText(sec)).toBe(want));

  it('builds the tiles, dashes without a status', () => {
    const tiles = deviceMetrics({
      device: { model: 'Raspberry Pi 5 Model B', tempC: 51.6, uptimeSec: 75, diskFreeGB: 12.4, cores: 4 },
      recording: { count: 3 }
    });
    expect(tiles.map((t) => t.v)).toEqual(['Pi 5 Model B', '52°C', '00:01:15', '12 GB', '4', '3']);
    expect(deviceMetrics(null).every((t) => t.v === '—')).toBe(true);
  });
});

describe('clock and power rows', () => {
  it.each([
    [{ ok: true, status: 200, data: { changed: true } }, 'Done', 'Clock set from this device.'],
    [{ ok: true, status: 200, data: { changed: false } }, 'Done', 'No change needed — the Vevaruri already had the right time.'],
    [{ ok: false, status: 409, message: 'recording' }, 'Could not set the time', 'recording'],
    [{ ok: false, status: 500, message: '' }, 'Could not set the time', 'The Vevaruri would not change its clock'],
    [{ ok: false, status: 0, message: '' }, 'Could not set the time', 'Could not reach the Vevaruri']
  ])('clock answer %#', (res, label, text) => {
    expect(clockOutcome(res)).toMatchObject({ label, text });
  });

  it.each([
    [undefined, 'off', 'Not available'],
    [{ supported: true, underVoltageNow: true }, 'warn', 'Problem now'],
    [{ supported: true, healthy: true }, 'on', 'Good'],
    [{ supported: true, healthy: false, underVoltageSinceBoot: true }, 'warn', 'Dropped earlier']
  ])('supply badge %#', (p, variant, text) => expect(supplyBadge(p)).toEqual({ variant, text }));

  it('splits an outcome note into its bold line and paragraphs', () => {
    expect(outcomeLines('Rolled back.\n\n  Nothing lost. \nTry again.')).toEqual({ head: 'Rolled back.', rest: ['Nothing lost.', 'Try again.'] });
  });
});

describe('colour picker', () => {
  it('round-trips every swatch and preset through HSV', () => {
    for (const hex of [...SWATCHES.map((s) => s[1]), ...PICKER_PRESETS, '#000000', '#ffffff', '#808080', '#ff0000']) {
      expect(hsvToHex(hexToHsv(hex))).toBe(hex);
    }
  });

  it('converts known colours', () => {
    expect(hexToHsv('#ff0000')).toEqual({ h: 0, s: 1, v: 1 });
    expect(hsvToHex({ h: 120, s: 1, v: 0.5 })).toBe('#008000');
    expect(hsvToHex({ h: 240, s: 0, v: 1 })).toBe('#ffffff');
    // A grey keeps the hue it was given, so the strip does not jump.
    expect(hexToHsv('#808080', 200).h).toBe(200);
    expect(hexToHsv('blue')).toBeNull();
  });

  it.each([
    ['#ABC', '#aabbcc'],
    ['  8055FF ', '#8055ff'],
    ['#12345', null],
    ['#gggggg', null]
  ])('hex field %s', (text, want) => expect(parseHexField(text)).toBe(want));

  it('steps by keys and holds the ranges', () => {
    const c = { h: 358, s: 0.99, v: 0.01 };
    expect(stepField(c, 'ArrowRight', false).s).toBe(1);
    expect(stepField(c, 'ArrowDown', true).v).toBe(0);
    expect(stepField(c, 'ArrowLeft', true).s).toBeCloseTo(0.89);
    expect(stepField(c, 'a', false)).toBeNull();
    expect(stepHue(c, 'ArrowRight', false).h).toBe(360);
    expect(stepHue(c, 'ArrowLeft', true).h).toBe(338);
  });

  it('compares colours case-insensitively', () => {
    expect(sameColour('#8055FF', '#8055ff')).toBe(true);
    expect(sameColour('#8055ff', '#8055fe')).toBe(false);
  });
});

describe('update polls', () => {
  afterEach(() => vi.useRealTimers());

  // A read that answers the queued results in turn, the last one again.
  function reader(results) {
    let i = 0;
    const read = vi.fn(async () => results[Math.min(i++, results.length - 1)]);
    return read;
  }
  const view = (v) => ({ ok: true, status: 200, data: { installed: '1.0.17', checking: false, ...v } });

  it('check: reads every 2 s until checking is false, errors shown and then cleared', async () => {
    vi.useFakeTimers();
    const read = reader([view({ checking: true }), { ok: false, status: 500, message: 'x' }, { ok: false, status: 0, message: '' }, view({ message: 'Up to date.' })]);
    const seen = [];
    const errors = [];
    const onDone = vi.fn();
    pollCheck({ read, onView: (v) => seen.push(v), onError: (e) => errors.push(e), onDone });
    expect(read).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(read).toHaveBeenCalledTimes(1);
    expect(onDone).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    expect(read).toHaveBeenCalledTimes(4);
    expect(errors).toEqual([null, READ_FAILED, UNREACHABLE, null]);
    expect(seen.at(-1).message).toBe('Up to date.');
    expect(onDone).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10 * POLL_MS);
    expect(read).toHaveBeenCalledTimes(4);
  });

  it('check: gives up after 900 reads, and stop() ends it', async () => {
    vi.useFakeTimers();
    const read = reader([view({ checking: true })]);
    const onDone = vi.fn();
    pollCheck({ read, onDone });
    await vi.advanceTimersByTimeAsync((CHECK_MAX_READS + 5) * POLL_MS);
    expect(read).toHaveBeenCalledTimes(CHECK_MAX_READS);
    expect(onDone).toHaveBeenCalledTimes(1);

    const read2 = reader([view({ checking: true })]);
    const stop = pollCheck({ read: read2 });
    await vi.advanceTimersByTimeAsync(POLL_MS);
    stop();
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(read2).toHaveBeenCalledTimes(1);
  });

  const before = { installed: '1.0.17', checking: false, message: 'Version 1.0.18 is available.' };

  it.each([
    ['nothing new yet (still installing)', { installed: '1.0.17', checking: true }, null],
    ['the installing sentence', { installed: '1.0.17', checking: false, message: 'Version 1.0.18 is installing now' }, null],
    // Right after the hand-over the new program has no message: not an end.
    ['no message after the hand-over', { installed: '1.0.17', checking: false }, null],
    ['a failure sentence', { installed: '1.0.17', checking: false, message: 'The update could not be downloaded.' }, 'The update could not be downloaded.'],
    ['a failure sentence while checking', { installed: '1.0.17', checking: true, message: 'Nope.' }, null],
    ['a new version, even while checking', { installed: '1.0.18', checking: true }, 'This Vevaruri is now running 1.0.18.'],
    ['an outcome note', { installed: '1.0.17', outcome: 'Rolled back to 1.0.17.' }, 'Rolled back to 1.0.17.']
  ])('install verdict: %s', (_, v, want) => {
    expect(installVerdict(before, v)).toBe(want);
  });
  it('install verdict: an outcome note that went away reports the version', () => {
    expect(installVerdict({ ...before, outcome: 'old' }, { installed: '1.0.18' })).toBe('This Vevaruri is now running 1.0.18.');
  });

  it('install: stops at the first changed installed version while checking is still true, failures ignored', async () => {
    vi.useFakeTimers();
    const read = reader([
      { ok: false, status: 0, message: '' },
      view({ checking: true }),
      view({ installed: '1.0.18', checking: true }),
      view({ installed: '1.0.18', checking: false, message: 'later' })
    ]);
    const onDone = vi.fn();
    pollInstall({ read, before, onDone });
    await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(onDone.mock.calls[0][0]).toBe('This Vevaruri is now running 1.0.18.');
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(read).toHaveBeenCalledTimes(3);
  });

  it('install: after 90 reads says it has not reported back', async () => {
    vi.useFakeTimers();
    const read = reader([{ ok: false, status: 0, message: '' }]);
    const onDone = vi.fn();
    pollInstall({ read, before, onDone });
    await vi.advanceTimersByTimeAsync((INSTALL_MAX_READS + 3) * POLL_MS);
    expect(read).toHaveBeenCalledTimes(INSTALL_MAX_READS);
    expect(onDone).toHaveBeenCalledWith(INSTALL_SILENT, null);
  });
});

describe('release notes', () => {
  it('keep their lines', () => {
    expect(noteLines('Faster start-up.\nFewer dropped frames.\r\n\n  Quieter fan. ')).toEqual(['Faster start-up.', 'Fewer dropped frames.', 'Quieter fan.']);
    expect(noteLines(undefined)).toEqual([]);
  });
});
