import { describe, it, expect } from 'vitest';
import {
  clockTime, ageText, sinceLine, waitingMessage, embedMessage, grants, brandOf,
  standbyPlacement, standbyMedia, thumbRetryDelay, thumbRetryAddress, stillAddress,
  initialOutMark, clipMarksAround, sliderMax, lengthText, flightData
} from './format.js';

describe('times', () => {
  it('writes m:ss of the rounded value, never below 0', () => {
    const cases = [[0, '0:00'], [7, '0:07'], [59.4, '0:59'], [59.5, '1:00'], [187, '3:07'], [3725, '62:05'],
      [-3, '0:00'], [NaN, '0:00'], [undefined, '0:00']];
    for (const [v, want] of cases) expect(clockTime(v), String(v)).toBe(want);
  });

  it('words the age of the last picture in whole units, rounded down', () => {
    const cases = [[1, 'a moment ago'], [59, 'a moment ago'], [60, '1 minute ago'], [119, '1 minute ago'],
      [120, '2 minutes ago'], [3599, '59 minutes ago'], [3600, '1 hour ago'], [7200, '2 hours ago'],
      [86399, '23 hours ago'], [86400, '1 day ago'], [3 * 86400 + 5, '3 days ago']];
    for (const [v, want] of cases) expect(ageText(v), String(v)).toBe(want);
  });

  it('shows the since line only while offline with a positive age', () => {
    expect(sinceLine({ stream: { online: false }, visitor: { offlineSec: 59 } })).toBe('Last picture a moment ago');
    expect(sinceLine({ stream: { online: false }, visitor: { offlineSec: 3600 } })).toBe('Last picture 1 hour ago');
    expect(sinceLine({ stream: { online: true }, visitor: { offlineSec: 3600 } })).toBe('');
    expect(sinceLine({ visitor: { offlineSec: 0 } })).toBe('');
    expect(sinceLine(null)).toBe('');
  });
});

describe('waiting texts and grants', () => {
  it('picks the message: connecting while online, else the pilot message, else waiting', () => {
    expect(waitingMessage({ stream: { online: true }, visitor: { message: 'Lunch' } })).toBe('Connecting to the live feed…');
    expect(waitingMessage({ stream: { online: false }, visitor: { message: 'Lunch' } })).toBe('Lunch');
    expect(waitingMessage({ stream: {}, visitor: { message: '' } })).toBe('Waiting for the flight to start…');
    expect(waitingMessage(null)).toBe('Waiting for the flight to start…');
    expect(embedMessage({ visitor: { message: 'Lunch' } })).toBe('Lunch');
    expect(embedMessage(null)).toBe('Connecting to the live feed…');
    expect(embedMessage({ stream: { online: true }, visitor: { message: 'Lunch' } })).toBe('Connecting to the live feed…');
  });

  it('reads every grant as false unless the status says true', () => {
    expect(grants({})).toEqual({ library: false, photo: false, request: false });
    expect(grants({ can: { library: true, photo: 'yes' } })).toEqual({ library: true, photo: false, request: false });
  });

  it('falls back to the product name for an empty brand', () => {
    expect(brandOf({ brand: 'Skyline' })).toBe('Skyline');
    expect(brandOf({ brand: ' ' })).toBe('Dravel Vevaruri');
    expect(brandOf(null)).toBe('Dravel Vevaruri');
  });

  it('places the standby box on a 3 by 3 grid, at the bottom by default as the server', () => {
    expect(standbyPlacement('bottom-right')).toEqual({
      position: 'bottom-right', row: 3, col: 3, alignSelf: 'end', justifySelf: 'end', align: 'right'
    });
    expect(standbyPlacement('top-left')).toMatchObject({ row: 1, col: 1, alignSelf: 'start', align: 'left' });
    expect(standbyPlacement('left')).toMatchObject({ row: 2, col: 1, justifySelf: 'start', align: 'left' });
    expect(standbyPlacement('bottom')).toMatchObject({ row: 3, col: 2, justifySelf: 'center', align: 'center' });
    expect(standbyPlacement('middle')).toMatchObject({ position: 'bottom', row: 3, col: 2, align: 'center' });
    expect(standbyPlacement(undefined)).toMatchObject({ position: 'bottom' });
    expect(standbyMedia({ visitor: { standby: { mediaType: 'video' } } })).toBe('video');
    expect(standbyMedia({ visitor: { standby: { mediaType: 'gif' } } })).toBe('');
  });
});

