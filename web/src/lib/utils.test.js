import { describe, it, expect, vi, afterEach } from 'vitest';
import {
  recommendedBitrate,
  bitrateCap,
  clampBitrate,
  resolutionHeight,
  resolutionChoices,
  pickResolution
} from './broadcastLimits.js';
import { pictureFilter, regionName, copyText, failureText } from './util.js';
import { pages, pageFor, stripSlash } from './pages.js';
import { existsSync } from 'node:fs';
import path from 'node:path';

describe('broadcastLimits', () => {
  it.each([
    ['1280×720', 40, false, 6],
    ['1920×1080', 1, true, 2],
    ['2560×1440', NaN, false, 18],
    ['1920×1080', 25.6, true, 26],
    ['1920×1080', 25.6, false, 12],
    ['800×600', 0, false, 12],
    ['1280×720', -4, true, 6],
    ['1280×720', '8', false, 6]
  ])('clampBitrate(%s, %s, %s) is %s', (res, v, uncapped, want) => {
    expect(clampBitrate(res, v, uncapped)).toBe(want);
  });

  it('caps and recommendations', () => {
    expect(recommendedBitrate('nope')).toBe(12);
    expect(recommendedBitrate('toString')).toBe(12);
    expect(bitrateCap('1280×720', false)).toBe(6);
    expect(bitrateCap('1280×720', true)).toBe(30);
  });

  it.each([
    ['1280×720', 720],
    ['640x480', 480],
    ['640X360', 360],
    ['320*240', 240],
    ['1280×', 0],
    ['1280×-5', 0],
    ['hd', 0]
  ])('resolutionHeight(%s) is %s', (t, h) => {
    expect(resolutionHeight(t)).toBe(h);
  });

  it('offers the resolutions a source can fill', () => {
    expect(resolutionChoices(1280, 720)).toEqual(['1280×720']);
    expect(resolutionChoices(640, 480)).toEqual(['640×480']);
    expect(resolutionChoices(0, 0)).toEqual(['1920×1080', '1280×720']);
    expect(resolutionChoices(0, 480)).toEqual(['1920×1080', '1280×720']);
    expect(resolutionChoices(3840, 2160)).toEqual(['1920×1080', '1280×720']);
    expect(pickResolution('1920×1080', 1280, 720)).toBe('1280×720');
    expect(pickResolution('1280×720', 0, 0)).toBe('1280×720');
  });
});

describe('pictureFilter', () => {
  it.each([
    [{ brightness: 20, saturation: -50 }, 'brightness(1.2) saturate(0.5)'],
    [{ brightness: 0, contrast: 0, saturation: 0 }, ''],
    [{ contrast: -100, brightness: 100 }, 'brightness(2) contrast(0)'],
    [null, ''],
    [undefined, '']
  ])('%j', (p, want) => {
    expect(pictureFilter(p)).toBe(want);
  });
});

describe('regionName and copyText', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('names a region or falls back to the code', () => {
    vi.stubGlobal('navigator', { language: 'en-US' });
    expect(regionName('DE')).toBe('Germany');
    expect(regionName('00')).toBe('00');
    expect(regionName('not a code')).toBe('not a code');
  });

  it('uses the clipboard when there is one', async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    expect(await copyText('abc')).toBe(true);
    expect(writeText).toHaveBeenCalledWith('abc');
  });

  it('falls back to the copy command and cleans up', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: async () => { throw new Error('denied'); } } });
    let copied = '';
    document.execCommand = vi.fn(() => {
      copied = document.querySelector('textarea')?.value ?? '';
      return true;
    });
    expect(await copyText('code 1234')).toBe(true);
    expect(copied).toBe('code 1234');
    expect(document.querySelector('textarea')).toBeNull();
    document.execCommand = vi.fn(() => false);
    expect(await copyText('x')).toBe(false);
  });

  it('failureText trims a refusal or falls back', async () => {
    expect(await failureText({ text: async () => ' nope \n' }, 'fallback')).toBe('nope');
    expect(await failureText({ text: async () => '' }, 'fallback')).toBe('fallback');
  });
});

describe('page table', () => {
  it('every address has a page of its own', () => {
    const routes = path.resolve(__dirname, '../routes');
    for (const { path: p } of pages) {
      expect(existsSync(`${routes}${p === '/' ? '' : p}/+page.svelte`), p).toBe(true);
    }
    expect(pages).toHaveLength(17);
  });

  it('matches addresses with or without the trailing slash', () => {
    expect(stripSlash('/console/flight/')).toBe('/console/flight');
    expect(stripSlash('/')).toBe('/');
    expect(pageFor('/console/output/').title).toBe('Video & Output');
    expect(pageFor('/console/nope')).toBeNull();
  });
});
