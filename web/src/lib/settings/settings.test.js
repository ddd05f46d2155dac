import { describe, it, expect, vi } from 'vitest';
import { correctOutput, createCorrector, bitrateForResolution, broadcastRow } from './output.js';
import { splashRefusal, isVideoFile, progressPercent, splashButton, sendWithProgress, PICTURE_TOO_LARGE, VIDEO_TOO_LARGE, FILE_NOT_USED, UPLOAD_INTERRUPTED, UPLOAD_CANCELLED } from './upload.js';
import {
  CHIPS,
  newTargetId,
  targetFromChip,
  isBranded,
  updateTarget,
  removeTarget,
  removeQuestion,
  sendingLine,
  targetNote,
  targetTrouble,
  liveHost,
  liveAddresses,
  mqttBadge,
  mqttPrefix,
  usernameFields
} from './destinations.js';

const MB = 1024 * 1024;

describe('output correction', () => {
  it.each([
    ['no source, saved 1080p at 12', { resolution: '1920×1080', bitrate: 12, uncapped: false }, {}, '1920×1080', 12, ''],
    [
      '720p source with saved 1080p',
      { resolution: '1920×1080', bitrate: 12, uncapped: false },
      { width: 1280, height: 720 },
      '1280×720',
      6,
      'Your saved setting was 1920×1080 at 12 Mb/s, and has been corrected to 1280×720 at 6 Mb/s — 1920×1080 is bigger than the picture your goggles are sending (1280×720), and scaling past the source adds no detail, only upload; 12 Mb/s is above the 6 Mb/s recommended for 1280×720, and the cap below is on.'
    ],
    ['bitrate 0', { resolution: '1920×1080', bitrate: 0, uncapped: false }, {}, '1920×1080', 12, /^Your saved setting was 1920×1080 at 0 Mb\/s, and has been corrected to 1920×1080 at 12 Mb\/s — /],
    ['bitrate NaN', { resolution: '1280×720', bitrate: NaN, uncapped: false }, {}, '1280×720', 6, /corrected to 1280×720 at 6 Mb\/s/],
    ['bitrate not a number', { resolution: '1280×720', bitrate: 'fast', uncapped: true }, {}, '1280×720', 6, /not a usable number/],
    [
      'uncapped 45',
      { resolution: '1920×1080', bitrate: 45, uncapped: true },
      {},
      '1920×1080',
      30,
      'Your saved setting was 1920×1080 at 45 Mb/s, and has been corrected to 1920×1080 at 30 Mb/s — 45 Mb/s is more than this console offers (30 Mb/s).'
    ],
    // A value inside the limits is only rounded, up or down, and says so.
    ['5.6 rounds up', { resolution: '1280×720', bitrate: 5.6, uncapped: false }, {}, '1280×720', 6, /— this console sets the bitrate in whole Mb\/s, so 5\.6 is rounded to 6\.$/],
    ['12.4 rounds down', { resolution: '1920×1080', bitrate: 12.4, uncapped: false }, {}, '1920×1080', 12, /— this console sets the bitrate in whole Mb\/s, so 12\.4 is rounded to 12\.$/],
    ['1.4 is below the least', { resolution: '1920×1080', bitrate: 1.4, uncapped: false }, {}, '1920×1080', 2, /— 1\.4 Mb\/s is below the 2 Mb\/s this console offers at the least\.$/],
    ['6.6 is above the cap', { resolution: '1280×720', bitrate: 6.6, uncapped: false }, {}, '1280×720', 6, /— 6\.6 Mb\/s is above the 6 Mb\/s recommended for 1280×720, and the cap below is on\.$/],
    ['uncapped 25 stays', { resolution: '1920×1080', bitrate: 25, uncapped: true }, { width: 1920, height: 1080 }, '1920×1080', 25, ''],
    ['unknown size with no source', { resolution: '2560×1440', bitrate: 18, uncapped: false }, {}, '1920×1080', 12, /2560×1440 is more than this Vevaruri's encoder can produce; 18 Mb\/s is above the 12 Mb\/s recommended/],
    ['small source offers its own size', { resolution: '1280×720', bitrate: 6, uncapped: false }, { width: 640, height: 480 }, '640×480', 6, /bigger than the picture your goggles are sending \(640×480\)/]
  ])('%s', (_, saved, source, res, bitrate, notice) => {
    const c = correctOutput(saved, source);
    expect(c.resolution).toBe(res);
    expect(c.bitrate).toBe(bitrate);
    expect(c.changed).toBe(notice !== '');
    if (typeof notice === 'string') expect(c.notice).toBe(notice);
    else expect(c.notice).toMatch(notice);
  });

  it('writes once per distinct saved value and never while a save error shows', () => {
    const k = createCorrector();
    const saved = { resolution: '1920×1080', bitrate: 12, uncapped: false };
    const src = { width: 1280, height: 720 };
    expect(k.consider(saved, src, 'A change did not reach the Vevaruri')).toBeNull();
    expect(k.consider(saved, src, '')).toMatchObject({ resolution: '1280×720', bitrate: 6 });
    // The refused save brings the same server value back: no second write.
    expect(k.consider(saved, src, '')).toBeNull();
    // A different saved value is corrected once too.
    expect(k.consider({ ...saved, bitrate: 40 }, src, '')).toMatchObject({ bitrate: 6 });
    // Nothing to correct: nothing written.
    expect(k.consider({ resolution: '1280×720', bitrate: 6, uncapped: false }, src, '')).toBeNull();
  });

  it('a new resolution takes the recommended bitrate, or keeps it within the cap when uncapped', () => {
    expect(bitrateForResolution('1280×720', 25, false)).toBe(6);
    expect(bitrateForResolution('1280×720', 25, true)).toBe(25);
    expect(bitrateForResolution('1920×1080', 45, true)).toBe(30);
  });

  it.each([
    [{ enabled: false, state: 'live' }, ['off', 'Off'], /^Live · /],
    [{ enabled: true, state: 'live', width: 1280, height: 720, bitrate: 6 }, ['on', 'Live'], /^Live · 1280×720 · 6 Mb\/s \(HW\)$/],
    [{ enabled: true, state: 'waiting' }, ['warn', 'Waiting'], /^Waiting for a picture from the goggles\. Nothing is wrong/],
    [{ enabled: true, state: 'waiting', auto: true }, ['warn', 'Waiting'], /^Waiting for a picture from the goggles — running because a destination/],
    [{ enabled: true, state: 'error', lastErr: 'encoder gone' }, ['off', 'Error'], /^Starts a second HW-encoded feed/]
  ])('broadcast row %o', (b, badge, sub) => {
    const r = broadcastRow(b);
    expect(r.badge).toEqual(badge);
    expect(r.sub).toMatch(sub);
    expect(r.error).toBe(b.state === 'error' ? 'encoder gone' : '');
  });
});

describe('splash upload', () => {
  it.each([
    ['13 MB picture refused', { name: 'sky.jpg', type: 'image/jpeg', size: 13 * MB }, PICTURE_TOO_LARGE],
    ['12 MB picture accepted', { name: 'sky.png', type: 'image/png', size: 12 * MB }, ''],
    ['13 MB video accepted', { name: 'intro.mp4', type: 'video/mp4', size: 13 * MB }, ''],
    ['13 MB video by name only', { name: 'INTRO.MKV', type: '', size: 13 * MB }, ''],
    ['over 1 GB video refused', { name: 'long.mov', type: '', size: 1073741825 }, VIDEO_TOO_LARGE],
    ['1 GB video accepted', { name: 'long.ts', type: 'video/mp2t', size: 1073741824 }, '']
  ])('%s', (_, file, refusal) => {
    expect(splashRefusal(file)).toBe(refusal);
  });

  it('tells videos by type or by name', () => {
    expect(isVideoFile({ name: 'x.bin', type: 'video/webm' })).toBe(true);
    for (const ext of ['mp4', 'MOV', 'm4v', 'webm', 'mkv', 'ts', 'mts', 'm2ts', 'avi', 'flv']) expect(isVideoFile({ name: `a.${ext}`, type: '' })).toBe(true);
    expect(isVideoFile({ name: 'a.webp', type: 'image/webp' })).toBe(false);
    expect(isVideoFile({ name: 'hosts', type: '' })).toBe(false);
  });

  it('progress stays below 100 until the answer', () => {
    expect(progressPercent(0, 100)).toBe(0);
    expect(progressPercent(505, 1000)).toBe(51);
    expect(progressPercent(1000, 1000)).toBe(99);
    expect(progressPercent(5, 0)).toBe(0);
    expect(splashButton('uploading', 42, false)).toBe('Uploading 42%…');
    expect(splashButton('processing', 99, true)).toBe('Processing…');
    expect(splashButton('', 0, true)).toBe('Replace…');
    expect(splashButton('', 0, false)).toBe('Upload…');
  });

  // A stand-in request that ends the way a test says.
  function fakeXHR(end) {
    return class {
      upload = {};
      open(method, url) {
        this.method = method;
        this.url = url;
      }
      send(body) {
        this.upload.onprogress?.({ lengthComputable: true, loaded: body.size / 2, total: body.size });
        this.upload.onload?.();
        end(this);
      }
    };
  }
  it.each([
    ['2xx', (x) => ((x.status = 204), (x.responseText = ''), x.onload()), { ok: true }],
    ['refusal with text', (x) => ((x.status = 415), (x.responseText = 'unsupported file\n'), x.onload()), { ok: false, message: 'unsupported file' }],
    ['refusal without text', (x) => ((x.status = 500), (x.responseText = ' '), x.onload()), { ok: false, message: FILE_NOT_USED }],
    ['network failure', (x) => x.onerror(), { ok: false, message: UPLOAD_INTERRUPTED }],
    ['abort', (x) => x.onabort(), { ok: false, message: UPLOAD_CANCELLED }]
  ])('send ends: %s', async (_, end, want) => {
    const seen = [];
    const sent = vi.fn();
    const r = await sendWithProgress('/api/standby/media', { size: 200 }, { XHR: fakeXHR(end), onProgress: (p) => seen.push(p), onSent: sent });
    expect(r).toEqual(want);
    expect(seen).toEqual([50]);
    expect(sent).toHaveBeenCalledOnce();
  });
});

describe('restream targets', () => {
  it('a chip makes a disabled, branded target with an empty key', () => {
    const yt = targetFromChip(CHIPS[0], { crypto: { randomUUID: () => 'uuid-1' } });
    expect(yt).toEqual({ id: 'uuid-1', kind: 'rtmp', name: 'YouTube', url: CHIPS[0].url, key: '', enabled: false, branded: true });
    expect(CHIPS.map((c) => c.label)).toEqual(['YouTube', 'Facebook', 'Twitch', 'Custom RTMP', 'SRT', 'MPEG-TS']);
    expect(CHIPS.map((c) => c.kind)).toEqual(['rtmp', 'rtmp', 'rtmp', 'rtmp', 'srt', 'mpegts']);
    expect(CHIPS[1].url).toMatch(/^rtmps:\/\/.*:443\//);
  });

  it.each([
    ['no crypto at all', { crypto: undefined }],
    ['crypto without randomUUID (plain http)', { crypto: { getRandomValues: () => {} } }],
    ['randomUUID that throws', { crypto: { randomUUID: () => { throw new Error('insecure'); } } }]
  ])('id fallback: %s', (_, env) => {
    let r = 0;
    const id = newTargetId({ ...env, now: () => 1700000000000, random: () => ((r += 7) % 36) / 36 });
    expect(id).toMatch(/^d[0-9a-z]+$/);
    expect(id.startsWith('d' + (1700000000000).toString(36))).toBe(true);
    const t = targetFromChip(CHIPS[4], env);
    expect(t.id).toMatch(/^d[0-9a-z]{12,}$/);
    expect(t.id).not.toBe(targetFromChip(CHIPS[4], env).id);
  });

  it('edits, removal and texts', () => {
    const list = [
      { id: 'a', name: 'Main', kind: 'rtmp', enabled: true, url: 'rtmp://x' },
      { id: 'b', name: '  ', kind: 'srt', enabled: false, branded: false }
    ];
    expect(isBranded(list[0])).toBe(true);
    expect(isBranded(list[1])).toBe(false);
    expect(updateTarget(list, 'b', { url: 'srt://h:1' })[1]).toMatchObject({ id: 'b', url: 'srt://h:1', branded: false });
    expect(updateTarget(list, 'b', { url: 'srt://h:1' })[0]).toBe(list[0]);
    expect(removeTarget(list, 'a').map((t) => t.id)).toEqual(['b']);
    expect(removeQuestion(list[0])).toBe('Remove Main? Its stream key goes with it. This cannot be undone.');
    expect(removeQuestion(list[1])).toBe('Remove this destination? Its stream key goes with it. This cannot be undone.');
    expect(sendingLine(list[0], undefined)).toBe('Will send: Branded broadcast version');
    expect(sendingLine(list[0], { source: 'pilot' })).toBe('Sending: Plain pilot feed');
    expect(sendingLine(list[1], undefined)).toBe('Will send: Plain pilot feed');
    const waiting = { state: 'waiting', note: 'Waiting for the branded feed.' };
    expect(targetNote(list[0], waiting, { state: 'error' })).toBe('Waiting for the branded feed. The broadcast version is not starting — see Video & Output for the reason.');
    expect(targetNote(list[0], waiting, { state: 'waiting' })).toBe('Waiting for the branded feed. No picture is arriving from the goggles yet.');
    expect(targetNote(list[1], waiting, { state: 'error' })).toBe('');
    expect(targetTrouble(list[0], { state: 'error', lastErr: 'Connection refused', restarts: 3 })).toBe('Connection refused');
    expect(targetTrouble(list[0], { state: 'connecting', lastErr: 'Connection refused', restarts: 3 })).toBe('Connection refused');
    expect(targetTrouble(list[0], { state: 'connecting', lastErr: '', restarts: 0 })).toBe('');
    expect(targetTrouble(list[0], { state: 'live', lastErr: 'Connection refused', restarts: 3 })).toBe('reconnected 3×');
    expect(targetTrouble(list[0], { state: 'live', restarts: 0 })).toBe('');
  });
});

describe('live addresses and MQTT', () => {
  it('names the device ip, else its host, else the page host', () => {
    expect(liveHost({ ip: '192.168.4.1', host: 'dravel' }, 'page')).toBe('192.168.4.1');
    expect(liveHost({ ip: '', host: 'dravel' }, 'page')).toBe('dravel');
    expect(liveHost(undefined, 'page')).toBe('page');
    expect(liveAddresses('h', false)).toEqual([
      ['WebRTC preview', 'http://h:8889/dravel'],
      ['HLS', 'http://h:8888/dravel/index.m3u8'],
      ['RTSP', 'rtsp://h:8554/dravel']
    ]);
    expect(liveAddresses('h', true).slice(3)).toEqual([
      ['Broadcast · WebRTC', 'http://h:8889/broadcast'],
      ['Broadcast · RTSP', 'rtsp://h:8554/broadcast']
    ]);
  });

  it.each([
    ['pilot', { username: 'pilot' }],
    ['', { username: '', password: '' }],
    ['   ', { username: '', password: '' }],
    [undefined, { username: '', password: '' }]
  ])('user name %j writes %o', (name, want) => {
    expect(usernameFields(name)).toEqual(want);
  });

  it('badge and prefix', () => {
    expect(mqttBadge(false, 'connected')).toEqual(['off', 'Off']);
    expect(mqttBadge(true, 'connected')).toEqual(['on', 'Connected']);
    expect(mqttBadge(true, 'error')).toEqual(['off', 'Error']);
    expect(mqttBadge(true, 'connecting')).toEqual(['warn', 'Connecting']);
    expect(mqttPrefix('  ')).toBe('dravel');
    expect(mqttPrefix(' fleet/7 ')).toBe('fleet/7');
  });
});

describe('branding and display lists', async () => {
  const { positionName, overlayBranch, PRESET_MESSAGES } = await import('./branding.js');
  const { displaySub, savedScreens, presetsWithout } = await import('./display.js');

  it('names the message position; anything else is "Centre"', () => {
    expect(positionName('bottom-right')).toBe('Bottom right');
    expect(positionName('middle')).toBe('Centre');
    expect(PRESET_MESSAGES[0]).toBe('Waiting for the flight to start…');
  });

  it.each([
    [{ state: 'live', auto: true }, false, 'Live', /^Running because a destination/],
    [{ state: 'live' }, false, 'Live', /^Running — your overlays/],
    [{ state: 'connecting', enabled: true }, false, 'Starting', /^Starting/],
    [{ state: 'off', enabled: false }, true, 'Starting', /^Starting/],
    [{ state: 'off', enabled: false }, false, 'Off', /saved/]
  ])('broadcast branch %o switched %s', (b, on, text, sub) => {
    const r = overlayBranch(b, on);
    expect(r.badge[1]).toBe(text);
    expect(r.sub).toMatch(sub);
    expect(r.live).toBe(b.state === 'live');
  });

  it('lists other saved screens and forgets one', () => {
    const presets = { 'ABC-1': { aspect: 'crop', name: 'Studio' }, 'DEF-2': { aspect: 'fill' }, 'GHI-3': { aspect: 'fit', name: 'Field' } };
    expect(savedScreens(presets, { fingerprint: 'GHI-3' })).toEqual([
      { fingerprint: 'ABC-1', name: 'Studio', label: 'Crop' },
      { fingerprint: 'DEF-2', name: 'Monitor', label: 'Fill' }
    ]);
    expect(savedScreens(null, null)).toEqual([]);
    expect(presetsWithout(presets, 'ABC-1')).toEqual({ 'DEF-2': { aspect: 'fill' }, 'GHI-3': { aspect: 'fit', name: 'Field' } });
    expect(presets['ABC-1']).toBeDefined();
    expect(displaySub({ connector: 'HDMI-A-1', native: '1920x1080' })).toMatch(/^HDMI-A-1 · native 1920×1080\. /);
  });
});
