import { describe, it, expect, afterEach, vi } from 'vitest';
import { render as renderComponent, cleanup } from '../testRender.js';
import WaitingLayer from './WaitingLayer.svelte';

// jsdom draws nothing: the star field finds no 2-D context and stays blank.
HTMLCanvasElement.prototype.getContext = () => null;

const render = (props) => renderComponent(WaitingLayer, props);
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const offline = (visitor = {}) => ({ brand: 'Skyline', stream: { online: false }, visitor });

describe('WaitingLayer', () => {
  it('shows the brand, the message, the since line and the code entry', () => {
    const el = render({ status: offline({ message: 'Back at two', offlineSec: 7200 }) });
    expect(el.querySelector('h1').textContent).toBe('Skyline');
    expect(el.textContent).toContain('Back at two');
    expect(el.textContent).toContain('Last picture 2 hours ago');
    expect(el.querySelector('button').textContent).toBe('Have a code?');
  });

  it('invites the set-up on a brand-new Vevaruri, unless standby media is set', () => {
    const el = render({ status: offline(), setupRequired: true });
    expect(el.textContent).toContain('This Vevaruri is brand new — nobody has set it up yet.');
    expect(el.querySelector('a').getAttribute('href')).toBe('/console');
    expect(el.querySelector('a').textContent).toBe('Set up this Vevaruri');
    expect(el.textContent).not.toContain('Have a code?');

    const standby = render({
      status: offline({ standby: { mediaType: 'image', textPosition: 'bottom-right' } }),
      setupRequired: true
    });
    expect(standby.textContent).not.toContain('brand new');
    const box = standby.querySelector('.box');
    expect(box.dataset.position).toBe('bottom-right');
    expect(box.style.textAlign).toBe('right');
    expect(box.style.gridRow).toBe('3');
    expect(box.style.gridColumn).toBe('3');
    expect(box.style.alignSelf).toBe('end');
    expect(box.style.justifySelf).toBe('end');
    expect(standby.querySelector('img.media').getAttribute('src')).toBe('/api/standby/media');
  });

  it('plays standby video over its blurred poster and hides the code entry when told', () => {
    const el = render({ status: offline({ standby: { mediaType: 'video' } }), showCode: false });
    const v = el.querySelector('video');
    expect(v.getAttribute('src')).toBe('/api/standby/media');
    expect(v.muted && v.loop && v.autoplay).toBe(true);
    expect(el.querySelector('img.blur').getAttribute('src')).toBe('/api/standby/poster');
    expect(el.querySelector('.box').dataset.position).toBe('bottom');
    expect(el.textContent).not.toContain('Have a code?');
  });

  it.each([
    ['live, stalled', true, true, {}, true],
    ['live, stalled, over standby media', true, true, { standby: { mediaType: 'image' } }, true],
    ['live, still connecting', true, false, {}, false],
    ['offline (the player is gone)', false, true, {}, false]
  ])('says the picture is not getting through only while it is live and stalled: %s', (_, online, stalled, visitor, shown) => {
    const el = render({ status: { stream: { online }, visitor }, stalled });
    const said = el.textContent.includes('The live picture is not getting through. Trying again…');
    expect(said).toBe(shown);
    if (online) expect(el.textContent).toContain('Connecting to the live feed…');
  });
});
