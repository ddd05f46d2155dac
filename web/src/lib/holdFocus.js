// The focus rule of every dialog and sheet, and of the console's drawer:
// the open dialog takes the focus, Tab and Shift+Tab go round inside it,
// and on closing the focus goes back to what opened it.
import { FOCUSABLE, trapMove } from './console/shell.js';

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
      const to = trapMove([...node.querySelectorAll(FOCUSABLE)], doc.activeElement, e.shiftKey);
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
