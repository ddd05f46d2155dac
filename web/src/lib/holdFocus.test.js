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

  it('holds only while told to, for an element that is a dialog at times', () => {
    document.body.innerHTML =
      '<button id="opener">Menu</button><div id="drawer" tabindex="-1"><a id="a" href="#a">A</a><a id="b" href="#b">B</a></div>';
    const $ = (id) => document.getElementById(id);
    const tab = () => {
      const e = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(e);
      return e.defaultPrevented;
    };
    $('opener').focus();
    const held = holdFocus($('drawer'), false);
    expect(document.activeElement).toBe($('opener'));
    expect(tab()).toBe(false);
    held.update(true);
    expect(document.activeElement).toBe($('drawer'));
    $('b').focus();
    expect([tab(), document.activeElement.id]).toEqual([true, 'a']);
    held.update(false);
    expect(document.activeElement).toBe($('opener'));
    expect(tab()).toBe(false);
    held.destroy();
    expect(document.activeElement).toBe($('opener'));
  });
});
