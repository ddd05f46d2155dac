// Destinations' pure parts: the device's own live addresses, restream
// targets (factory, fresh ids, the editor's texts) and the MQTT rows.

/** The "Add:" chips, in order. */
export const CHIPS = [
  { label: 'YouTube', kind: 'rtmp', url: 'rtmp://a.rtmp.youtube.com/live2' },
  { label: 'Facebook', kind: 'rtmp', url: 'rtmps://live-api-s.facebook.com:443/rtmp/' },
  { label: 'Twitch', kind: 'rtmp', url: 'rtmp://live.twitch.tv/app' },
  { label: 'Custom RTMP', kind: 'rtmp', url: '' },
  { label: 'SRT', kind: 'srt', url: '' },
  { label: 'MPEG-TS', kind: 'mpegts', url: '' }
];

export const URL_PLACEHOLDER = {
  rtmp: 'rtmp:// or rtmps:// ingest URL',
  srt: 'srt://host:port?streamid=…',
  mpegts: 'udp://host:port or tcp://host:port'
};

/**
 * A fresh target id: a random UUID where the browser offers one (only on
 * secure origins), else "d" + the time and random characters in base 36.
 */
export function newTargetId(env = {}) {
  const c = 'crypto' in env ? env.crypto : globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') {
    try {
      return c.randomUUID();
    } catch {
      // fall through
    }
  }
  const now = env.now ?? Date.now;
  const random = env.random ?? Math.random;
  let tail = '';
  while (tail.length < 8) tail += Math.floor(random() * 36).toString(36);
  return 'd' + now().toString(36) + tail;
}

/** A new target from a chip: disabled, branded, empty key. */
export function targetFromChip(chip, env = {}) {
  return { id: newTargetId(env), kind: chip.kind, name: chip.label, url: chip.url, key: '', enabled: false, branded: true };
}

/** A target's `branded`: an entry without the key counts as branded. */
export const isBranded = (t) => t?.branded !== false;

/** The list with one target's fields replaced. */
export function updateTarget(targets, id, fields) {
  return (Array.isArray(targets) ? targets : []).map((t) => (t?.id === id ? { ...t, ...fields } : t));
}

export function removeTarget(targets, id) {
  return (Array.isArray(targets) ? targets : []).filter((t) => t?.id !== id);
}

export function removeQuestion(t) {
  const name = String(t?.name ?? '').trim() || 'this destination';
  return `Remove ${name}? Its stream key goes with it. This cannot be undone.`;
}

/** "Sending: Branded broadcast version" and the like. */
export function sendingLine(t, runner) {
  const branded = runner ? runner.source === 'branded' : isBranded(t);
  return `${runner ? 'Sending' : 'Will send'}: ${branded ? 'Branded broadcast version' : 'Plain pilot feed'}`;
}

/** The note under an enabled target (its runner's note with the broadcast's reason). */
export function targetNote(t, runner, broadcast) {
  if (t?.enabled !== true || !runner) return '';
  let note = String(runner.note ?? '');
  if (runner.state === 'waiting') {
    if (broadcast?.state === 'error') note += ' The broadcast version is not starting — see Video & Output for the reason.';
    else if (broadcast?.state === 'waiting') note += ' No picture is arriving from the goggles yet.';
  }
  return note.trim();
}

/**
 * The error or reconnect line of an enabled target. While it connects again
 * after a failed run, the reason stays in view.
 */
export function targetTrouble(t, runner) {
  if (t?.enabled !== true || !runner) return '';
  if ((runner.state === 'error' || runner.state === 'connecting') && runner.lastErr) return String(runner.lastErr);
  if (Number(runner.restarts) > 0) return `reconnected ${Number(runner.restarts)}×`;
  return '';
}

/** The host the live addresses name. */
export function liveHost(device, pageHost) {
  return device?.ip || device?.host || pageHost || '';
}

/** The "Live now" rows [label, address]. */
export function liveAddresses(host, broadcastEnabled) {
  const rows = [
    ['WebRTC preview', `http://${host}:8889/dravel`],
    ['HLS', `http://${host}:8888/dravel/index.m3u8`],
    ['RTSP', `rtsp://${host}:8554/dravel`]
  ];
  if (broadcastEnabled) {
    rows.push(['Broadcast · WebRTC', `http://${host}:8889/broadcast`], ['Broadcast · RTSP', `rtsp://${host}:8554/broadcast`]);
  }
  return rows;
}

/** The MQTT badge [variant, text]. */
export function mqttBadge(enabled, state) {
  if (!enabled) return ['off', 'Off'];
  if (state === 'connected') return ['on', 'Connected'];
  if (state === 'error') return ['off', 'Error'];
  return ['warn', 'Connecting'];
}

export const mqttPrefix = (p) => String(p ?? '').trim() || 'dravel';

/** The fields a user-name change writes: a blank name clears the password too. */
export function usernameFields(name) {
  const v = String(name ?? '');
  return v.trim() === '' ? { username: '', password: '' } : { username: v };
}
