import { describe, it, expect } from 'vitest';
import {
  owedCount,
  owedLabel,
  cardTitle,
  cardSub,
  chooseAfterSearch,
  writeButton,
  shotReport,
  dispositionFileName,
  downloadedMessage,
  fetchExport,
  loadFootageRoot,
  saveFootageRoot,
  FOOTAGE_ROOT_KEY,
  EXPORT_FAILED,
  EXPORT_UNREACHABLE
} from './delivery.js';

describe('owed shots', () => {
  it.each([
    ['null answer (empty store)', null, 0],
    ['no requests', [], 0],
    [
      'all four statuses',
      [{ status: 'pending' }, { status: 'approved' }, { status: 'done' }, { status: 'rejected' }, { status: 'pending' }],
      3
    ],
    ['only finished ones', [{ status: 'done' }, { status: 'rejected' }], 0]
  ])('%s', (_, list, n) => expect(owedCount(list)).toBe(n));

  it.each([
    [null, 'Counting the shots you still owe…'],
    [0, '0 shots still owed'],
    [1, '1 shot still owed'],
    [4, '4 shots still owed'],
    ['failed', 'Could not check how many shots you owe']
  ])('label for %s', (owed, text) => expect(owedLabel(owed)).toBe(text));
});

describe('cards', () => {
  it.each([
    ['label, size and free space', { label: 'DJI', sizeGB: 59.48, freeGB: 12.345 }, 'DJI — 59 GB, 12.3 GB free'],
    ['unmeasured free space', { label: 'DJI', sizeGB: 29.7, freeGB: 0 }, 'DJI — 30 GB'],
    ['no label', { label: '  ', sizeGB: 64, freeGB: 1 }, 'Removable card — 64 GB, 1.0 GB free']
  ])('title: %s', (_, card, text) => expect(cardTitle(card)).toBe(text));

  it('sub line names the footage or warns', () => {
    expect(cardSub({ sample: ['DJI_0001.MP4', 'DJI_0002.MP4'] })).toBe('Footage on it: DJI_0001.MP4, DJI_0002.MP4');
    expect(cardSub({ sample: null })).toBe('No footage files seen on this card — make sure it is the right one.');
  });

  it.each([
    ['a single card is chosen by itself', [{ id: 'sdb1' }], '', 'sdb1'],
    ['a single card replaces a vanished choice', [{ id: 'sdc1' }], 'sdb1', 'sdc1'],
    ['two cards: none chosen', [{ id: 'sda1' }, { id: 'sdb1' }], '', ''],
    ['two cards: the choice stays while present', [{ id: 'sda1' }, { id: 'sdb1' }], 'sdb1', 'sdb1'],
    ['a chosen card that disappears is unchosen', [{ id: 'sda1' }, { id: 'sdc1' }], 'sdb1', ''],
    ['no cards', null, 'sdb1', '']
  ])('%s', (_, cards, before, after) => expect(chooseAfterSearch(cards, before)).toBe(after));
});

describe('write button', () => {
  const card = { id: 'sdb1', label: 'DJI' };
  it.each([
    ['while writing', { writing: true, owed: 3, card }, 'Writing…', true],
    ['after success', { written: true, owed: 3, card }, 'Written to DJI', true],
    ['nothing owed', { owed: 0, card }, 'Nothing to send', true],
    ['count unknown', { owed: null, card }, 'Write to DJI', false],
    ['one shot', { owed: 1, card }, '1 shot → DJI', false],
    ['three shots', { owed: 3, card }, '3 shots → DJI', false],
    ['no chosen card', { owed: 3, card: null }, '3 shots → the card', true],
    ['unlabelled card', { owed: 2, card: { id: 'sdc1', label: '' } }, '2 shots → Removable card', false]
  ])('%s', (_, s, label, disabled) => expect(writeButton(s)).toEqual({ label, disabled }));
});

