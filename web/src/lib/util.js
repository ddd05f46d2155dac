// Small utilities shared by the pages.

/** CSS filter text for a picture grade {brightness, contrast, saturation}, each -100..100. */
export function pictureFilter(picture) {
  if (!picture || typeof picture !== 'object') return '';
  const parts = [];
  const add = (fn, v) => {
    const n = Number(v);
    if (Number.isFinite(n) && n !== 0) parts.push(`${fn}(${(100 + n) / 100})`);
  };
  add('brightness', picture.brightness);
  add('contrast', picture.contrast);
  add('saturate', picture.saturation);
  return parts.join(' ');
}

/** The browser's name for a country or territory code, or the code itself. */
export function regionName(code) {
  try {
    const lang = globalThis.navigator?.language || 'en';
    const name = new Intl.DisplayNames([lang], { type: 'region' }).of(code);
    return name || code;
  } catch {
    return code;
  }
}

/** Puts text on the clipboard; resolves whether it got there. */
export async function copyText(text) {
  const clip = globalThis.navigator?.clipboard;
  if (clip && typeof clip.writeText === 'function') {
    try {
      await clip.writeText(text);
      return true;
    } catch {
      // fall through to the copy command
    }
  }
  const doc = globalThis.document;
  if (!doc?.body) return false;
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  doc.body.appendChild(area);
  let ok = false;
  try {
    area.select();
    ok = typeof doc.execCommand === 'function' && doc.execCommand('copy') === true;
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

/**
 * The text to show for a refused API answer: its body trimmed, or the page's
 * own sentence when that is empty.
 */
export async function failureText(res, fallback) {
  let text = '';
  try {
    text = (await res.text()).trim();
  } catch {
    text = '';
  }
  return text || fallback;
}

/** Whole milliseconds in a number of seconds (0 for what is not a number). */
export function msOf(sec) {
  const n = Number(sec);
  return Number.isFinite(n) ? Math.round(n * 1000) : 0;
}

/**
 * Seconds held to whole milliseconds: a clip's marks keep and send only
 * these, so a sum of steps never reaches a cut list as 0.30000000000000004.
 */
export function wholeMs(sec) {
  return msOf(sec) / 1000;
}
