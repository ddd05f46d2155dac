import { describe, it, expect } from 'vitest';
import { gaugeFraction, gaugeTone } from '../arcGauge.js';
import {
  attitudeShown,
  headingDigits,
  compassLetter,
  attitudeLabel,
  pitchLadder,
  rollTicks,
  gauges,
  osdStrip,
  telemetryTile,
  streamTiles,
  stageAspect,
  toggleAllTargets,
  setTargetEnabled,
  anyRestreamOn,
  broadcastBadge,
  kindLabel,
  targetState,
  firstDisplay,
  scalingFor,
  presetsWith,
  scalingNote,
  bitrateNote,
  barHidden,
  rungUnits
} from './cockpit.js';

describe('the pitch numbers on a dial of any size', () => {
  it.each([
    // drawn px, at least this many px on screen
    [90, 10.5],
    [72, 10.5],
    [180, 10.5],
    [400, 18]
  ])('a %s px dial draws them at %s px or more', (px, least) => {
    expect((rungUnits(px) * px) / 200).toBeGreaterThanOrEqual(least - 1e-9);
  });
  it('leaves them out on a dial too small to hold them', () => {
    expect(rungUnits(71)).toBe(0);
    expect(rungUnits(40)).toBe(0);
  });
  it('keeps 9 units while the size is not known', () => {
    expect(rungUnits(0)).toBe(9);
    expect(rungUnits(undefined)).toBe(9);
  });
});

describe('attitude', () => {
  it.each([
    [359.4, '359', 'N'],
    [-90, '270', 'W'],
    [45, '045', 'N'],
    [135, '135', 'E'],
    [225, '225', 'S'],
    [0, '000', 'N'],
    [720.2, '000', 'N']
  ])('heading %s reads %s° %s', (deg, digits, letter) => {
    expect(headingDigits(deg)).toBe(digits);
    expect(compassLetter(deg)).toBe(letter);
  });

  it('holds pitch and roll while live and cages otherwise', () => {
    expect(attitudeShown(120, -200, true)).toEqual({ pitch: 90, roll: -180 });
    expect(attitudeShown(12, 30, false)).toEqual({ pitch: 0, roll: 0 });
    expect(attitudeLabel(10.4, -20.6, -90, true)).toBe('Attitude: pitch 10 degrees, roll -21 degrees, heading 270');
    expect(attitudeLabel(10, 10, 10, false)).toBe('Attitude unavailable — the flight controller is not sending it');
  });

  it('draws the ladder and the roll scale', () => {
    expect(pitchLadder.map((r) => [r.deg, r.y, r.half * 2, r.label])).toEqual([
      [-30, 178, 40, ''],
      [-20, 152, 68, '20'],
      [-10, 126, 40, ''],
      [10, 74, 40, ''],
      [20, 48, 68, '20'],
      [30, 22, 40, '']
    ]);
    expect(rollTicks.filter((t) => t.len === 9).map((t) => t.deg)).toEqual([-60, -30, 0, 30, 60]);
  });
});

