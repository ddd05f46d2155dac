// The focus rule of every dialog and sheet, and of the console's drawer:
// the open dialog takes the focus, Tab and Shift+Tab go round inside it,
// and on closing the focus goes back to what opened it.
//
// Inside means inside the dialog's element, whatever holds the focus there:
// a video with its own controls, or an element that keeps its focus in a
// shadow tree of its own (the page sees only the element), is inside too.
// From such an element the browser's own move is left alone, since only
// the browser knows which of its inner stops holds the focus: its play,
// seek and volume controls stay in the Tab order. Should that move leave
// the dialog, it lands on an edge put there for the move (an empty stop at
// the dialog's start or end), which sends the focus round to the other end.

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
 * @param {boolean} [ownFocus] the element with the focus walks stops of its own (a video's controls)
 * @returns {T | null}
 */
export function trapMove(stops, active, backwards, ownFocus = false) {
  if (stops.length === 0) return null;
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!stops.includes(/** @type {T} */ (active))) return backwards ? last : first;
  if (ownFocus) return null;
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
    (s) => !s.hasAttribute(EDGE) && !s.matches(':disabled') && (typeof s.checkVisibility !== 'function' || s.checkVisibility({ visibilityProperty: true }))
  );
  if (!active || active === node || !node.contains(active) || stops.includes(active)) return stops;
  const at = stops.findIndex((s) => active.compareDocumentPosition(s) & Node.DOCUMENT_POSITION_FOLLOWING);
  stops.splice(at < 0 ? stops.length : at, 0, active);
  return stops;
}

/** The attribute of the edge a move from an element with stops of its own may land on. */
const EDGE = 'data-focus-edge';

/** Whether `el` walks Tab stops of its own that the page cannot see (a video's controls, a shadow tree). */
export function ownsFocus(el) {
  return !!el && (el.matches('audio[controls], video[controls]') || !el.matches(FOCUSABLE));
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
    // The edge stands only while a move from an element with stops of its
    // own is under way, at the end it would leave by.
    const edge = doc.createElement('span');
    edge.setAttribute(EDGE, '');
    edge.tabIndex = 0;
    function onEdge() {
      const stops = tabStops(node, null);
      const atStart = edge === node.firstChild;
      edge.remove();
      const to = atStart ? stops[stops.length - 1] : stops[0];
      (to ?? node).focus();
    }
    edge.addEventListener('focus', onEdge);
    function onKey(e) {
      if (e.key !== 'Tab') return;
      const active = doc.activeElement;
      const own = !!active && active !== node && node.contains(active) && ownsFocus(active);
      const to = trapMove(tabStops(node, active), active, e.shiftKey, own);
      if (to) {
        e.preventDefault();
        to.focus();
      } else if (own) {
        if (e.shiftKey) node.prepend(edge);
        else node.append(edge);
      }
    }
    // Any other landing takes the edge away.
    function onFocusIn(e) {
      const t = /** @type {Element} */ (e.target);
      if (t === edge || !edge.isConnected) return;
      if (t !== node && node.contains(t) && ownsFocus(t)) return; // still among its own stops
      edge.remove();
    }
    doc.addEventListener('keydown', onKey, true);
    doc.addEventListener('focusin', onFocusIn, true);
    return () => {
      doc.removeEventListener('keydown', onKey, true);
      doc.removeEventListener('focusin', onFocusIn, true);
      edge.remove();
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
