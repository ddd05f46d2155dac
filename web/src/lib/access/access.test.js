import { describe, it, expect, vi } from 'vitest';
import {
  groupCode,
  lastSeen,
  guestSub,
  codeSub,
  revokeQuestion,
  removeGuestQuestion,
  stateLabel,
  stateOfLabel,
  currentState,
  consequence,
  anyInvited,
  invitedControls,
  liveControls,
  watchingNow,
  readAccess,
  changeAccess,
  setState,
  revokeCode,
  SIGNIN_EXPIRED,
  CHANGE_NO_ANSWER,
  FIRST_READ_REFUSED,
  FIRST_READ_NO_ANSWER,
  NO_LIVE_PICTURE
} from './access.js';

const controls = [
  { capability: 'watch', title: 'Watch the flight', live: true, states: [{ state: 'off', consequence: 'Nobody.' }, { state: 'invited', consequence: 'Code holders.' }] },
  { capability: 'telemetry', title: 'Flight data beside the picture', live: true, states: [] },
  { capability: 'library', title: 'Look back through your footage', live: false, states: [] }
];

describe('codes and guests as shown', () => {
  it.each([
    ['ABCD2345', 'ABCD-2345'],
    ['ABC2345', 'ABC2345'],
    ['ABCDE23456', 'ABCDE23456'],
    ['', ''],
    [undefined, '']
  ])('groupCode(%j) is %j', (code, want) => {
    expect(groupCode(code)).toBe(want);
  });

  it('last seen: "T" as a space, "Z" removed', () => {
    expect(lastSeen('2026-08-01T10:15:30Z')).toBe('2026-08-01 10:15:30');
    expect(lastSeen('2026-08-01T10:15:30+02:00')).toBe('2026-08-01 10:15:30+02:00');
    const codes = [{ id: 'c1', label: 'Client A' }, { id: 'c2', label: '' }];
    expect(guestSub({ last: '2026-08-01T10:15:30Z', codeId: 'c1' }, codes)).toBe('Last seen 2026-08-01 10:15:30 · using “Client A”');
    expect(guestSub({ last: '2026-08-01T10:15:30Z', codeId: 'c2' }, codes)).toBe('Last seen 2026-08-01 10:15:30 · using “a code”');
    expect(guestSub({ last: '2026-08-01T10:15:30Z', codeId: 'gone' }, codes)).toBe('Last seen 2026-08-01 10:15:30 · using “a code”');
  });

  it('a code names what it allows in lower case and how many devices use it', () => {
    expect(codeSub({ capabilities: ['watch', 'telemetry'], guests: 0 }, controls)).toBe('Lets them: watch the flight, flight data beside the picture');
    expect(codeSub({ capabilities: ['watch'], guests: 1 }, controls)).toBe('Lets them: watch the flight · in use on 1 device');
    expect(codeSub({ capabilities: ['watch'], guests: 3 }, controls)).toBe('Lets them: watch the flight · in use on 3 devices');
  });

  it('asks before taking a code or a guest away', () => {
    expect(revokeQuestion({ label: 'Client A' })).toBe('Take “Client A” away? Everyone using it loses access right now. This cannot be undone.');
    expect(revokeQuestion({ label: '' })).toBe('Take “this code” away? Everyone using it loses access right now. This cannot be undone.');
    expect(removeGuestQuestion({ name: 'Guest 2' })).toBe('Remove Guest 2? This device loses its code now — they get back in only by typing the code again.');
  });
});

