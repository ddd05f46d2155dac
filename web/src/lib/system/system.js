// The System page's logic: device read-outs, power-off arming and its
// answers, the clock and power rows, and the update view's rows.
import { callApi } from '../api.js';

export const ARM_MS = 5000;

export const POWER_OFF_SUB = 'Recording and streaming stop, and anyone watching loses the picture. Tap again to confirm.';
export const POWERING_OFF = 'Powering off. Give it ten seconds, then unplug.';
export const POWER_OFF_REFUSED = 'The Vevaruri refused to power off.';
// The request got no answer: the Vevaruri may or may not be shutting down,
// so the pilot unplugs only once this page can no longer reach it.
export const POWER_OFF_UNCONFIRMED =
  'The Vevaruri did not confirm that it is powering off. Wait until this page stops reconnecting to it, then unplug it. If the page keeps showing fresh readings, the Vevaruri is still running: tap Power off again.';
// ...and once the status stream has been silent this long, it has gone.
export const STATUS_SILENT_MS = 6000;
export const POWER_OFF_GONE =
  'The Vevaruri no longer answers. Give it ten seconds, then unplug. The red light staying on is normal - it just means power is still plugged in.';

/**
 * The sentence after an unconfirmed power-off, by how long the status
 * stream has been silent: unplugging is advised only once it stopped.
 */
export function unconfirmedText(silentMs) {
  return silentMs >= STATUS_SILENT_MS ? POWER_OFF_GONE : POWER_OFF_UNCONFIRMED;
}

/**
 * What a tap on the power-off button does.
 * @param {number|null} armedAt  when the button was armed (ms), null when not armed
 * @param {number} now  ms
 * @returns {'arm'|'send'} a tap within ARM_MS of arming sends, any other arms (again)
 */
export function powerTap(armedAt, now) {
  return armedAt !== null && now - armedAt <= ARM_MS ? 'send' : 'arm';
}

/**
 * Asks the Vevaruri to power off; the callApi result, a refusal with an
 * empty body worded as the power-off's own refusal.
 * @param {Function} [fetch]
 */
export function requestPowerOff(fetch = undefined) {
  return callApi('/api/system/power', { json: { action: 'off' }, fallback: POWER_OFF_REFUSED, fetch });
}

/** Release notes as their lines: trimmed, blank lines dropped. */
export function noteLines(text) {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
}

/**
 * The page's state after the power-off request.
 * @param {{ok: boolean, status: number, data?: any, message?: string}} res  a callApi result
 * @returns {{done: boolean, text: string, error: boolean}} done: the button goes away
 */
export function powerOffOutcome(res) {
  if (res.ok) {
    const m = typeof res.data?.message === 'string' && res.data.message.trim() ? res.data.message : POWERING_OFF;
    return { done: true, text: m, error: false };
  }
  if (res.status === 0) return { done: false, text: POWER_OFF_UNCONFIRMED, error: true };
  return { done: false, text: res.message || POWER_OFF_REFUSED, error: true };
}

/** Seconds as HH:MM:SS, the hours not wrapped at 24. */
export function uptimeText(sec) {
  if (typeof sec !== 'number' || !Number.isFinite(sec) || sec < 0) return '—';
  const s = Math.floor(sec);
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

const num = (v) => typeof v === 'number' && Number.isFinite(v);

/** The "Device" tiles; every value "—" without a status. */
export function deviceMetrics(status) {
  const d = status?.device;
  const dash = '—';
  return [
    { k: 'Model', v: typeof d?.model === 'string' && d.model ? d.model.replace('Raspberry ', '') : dash, sm: true },
    { k: 'CPU temp', v: num(d?.tempC) ? `${d.tempC.toFixed(0)}°C` : dash },
    { k: 'Uptime', v: d ? uptimeText(d.uptimeSec) : dash },
    { k: 'Storage free', v: num(d?.diskFreeGB) ? `${d.diskFreeGB.toFixed(0)} GB` : dash },
    { k: 'CPU cores', v: num(d?.cores) ? String(d.cores) : dash },
    { k: 'Recordings', v: num(status?.recording?.count) ? String(status.recording.count) : dash }
  ];
}

// ---- Date and time ----

export const CLOCK_SET = 'Clock set from this device.';
export const CLOCK_UNCHANGED = 'No change needed — the Vevaruri already had the right time.';
export const CLOCK_REFUSED = 'The Vevaruri would not change its clock';
export const CLOCK_UNREACHABLE = 'Could not reach the Vevaruri';

/** The sub line of "Vevaruri time". */
export function clockSub(clock) {
  if (!clock) return '';
  if (clock.stale) return 'Not confirmed since it was switched on';
  if (clock.source === 'browser') return 'Set from your device';
  if (clock.source === 'ntp') return 'Checked against the internet';
  return '';
}

/** clock.now in the browser's locale (the text itself when it does not parse). */
export function clockShown(clock, locale = undefined) {
  if (!clock?.now) return '—';
  const t = new Date(clock.now);
  return Number.isNaN(t.getTime()) ? String(clock.now) : t.toLocaleString(locale);
}

/** The row after the clock request: {label, text, error}. */
export function clockOutcome(res) {
  if (res.ok) return { label: 'Done', text: res.data?.changed ? CLOCK_SET : CLOCK_UNCHANGED, error: false };
  if (res.status === 0) return { label: 'Could not set the time', text: CLOCK_UNREACHABLE, error: true };
  return { label: 'Could not set the time', text: res.message || CLOCK_REFUSED, error: true };
}

// ---- Power supply ----

/** The "Supply health" badge: {variant, text}. */
export function supplyBadge(p) {
  if (!p?.supported) return { variant: 'off', text: 'Not available' };
  if (p.underVoltageNow || p.throttledNow) return { variant: 'warn', text: 'Problem now' };
  if (p.healthy) return { variant: 'on', text: 'Good' };
  return { variant: 'warn', text: 'Dropped earlier' };
}

export function supplyNow(p) {
  if (p.underVoltageNow) return 'Voltage is too low';
  if (p.throttledNow) return 'Running slowly to protect itself';
  return 'Normal';
}

export function supplyEarlier(p) {
  return p.underVoltageSinceBoot ? 'Voltage dropped too low at least once' : 'No problems recorded';
}

// ---- Password ----

export const PASSWORDS_DIFFER = 'The two new passwords do not match';
export const PASSWORD_CHANGED = 'Password changed. Every other device has been signed out.';

// ---- Software ----

/** The badge of the "Last check" / "Not connected" row. */
export function checkBadge(view) {
  if (view.offline) return { variant: 'warn', text: 'No internet' };
  if (view.availableVersion) return { variant: 'soon', text: 'Update found' };
  return { variant: 'on', text: 'Checked' };
}

/** An outcome note as its first line (bold) and its other non-empty lines. */
export function outcomeLines(text) {
  const lines = String(text ?? '')
    .split('\n')
    .map((l) => l.trim());
  const first = lines.shift() ?? '';
  return { head: first, rest: lines.filter((l) => l !== '') };
}

/** The installed version shown: the update view's, else the status's, else "—". */
export function installedVersion(view, status) {
  return view?.installed || status?.version || '—';
}
