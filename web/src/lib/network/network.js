// The Network page's words and decisions, kept apart from the page so they
// can be checked without a browser: the access point's rows and edit form,
// the found networks with their signal dots, the join state, the pilot's
// radio, the viewer link with its QR image, the addresses and the socket.
import { regionName } from '../util.js';

export const COPIED_MS = 1600;
export const SAVED_MS = 6000;
// How often the page asks "/api/ap" again after a save whose answer was lost.
export const AP_RECHECK_MS = 2000;

export const MASKED_PASSWORD = '••••••••••••';
export const NO_COUNTRY = '00';
export const SAVED_SENTENCE = 'Saved. The Wi-Fi is restarting with your new details.';
export const NOT_IN_FORCE =
  'The Vevaruri is answering again and is using the details shown here — your change did not take. Edit them again if you still want it.';
export const NO_ANSWER = 'The Vevaruri did not answer. Reload the page to see what happened.';
export const SCAN_NO_ANSWER = 'Could not look for networks. Reload the page and try again.';
export const JOIN_DEFAULT_WHAT =
  'Put the Vevaruri on a Wi-Fi network you already have, to open the console from a computer on that network and give the Vevaruri the internet.';
export const REACH_DEFAULT = 'Every address that reaches the Vevaruri right now.';
export const NEEDS_MOVE_SUB =
  'On a different channel from the Vevaruri’s own Wi-Fi, so its own Wi-Fi has to move to match. That only happens when nobody is connected to it.';
export const SAME_CHANNEL_SUB = 'On the same channel as the Vevaruri’s own Wi-Fi, so joining it interrupts nothing.';

/** Signal strength in dBm as one to four dots. */
export function signalDots(dbm) {
  const s = Number(dbm);
  if (s >= -55) return '••••';
  if (s >= -67) return '•••';
  if (s >= -78) return '••';
  return '•';
}

/** The badge of a found network: [variant, text]. */
export function networkBadge(net) {
  const variant = !net?.joinable ? 'off' : net.needsMove ? 'warn' : 'on';
  return [variant, `${net?.secured ? 'Password' : 'Open'} · ${signalDots(net?.signal)}`];
}

/** The sub line of a found network. */
export function networkSub(net) {
  if (!net?.joinable) return net?.why ?? '';
  return net.needsMove ? NEEDS_MOVE_SUB : SAME_CHANNEL_SUB;
}

/** What the "/api/ap" answer makes of the first group: "none", "setup" or "configured". */
export function apKind(ap) {
  if (!ap || typeof ap !== 'object') return 'none';
  return ap.configured === true ? 'configured' : 'setup';
}

/** The country row's badge: [variant, text]; "00" (or none) is still to be chosen. */
export function countryBadge(code) {
  const c = String(code ?? '').trim().toUpperCase();
  if (!c || c === NO_COUNTRY) return ['soon', 'Choose now'];
  return ['on', `${regionName(c)} (${c})`];
}

/** The country the edit form starts with: none for "00". */
export function formCountry(code) {
  const c = String(code ?? '').trim().toUpperCase();
  return c === NO_COUNTRY ? '' : c;
}

/** Whether the edit form may be saved. */
export function canSave(country, busy) {
  return !busy && formCountry(country) !== '';
}

/** The drop-down entries: {code, label} for every code of `countries`. */
export function countryOptions(countries) {
  if (!Array.isArray(countries)) return [];
  return countries.filter((c) => typeof c === 'string' && c !== '').map((c) => ({ code: c, label: `${regionName(c)} (${c})` }));
}

/** Whether to offer the suggested name beside the typed one. */
export function offerSuggested(suggested, typed) {
  return typeof suggested === 'string' && suggested !== '' && suggested !== typed;
}

/**
 * The settings as the page now shows them after a save whose answer was
 * lost (`sent`) and a later read of "/api/ap" (`answer`): the answer whole,
 * and whether what was sent is not what is in force.
 */
export function settingsInForce(answer, sent) {
  const differs =
    !!sent &&
    (answer?.ssid !== String(sent.ssid ?? '').trim() ||
      answer?.password !== sent.password ||
      String(answer?.country ?? '').toUpperCase() !== String(sent.country ?? '').trim().toUpperCase());
  return { ap: answer, differs };
}

