// The console layout in jsdom against a stand-in for the sign-in routes:
// the sign-in form after a sign-out.
import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { flushSync, createRawSnippet } from 'svelte';
import { render, cleanup } from '../testRender.js';

vi.mock('$app/navigation', () => ({ goto: vi.fn() }));
vi.mock('$app/state', () => ({ page: { url: new URL('http://vevaruri.local/console/system') } }));
const ConsoleLayout = (await import('./ConsoleLayout.svelte')).default;

class QuietSource {
  close() {}
}

let signedIn, signOutSaved;
const NOT_SAVED = 'could not save the sign-out: No space left on device';
beforeEach(() => {
  signedIn = false;
  signOutSaved = true;
  vi.stubGlobal('EventSource', QuietSource);
  vi.stubGlobal('matchMedia', () => ({ matches: false, addEventListener() {}, removeEventListener() {} }));
  vi.stubGlobal('fetch', async (url, init = {}) => {
    const json = (v) => new Response(JSON.stringify(v));
    switch (`${init.method ?? 'GET'} ${url}`) {
      case 'GET /api/auth/status':
        return json({ setupRequired: false, authenticated: signedIn, name: 'dravel' });
      case 'POST /api/auth/login':
        signedIn = true;
        return json({ ok: true });
      case 'POST /api/auth/logout':
        signedIn = false;
        return signOutSaved ? json({ ok: true }) : new Response(NOT_SAVED + '\n', { status: 507 });
      case 'GET /api/ap':
        return json({ configured: true });
      case 'GET /api/config':
        return json({});
      default:
        return new Response('no such route', { status: 404 });
    }
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const box = (el, label) => [...el.querySelectorAll('label.check')].find((l) => l.textContent.trim() === label)?.querySelector('input');
const button = (el, name) => [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
const type = (input, v) => {
  input.value = v;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};

describe('the sign-in form', () => {
  it('starts fresh after a sign-out: nothing ticked, no password', async () => {
    const el = render(ConsoleLayout, { children: createRawSnippet(() => ({ render: () => '<p>the page</p>' })) });
    await vi.waitFor(() => expect(box(el, 'Show password')).toBeTruthy());
    type(el.querySelector('input[name=username]'), 'dravel');
    type(el.querySelector('input[name=password]'), 'hunter22hunter');
    box(el, 'Show password').click();
    box(el, 'Change my password after signing in').click();
    flushSync();
    el.querySelector('form').requestSubmit();
    await vi.waitFor(() => expect(button(el, 'Keep my current password')).toBeTruthy());
    button(el, 'Keep my current password').click();
    await vi.waitFor(() => expect(button(el, 'Sign out')).toBeTruthy());

    button(el, 'Sign out').click();
    await vi.waitFor(() => expect(box(el, 'Change my password after signing in')).toBeTruthy());
    expect(box(el, 'Show password').checked).toBe(false);
    expect(box(el, 'Change my password after signing in').checked).toBe(false);
    expect(el.querySelector('input[name=password]').value).toBe('');
    expect(el.querySelector('input[name=password]').type).toBe('password');
    expect(el.querySelector('input[name=username]').value).toBe('dravel');
    expect(el.querySelector('[role=alert]')).toBeNull();
  });

  it('tells a sign-out the device could not save', async () => {
    signedIn = true;
    signOutSaved = false;
    const el = render(ConsoleLayout, { children: createRawSnippet(() => ({ render: () => '<p>the page</p>' })) });
    await vi.waitFor(() => expect(button(el, 'Sign out')).toBeTruthy());
    button(el, 'Sign out').click();
    await vi.waitFor(() => expect(el.querySelector('[role=alert]')?.textContent).toBe(NOT_SAVED));
    expect(el.querySelector('input[name=password]')).toBeTruthy();
  });
});