describe('the controls', () => {
  const model = { controls, settings: { watch: 'invited', telemetry: 'open', library: 'invited' } };

  it('shows live controls with their state, "off" when absent', () => {
    expect(liveControls(model).map((c) => c.capability)).toEqual(['watch', 'telemetry']);
    expect(currentState(model, 'watch')).toBe('invited');
    expect(currentState(model, 'photo')).toBe('off');
    expect(currentState({}, 'watch')).toBe('off');
    expect(consequence(controls[0], 'invited')).toBe('Code holders.');
    expect(consequence(controls[0], 'open')).toBe('');
  });

  it('labels round-trip', () => {
    for (const s of ['off', 'open', 'invited']) expect(stateOfLabel(stateLabel(s))).toBe(s);
    expect(stateLabel('sometimes')).toBe('Off');
  });

  it('codes matter only while something is invited; a code can include the invited live ones', () => {
    expect(anyInvited(model)).toBe(true);
    expect(anyInvited({ settings: { watch: 'open' } })).toBe(false);
    expect(invitedControls(model).map((c) => c.capability)).toEqual(['watch']);
  });

  it('what viewers get right now', () => {
    expect(watchingNow({ stream: { online: true, width: 1280, height: 720, fps: 29.97, readers: 2 } })).toBe('Live · 1280×720 · 30 fps · 2 watching');
    expect(watchingNow({ stream: { online: true, width: 0, height: 0, fps: 0, readers: 0 } })).toBe('Live · 0 watching');
    expect(watchingNow({ stream: { online: false } })).toBe(NO_LIVE_PICTURE);
  });
});

describe('the calls', () => {
  const fresh = { settings: { watch: 'open' } };
  // A callApi stand-in answering the change with `first` and a re-read with `again`.
  const fake = (first, again = { ok: true, status: 200, data: fresh }) => vi.fn(async (path, opts) => (opts?.json || opts?.method === 'DELETE' ? first : again));

  it('a successful change answers the whole model', async () => {
    const call = fake({ ok: true, status: 200, data: { settings: { watch: 'invited' } } });
    const { path, opts } = setState('watch', 'invited');
    const r = await changeAccess(path, opts, call);
    expect(r).toEqual({ model: { settings: { watch: 'invited' } }, error: '', signIn: false });
    expect(call).toHaveBeenCalledTimes(1);
    expect(call.mock.calls[0][0]).toBe('/api/viewer/access');
    expect(call.mock.calls[0][1].json).toEqual({ capability: 'watch', state: 'invited' });
  });

  it.each([
    ['an expired sign-in', { ok: false, status: 401, message: 'authentication required' }, SIGNIN_EXPIRED, true],
    ['a refusal with text', { ok: false, status: 400, message: 'no such code' }, 'That change did not save — no such code. The switches show what the Vevaruri is actually doing.', false],
    ['a refusal without text', { ok: false, status: 500, message: '' }, 'That change did not save. The switches show what the Vevaruri is actually doing.', false],
    ['no answer', { ok: false, status: 0, message: '' }, CHANGE_NO_ANSWER, false]
  ])('%s re-reads the model and says so', async (_, answer, sentence, signIn) => {
    const call = fake(answer);
    const { path, opts } = revokeCode('c/1');
    const r = await changeAccess(path, opts, call);
    expect(call.mock.calls[0][0]).toBe('/api/viewer/codes/c%2F1');
    expect(call.mock.calls[1][0]).toBe('/api/viewer/access');
    expect(r).toEqual({ model: fresh, error: sentence, signIn });
  });

  it('a failed re-read keeps what is shown', async () => {
    const r = await changeAccess('/api/viewer/resume', { json: { carryOn: true } }, fake({ ok: false, status: 0, message: '' }, { ok: false, status: 0, message: '' }));
    expect(r.model).toBeNull();
    expect(r.error).toBe(CHANGE_NO_ANSWER);
  });

  it('the first read names its failure', async () => {
    const opts = vi.fn(async (_, o) => ({ ok: false, status: 0, message: o.unreachable }));
    expect(await readAccess(opts)).toEqual({ error: FIRST_READ_NO_ANSWER });
    const refused = vi.fn(async (_, o) => ({ ok: false, status: 500, message: o.fallback }));
    expect(await readAccess(refused)).toEqual({ error: FIRST_READ_REFUSED });
    expect(await readAccess(async () => ({ ok: true, status: 200, data: fresh }))).toEqual({ model: fresh });
  });
});