describe('instrument gauges and read-outs', () => {
  const tone = (g) => gaugeTone(gaugeFraction(g.value, g.min, g.max, g.live), g.live, g.warnBelow, g.dangerBelow);
  it.each([
    [16.0, 'ok'],
    [14.0, 'warn'],
    [13.6, 'danger'],
    [12.0, 'danger']
  ])('battery %s V is %s', (v, want) => {
    const [batt] = gauges({ voltageV: v, have: { battery: true } });
    expect(tone(batt)).toBe(want);
  });

  it('gauges are off while their group is missing', () => {
    const gs = gauges({ voltageV: 16, batteryPct: 90, uplinkLq: 40, have: { link: true } });
    expect(gs.map((g) => [g.label, tone(g)])).toEqual([
      ['Batt', 'off'],
      ['Charge', 'off'],
      ['Uplink', 'danger']
    ]);
  });

  const LINK_ONLY = "Radio link up; the flight controller isn't reporting battery or GPS yet.";
  it.each([
    ['dashes for missing groups, and the link-only hint', { uplinkLq: 88, altM: 12, groundMs: 10, sats: 9, have: { link: true } },
      ['—', '—', 'ALT—', 'SPD—', 'LQ88', 'SAT—'], [['ALT', '—'], ['SPD', '—'], ['SAT', '—'], ['MODE', '—']], LINK_ONLY],
    ['every group', { voltageV: 15.24, batteryPct: 71, altM: 120, groundMs: 12.5, sats: 14, flightMode: 'ACRO', uplinkLq: 99,
      have: { battery: true, gps: true, link: true, mode: true } },
      ['15.2V', '71%', 'ALT120m', 'SPD45', 'LQ99', 'SAT14'], [['ALT', '120 m'], ['SPD', '45 km/h'], ['SAT', '14'], ['MODE', 'ACRO']], ''],
    ['a GPS without a fix beside a barometer: its height, marked, and no speed',
      { altM: 0, groundMs: 0, sats: 0, baroAltM: 87.4, uplinkLq: 92, have: { gps: true, baro: true, link: true } },
      ['—', '—', 'ALT87m baro', 'SPD—', 'LQ92', 'SAT0'], [['ALT (baro)', '87 m'], ['SPD', '—'], ['SAT', '0'], ['MODE', '—']], ''],
    ['a GPS without a fix and no barometer: no height, however high it says',
      { altM: 300, groundMs: 9, sats: 0, have: { gps: true } },
      ['—', '—', 'ALT—', 'SPD—', 'LQ—', 'SAT0'], [['ALT', '—'], ['SPD', '—'], ['SAT', '0'], ['MODE', '—']], '']
  ])('the text strip and the tile: %s', (_, t, strip, tile, hint) => {
    expect(osdStrip(t).map((x) => x.k + x.v)).toEqual(strip);
    expect(telemetryTile(t)).toEqual({ items: tile.map(([k, v]) => ({ k, v })), hint });
  });

  it.each([
    [{ width: 1920, height: 1080, fps: 59.94, bitrateMbps: 7.25, codec: 'HEVC' }, ['1920×1080', 'H.265', '60 fps', '7.3 Mb/s'], '1920 / 1080'],
    [{ codec: '' }, ['—', 'H.264', '— fps', '0.0 Mb/s'], '16 / 9'],
    [undefined, ['—', 'H.264', '— fps', '0.0 Mb/s'], '16 / 9']
  ])('stream tiles of %j', (s, want, aspect) => {
    const [res, fps, rate] = streamTiles(s);
    expect([res.v, res.sub, fps.v, rate.v]).toEqual(want);
    expect(stageAspect(s)).toBe(aspect);
  });
});

describe('restream', () => {
  const three = (on) => ['a', 'b', 'c'].map((id, i) => ({ id, name: id, url: 'rtmp://x', enabled: on[i], kind: 'rtmp' }));
  it.each([
    [[false, true, false], false],
    [[false, false, false], true],
    [[true, true, true], false]
  ])('toggling %j sets every target to %s', (on, want) => {
    const next = toggleAllTargets(three(on));
    expect(next.map((t) => t.enabled)).toEqual([want, want, want]);
    expect(next[0].url).toBe('rtmp://x');
  });

  it('one target on its own, and the any-on state', () => {
    const next = setTargetEnabled(three([false, false, false]), 'b', true);
    expect(next.map((t) => t.enabled)).toEqual([false, true, false]);
    expect(anyRestreamOn(next)).toBe(true);
    expect(anyRestreamOn(undefined)).toBe(false);
    expect(toggleAllTargets(undefined)).toEqual([]);
  });

  it.each([
    [{ enabled: false, url: 'x' }, [{ id: 't', state: 'error', lastErr: 'refused' }], ['off', 'Off'], '', ''],
    [{ enabled: true, url: '  ' }, [{ id: 't', state: 'live' }], ['warn', 'Needs URL'], '', ''],
    [{ enabled: true, url: '' }, [{ id: 't', state: 'error', lastErr: 'destination URL is empty' }], ['warn', 'Needs URL'], '', 'destination URL is empty'],
    [{ enabled: true, url: '' }, [], ['warn', 'Needs URL'], '', ''],
    [{ enabled: true, url: 'x' }, [], ['warn', 'Starting'], '', ''],
    [{ enabled: true, url: 'x' }, [{ id: 't', state: 'live', note: 'sending' }], ['on', 'Live'], 'sending', ''],
    [{ enabled: true, url: 'x' }, [{ id: 't', state: 'live', note: 'sending', restarts: 2 }], ['on', 'Live'], 'sending', 'reconnected 2×'],
    [{ enabled: true, url: 'x' }, [{ id: 't', state: 'connecting' }], ['warn', 'Connecting'], '', ''],
    [{ enabled: true, url: 'x' }, [{ id: 't', state: 'connecting', lastErr: 'timed out', note: 'again in 4 s' }], ['warn', 'Connecting'], 'again in 4 s', 'timed out'],
    [{ enabled: true, url: 'x' }, [{ id: 't', state: 'waiting' }], ['warn', 'Waiting'], '', ''],
    [{ enabled: true, url: 'x' }, [{ id: 't', state: 'error', lastErr: 'refused', note: 'n' }], ['off', 'Error'], 'n', 'refused'],
    [{ enabled: true, url: 'x' }, [{ id: 't', state: 'error', lastErr: '', note: 'n' }], ['off', 'Error'], 'n', ''],
    [{ enabled: true, url: 'x' }, [{ id: 'other', state: 'live' }], ['warn', 'Starting'], '', '']
  ])('target %j with runners %j', (t, runners, badge, line, reason) => {
    const s = targetState({ id: 't', ...t }, runners);
    expect(s.badge).toEqual(badge);
    expect(s.line).toBe(line);
    expect(s.reason).toBe(reason);
    // Shown as an error only once the runner has given up.
    expect(s.error).toBe(runners[0]?.state === 'error' && reason !== '');
  });

  it.each([
    ['rtmp', 'RTMP'],
    ['srt', 'SRT'],
    ['mpegts', 'MPEG-TS'],
    ['whip', 'whip']
  ])('kind %s is %s', (k, label) => expect(kindLabel(k)).toBe(label));
});

