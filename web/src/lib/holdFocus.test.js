import { describe, it, expect } from 'vitest';
import { holdFocus, trapMove, focusBack } from './holdFocus.js';

describe('holdFocus', () => {
  it('takes the focus, keeps Tab inside and gives the focus back to the opener', () => {
    document.body.innerHTML =
      '<button id="opener">Open</button><button id="behind">Behind</button>' +
      '<div id="dialog" tabindex="-1"><button id="a">A</button><input id="b" /><fieldset disabled><input id="off" /></fieldset></div>';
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
  it('counts an element that keeps its own focus as inside, wherever it stands', () => {
    // A control whose focus lives in a shadow tree: the page sees only its host.
    document.body.innerHTML =
      '<div id="dialog" tabindex="-1"><button id="x">Close</button><span id="mid"></span><button id="go">Go</button><span id="end"></span></div>' +
      '<button id="behind">Behind</button>';
    const $ = (id) => document.getElementById(id);
    const inner = {};
    for (const id of ['mid', 'end']) {
      inner[id] = document.createElement('button');
      $(id).attachShadow({ mode: 'open' }).append(inner[id]);
    }
    const held = holdFocus($('dialog'));
    const tab = (shiftKey = false) => {
      const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(e);
      return e.defaultPrevented;
    };
    inner.mid.focus();
    expect(document.activeElement).toBe($('mid'));
    // in the middle: on to "Go", or back to "Close", as the browser moves
    expect(tab()).toBe(false);
    expect(tab(true)).toBe(false);
    // at the end: its own stops are the browser's to walk; past them the
    // move lands on the edge at the dialog's end and goes round to the first
    inner.end.focus();
    expect(tab()).toBe(false);
    const edge = $('dialog').lastElementChild;
    expect(edge.hasAttribute('data-focus-edge')).toBe(true);
    edge.focus();
    expect(document.activeElement.id).toBe('x');
    expect($('dialog').querySelector('[data-focus-edge]')).toBeNull();
    // and back: Shift+Tab from one at the start lands on the edge before it, round to the last
    $('dialog').prepend($('end'));
    inner.end.focus();
    expect(tab(true)).toBe(false);
    expect($('dialog').firstElementChild.hasAttribute('data-focus-edge')).toBe(true);
    $('dialog').firstElementChild.focus();
    expect(document.activeElement.id).toBe('go');
    // a landing anywhere else takes the edge away
    inner.mid.focus();
    tab();
    expect($('dialog').querySelector('[data-focus-edge]')).not.toBeNull();
    $('go').focus();
    expect($('dialog').querySelector('[data-focus-edge]')).toBeNull();
    held.destroy();
  });
});

describe('where Tab goes while the focus is held', () => {
  const [a, b, c, outside] = ['a', 'b', 'c', 'outside'];
  it.each([
    ['Tab from the last control wraps to the first', c, false, a],
    ['Shift+Tab from the first wraps to the last', a, true, c],
    ['Tab between controls is the browser\'s own', a, false, null],
    ['Shift+Tab between controls is the browser\'s own', c, true, null],
    ['Tab from outside comes in at the first', outside, false, a],
    ['Shift+Tab from outside comes in at the last', outside, true, c],
    ['no focus at all comes in at the first', null, false, a]
  ])('%s', (_, active, backwards, want) => {
    expect(trapMove([a, b, c], active, backwards)).toBe(want);
  });

  it.each([
    ['Tab from a video at the end walks its own controls', c, false],
    ['Shift+Tab from a video at the start walks its own controls', a, true],
    ['Tab from a video between controls walks its own controls', b, false]
  ])('%s', (_, active, backwards) => {
    expect(trapMove([a, b, c], active, backwards, true)).toBeNull();
  });
  it('brings the focus in from outside whatever held it', () => {
    expect(trapMove([a, b, c], outside, false, true)).toBe(a);
  });

  it('does nothing for a dialog without controls', () => {
    expect(trapMove([], outside, false)).toBeNull();
  });
});

describe('the focus back on what opened a form', () => {
  it('comes back only when it went with the form', () => {
    document.body.innerHTML = '<button id="open">Have a code?</button><form id="f"><input id="i" /></form><button id="other">Other</button>';
    const $ = (id) => document.getElementById(id);
    $('i').focus();
    $('f').remove();
    expect(document.activeElement).toBe(document.body);
    expect(focusBack($('open'))).toBe(true);
    expect(document.activeElement).toBe($('open'));
    // put elsewhere meanwhile: left there
    $('other').focus();
    expect(focusBack($('open'))).toBe(false);
    expect(document.activeElement).toBe($('other'));
    // an opener gone too: nothing
    document.activeElement.blur();
    const gone = $('open');
    gone.remove();
    expect(focusBack(gone)).toBe(false);
    expect(focusBack(null)).toBe(false);
  });
});
