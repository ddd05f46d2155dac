// External Display's pure parts; the scaling choice itself is shared with
// Flight View's HDMI popover (cockpit.js).

const LABEL = { fit: 'Fit', fill: 'Fill', crop: 'Crop' };
const isMap = (m) => m !== null && typeof m === 'object' && !Array.isArray(m);

/** The connected screen's sub line. */
export function displaySub(d) {
  const native = String(d?.native ?? '').replace(/x/g, '×');
  return `${d?.connector ?? ''} · native ${native}. The settings below are remembered for this screen.`;
}

/** The remembered screens other than the connected one: {fingerprint, name, label}. */
export function savedScreens(presets, connected) {
  if (!isMap(presets)) return [];
  return Object.entries(presets)
    .filter(([fp]) => fp !== connected?.fingerprint)
    .map(([fingerprint, p]) => ({
      fingerprint,
      name: (isMap(p) && p.name) || 'Monitor',
      label: LABEL[isMap(p) ? p.aspect : ''] ?? 'Fit'
    }));
}

/** The map without one screen. */
export function presetsWithout(presets, fingerprint) {
  const out = isMap(presets) ? { ...presets } : {};
  delete out[fingerprint];
  return out;
}
