// The Viewer page's logic: the access model as the server answers it (the
// controls, their states, codes and guests), the words shown for them, and
// the calls that change it.
import { callApi } from '../api.js';

export const ACCESS_PATH = '/api/viewer/access';

export const STATES = [
  { state: 'off', label: 'Off' },
  { state: 'open', label: 'Open' },
  { state: 'invited', label: 'Invited' }
];
export const STATE_LABELS = STATES.map((s) => s.label);

export const SIGNIN_EXPIRED = 'That change did not save — your sign-in expired. Sign in again, then set it once more.';
export const CHANGE_NO_ANSWER = 'That change did not save — the Vevaruri did not answer. The switches show what is actually set.';
export const FIRST_READ_REFUSED = 'The Vevaruri did not answer.';
export const FIRST_READ_NO_ANSWER = 'The Vevaruri did not answer when this page asked what viewers are allowed to do.';
export const NO_LIVE_PICTURE = 'No live picture — viewers are seeing your waiting screen.';

/** "Off", "Open" or "Invited" for a state word ("Off" for anything else). */
export function stateLabel(state) {
  return STATES.find((s) => s.state === state)?.label ?? 'Off';
}

/** The state word for a label of the switch. */
export function stateOfLabel(label) {
  return STATES.find((s) => s.label === label)?.state ?? 'off';
}

/** A code of eight characters as "XXXX-XXXX"; any other length unchanged. */
export function groupCode(code) {
  const c = String(code ?? '');
  return c.length === 8 ? `${c.slice(0, 4)}-${c.slice(4)}` : c;
}

/** The controls the page shows: those marked live. */
export function liveControls(model) {
  return (model?.controls ?? []).filter((c) => c?.live === true);
}

/** The current state of a capability, "off" when the model has none. */
export function currentState(model, capability) {
  const s = model?.settings?.[capability];
  return s === 'open' || s === 'invited' ? s : 'off';
}

/** The consequence sentence of a control in a state. */
export function consequence(control, state) {
  return (control?.states ?? []).find((s) => s?.state === state)?.consequence ?? '';
}

/** Whether some capability is set to "invited" (the codes matter then). */
export function anyInvited(model) {
  return Object.values(model?.settings ?? {}).includes('invited');
}

/** The live controls in state "invited": what a new code can include. */
export function invitedControls(model) {
  return liveControls(model).filter((c) => currentState(model, c.capability) === 'invited');
}

/** The sub line of a code: what it lets them do and, when used, on how many devices. */
export function codeSub(code, controls) {
  const titles = (code?.capabilities ?? []).map((cap) => {
    const c = (controls ?? []).find((x) => x?.capability === cap);
    return (c?.title ?? cap).toLowerCase();
  });
  let s = 'Lets them: ' + titles.join(', ');
  const n = Number(code?.guests) || 0;
  if (n > 0) s += ` · in use on ${n} ${n === 1 ? 'device' : 'devices'}`;
  return s;
}

/** The question before a code is taken away. */
export function revokeQuestion(code) {
  return `Take “${code?.label || 'this code'}” away? Everyone using it loses access right now. This cannot be undone.`;
}

/** A guest's last-seen time as shown: "T" as a space, "Z" removed. */
export function lastSeen(last) {
  return String(last ?? '')
    .replace('T', ' ')
    .replace('Z', '');
}

/** The sub line of a guest: when it was last seen and through which code. */
export function guestSub(guest, codes) {
  const code = (codes ?? []).find((c) => c?.id === guest?.codeId);
  return `Last seen ${lastSeen(guest?.last)} · using “${code?.label || 'a code'}”`;
}

/** The question before a guest is removed. */
export function removeGuestQuestion(guest) {
  return `Remove ${guest?.name ?? ''}? This device loses its code now — they get back in only by typing the code again.`;
}

/** What viewers are getting right now, from the status document. */
export function watchingNow(status) {
  const s = status?.stream ?? {};
  if (s.online !== true) return NO_LIVE_PICTURE;
  let text = 'Live';
  const w = Number(s.width) || 0;
  const h = Number(s.height) || 0;
  if (w > 0 && h > 0) text += ` · ${w}×${h}`;
  const fps = Number(s.fps) || 0;
  if (fps > 0) text += ` · ${Math.round(fps)} fps`;
  text += ` · ${Number(s.readers) || 0} watching`;
  return text;
}

/** The sentence for a change that did not save (`r` a failed callApi result). */
export function changeFailure(r) {
  if (r.status === 401) return SIGNIN_EXPIRED;
  if (r.status === 0) return CHANGE_NO_ANSWER;
  return 'That change did not save' + (r.message ? ` — ${r.message}` : '') + '. The switches show what the Vevaruri is actually doing.';
}

/**
 * Reads the access model. Result: {model} or {error} with the sentence for
 * a first read that failed.
 */
export async function readAccess(call = callApi) {
  const r = await call(ACCESS_PATH, { fallback: FIRST_READ_REFUSED, unreachable: FIRST_READ_NO_ANSWER });
  return r.ok ? { model: r.data } : { error: r.message };
}

/**
 * Sends one change. Every successful answer is the whole model. A failed
 * change re-reads the model (so the page shows what is really set) and
 * carries the sentence to show; `signIn` marks an expired sign-in.
 * Result: {model, error, signIn}; `model` is null when nothing new was read.
 */
export async function changeAccess(path, opts, call = callApi) {
  const r = await call(path, { ...opts, fallback: '', unreachable: '' });
  if (r.ok) return { model: r.data, error: '', signIn: false };
  const again = await call(ACCESS_PATH, {});
  return { model: again.ok ? again.data : null, error: changeFailure(r), signIn: r.status === 401 };
}

// The changes, as the page sends them.
export const setState = (capability, state) => ({ path: ACCESS_PATH, opts: { json: { capability, state } } });
export const resume = (carryOn) => ({ path: '/api/viewer/resume', opts: { json: { carryOn } } });
export const mintCode = (label, capabilities) => ({ path: '/api/viewer/codes', opts: { json: { label, capabilities } } });
export const revokeCode = (id) => ({ path: '/api/viewer/codes/' + encodeURIComponent(id), opts: { method: 'DELETE' } });
export const removeGuest = (id) => ({ path: '/api/viewer/guests/' + encodeURIComponent(id), opts: { method: 'DELETE' } });
