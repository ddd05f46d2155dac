// The console's gate: what the layout shows before the shell, the
// access-point check behind the first-run Wi-Fi wizard, and the sentences
// of the forms.
import { callApi } from '../api.js';

export const AP_URL = '/api/ap';

/**
 * What the layout shows, first rule that applies:
 * "connecting", "password", "signin", "checking", "wizard", "noanswer", "shell".
 */
export function gateView(s) {
  if (!s.auth?.loaded) return 'connecting';
  if (s.changingPassword) return 'password';
  if (!s.auth.authenticated) return 'signin';
  if (s.checking) return 'checking';
  if (s.wizard) return 'wizard';
  if (s.apNoAnswer) return 'noanswer';
  return 'shell';
}

/**
 * Asks the server whether the Vevaruri's own Wi-Fi has been set up:
 * "signedout", "configured", "needed" or "unknown". With "needed" the
 * server's country list and suggested name are put into `into`.
 *
 * @param {{countries?: string[], suggestedSsid?: string}} [into]
 * @param {Function} [fetch]
 */
export async function checkAccessPoint(into = {}, fetch = undefined) {
  const r = await callApi(AP_URL, { method: 'GET', fetch });
  if (!r.ok) return r.status === 401 ? 'signedout' : 'unknown';
  const body = r.data;
  if (body?.configured === true) return 'configured';
  if (body?.configured === false) {
    if (Array.isArray(body.countries)) into.countries = body.countries.map(String);
    if (typeof body.suggestedSsid === 'string' && body.suggestedSsid !== '') into.suggestedSsid = body.suggestedSsid;
    return 'needed';
  }
  return 'unknown';
}

export const NEED_USERNAME = 'Please enter a username';
export const PASSWORDS_DIFFER = 'The two passwords do not match';
export const WIZARD_SAVE_FAILED = 'Could not save';
export const WIZARD_NOT_SAVED =
  'Your new Wi-Fi details were not saved — the Vevaruri is still on the temporary setup network. Check the name and password, then try again.';

/** The sentence that stops a sign-in or account-creation form before sending, or "". */
export function signInProblem(creating, name, password, confirm) {
  if (String(name ?? '').trim() === '') return NEED_USERNAME;
  if (creating && password !== confirm) return PASSWORDS_DIFFER;
  return '';
}

/**
 * What the wizard does after its save got no answer, from the second check:
 * {signedOut}, {error}, or {saved, maybe}.
 */
export function afterLostSave(word) {
  if (word === 'signedout') return { signedOut: true };
  if (word === 'needed') return { error: WIZARD_NOT_SAVED };
  return { saved: true, maybe: word === 'unknown' };
}

/** The rejoin button's refusal. */
export function cannotReachYet(ssid) {
  return `Can't reach the Vevaruri yet. Check that this device has joined “${ssid}”, then try again.`;
}

/**
 * The rejoin button's check: true when the access point now reads
 * configured, else the sentence to show.
 */
export async function rejoinCheck(ssid, fetch = undefined) {
  const r = await callApi(AP_URL, { method: 'GET', fetch });
  if (r.ok && r.data?.configured === true) return true;
  return cannotReachYet(ssid);
}
