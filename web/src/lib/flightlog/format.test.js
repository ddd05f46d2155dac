import { describe, it, expect } from 'vitest';
import {
  clock,
  startText,
  spokenDuration,
  countText,
  flightTags,
  eventSentence,
  flightFindings,
  angleText,
  unwrapYaw,
  yawWording,
  yawSummary,
  attitudeScale
} from './format.js';

describe('time texts', () => {
  it('writes clocks rounded down, minutes unpadded', () => {
    expect([0, 59999, 60000, 754321, 7200000].map(clock)).toEqual(['0:00', '0:59', '1:00', '12:34', '120:00']);
  });

  it.each([
    [1000, '1 second'],
    [45000, '45 seconds'],
    [60000, '1 minute'],
    [61000, '1 minute 1 second'],
    [125000, '2 minutes 5 seconds']
  ])('speaks %s ms as %s', (ms, text) => expect(spokenDuration(ms)).toBe(text));

  it('counts once, twice, then times', () => {
    expect([1, 2, 3].map(countText)).toEqual(['once', 'twice', '3 times']);
  });

  it('keeps a start time that is not a date as it is', () => {
    expect(startText('soon')).toBe('soon');
    expect(startText('2026-07-31T14:05:09.000+02:00')).toMatch(/05/);
  });

  it('tags a flight by what it recorded', () => {
    expect(flightTags({ haveLink: true, haveGps: true, haveFootage: true })).toEqual(['Signal', 'GPS', 'Footage']);
  });

  it('words the moments', () => {
    expect(eventSentence({ kind: 'picture', startMs: 0, endMs: 5000 })).toBe('Nothing on screen for 5 seconds.');
    expect(eventSentence({ kind: 'silent', startMs: 0, endMs: 61000 })).toBe(
      'No readings arrived for 1 minute 1 second — usually the radio losing the aircraft.'
    );
    expect(eventSentence({ kind: 'weak', startMs: 0, endMs: 2000, worstLq: 41 })).toBe('Link quality fell to 41% for 2 seconds.');
  });
});

const link = { worstLq: 80, worstDownlinkLq: 90, minTxPowerMw: 100, maxTxPowerMw: 100 };

describe('flightFindings', () => {
  it('reports two silent events with twice, the bad tone and no worst moment', () => {
    const f = flightFindings({ haveGps: true }, {
      link,
      video: { onlineMs: 1000 },
      events: [
        { kind: 'silent', startMs: 10000, endMs: 15000 },
        { kind: 'silent', startMs: 30000, endMs: 40000 }
      ]
    });
    expect(f[0]).toEqual({ tone: 'bad', text: 'Your signal went weak twice, 15 seconds in total.' });
  });

  it('names the worst weak moment from the flight origin', () => {
    const f = flightFindings({ haveGps: true }, {
      link,
      video: { onlineMs: 1000 },
      events: [
        { kind: 'weak', startMs: 65000, endMs: 67000, worstLq: 60 },
        { kind: 'weak', startMs: 95000, endMs: 96000, worstLq: 41 }
      ]
    }, 5000);
    expect(f[0]).toEqual({ tone: 'warn', text: 'Your signal went weak twice, 3 seconds in total. The worst moment was 41% at 1:30.' });
  });

  it('lists every finding in order', () => {
    const f = flightFindings(
      { haveGps: false, truncated: true },
      {
        link: { worstLq: 72, worstDownlinkLq: 55, minTxPowerMw: 25, maxTxPowerMw: 250 },
        video: { onlineMs: 5000, offlineMs: 12000 },
        battery: { startV: 16.8, endV: 14.234, usedMAh: 900 },
        events: [{ kind: 'picture', startMs: 0, endMs: 12000 }]
      }
    );
    expect(f.map((x) => x.tone)).toEqual(['good', 'info', 'info', 'bad', 'info', 'info', 'warn']);
    expect(f[0].text).toBe('Your control link held up for the whole flight — it never fell below 72%.');
    expect(f[1].text).toMatch(/dipped to 55%\./);
    expect(f[2].text).toMatch(/\(25–250 mW\)/);
    expect(f[3].text).toBe('The picture stopped once — 12 seconds of the flight with nothing on screen.');
    expect(f[4].text).toBe('Your pack went from 16.80 V to 14.23 V, using 900 mAh.');
    expect(f[5].text).toMatch(/did not report a position/);
    expect(f[6].text).toMatch(/^The very last moment/);
  });

  it('covers a flight without radio or video', () => {
    const f = flightFindings({ haveGps: true }, { video: { onlineMs: 0 }, battery: { startV: 4, endV: 3.9, usedMAh: 0 }, events: [] });
    expect(f.map((x) => x.tone)).toEqual(['info', 'info', 'info']);
    expect(f[0].text).toMatch(/^No signal readings on this flight/);
    expect(f[1].text).toMatch(/^There was no video/);
    expect(f[2].text).toBe('Your pack went from 4.00 V to 3.90 V.');
  });
});

describe('attitude wording', () => {
  it('writes angles rounded and signed', () => {
    expect([12.4, -3.6, 0, 0.4].map(angleText)).toEqual(['+12°', '-4°', '0°', '0°']);
  });

  it('unwraps yaw the shorter way round, across breaks', () => {
    expect(unwrapYaw([350, 10, null, 40, 300])).toEqual([0, 20, null, 50, -50]);
  });

  it('reads four left circles as 4.0 turns left', () => {
    const yaw = [];
    for (let i = 0; i <= 4 * 36; i++) yaw.push((((-i * 10) % 360) + 360) % 360);
    const totals = unwrapYaw(yaw);
    expect(totals.at(-1)).toBe(-1440);
    expect(yawSummary(totals)).toBe('4.0 turns left by the end · 4.0 turns of swing');
  });

  it.each([
    [30, 'where it started'],
    [-44, 'where it started'],
    [90, '90° right'],
    [-200.4, '200° left'],
    [720, '2.0 turns right']
  ])('words a total of %s', (t, text) => expect(yawWording(t)).toBe(text));

  it('summarises yaw without readings and with little turning', () => {
    expect(yawSummary([null])).toBe('over the flight');
    expect(yawSummary([0, 20, -10])).toBe('it barely turned');
  });

  it('scales pitch and roll to a multiple of 15, at least 15', () => {
    expect(attitudeScale({ minPitchDeg: -5, maxPitchDeg: 4, minRollDeg: -2, maxRollDeg: 1 })).toBe(15);
    expect(attitudeScale({ minPitchDeg: -31, maxPitchDeg: 20, minRollDeg: -44, maxRollDeg: 46 })).toBe(60);
    expect(attitudeScale(undefined)).toBe(15);
  });
});
