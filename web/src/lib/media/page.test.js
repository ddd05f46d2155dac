// The Media Library page in jsdom: reads that fail say why instead of
// waiting for good.
import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { render, cleanup } from '../testRender.js';

vi.mock('$app/state', () => ({ page: { url: new URL('http://vevaruri.local/console/media') } }));
const MediaPage = (await import('../../routes/console/media/+page.svelte')).default;

class QuietSource {
  close() {}
}

// Answers by path: a status and a body, or 'down' for no answer.
let answers;
beforeEach(() => {
  answers = {};
  vi.stubGlobal('EventSource', QuietSource);
  vi.stubGlobal('fetch', async (url) => {
    const a = answers[String(url)];
    if (a === 'down') throw new TypeError('Failed to fetch');
    if (a) return new Response(a[1], { status: a[0] });
    return new Response(String(url) === '/api/config' || String(url) === '/api/buffer' ? '{}' : '[]');
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const shown = (el, id) => el.querySelector(`[data-testid=${id}]`)?.textContent.trim();

describe('the Media Library when its reads fail', () => {
  it.each([
    ['a refusal shows the server’s sentence', [503, 'The recordings folder is not mounted.\n'], 'The recordings folder is not mounted.'],
    ['a refusal without a body has the page’s own', [500, ''], 'The Vevaruri would not list the recordings.'],
    ['no answer says so', 'down', 'Could not reach the Vevaruri — check the connection and try again.']
  ])('recordings: %s', async (_, answer, sentence) => {
    answers['/api/recordings'] = answer;
    const el = render(MediaPage, {});
    await vi.waitFor(() => expect(shown(el, 'recordings-error')).toBe(sentence));
    expect(el.textContent).not.toContain('Loading…');
  });

  it('clip requests: the server’s sentence instead of an empty group', async () => {
    answers['/api/clips'] = [500, 'The clip list is damaged.'];
    const el = render(MediaPage, {});
    await vi.waitFor(() => expect(shown(el, 'clips-error')).toBe('The clip list is damaged.'));
    expect(el.textContent).not.toContain('No clip requests yet');
  });
});

describe('a recording in the list', () => {
  it.each([
    ['its thumbnail', (el, name) => el.querySelector(`button[aria-label="Play ${name}"]`)],
    ['its name', (el, name) => [...el.querySelectorAll('li.rec button')].find((b) => b.textContent.trim() === name)]
  ])('opens in the player from %s', async (_, find) => {
    const name = 'dravel-20260801-101600-test.mp4';
    answers['/api/recordings'] = [200, JSON.stringify([{ name, sizeMB: 12, modUnix: 1785579360, url: '/api/recordings/' + name }])];
    const el = render(MediaPage, {});
    await vi.waitFor(() => expect(find(el, name)).toBeTruthy());
    expect(el.querySelector('video')).toBeNull();
    find(el, name).click();
    await vi.waitFor(() => expect(el.querySelector('video')?.getAttribute('src')).toContain(name));
  });
});
