// Broadcast resolution and bitrate limits (Mb/s).

const recommended = { '1280×720': 6, '1920×1080': 12, '2560×1440': 18 };

/** Resolutions offered, tallest first. */
export const resolutions = ['1920×1080', '1280×720'];

export const UNCAPPED_MAX = 30;
export const MIN_BITRATE = 2;

export function recommendedBitrate(resolution) {
  return Object.prototype.hasOwnProperty.call(recommended, resolution) ? recommended[resolution] : 12;
}

export function bitrateCap(resolution, uncapped) {
  return uncapped ? UNCAPPED_MAX : recommendedBitrate(resolution);
}

export function clampBitrate(resolution, value, uncapped) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
    return recommendedBitrate(resolution);
  }
  const cap = bitrateCap(resolution, uncapped);
  return Math.min(cap, Math.max(MIN_BITRATE, Math.round(value)));
}

/** The height in a text such as "1280×720" (also "x", "X" or "*"); 0 when none. */
export function resolutionHeight(text) {
  const m = /[×xX*]/.exec(String(text ?? ''));
  if (!m) return 0;
  const rest = String(text).slice(m.index + 1).trim();
  const n = Number(rest);
  return rest !== '' && Number.isFinite(n) && n > 0 ? n : 0;
}

export function resolutionChoices(sourceWidth, sourceHeight) {
  if (!(sourceHeight > 0)) return [...resolutions];
  const fit = resolutions.filter((r) => resolutionHeight(r) <= sourceHeight);
  if (fit.length) return fit;
  if (sourceWidth > 0) return [`${sourceWidth}×${sourceHeight}`];
  return [...resolutions];
}

export function pickResolution(current, sourceWidth, sourceHeight) {
  const choices = resolutionChoices(sourceWidth, sourceHeight);
  return choices.includes(current) ? current : choices[0];
}
