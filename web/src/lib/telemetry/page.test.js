import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import { render, cleanup, FakeSource } from '../testRender.js';
import TelemetryPage from '../../routes/console/telemetry/+page.svelte';

HTMLCanvasElement.prototype.getContext = () => null;

beforeEach(() => vi.stubGlobal('EventSource', FakeSource));
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const fix = (lat, lon) => ({ online: true, hasGps: true, lat, lon, sats: 9, have: { gps: true, link: true } });
const points = (el) => Number(el.querySelector('canvas.track').dataset.points);

describe('telemetry page', () => {
  it('while silent, names the radio conflict and keeps listening', () => {
    const el = render(TelemetryPage, {});
    FakeSource.last.send({
      telemetry: { online: false, have: {} },
      network: { radioConflict: true, detail: 'Your radio is on another channel.', radioAdvice: 'Move it to channel 6.' }
    });
    expect(el.querySelector('strong').textContent).toBe('Your radio is on another channel.');
    expect(el.textContent).toContain('Move it to channel 6.');
    expect(el.textContent).toContain('No telemetry — listening on UDP :14550…');
    expect(el.textContent).toContain('No GPS yet — the track draws itself once the aircraft reports a fix.');
    expect(el.textContent).toContain('Attitude not reported');
  });

  it('follows the fixes of every status message, skips 0,0 and resets', () => {
    const el = render(TelemetryPage, {});
    FakeSource.last.send({ telemetry: fix(0, 0) });
    expect(el.querySelector('canvas.track').dataset.home).toBe('');
    FakeSource.last.send({ telemetry: fix(46.5, 7.25) });
    FakeSource.last.send({ telemetry: fix(46.5, 7.25) });
    FakeSource.last.send({ telemetry: fix(46.6, 7.25) });
    expect(el.querySelector('canvas.track').dataset.home).toBe('46.5,7.25');
    expect(points(el)).toBe(2);
    expect(el.textContent).toContain('Satellites');
    [...el.querySelectorAll('button')].find((b) => b.textContent === 'Reset track').click();
    flushSync();
    expect(points(el)).toBe(0);
    expect(el.querySelector('canvas.track').dataset.home).toBe('');
  });
});
