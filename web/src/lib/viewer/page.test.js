import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import ViewerPage from '../../routes/+page.svelte';
import { FakeSource } from '../testRender.js';

HTMLCanvasElement.prototype.getContext = () => null;

let page = null;
let target = null;
beforeEach(() => {
  vi.stubGlobal('EventSource', FakeSource);
  vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ setupRequired: false, authenticated: false })));
  target = document.createElement('div');
  document.body.appendChild(target);
  page = mount(ViewerPage, { target });
  flushSync();
});
afterEach(() => {
  unmount(page);
  target.remove();
  vi.unstubAllGlobals();
});

const buttons = () => [...target.querySelectorAll('button')].map((b) => b.textContent.trim());
const base = { brand: 'Skyline', accent: '#22aa88', stream: { online: false }, visitor: { message: '' } };

describe('viewer page', () => {
  it('shows neither action button without `can`, and takes its title and theme from the status', () => {
    FakeSource.last.send({ ...base, visitor: { message: 'The pilot is not sharing the live picture right now.' } });
    expect(target.textContent).toContain('The pilot is not sharing the live picture right now.');
    expect(buttons()).not.toContain('Save photo');
    expect(buttons()).not.toContain('Past flights');
    expect(buttons()).toContain('Have a code?');
    expect(document.title).toBe('Skyline');
    expect(document.documentElement.getAttribute('data-brand')).toBeTruthy();
    expect(document.documentElement.getAttribute('data-preset')).toBe('protool');
    expect(target.querySelector('a[href="/console"]').getAttribute('aria-label')).toBe('Owner sign-in');
    expect(target.querySelector('button[aria-label="Toggle full screen"]').title).toBe('Full screen');
  });

  it('offers "Past flights" with the library grant alone, "Save photo" only with photo while live', () => {
    FakeSource.last.send({ ...base, can: { library: true, photo: false, request: false } });
    expect(buttons()).toContain('Past flights');
    expect(buttons()).not.toContain('Save photo');

    FakeSource.last.send({ ...base, can: { library: false, photo: true, request: false } });
    expect(buttons()).not.toContain('Save photo'); // not while offline
    FakeSource.last.send({ ...base, stream: { online: true }, can: { library: false, photo: true, request: false } });
    expect(buttons()).toContain('Save photo');
    expect(target.querySelector('video')).not.toBeNull();
    // the player is starting: the connecting line, and no code entry yet
    expect(target.textContent).toContain('Connecting to the live feed…');
    expect(buttons()).not.toContain('Have a code?');
  });

  it('saves a live photo through a download and stays; a refusal shows the server sentence', async () => {
    const answers = [
      () => new Response(new Uint8Array([0xff, 0xd8, 0xff]), {
        headers: { 'content-type': 'image/jpeg', 'content-disposition': 'attachment; filename="dravel-1.jpg"' }
      }),
      () => new Response('Busy taking another picture — try that again in a moment.\n', { status: 503 })
    ];
    const asked = [];
    vi.stubGlobal('fetch', async (url) => {
      if (String(url).startsWith('/api/snapshot.jpg')) {
        asked.push(url);
        return answers.shift()();
      }
      return new Response(JSON.stringify({ setupRequired: false, authenticated: false }));
    });
    const clicked = [];
    vi.stubGlobal('URL', Object.assign(class extends URL {}, { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} }));
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function () {
      clicked.push(this.download);
    });
    const settle = async () => {
      for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
      flushSync();
    };
    const live = { ...base, stream: { online: true }, can: { library: false, photo: true, request: false } };
    FakeSource.last.send(live);
    const press = () => [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save photo').click();

    press();
    await settle();
    expect(asked).toEqual(['/api/snapshot.jpg?save=1']);
    expect(clicked).toEqual(['dravel-1.jpg']);
    expect(target.querySelector('.saved[role=status]')?.textContent).toBe('Saved to your photos.');

    press();
    await settle();
    expect(clicked.length).toBe(1);
    expect(target.querySelector('.saved[role=alert]')?.textContent).toBe(
      'Busy taking another picture — try that again in a moment.'
    );
    expect(target.textContent).not.toContain('Saved to your photos.');
    click.mockRestore();
  });

  it('shows the flight data beside the picture while the telemetry is online, and nothing for a zeroed object', () => {
    const tele = {
      online: true,
      have: { battery: true, gps: true, baro: false, attitude: true, mode: false, link: true },
      groundMs: 10, altM: 123, sats: 9, voltageV: 15.8, batteryPct: 76, uplinkLq: 92
    };
    const readout = () => [...target.querySelectorAll('[data-flight-data] .item')].map((i) => `${i.querySelector('dt').textContent} ${i.querySelector('dd').textContent}`);
    FakeSource.last.send({ ...base, stream: { online: true }, telemetry: tele });
    flushSync();
    expect(readout()).toEqual(['Speed 36 km/h', 'Height 123 m', 'Battery 76% · 15.8 V', 'Signal 92%']);
    // a group gone stale drops out
    FakeSource.last.send({ ...base, stream: { online: true }, telemetry: { ...tele, have: { ...tele.have, gps: false } } });
    flushSync();
    expect(readout()).toEqual(['Battery 76% · 15.8 V', 'Signal 92%']);
    // the grant leaves it out: a zeroed object
    FakeSource.last.send({ ...base, stream: { online: true }, telemetry: { online: false, have: {}, altM: 0 } });
    flushSync();
    expect(target.querySelector('[data-flight-data]')).toBeNull();
  });
});

describe('viewer page seen by the owner', () => {
  it('leaves the flight data out while the viewer setting does, as viewers see it', async () => {
    unmount(page);
    target.remove();
    const answers = {
      '/api/auth/status': { setupRequired: false, authenticated: true, name: 'pilot' },
      '/api/viewer/access': { settings: { watch: 'open', telemetry: 'off' }, controls: [] }
    };
    const asked = [];
    vi.stubGlobal('fetch', async (url) => {
      asked.push(String(url));
      return new Response(JSON.stringify(answers[String(url)] ?? {}));
    });
    target = document.createElement('div');
    document.body.appendChild(target);
    page = mount(ViewerPage, { target });
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect(asked).toContain('/api/viewer/access');
    const tele = { online: true, have: { gps: true }, altM: 123, sats: 9, groundMs: 0 };
    FakeSource.last.send({ ...base, stream: { online: true }, telemetry: tele });
    flushSync();
    expect(target.querySelector('[data-flight-data]')).toBeNull();
    // the setting changes while the page is open: the next events follow it
    const reads = () => asked.filter((u) => u === '/api/viewer/access').length;
    for (const [state, shown] of [['invited', true], ['off', false], ['open', true]]) {
      answers['/api/viewer/access'] = { settings: { watch: 'open', telemetry: state }, controls: [] };
      const before = reads();
      FakeSource.last.send({ ...base, time: state, stream: { online: true }, telemetry: tele });
      for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
      flushSync();
      expect(reads()).toBeGreaterThan(before);
      expect(!!target.querySelector('[data-flight-data]'), state).toBe(shown);
    }
  });
});
