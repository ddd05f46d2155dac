// The focus rule of every dialog and sheet, and of the console's drawer:
// the open dialog takes the focus, Tab and Shift+Tab go round inside it,
// and on closing the focus goes back to what opened it.
//
// Inside means inside the dialog's element, whatever holds the focus there:
// a video with its own controls, or an element that keeps its focus in a
// shadow tree of its own (the page sees only the element), is inside too,
// and the browser's own move from it is left alone unless it would leave.

/** What can take the focus inside an element, in Tab order (document order). */
export const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'audio[controls]',
  'video[controls]',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]'
]
  .map((s) => `${s}:not([tabindex="-1"])`)
  .join(', ');

/**
 * Where Tab (or Shift+Tab) goes while the focus is held inside an element:
 * from its last stop (or from outside it) to its first, and back; null when
 * the browser's own move stays inside.
 *
 * @template T
 * @param {T[]} stops the stops inside, in order, with the focused element among them when it is inside
 * @param {T | null} active the element with the focus
 * @param {boolean} backwards Shift+Tab
 * @returns {T | null}
 */
export function trapMove(stops, active, backwards) {
  if (stops.length === 0) return null;
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!stops.includes(/** @type {T} */ (active))) return backwards ? last : first;
  if (backwards && active === first) return last;
  if (!backwards && active === last) return first;
  return null;
}

/**
 * The Tab stops inside `node` in document order, with `active` in its place
 * among them when it is inside `node` but matches none of FOCUSABLE (an
 * element that keeps its own focus), so that a move from it goes on from
 * where it is rather than back to the start.
 *
 * @param {Element} node
 * @param {Element | null} active
 * @returns {Element[]}
 */
export function tabStops(node, active) {
  // What is not drawn (display: none, visibility: hidden) or is disabled
  // (a control in a disabled fieldset too) takes no focus.
  const stops = [...node.querySelectorAll(FOCUSABLE)].filter(
    (s) => !s.matches(':disabled') && (typeof s.checkVisibility !== 'function' || s.checkVisibility({ visibilityProperty: true }))
  );
  if (!active || active === node || !node.contains(active) || stops.includes(active)) return stops;
  const at = stops.findIndex((s) => active.compareDocumentPosition(s) & Node.DOCUMENT_POSITION_FOLLOWING);
  stops.splice(at < 0 ? stops.length : at, 0, active);
  return stops;
}

/**
 * Svelte action for a dialog's outermost element (give it tabindex="-1", so
 * that it can take the focus itself as it opens, unless the focus is
 * already inside it). `open` false holds nothing, for an element that is a
 * dialog only at times (the drawer): the hold starts as it turns true and
 * ends, the focus going back, as it turns false.
 *
 * @param {HTMLElement} node
 * @param {boolean} [open]
 */
export function holdFocus(node, open = true) {
  const doc = node.ownerDocument;
  let release = null;

  function hold() {
    const opener = doc.activeElement;
    if (!node.contains(doc.activeElement)) node.focus();
    function onKey(e) {
      if (e.key !== 'Tab') return;
      const active = doc.activeElement;
      const to = trapMove(tabStops(node, active), active, e.shiftKey);
      if (to) {
        e.preventDefault();
        to.focus();
      }
    }
    doc.addEventListener('keydown', onKey, true);
    return () => {
      doc.removeEventListener('keydown', onKey, true);
      // An opener that went with the dialog (or the page's body) gets nothing.
      if (opener && opener !== doc.body && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    };
  }

  if (open !== false) release = hold();
  return {
    update(next) {
      if (next !== false && !release) release = hold();
      else if (next === false && release) {
        release();
        release = null;
      }
    },
    destroy() {
      release?.();
      release = null;
    }
  };
}

/**
 * After a form or panel that opened from a control has closed: the focus
 * back on that control when it went away with what closed (the page's body
 * holds it), so a keyboard goes on from where it was. A focus the person
 * has put elsewhere meanwhile stays where it is.
 *
 * @param {HTMLElement | null | undefined} opener
 */
export function focusBack(opener) {
  if (!opener || !opener.isConnected) return false;
  const doc = opener.ownerDocument;
  const active = doc.activeElement;
  if (active && active !== doc.body && active !== doc.documentElement) return false;
  opener.focus();
  return doc.activeElement === opener;
}
