import { describe, it, expect, afterEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import { render, cleanup } from '../testRender.js';
import ViewerPage from '../../routes/console/viewer/+page.svelte';

const control = (capability, title) => ({
  capability,
  title,
  what: `${title}, what.`,
  why: `${title}, why.`,
  live: true,
  states: ['off', 'open', 'invited'].map((state) => ({ state, title: state, consequence: `${title} is ${state}.` }))
});
const model = (settings, extra = {}) => ({
  controls: [control('watch', 'Watch the flight'), control('telemetry', 'Flight data beside the picture')],
  settings,
  codes: [],
  guests: [],
  text: { codesWhat: 'Codes what.', codesWhen: 'Codes when.', guestsWhat: 'Guests what.', guestsRevoke: 'Guests revoke.' },
  ...extra
});

const json = (v, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'content-type': 'application/json' } });
// Answers GETs of the model with `current` and changes with `answer(body)`.
function serve(current, answer) {
  const calls = [];
  vi.stubGlobal('fetch', async (path, init = {}) => {
    calls.push({ path, method: init.method ?? 'GET', body: init.body ? JSON.parse(init.body) : null });
    if ((init.method ?? 'GET') === 'GET') return json(current());
    return answer(calls[calls.length - 1]);
  });
  return calls;
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};
const pressed = (el, cap) => el.querySelector(`[data-capability="${cap}"] button[aria-pressed="true"]`)?.textContent;
const button = (el, cap, label) => [...el.querySelectorAll(`[data-capability="${cap}"] button`)].find((b) => b.textContent === label);

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('viewer access page', () => {
  it('a refused choice shows what is really set, with the answer', async () => {
    const calls = serve(
      () => model({ watch: 'open', telemetry: 'open' }),
      () => new Response('the card is full\n', { status: 400 })
    );
    const el = render(ViewerPage, {});
    await settle();
    expect(pressed(el, 'watch')).toBe('Open');
    button(el, 'watch', 'Invited').click();
    flushSync();
    await settle();
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(['GET /api/viewer/access', 'POST /api/viewer/access', 'GET /api/viewer/access']);
    expect(calls[1].body).toEqual({ capability: 'watch', state: 'invited' });
    expect(pressed(el, 'watch')).toBe('Open');
    expect(el.querySelector('[data-change-error]').textContent).toContain(
      'That change did not save — the card is full. The switches show what the Vevaruri is actually doing.'
    );
  });

  it('an expired sign-in offers to sign in again', async () => {
    serve(
      () => model({ watch: 'open' }),
      () => new Response('authentication required', { status: 401 })
    );
    const el = render(ViewerPage, {});
    await settle();
    button(el, 'watch', 'Off').click();
    flushSync();
    await settle();
    const notice = el.querySelector('[data-change-error]');
    expect(notice.textContent).toContain('your sign-in expired');
    expect([...notice.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Sign in']);
  });

  it('makes a code from the ticked invited controls and shows it grouped', async () => {
    let current = model({ watch: 'invited', telemetry: 'invited' });
    const calls = serve(
      () => current,
      (c) => {
        current = model(current.settings, { codes: [{ id: 'c1', label: c.body.label, code: 'ABCD2345', capabilities: c.body.capabilities, guests: 0 }] });
        return json(current);
      }
    );
    const el = render(ViewerPage, {});
    await settle();
    const make = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Make the code');
    expect(make.disabled).toBe(true);
    expect(el.textContent).toContain('Tick at least one thing the code should allow.');
    const ticks = el.querySelectorAll('input[type=checkbox]');
    expect(ticks.length).toBe(2);
    ticks[1].click();
    flushSync();
    expect(make.disabled).toBe(false);
    make.click();
    await settle();
    expect(calls[1].body).toEqual({ label: '', capabilities: ['telemetry'] });
    expect(el.querySelector('[data-code]').textContent).toBe('ABCD-2345');
    expect(el.textContent).toContain('Lets them: flight data beside the picture');
    expect([...el.querySelectorAll('input[type=checkbox]')].some((t) => t.checked)).toBe(false);
  });

  it('the resume card posts the choice and goes with the answer', async () => {
    const resume = { prompt: 'Restarted with an event.', carryOn: 'Carry on.', startFresh: 'Start fresh.' };
    let current = model({ watch: 'off' }, { resume });
    const calls = serve(
      () => current,
      () => {
        // Carried on with the drive full: the guest let in since is not saved.
        const guests = [{ id: 'g1', name: 'Guest 7', codeId: 'c1', first: '', last: '' }];
        current = model({ watch: 'invited' }, { guests, unsaved: { guests: 1, text: 'Guest 7 is not saved yet.' } });
        return json(current);
      }
    );
    const el = render(ViewerPage, {});
    await settle();
    expect(el.textContent).not.toContain('not saved yet');
    expect(el.textContent).toContain('Pick up where you left off?');
    expect(el.textContent).toContain('Waiting for you');
    [...el.querySelectorAll('button')].find((b) => b.textContent === 'Carry on.').click();
    await settle();
    expect(calls[1]).toEqual({ path: '/api/viewer/resume', method: 'POST', body: { carryOn: true } });
    expect(el.textContent).not.toContain('Pick up where you left off?');
    expect(pressed(el, 'watch')).toBe('Invited');
    expect(el.textContent).toContain('Guest 7 is not saved yet.');
  });

  it('says so when the first read fails', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('offline');
    });
    const el = render(ViewerPage, {});
    await settle();
    expect(el.textContent).toContain('These settings are unavailable');
    expect(el.textContent).toContain('The Vevaruri did not answer when this page asked what viewers are allowed to do.');
  });
});
