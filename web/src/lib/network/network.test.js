import { describe, it, expect, vi, afterEach } from 'vitest';
import {
  signalDots,
  networkBadge,
  networkSub,
  NEEDS_MOVE_SUB,
  SAME_CHANNEL_SUB,
  apKind,
  countryBadge,
  formCountry,
  canSave,
  countryOptions,
  offerSuggested,
  settingsInForce,
  joinOf,
  joinBadge,
  radioRow,
  apTrouble,
  viewerLink,
  qrAddress,
  reachRows,
  portView,
  createApRecheck
} from './network.js';

describe('signal dots', () => {
  it.each([
    [-30, '••••'],
    [-55, '••••'],
    [-55.5, '•••'],
    [-67, '•••'],
    [-68, '••'],
    [-78, '••'],
    [-78.01, '•'],
    [-95, '•'],
    [undefined, '•']
  ])('%s dBm is %s', (dbm, dots) => {
    expect(signalDots(dbm)).toBe(dots);
  });

  it.each([
    ['joinable on the same channel', { joinable: true, needsMove: false, secured: true, signal: -50 }, ['on', 'Password · ••••'], SAME_CHANNEL_SUB],
    ['joinable but the access point must move', { joinable: true, needsMove: true, secured: false, signal: -70 }, ['warn', 'Open · ••'], NEEDS_MOVE_SUB],
    ['not joinable', { joinable: false, needsMove: false, secured: true, signal: -40, why: 'This network is on the 5 GHz band.' }, ['off', 'Password · ••••'], 'This network is on the 5 GHz band.']
  ])('a network %s', (_, net, badge, sub) => {
    expect(networkBadge(net)).toEqual(badge);
    expect(networkSub(net)).toBe(sub);
  });
});

describe('the access point and its country', () => {
  it('tells no answer, setup mode and a configured network apart', () => {
    expect(apKind(null)).toBe('none');
    expect(apKind({ configured: false })).toBe('setup');
    expect(apKind({ configured: true })).toBe('configured');
  });

  it('country "00" is still to be chosen: badge, empty form, Save disabled', () => {
    expect(countryBadge('00')).toEqual(['soon', 'Choose now']);
    expect(countryBadge('')).toEqual(['soon', 'Choose now']);
    expect(formCountry('00')).toBe('');
    expect(canSave(formCountry('00'), false)).toBe(false);
  });

  it('a chosen country shows its name and code, and may be saved unless busy', () => {
    const [variant, text] = countryBadge('DE');
    expect(variant).toBe('on');
    expect(text).toMatch(/^.+ \(DE\)$/);
    expect(formCountry('de')).toBe('DE');
    expect(canSave('DE', false)).toBe(true);
    expect(canSave('DE', true)).toBe(false);
  });

  it('lists every country of the answer with its code', () => {
    const opts = countryOptions(['AT', 'GB', '', 7]);
    expect(opts.map((o) => o.code)).toEqual(['AT', 'GB']);
    expect(opts[1].label).toMatch(/\(GB\)$/);
    expect(countryOptions(undefined)).toEqual([]);
  });

  it('offers the suggested name only when set and different from the typed one', () => {
    expect(offerSuggested('Dravel Vevaruri 4F2A', 'Field')).toBe(true);
    expect(offerSuggested('Dravel Vevaruri 4F2A', 'Dravel Vevaruri 4F2A')).toBe(false);
    expect(offerSuggested('', 'Field')).toBe(false);
  });

  it('compares what was sent with what a later read says is in force', () => {
    const sent = { ssid: ' Field 2 ', password: 'new-password', country: 'gb' };
    expect(settingsInForce({ ssid: 'Field 2', password: 'new-password', country: 'GB' }, sent).differs).toBe(false);
    const old = { ssid: 'Test Field', password: '12345678', country: '00' };
    expect(settingsInForce(old, sent)).toEqual({ ap: old, differs: true });
  });

  it('shows the detail and diagnostic only while the access point is down', () => {
    expect(apTrouble({ apUp: true, detail: 'x', diagnostic: 'y' })).toBeNull();
    expect(apTrouble({ apUp: false, detail: '', diagnostic: '' })).toBeNull();
    expect(apTrouble({ apUp: false, detail: 'The Vevaruri could not start its own Wi-Fi network.', diagnostic: 'hostapd: failed' })).toEqual({
      detail: 'The Vevaruri could not start its own Wi-Fi network.',
      diagnostic: 'hostapd: failed'
    });
    expect(apTrouble(undefined)).toBeNull();
  });
});

