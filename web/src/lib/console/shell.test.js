import { describe, it, expect } from 'vitest';
import {
  navigation,
  consoleTitle,
  isCurrent,
  footLines,
  powerBanner,
  storageBanner,
  createSessionLook,
  lookFor,
  brandText
} from './shell.js';

describe('navigation and titles', () => {
  it('lists the sections in order, without Fleet', () => {
    expect(navigation.map((s) => s.section)).toEqual(['Operate', 'Content', 'Scale', 'Device']);
    const all = navigation.flatMap((s) => s.entries.map((e) => e.href));
    expect(all).toHaveLength(13);
    expect(all).not.toContain('/console/fleet');
  });

  it.each([
    ['/console/flight/', 'Flight View'],
    ['/console/fleet', 'Fleet'],
    ['/console/delivery/', 'Post & Delivery'],
    ['/console/', 'Console'],
    ['/console/constructor', 'Console'],
    ['/console/nowhere/deeper', 'Console']
  ])('%s is titled %s', (path, title) => {
    expect(consoleTitle(path)).toBe(title);
  });

  it('marks the current entry with trailing slashes ignored', () => {
    expect(isCurrent('/console/flight', '/console/flight/')).toBe(true);
    expect(isCurrent('/console/flight', '/console/flightlog/')).toBe(false);
  });
});

describe('sidebar', () => {
  it.each([
    [null, { host: 'dravel', line: '— · idle' }],
    [{ device: { host: 'vev', tempC: 41.6 }, stream: { online: true } }, { host: 'vev', line: '42°C · live' }],
    [{ device: { host: '', tempC: null } }, { host: 'dravel', line: '— · idle' }]
  ])('foot of %j', (status, want) => {
    expect(footLines(status)).toEqual(want);
  });

  it('brand falls back to the product name', () => {
    expect(brandText({ brand: '' })).toBe('Dravel Vevaruri');
    expect(brandText({ brand: 'Sky' })).toBe('Sky');
  });
});

describe('banners', () => {
  const base = { supported: true, healthy: false };
  it.each([
    [{ ...base, healthy: true, underVoltageNow: true }, null],
    [{ supported: false, healthy: false }, null],
    [{ ...base, underVoltageNow: true, throttledNow: true }, ['Power problem', /not delivering enough voltage/, true]],
    [{ ...base, throttledNow: true }, ['Power problem', /running slowly/, true]],
    [{ ...base, freqCappedNow: true, underVoltageSinceBoot: true }, ['Power warning', /running slowly/, false]],
    [{ ...base, underVoltageSinceBoot: true }, ['Power warning', /dropped too low earlier/, false]],
    [{ ...base, freqCappedSinceBoot: true }, ['Power warning', /had to slow down earlier/, false]],
    [{ ...base }, ['Power warning', /^$/, false]]
  ])('power %j', (power, want) => {
    const b = powerBanner(power);
    if (want === null) return expect(b).toBeNull();
    expect(b.title).toBe(want[0]);
    expect(b.text).toMatch(want[1]);
    expect(b.urgent).toBe(want[2]);
  });

  it.each([
    [{ level: 'ok', detail: 'x' }, null],
    [{ level: 'low', detail: '' }, null],
    [{ level: 'low', detail: 'Space is getting low' }, { title: 'Storage warning', text: 'Space is getting low', urgent: false }],
    [{ level: 'low5', detail: 'd' }, { title: 'Storage warning', text: 'd', urgent: true }],
    [{ level: 'full', detail: 'd' }, { title: 'Storage full', text: 'd', urgent: true }]
  ])('storage %j', (storage, want) => {
    expect(storageBanner(storage)).toEqual(want);
  });
});

describe('session look', () => {
  it('an address look holds until the page is reloaded', () => {
    const look = createSessionLook();
    expect(look.from('')).toBe('');
    expect(lookFor(look.current, 'cockpit')).toBe('cockpit');
    expect(lookFor(look.current, '')).toBe('protool');
    expect(look.from('?look=cockpit')).toBe('cockpit');
    expect(look.from('?look=neon')).toBe('cockpit');
    expect(look.from('')).toBe('cockpit');
    expect(lookFor(look.current, 'protool')).toBe('cockpit');
    expect(look.from('?look=protool')).toBe('protool');
  });
});