/** The join state: the status's, else the network answer's. */
export function joinOf(status, view) {
  return status?.network?.join ?? view?.join ?? null;
}

/** The badge of a chosen network by its join state. */
export function joinBadge(state) {
  switch (state) {
    case 'connected':
      return ['on', 'Joined'];
    case 'waiting':
      return ['warn', 'Waiting'];
    case 'failed':
      return ['warn', 'Could not join'];
    default:
      return ['off', 'Not joined'];
  }
}

/** The pilot's radio row: {label, badge, sub, advice}; null without a network section. */
export function radioRow(network) {
  if (!network || typeof network !== 'object') return null;
  let label;
  let badge;
  if (network.radioLinked) {
    label = network.radioName || 'Radio connected';
    badge = ['on', 'Connected'];
  } else if (network.join?.name) {
    label = 'Off while the Vevaruri is on your Wi-Fi';
    badge = ['warn', 'Off'];
  } else if (network.radioConflict) {
    label = 'Found, but out of reach';
    badge = ['warn', 'Cannot connect'];
  } else {
    label = 'Looking for your radio';
    badge = ['off', 'Not found'];
  }
  return { label, badge, sub: network.detail || '—', advice: network.radioAdvice || '' };
}

/** The detail and diagnostic to show while the access point is down. */
export function apTrouble(network) {
  if (!network || network.apUp !== false) return null;
  const detail = network.detail || '';
  const diagnostic = network.diagnostic || '';
  return detail || diagnostic ? { detail, diagnostic } : null;
}

/** The viewer link: the page's own origin and "/". */
export function viewerLink(origin) {
  return `${origin}/`;
}

/** The address of the QR image of a link. */
export function qrAddress(link) {
  return `/api/qr?url=${encodeURIComponent(link)}`;
}

/** The addresses of the reach section: rows, or "none"/"unknown". */
export function reachRows(reach, hostname) {
  if (!reach || typeof reach !== 'object') return 'unknown';
  const list = Array.isArray(reach.addresses) ? reach.addresses : [];
  if (!list.length) return 'none';
  return list.map((a) => ({ ...a, here: !!a?.ip && a.ip === hostname }));
}

const PORT_LABEL = {
  connected: 'Plugged into a network',
  waiting: 'Plugged in, no address yet',
  selfassigned: 'Plugged in, nothing handed out an address',
  empty: 'Nothing plugged in'
};
const PORT_BADGE = {
  connected: ['on', 'Connected'],
  waiting: ['warn', 'Waiting'],
  selfassigned: ['warn', 'Direct only'],
  empty: ['off', 'Empty']
};

/** A socket entry's label and badge. */
export function portView(port) {
  return {
    label: PORT_LABEL[port?.state] ?? 'Cannot tell what is plugged in',
    badge: PORT_BADGE[port?.state] ?? ['off', 'Unknown']
  };
}

/**
 * After a save whose answer was lost, asks "/api/ap" again every
 * `interval` until the Vevaruri answers, then hands the answer on: `done`
 * gets {ok: true, data} or, for a refusal, {ok: false}. `read` is the call
 * (resolving like callApi). `stop` ends it, as leaving the page does.
 */
export function createApRecheck({ read, done, interval = AP_RECHECK_MS, setTimeout: later = globalThis.setTimeout, clearTimeout: cancel = globalThis.clearTimeout }) {
  let timer = null;
  let running = false;
  let round = 0;

  async function ask(r) {
    timer = null;
    const a = await read();
    if (!running || r !== round) return;
    if (!a.ok && a.status === 0) {
      timer = later(() => ask(r), interval);
      return;
    }
    running = false;
    done(a.ok ? { ok: true, data: a.data } : { ok: false });
  }

  return {
    start() {
      if (timer !== null) cancel(timer);
      running = true;
      round += 1;
      const r = round;
      timer = later(() => ask(r), interval);
    },
    stop() {
      running = false;
      round += 1;
      if (timer !== null) cancel(timer);
      timer = null;
    },
    get running() {
      return running;
    }
  };
}