describe('joining and the radio', () => {
  it('takes the join state from the status before the network answer', () => {
    const fromView = { name: 'Home', state: 'waiting' };
    expect(joinOf(null, { join: fromView })).toBe(fromView);
    expect(joinOf({ network: { join: { name: 'Home', state: 'connected' } } }, { join: fromView }).state).toBe('connected');
    expect(joinOf(null, null)).toBeNull();
  });

  it.each([
    ['connected', ['on', 'Joined']],
    ['waiting', ['warn', 'Waiting']],
    ['failed', ['warn', 'Could not join']],
    ['', ['off', 'Not joined']]
  ])('join state %j has the badge %j', (state, badge) => {
    expect(joinBadge(state)).toEqual(badge);
  });

  it.each([
    ['linked, named', { radioLinked: true, radioName: 'ExpressLRS TX Backpack 1A', detail: 'Ready.' }, 'ExpressLRS TX Backpack 1A', ['on', 'Connected'], 'Ready.'],
    ['linked, unnamed', { radioLinked: true }, 'Radio connected', ['on', 'Connected'], '—'],
    ['on the pilot\'s Wi-Fi', { join: { name: 'Home' }, radioConflict: true }, 'Off while the Vevaruri is on your Wi-Fi', ['warn', 'Off'], '—'],
    ['in conflict', { radioConflict: true, radioAdvice: 'Move it.', join: { name: '' } }, 'Found, but out of reach', ['warn', 'Cannot connect'], '—'],
    ['looking', { detail: 'No radio.' }, 'Looking for your radio', ['off', 'Not found'], 'No radio.']
  ])('the radio %s', (_, network, label, badge, sub) => {
    const r = radioRow(network);
    expect(r).toMatchObject({ label, badge, sub });
  });

  it('has no radio row without a network section, and keeps the advice', () => {
    expect(radioRow(undefined)).toBeNull();
    expect(radioRow({ radioConflict: true, radioAdvice: 'Move it.' }).advice).toBe('Move it.');
  });
});

describe('sharing and reaching', () => {
  it('links the page origin and its QR image', () => {
    const link = viewerLink('http://192.168.4.1:8080');
    expect(link).toBe('http://192.168.4.1:8080/');
    expect(qrAddress(link)).toBe('/api/qr?url=http%3A%2F%2F192.168.4.1%3A8080%2F');
  });

  it('marks the address the page is on, and tells none from unknown', () => {
    const reach = { addresses: [{ ip: '192.168.4.1', url: 'http://192.168.4.1' }, { ip: '10.1.2.3', url: 'http://10.1.2.3' }] };
    expect(reachRows(reach, '10.1.2.3').map((a) => a.here)).toEqual([false, true]);
    expect(reachRows({ addresses: null }, 'x')).toBe('none');
    expect(reachRows(undefined, 'x')).toBe('unknown');
  });

  it.each([
    ['connected', 'Plugged into a network', ['on', 'Connected']],
    ['waiting', 'Plugged in, no address yet', ['warn', 'Waiting']],
    ['selfassigned', 'Plugged in, nothing handed out an address', ['warn', 'Direct only']],
    ['empty', 'Nothing plugged in', ['off', 'Empty']],
    ['unknown', 'Cannot tell what is plugged in', ['off', 'Unknown']]
  ])('a socket %s', (state, label, badge) => {
    expect(portView({ state })).toEqual({ label, badge });
  });
});

describe('asking "/api/ap" again after a lost answer', () => {
  afterEach(() => vi.useRealTimers());

  it('retries while the Vevaruri does not answer and hands on the first answer', async () => {
    vi.useFakeTimers();
    const answers = [{ ok: false, status: 0 }, { ok: false, status: 0 }, { ok: true, status: 200, data: { ssid: 'Test Field' } }];
    const read = vi.fn(async () => answers.shift());
    const done = vi.fn();
    const r = createApRecheck({ read, done, interval: 2000 });
    r.start();
    await vi.advanceTimersByTimeAsync(1999);
    expect(read).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(read).toHaveBeenCalledTimes(3);
    expect(done).toHaveBeenCalledWith({ ok: true, data: { ssid: 'Test Field' } });
    expect(r.running).toBe(false);
    await vi.advanceTimersByTimeAsync(10000);
    expect(read).toHaveBeenCalledTimes(3);
  });

  it('ends on a refusal, and stops for good when the page is left', async () => {
    vi.useFakeTimers();
    const done = vi.fn();
    const refused = createApRecheck({ read: async () => ({ ok: false, status: 401, message: 'x' }), done });
    refused.start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(done).toHaveBeenCalledWith({ ok: false });

    const read = vi.fn(async () => ({ ok: false, status: 0 }));
    const left = createApRecheck({ read, done: vi.fn() });
    left.start();
    await vi.advanceTimersByTimeAsync(4000);
    left.stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(read).toHaveBeenCalledTimes(2);
  });

  it('ignores an answer that arrives after it was stopped', async () => {
    vi.useFakeTimers();
    let resolve;
    const done = vi.fn();
    const r = createApRecheck({ read: () => new Promise((res) => (resolve = res)), done });
    r.start();
    await vi.advanceTimersByTimeAsync(2000);
    r.stop();
    resolve({ ok: true, status: 200, data: {} });
    await vi.advanceTimersByTimeAsync(0);
    expect(done).not.toHaveBeenCalled();
  });
});
