import { describe, it, expect } from 'vitest';
import { holdFocus } from './holdFocus.js';

describe('holdFocus', () => {
  it('takes the focus, keeps Tab inside and gives the focus back to the opener', () => {
    document.body.innerHTML =
      '<button id="opener">Open</button><button id="behind">Behind</button>' +
      '<div id="dialog" tabindex="-1"><button id="a">A</button><input id="b" /></div>';
    const $ = (id) => document.getElementById(id);
    $('opener').focus();
    const held = holdFocus($('dialog'));
    expect(document.activeElement).toBe($('dialog'));
    const tab = (shiftKey = false) => {
      const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(e);
      return e.defaultPrevented;
    };
    // from the dialog itself, from the last control and back from the first: round inside
    expect([tab(), document.activeElement.id]).toEqual([true, 'a']);
    $('b').focus();
    expect([tab(), document.activeElement.id]).toEqual([true, 'a']);
    expect([tab(true), document.activeElement.id]).toEqual([true, 'b']);
    // a move that stays inside is the browser's own
    expect(tab(true)).toBe(false);
    held.destroy();
    $('dialog').remove();
    expect(document.activeElement).toBe($('opener'));
    // closed, Tab is the page's again
    expect(tab()).toBe(false);
  });
});
