// A settings page after a save the Vevaruri refused: the controls show what
// is really in force, not the value that was refused.
import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import { render, cleanup } from '../testRender.js';
import { configStore, saveError, SAVE_FAILED } from '../stores/config.js';
import CameraPage from '../../routes/console/camera/+page.svelte';

class QuietSource {
  close() {}
}

// The stored settings, and what the next reads and saves answer.
let stored;
let answers;
beforeEach(() => {
  stored = { visitor: { picture: { brightness: 10, contrast: 0, saturation: 0 } } };
  answers = { get: [], post: [] };
  vi.stubGlobal('EventSource', QuietSource);
  vi.stubGlobal('fetch', async (url, init = {}) => {
    if (String(url) !== '/api/config') return new Response('not here', { status: 404 });
    const a = (init.method === 'POST' ? answers.post : answers.get).shift();
    if (a === 'down') throw new TypeError('Failed to fetch');
    if (a) return new Response(a.text, { status: a.status });
    if (init.method === 'POST') Object.assign(stored, JSON.parse(init.body));
    return new Response(JSON.stringify(stored));
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('a refused settings save', () => {
  it.each([
    ['read afresh', []],
    ['as last confirmed, when the settings cannot be read either', ['down']]
  ])('puts the control back to the stored value (%s)', async (_, rereads) => {
    const el = render(CameraPage, {});
    configStore.load();
    const brightness = () => el.querySelector('input[type=range]');
    await vi.waitFor(() => expect(brightness().value).toBe('10'));

    saveError.set('');
    const restores = get(configStore.restored);
    answers.post.push({ status: 500, text: 'The settings file could not be written.' });
    answers.get.push(...rereads);
    brightness().value = '60';
    brightness().dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(brightness().value).toBe('60');
    await vi.waitFor(() => expect(get(configStore.restored)).toBe(restores + 1), { timeout: 5000 });
    expect(get(saveError)).toBe(SAVE_FAILED);
    flushSync();
    expect(brightness().value).toBe('10');
    expect(el.querySelector('.slider output').textContent).toBe('10');
    expect(stored.visitor.picture.brightness).toBe(10);
  });
});

describe('the picture sliders', () => {
  it('are each named by the label of their row', () => {
    const el = render(CameraPage, {});
    const names = [...el.querySelectorAll('input[type=range]')].map((r) => {
      expect(r.hasAttribute('aria-label')).toBe(false);
      return document.getElementById(r.getAttribute('aria-labelledby') ?? '')?.textContent;
    });
    expect(names).toEqual(['Brightness', 'Contrast', 'Color']);
  });
});