describe('broadcast and HDMI popovers', () => {
  it.each([
    [{ enabled: false, state: 'live' }, ['off', 'Off']],
    [{ enabled: true, state: 'live' }, ['on', 'Live']],
    [{ enabled: true, state: 'connecting' }, ['warn', 'Starting']],
    [{ enabled: true, state: 'waiting' }, ['warn', 'Waiting']],
    [{ enabled: true, state: 'error' }, ['off', 'Error']],
    [undefined, ['off', 'Off']]
  ])('broadcast %j', (b, want) => expect(broadcastBadge(b)).toEqual(want));

  it('bitrate notes', () => {
    expect(bitrateNote('1280×720', 6, 30, true)).toBe(
      'Efficient for 1280×720 is about 6 Mb/s; the cap is off, so this goes to 30 Mb/s. Resolution and the cap live on Video & Output.'
    );
    expect(bitrateNote('1920×1080', 12, 12, false)).toBe(
      'Capped at 12 Mb/s — the efficient rate for 1920×1080. Slide down for a weak uplink. Resolution and the cap live on Video & Output.'
    );
  });

  it('the scaling choice is stored per screen and keeps the others', () => {
    const displays = [
      { connected: false, fingerprint: 'old', name: 'Old' },
      { connected: true, fingerprint: 'fp1', name: '', connector: 'HDMI-A-1' }
    ];
    const d = firstDisplay(displays);
    expect(d.fingerprint).toBe('fp1');
    expect(firstDisplay([])).toBeNull();
    const presets = { other: { aspect: 'fill', name: 'TV' } };
    expect(scalingFor(presets, d)).toBe('Fit');
    const next = presetsWith(presets, d, 'Crop');
    expect(next).toEqual({ other: { aspect: 'fill', name: 'TV' }, fp1: { aspect: 'crop', name: 'HDMI-A-1' } });
    expect(scalingFor(next, d)).toBe('Crop');
    expect(presetsWith(undefined, { fingerprint: 'f', name: 'Mon' }, 'Fill')).toEqual({ f: { aspect: 'fill', name: 'Mon' } });
    expect(scalingNote('Crop')).toMatch(/^Crop fills the screen without distortion by trimming the edges\. Applies to the monitor/);
    expect(scalingNote('Fit')).toMatch(/^Fit shows everything/);
  });

  it.each([
    [true, '', false, false, true],
    [true, 'hdmi', false, false, false],
    [false, '', false, false, false],
    [true, '', true, false, false],
    [true, '', true, true, true]
  ])('idle=%s popover=%j narrow=%s fullscreen=%s: hidden %s', (idle, pop, narrow, fs, hidden) => {
    expect(barHidden(idle, pop, narrow, fs)).toBe(hidden);
  });
});
