// The one rule for reading height and speed out of the telemetry, for the
// viewers' read-out and the pilot's Flight View alike: a GPS without a fix
// reads zeros, which are no height and no speed.

const finite = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

/** Whether the GPS reports a fix: its group reports and it sees satellites. */
export function hasFix(t) {
  return t?.have?.gps === true && finite(t?.sats) > 0;
}

/**
 * The height on one reference at a time: the GPS altitude while the GPS
 * has a fix, else the barometer's; the barometer's is labelled as such, so
 * a change of reference shows instead of a silent jump. Null when neither
 * reports.
 *
 * @param {any} t the status's telemetry
 * @returns {{ label: string, metres: number, baro: boolean } | null}
 */
export function heightReading(t) {
  if (hasFix(t)) return { label: 'Height', metres: Math.round(finite(t.altM)), baro: false };
  if (t?.have?.baro === true) return { label: 'Height (baro)', metres: Math.round(finite(t.baroAltM)), baro: true };
  return null;
}
