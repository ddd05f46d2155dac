import { describe, it, expect, vi } from 'vitest';
import {
  gateView,
  checkAccessPoint,
  signInProblem,
  afterLostSave,
  rejoinCheck,
  NEED_USERNAME,
  PASSWORDS_DIFFER,
  WIZARD_NOT_SAVED
} from './gate.js';

const answer = (status, body) => ({
  ok: status >= 200 && status < 300,
  status,
  json: async () => JSON.parse(body),
  text: async () => body
});
const fetchOf = (reply) =>
  vi.fn(async () => {
    if (reply === 'down') throw new TypeError('Failed to fetch');
    return reply;
  });

describe('gateView', () => {
  const signedIn = { loaded: true, authenticated: true };
  it.each([
    [{ auth: { loaded: false }, changingPassword: true }, 'connecting'],
    [{ auth: { loaded: true, authenticated: true }, changingPassword: true, checking: true }, 'password'],
    [{ auth: { loaded: true, authenticated: false }, wizard: true }, 'signin'],
    [{ auth: signedIn, checking: true, wizard: true }, 'checking'],
    [{ auth: signedIn, wizard: true, apNoAnswer: true }, 'wizard'],
    [{ auth: signedIn, apNoAnswer: true }, 'noanswer'],
    [{ auth: signedIn }, 'shell']
  ])('%j shows %s', (state, view) => {
    expect(gateView(state)).toBe(view);
  });
});

describe('checkAccessPoint', () => {
  it.each([
    [answer(401, 'authentication required'), 'signedout'],
    [answer(500, 'oops'), 'unknown'],
    ['down', 'unknown'],
    [answer(200, '{"configured":true}'), 'configured'],
    [answer(200, '{"configured":"yes"}'), 'unknown'],
    [answer(200, '<!doctype html>'), 'unknown'],
    [answer(200, 'null'), 'unknown']
  ])('answer %# gives %s', async (reply, word) => {
    const into = {};
    const fetch = fetchOf(reply);
    expect(await checkAccessPoint(into, fetch)).toBe(word);
    expect(fetch).toHaveBeenCalledWith('/api/ap', { method: 'GET' });
    expect(into).toEqual({});
  });

  it('"needed" remembers the countries and a non-empty suggested name', async () => {
    const into = { suggestedSsid: 'kept' };
    const body = '{"configured":false,"countries":["DE","GB"],"suggestedSsid":""}';
    expect(await checkAccessPoint(into, fetchOf(answer(200, body)))).toBe('needed');
    expect(into).toEqual({ countries: ['DE', 'GB'], suggestedSsid: 'kept' });
    const body2 = '{"configured":false,"countries":"DE","suggestedSsid":"Dravel Vevaruri 4F2A"}';
    expect(await checkAccessPoint(into, fetchOf(answer(200, body2)))).toBe('needed');
    expect(into).toEqual({ countries: ['DE', 'GB'], suggestedSsid: 'Dravel Vevaruri 4F2A' });
  });
});

describe('forms', () => {
  it.each([
    [true, '  ', 'a', 'a', NEED_USERNAME],
    [false, '', 'a', 'b', NEED_USERNAME],
    [true, 'pilot', 'abcdefgh', 'abcdefgX', PASSWORDS_DIFFER],
    [false, 'pilot', 'abcdefgh', '', ''],
    [true, 'pilot', 'short', 'short', '']
  ])('creating=%s name=%j: %j', (creating, name, pw, confirm, sentence) => {
    expect(signInProblem(creating, name, pw, confirm)).toBe(sentence);
  });

  it('a lost wizard save is decided by the second check', () => {
    expect(afterLostSave('signedout')).toEqual({ signedOut: true });
    expect(afterLostSave('needed')).toEqual({ error: WIZARD_NOT_SAVED });
    expect(afterLostSave('configured')).toEqual({ saved: true, maybe: false });
    expect(afterLostSave('unknown')).toEqual({ saved: true, maybe: true });
  });

  it.each([
    [answer(200, '{"configured":true}'), true],
    [answer(200, '{"configured":false}'), false],
    [answer(401, ''), false],
    ['down', false]
  ])('the rejoin check %#', async (reply, ok) => {
    const r = await rejoinCheck('Field', fetchOf(reply));
    expect(r).toBe(ok ? true : "Can't reach the Vevaruri yet. Check that this device has joined “Field”, then try again.");
  });
});
