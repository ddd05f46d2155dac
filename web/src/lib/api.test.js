import { describe, it, expect, vi } from 'vitest';
import { callApi, CANNOT_REACH_VEVARURI } from './api.js';

const answer = (status, body) => ({
  ok: status >= 200 && status < 300,
  status,
  json: async () => JSON.parse(body),
  text: async () => body
});

describe('callApi', () => {
  it('sends JSON bodies with a JSON content type and reads JSON', async () => {
    const fetch = vi.fn(async () => answer(200, '{"ok":true,"n":2}'));
    const r = await callApi('/api/record', { json: { on: true }, fetch });
    expect(fetch).toHaveBeenCalledWith('/api/record', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: '{"on":true}'
    });
    expect(r).toEqual({ ok: true, status: 200, data: { ok: true, n: 2 } });
  });

  it('sends files as the raw body and reads with GET by default', async () => {
    const fetch = vi.fn(async () => answer(200, '{}'));
    const file = new Blob(['png']);
    await callApi('/api/branding/logo', { method: 'PUT', body: file, fetch });
    expect(fetch.mock.calls[0][1]).toEqual({ method: 'PUT', body: file });
    await callApi('/api/buffer', { fetch });
    expect(fetch.mock.calls[1][1]).toEqual({ method: 'GET' });
  });

  it.each([
    [async () => answer(409, '  The card is busy — try again.\n'), 'The card is busy — try again.'],
    [async () => answer(500, ''), 'Could not save the logo'],
    [async () => { throw new TypeError('Failed to fetch'); }, CANNOT_REACH_VEVARURI],
    [async () => answer(200, 'not json'), CANNOT_REACH_VEVARURI]
  ])('a failure becomes a sentence (%#)', async (impl, message) => {
    const r = await callApi('/api/x', { fetch: vi.fn(impl), fallback: 'Could not save the logo' });
    expect(r.ok).toBe(false);
    expect(r.message).toBe(message);
  });
});