describe('past flights', () => {
  it('retries thumbnails six times with growing pauses at ?try=n', () => {
    expect([1, 2, 3, 4, 5, 6].map(thumbRetryDelay)).toEqual([600, 1300, 2000, 2700, 3400, 4100]);
    expect(thumbRetryAddress('/api/viewer/thumb/a.mp4', 1)).toBe('/api/viewer/thumb/a.mp4?try=1');
    expect(thumbRetryAddress('/api/viewer/thumb/a.mp4?try=2', 3)).toBe('/api/viewer/thumb/a.mp4?try=3');
  });

  it('addresses stills by the encoded name with two decimals', () => {
    expect(stillAddress('flight 1#.mp4', 12.345)).toBe('/api/viewer/still/flight%201%23.mp4?t=12.35');
    expect(stillAddress('a.mp4', 3, true)).toBe('/api/viewer/still/a.mp4?t=3.00&save=1');
  });

  it('sets the opening marks and the clip marks inside the recording', () => {
    expect([0, 0.4, 4.6, 30, 600].map(initialOutMark)).toEqual([1, 1, 5, 10, 10]);
    expect(clipMarksAround(2, 30)).toEqual({ inSec: 0, outSec: 7 });
    expect(clipMarksAround(28, 30)).toEqual({ inSec: 23, outSec: 30 });
    expect(clipMarksAround(0, 0)).toEqual({ inSec: 0, outSec: 1 });
    expect(sliderMax(0)).toBe(1);
    expect(lengthText(0)).toBe('');
    expect(lengthText(75.4)).toBe('1:15');
  });
});

describe('flight data beside the picture', () => {
  const all = {
    online: true,
    have: { battery: true, gps: true, baro: true, attitude: true, mode: true, link: true },
    groundMs: 10, altM: 123, sats: 12, baroAltM: 98.6, voltageV: 15.84, batteryPct: 76, uplinkLq: 92
  };
  const have = (groups) => Object.fromEntries(['battery', 'gps', 'baro', 'attitude', 'mode', 'link'].map((g) => [g, groups.includes(g)]));
  const shown = (t) => flightData(t).map((i) => `${i.label} ${i.value}`);

  it.each([
    ['every group', all, ['Speed 36 km/h', 'Height 123 m', 'Battery 76% · 15.8 V', 'Signal 92%']],
    ['the link alone', { ...all, have: have(['link']) }, ['Signal 92%']],
    ['the barometer without GPS', { ...all, have: have(['baro', 'battery']) }, ['Height (baro) 99 m', 'Battery 76% · 15.8 V']],
    ['a battery without a charge reading', { ...all, batteryPct: 0, have: have(['battery']) }, ['Battery 15.8 V']],
    ['groups gone stale (attitude and mode only)', { ...all, have: have(['attitude', 'mode']) }, []],
    ['telemetry offline', { ...all, online: false }, []],
    ['the zeroed object of a viewer without the grant', { online: false, have: have([]), altM: 0 }, []],
    ['no telemetry at all', undefined, []]
  ])('%s', (_, t, want) => {
    expect(shown(t)).toEqual(want);
  });

  // Height keeps one reference while it is shown: GPS only with a fix,
  // else the barometer, named as such; speed only with a fix.
  const noFix = { ...all, sats: 0, altM: 0, groundMs: 0, baroAltM: 87 };
  it.each([
    ['a fix beside the barometer: GPS', all, ['Speed 36 km/h', 'Height 123 m']],
    ['GPS without a fix beside the barometer', noFix, ['Height (baro) 87 m']],
    ['GPS without a fix, no barometer', { ...noFix, have: have(['gps']) }, []],
    ['GPS gone, the barometer stays', { ...all, have: have(['baro']) }, ['Height (baro) 99 m']],
    ['a fix without a barometer', { ...all, have: have(['gps']) }, ['Speed 36 km/h', 'Height 123 m']],
    ['satellites unknown', { ...all, sats: undefined, have: have(['gps']) }, []]
  ])('height and speed: %s', (_, t, want) => {
    expect(shown(t).filter((s) => /^(Speed|Height)/.test(s))).toEqual(want);
  });

  it('the compact line: no signal, the charge alone, the barometer named in the value', () => {
    expect(flightData(all, true).map((i) => i.value)).toEqual(['36 km/h', '123 m', '76%']);
    expect(flightData({ ...noFix, batteryPct: 0 }, true).map((i) => i.value)).toEqual(['87 m baro', '15.8 V']);
  });
});
