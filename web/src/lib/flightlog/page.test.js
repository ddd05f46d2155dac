// The Flight Log page in jsdom against canned answers of "/api/flights",
// "/api/flights/<id>" and "/api/recordings". jsdom has no WebGL, so the
// "Flight path" tab shows its flat-map fallback.
import { describe, it, expect, afterEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import { render, cleanup } from '../testRender.js';
import FlightLogPage from '../../routes/console/flightlog/+page.svelte';
import { gpsSamples, statsOf, until, text } from './testFlights.js';

HTMLCanvasElement.prototype.getContext = () => null;

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const NEW = 'flight-20260801-101500.ndjson';
const OLD = 'flight-20260801-090000.ndjson';
const row = (id, more) => ({
  id,
  startedAt: '2026-08-01T10:15:00Z',
  durationMs: 40000,
  haveLink: true,
  haveBattery: true,
  haveGps: true,
  haveAttitude: true,
  haveFootage: true,
  truncated: false,
  ...more
});

function flights() {
  const withGps = gpsSamples(41);
  const noGps = gpsSamples(20, { gps: false, battery: false });
  const silent = {
    ...statsOf(noGps),
    events: [
      { kind: 'silent', startMs: noGps[2].tMs, endMs: noGps[5].tMs, recording: 'gone.mp4', offsetMs: 2000 },
      { kind: 'silent', startMs: noGps[9].tMs, endMs: noGps[11].tMs, recording: '', offsetMs: null }
    ]
  };
  return {
    '/api/flights': [row(NEW), row(OLD, { haveGps: false, haveBattery: false, startedAt: '2026-08-01T09:00:00Z', durationMs: 19000 })],
    ['/api/flights/' + NEW]: { flight: row(NEW), stats: { ...statsOf(withGps), battery: { startV: 16.8, endV: 16.4, usedMAh: 310 } }, samples: withGps, thinned: true },
    ['/api/flights/' + OLD]: { flight: row(OLD, { haveGps: false }), stats: silent, samples: noGps, thinned: false },
    '/api/recordings': [{ name: 'other.mp4', url: '/x' }]
  };
}

// Answers by path: an object is served as JSON, a number as that refusal, an Error as no answer.
function serve(answers) {
  const asked = [];
  vi.stubGlobal('fetch', async (path) => {
    asked.push(path);
    const a = answers[path];
    if (a instanceof Error) throw a;
    if (typeof a === 'number') return new Response('', { status: a });
    if (a === undefined) return new Response('not found', { status: 404 });
    return new Response(JSON.stringify(a), { headers: { 'content-type': 'application/json' } });
  });
  return asked;
}


const buttonNamed = (el, name) => [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
const tabs = (el) => [...el.querySelectorAll('.tabs')[0].querySelectorAll('button')].map((b) => b.textContent.trim());
const click = (b) => {
  b.click();
  flushSync();
};

describe('flight log page', () => {
  it('lists the flights, opens the newest and shows its findings, tabs and moments', async () => {
    const asked = serve(flights());
    const el = render(FlightLogPage);
    expect(text(el)).toContain('Loading…');
    await until('the newest flight', () => el.querySelector('.findings'));
    expect(asked).toEqual(['/api/flights', '/api/flights/' + NEW]);
    const list = [...el.querySelectorAll('button.flight')];
    expect(list.map((b) => [b.dataset.id, b.getAttribute('aria-pressed')])).toEqual([
      [NEW, 'true'],
      [OLD, 'false']
    ]);
    expect(list[1].querySelector('.dur').textContent).toBe('0:19');
    expect([...list[1].querySelectorAll('.tag')].map((t) => t.textContent)).toEqual(['Signal', 'Attitude', 'Footage']);
    expect(text(el)).toContain('0:40 in the air.');
    const findings = [...el.querySelectorAll('.findings li')].map((li) => [li.dataset.tone, li.textContent]);
    expect(findings).toContainEqual(['warn', 'Your signal went weak once, 3 seconds in total. The worst moment was 55% at 0:20.']);
    expect(findings).toContainEqual(['info', 'Your pack went from 16.80 V to 16.40 V, using 310 mAh.']);
    expect(tabs(el)).toEqual(['Timeline', 'Signal', 'Attitude', 'Flight path']);
    expect(text(el)).toContain('The worst reading in each slice is the one kept');
    const moment = el.querySelector('.moments li');
    expect(text(moment)).toContain('0:20 Weak signal');
    expect(moment.querySelector('.sentence').textContent).toBe('Link quality fell to 55% for 3 seconds.');

    // The flight path: no WebGL here, so the flat map with its line; then the flat map by choice.
    click(buttonNamed(el, 'Flight path'));
    expect(text(el)).toContain("This browser can't show the 3-D view, so here is the flat map — same flight, same data.");
    click(buttonNamed(el, 'Flat map'));
    expect(el.querySelector('[data-testid=flat-map]')).not.toBeNull();
    expect(text(el)).not.toContain("This browser can't show the 3-D view");
  });

  it('opening another flight resets the tab; without GPS there is no flight path; a vanished recording says so', async () => {
    serve(flights());
    const el = render(FlightLogPage);
    await until('the newest flight', () => el.querySelector('.findings'));
    click(buttonNamed(el, 'Attitude'));
    click(el.querySelector(`button.flight[data-id="${OLD}"]`));
    await until('the older flight', () => text(el).includes('did not report a position'));
    expect(tabs(el)).toEqual(['Timeline', 'Signal', 'Attitude']);
    expect(el.querySelector('.tabs button[aria-pressed=true]').textContent).toBe('Timeline');
    const weak = [...el.querySelectorAll('.findings li')].find((li) => li.textContent.startsWith('Your signal went weak'));
    expect(weak.dataset.tone).toBe('bad');
    expect(weak.textContent).toBe('Your signal went weak twice, 5 seconds in total.');
    // Only the moment with footage offers to watch it.
    const watch = el.querySelectorAll('.moments button.watch');
    expect(watch).toHaveLength(1);
    click(watch[0]);
    await until('the missing recording', () => text(el).includes('That recording is no longer on the card.'));
    click(el.querySelector('button[aria-label=Close]'));
    expect(el.querySelector('[data-testid=watch-modal]')).toBeNull();
  });

  it.each([
    ['a refused list', { '/api/flights': 500 }, 'The Vevaruri would not list your flights.'],
    ['no answer', { '/api/flights': new TypeError('offline') }, 'Could not reach the Vevaruri.'],
    ['no flights', { '/api/flights': [] }, 'No flights yet. A flight starts recording the moment your video feed or your radio comes up'],
    ['a flight that will not open', { '/api/flights': [row(NEW)], ['/api/flights/' + NEW]: 500 }, 'That flight could not be opened.']
  ])('shows %s', async (_, answers, sentence) => {
    serve(answers);
    const el = render(FlightLogPage);
    await until(sentence, () => text(el).includes(sentence));
    expect(text(el)).not.toContain('Loading…');
  });
});
