// Post & Delivery: the wording and the small decisions of the page, kept
// apart from the page so they can be checked without a browser.
import { failureText } from '../util.js';

export const FOOTAGE_ROOT_KEY = 'dravel-footage-root';
export const DEFAULT_ZIP_NAME = 'dravel-cutlist.zip';

export const CARDS_FAILED = 'The Vevaruri could not look for cards.';
export const CARDS_UNREACHABLE = 'The Vevaruri did not answer while looking for cards.';
export const DO_NOT_REMOVE = 'Do not remove the card.';
export const WRITE_FAILED = 'The write failed.';
export const WRITE_LOST =
  'The Vevaruri stopped answering, so it cannot say whether the card was finished. Leave the card in and press the button again — writing twice is safe, and the Batch Exporter always uses the newest one.';
export const WRITE_DONE_TAIL = ' Now put the card in your PC and open the Dravel Batch Exporter — it finds this card on its own.';
export const OWED_FAILED = 'The Vevaruri could not say how many shots you still owe.';
export const OWED_UNREACHABLE = 'The Vevaruri did not answer when asked how many shots you still owe.';
export const EXPORT_FAILED = 'the export failed';
export const EXPORT_UNREACHABLE = 'network error — the Vevaruri did not answer';

const plural = (n, one, many) => (n === 1 ? one : many);

/** The shots still owed: every clip request neither "done" nor "rejected". */
export function owedCount(list) {
  if (!Array.isArray(list)) return 0;
  return list.filter((c) => c && c.status !== 'done' && c.status !== 'rejected').length;
}

/** The label of the row that counts the owed shots; owed is a number, null while counting, or 'failed'. */
export function owedLabel(owed) {
  if (owed === null || owed === undefined) return 'Counting the shots you still owe…';
  if (owed === 'failed') return 'Could not check how many shots you owe';
  return owed === 1 ? '1 shot still owed' : `${owed} shots still owed`;
}

/** A card's name as the page shows it. */
export function cardName(card) {
  return String(card?.label ?? '').trim() || 'Removable card';
}

/** A card's row label: name, size and, when measured, its free space. */
export function cardTitle(card) {
  const size = Math.round(Number(card?.sizeGB) || 0);
  const free = Number(card?.freeGB) || 0;
  return `${cardName(card)} — ${size} GB` + (free > 0 ? `, ${free.toFixed(1)} GB free` : '');
}

/** A card's sub line: the footage seen on it, or a warning that none was. */
export function cardSub(card) {
  const sample = Array.isArray(card?.sample) ? card.sample.filter(Boolean) : [];
  return sample.length > 0
    ? 'Footage on it: ' + sample.join(', ')
    : 'No footage files seen on this card — make sure it is the right one.';
}

/**
 * The card chosen after a search: the only card when there is one, else the
 * earlier choice while it is still there, else none ('').
 */
export function chooseAfterSearch(cards, chosen) {
  const list = Array.isArray(cards) ? cards : [];
  if (list.length === 1) return list[0].id;
  return list.some((c) => c.id === chosen) ? chosen : '';
}

/**
 * The write button: its text and whether it can be pressed.
 * s: {writing, written, owed (number, or null while unknown or failed), card (the chosen card or null)}
 */
export function writeButton(s) {
  const name = s.card ? cardName(s.card) : 'the card';
  let label;
  if (s.writing) label = 'Writing…';
  else if (s.written) label = `Written to ${name}`;
  else if (s.owed === 0) label = 'Nothing to send';
  else if (typeof s.owed !== 'number') label = `Write to ${name}`;
  else label = `${s.owed} ${plural(s.owed, 'shot', 'shots')} → ${name}`;
  const disabled = !!s.writing || !s.card || s.owed === 0 || !!s.written;
  return { label, disabled };
}

/**
 * The shot report of a write's answer: a list of {text, warn} lines, empty
 * when the answer counted no shot.
 */
export function shotReport(shots) {
  const n = (k) => Math.max(0, Math.trunc(Number(shots?.[k]) || 0));
  const ready = n('ready');
  const notRecorded = n('notRecorded');
  const noCardYet = n('noCardYet');
  const unknown = n('unknown');
  const t = ready + notRecorded + noCardYet + unknown;
  if (t === 0) return [];
  const lines = [{ text: `${ready} of ${t} ${plural(t, 'shot is', 'shots are')} on this card.`, warn: false }];
  if (notRecorded > 0) {
    const them = plural(notRecorded, 'it', 'them');
    lines.push({
      text: `${notRecorded} ${plural(notRecorded, 'shot was', 'shots were')} marked while the drone was not recording, so only the preview has ${them} — re-fly ${them} if you can.`,
      warn: true
    });
  }
  if (noCardYet > 0) {
    lines.push({ text: `${noCardYet} ${plural(noCardYet, 'belongs', 'belong')} to a flight from a different card — write that card too.`, warn: false });
  }
  if (unknown > 0) {
    lines.push({
      text: `${unknown} could not be matched, and the Vevaruri cannot say why — the preview still has ${plural(unknown, 'it', 'them')}.`,
      warn: false
    });
  }
  return lines;
}

/** The file name a Content-Disposition header gives (the quoted text after filename=), else the default. */
export function dispositionFileName(header) {
  const m = /filename="([^"]*)"/i.exec(String(header ?? ''));
  const name = m ? m[1].trim() : '';
  return name || DEFAULT_ZIP_NAME;
}

/** The line after a download. */
export function downloadedMessage(name, projects) {
  return projects
    ? `Downloaded ${name}. The projects folder inside it opens in GyroFlow.`
    : `Downloaded ${name}. Open the Dravel Batch Exporter and point it at this file.`;
}

/**
 * Posts the export and reads the ZIP with its file name:
 * {ok: true, blob, name} or {ok: false, message}.
 */
export async function fetchExport(footageRoot, doFetch = globalThis.fetch) {
  let res;
  try {
    res = await doFetch('/api/clips/export.zip', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ footageRoot })
    });
  } catch {
    return { ok: false, message: EXPORT_UNREACHABLE };
  }
  if (!res.ok) return { ok: false, message: await failureText(res, EXPORT_FAILED) };
  try {
    const blob = await res.blob();
    return { ok: true, blob, name: dispositionFileName(res.headers.get('content-disposition')) };
  } catch {
    return { ok: false, message: EXPORT_UNREACHABLE };
  }
}

/** The folder remembered on this browser ('' when none or storage is refused). */
export function loadFootageRoot(storage = globalThis.localStorage) {
  try {
    return storage?.getItem(FOOTAGE_ROOT_KEY) ?? '';
  } catch {
    return '';
  }
}

export function saveFootageRoot(value, storage = globalThis.localStorage) {
  try {
    storage?.setItem(FOOTAGE_ROOT_KEY, value);
  } catch {
    // private mode or storage full: the folder is simply not remembered
  }
}