describe('shot report', () => {
  it('is empty when no shot was counted', () => {
    expect(shotReport({ ready: 0, notRecorded: 0, noCardYet: 0, unknown: 0 })).toEqual([]);
    expect(shotReport(undefined)).toEqual([]);
  });

  it('a single ready shot', () => {
    expect(shotReport({ ready: 1, notRecorded: 0, noCardYet: 0, unknown: 0 })).toEqual([{ text: '1 of 1 shot is on this card.', warn: false }]);
  });

  it('every kind, singular', () => {
    const lines = shotReport({ ready: 0, notRecorded: 1, noCardYet: 1, unknown: 1 });
    expect(lines.map((l) => l.text)).toEqual([
      '0 of 3 shots are on this card.',
      '1 shot was marked while the drone was not recording, so only the preview has it — re-fly it if you can.',
      '1 belongs to a flight from a different card — write that card too.',
      '1 could not be matched, and the Vevaruri cannot say why — the preview still has it.'
    ]);
    expect(lines.map((l) => l.warn)).toEqual([false, true, false, false]);
  });

  it('every kind, plural', () => {
    expect(shotReport({ ready: 2, notRecorded: 2, noCardYet: 3, unknown: 2 }).map((l) => l.text)).toEqual([
      '2 of 9 shots are on this card.',
      '2 shots were marked while the drone was not recording, so only the preview has them — re-fly them if you can.',
      '3 belong to a flight from a different card — write that card too.',
      '2 could not be matched, and the Vevaruri cannot say why — the preview still has them.'
    ]);
  });
});

describe('downloads', () => {
  it.each([
    ['quoted name', 'attachment; filename="dravel-cutlist-20260801-1015.zip"', 'dravel-cutlist-20260801-1015.zip'],
    ['upper-case key', 'attachment; FILENAME="x.zip"', 'x.zip'],
    ['unquoted name', 'attachment; filename=x.zip', 'dravel-cutlist.zip'],
    ['empty quotes', 'attachment; filename=""', 'dravel-cutlist.zip'],
    ['no header', null, 'dravel-cutlist.zip']
  ])('file name: %s', (_, header, name) => expect(dispositionFileName(header)).toBe(name));

  it('message after a download', () => {
    expect(downloadedMessage('a.zip', true)).toBe('Downloaded a.zip. The projects folder inside it opens in GyroFlow.');
    expect(downloadedMessage('a.zip', false)).toBe('Downloaded a.zip. Open the Dravel Batch Exporter and point it at this file.');
  });

  it('export posts the folder and reads name and bytes', async () => {
    let sent;
    const fake = async (url, init) => {
      sent = { url, init };
      return new Response(new Uint8Array([80, 75, 3, 4]), {
        status: 200,
        headers: { 'content-type': 'application/zip', 'content-disposition': 'attachment; filename="dravel-cutlist-20260801-1015.zip"' }
      });
    };
    const r = await fetchExport('D:\\Shoots', fake);
    expect(sent.url).toBe('/api/clips/export.zip');
    expect(sent.init.method).toBe('POST');
    expect(JSON.parse(sent.init.body)).toEqual({ footageRoot: 'D:\\Shoots' });
    expect(r.ok).toBe(true);
    expect(r.name).toBe('dravel-cutlist-20260801-1015.zip');
    expect((await r.blob.arrayBuffer()).byteLength).toBe(4);
  });

  it.each([
    ['refusal with text', async () => new Response('there are no outstanding clip requests to export\n', { status: 409 }), 'there are no outstanding clip requests to export'],
    ['refusal without text', async () => new Response('', { status: 500 }), EXPORT_FAILED],
    [
      'network failure',
      async () => {
        throw new TypeError('Failed to fetch');
      },
      EXPORT_UNREACHABLE
    ]
  ])('export: %s', async (_, fake, message) => expect(await fetchExport('', fake)).toEqual({ ok: false, message }));

  it('remembers the footage folder under its key and survives refused storage', () => {
    const m = new Map();
    const storage = { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, v) };
    expect(loadFootageRoot(storage)).toBe('');
    saveFootageRoot('D:\\Shoots\\2026-07-25', storage);
    expect(m.get(FOOTAGE_ROOT_KEY)).toBe('D:\\Shoots\\2026-07-25');
    expect(loadFootageRoot(storage)).toBe('D:\\Shoots\\2026-07-25');
    const refusing = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      }
    };
    expect(loadFootageRoot(refusing)).toBe('');
    expect(() => saveFootageRoot('x', refusing)).not.toThrow();
  });
});
