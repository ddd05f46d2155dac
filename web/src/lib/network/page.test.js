import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import { render, cleanup } from '../testRender.js';
import NetworkPage from '../../routes/console/network/+page.svelte';

class QuietSource {
  close() {}
}

const AP = {
  apAddress: '192.168.4.1',
  configured: true,
  countries: ['DE', 'GB'],
  country: '00',
  password: '12345678',
  running: true,
  ssid: 'Test Field',
  suggestedSsid: 'Dravel Vevaruri 4F2A'
};
const VIEW = { join: { name: '', state: '', detail: '', advice: '', trade: '' }, what: 'What joining is for.', notThis: 'Not this one.', trade: 'The trade.' };

let target = null;
beforeEach(async () => {
  vi.stubGlobal('EventSource', QuietSource);
  vi.stubGlobal('fetch', async (url) => new Response(JSON.stringify(String(url) === '/api/ap' ? AP : VIEW)));
  target = render(NetworkPage, {});
  await vi.waitFor(() => expect(target.textContent).toContain('Test Field'));
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const button = (text) => [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === text);

describe('the Network page with country "00"', () => {
  it('shows "Choose now"; the edit form starts with no country and "Save" disabled until one is chosen', () => {
    expect([...target.querySelectorAll('.badge')].map((b) => b.textContent.trim())).toContain('Choose now');
    expect(target.querySelector('[data-ap-password]').textContent).toBe('••••••••••••');

    button('Edit').click();
    flushSync();
    const select = target.querySelector('select[name=country]');
    expect(select.value).toBe('');
    expect(select.options[0].disabled).toBe(true);
    expect(select.options[0].textContent).toBe('Choose your country or territory');
    expect(button('Save').disabled).toBe(true);
    // Editing reveals the password.
    expect(target.querySelector('[data-ap-password]').textContent).toBe('12345678');

    select.value = 'GB';
    select.dispatchEvent(new Event('change'));
    flushSync();
    expect(button('Save').disabled).toBe(false);
  });

  it('offers the suggested name and "Use this" copies it into the name field', () => {
    button('Edit').click();
    flushSync();
    expect(target.textContent).toContain("This Vevaruri's own name");
    button('Use this').click();
    flushSync();
    expect(target.querySelector('[data-ap-edit] input').value).toBe('Dravel Vevaruri 4F2A');
    expect(target.textContent).not.toContain("This Vevaruri's own name");
  });
});

describe('Wi-Fi names', () => {
  it('are shown in their own case, not upper-cased like other badges', () => {
    const badge = (text) => [...target.querySelectorAll('.badge')].find((b) => b.textContent.trim() === text);
    // jsdom applies no component styles: the badge's own-case mark is what is checked here.
    const asIs = (el) => el.classList.contains('as-is');
    expect(asIs(badge('Choose now'))).toBe(false);
    expect(asIs(badge('Test Field'))).toBe(true);
    button('Edit').click();
    flushSync();
    expect(asIs(badge('Dravel Vevaruri 4F2A'))).toBe(true);
  });
});
