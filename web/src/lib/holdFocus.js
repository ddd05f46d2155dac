// The focus rule of every dialog and sheet, as the console's drawer keeps
// it: the open dialog takes the focus, Tab and Shift+Tab go round inside it,
// and on closing the focus goes back to what opened it.
import { FOCUSABLE, trapMove } from './console/shell.js';

/**
 * Svelte action for a dialog's outermost element (give it tabindex="-1", so
 * that it can take the focus itself as it opens, unless the focus is
 * already inside it).
 *
 * @param {HTMLElement} node
 */
export function holdFocus(node) {
  const doc = node.ownerDocument;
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
  return {
    destroy() {
      doc.removeEventListener('keydown', onKey, true);
      // An opener that went with the dialog (or the page's body) gets nothing.
      if (opener && opener !== doc.body && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    }
  };
}
