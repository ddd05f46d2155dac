import { describe, it, expect } from 'vitest';
import { placePopover } from './popover.js';

// A bar 340 px wide centred in a 390 px window.
const bar = (top, height = 50, left = 25, width = 340) => ({ left, right: left + width, top, bottom: top + height });

describe('a popover anchored to the control bar', () => {
  it.each([
    // bar top, window height, popover height → side, max height
    ['fits above', 600, 844, 400, 'above', 584],
    ['more room above than below', 400, 844, 500, 'above', 384],
    ['room only below', 250, 640, 430, 'below', 324],
    ['bar above the window', -80, 640, 300, 'below', 654],
    ['no room anywhere', 10, 70, 300, 'above', 0]
  ])('%s', (_, top, viewH, natural, side, maxHeight) => {
    const p = placePopover(bar(top), 390, viewH, natural);
    expect(p.side).toBe(side);
    expect(p.maxHeight).toBe(maxHeight);
  });

  it('is centred on the bar when the window has room', () => {
    const p = placePopover(bar(600, 50, 400, 200), 1280, 800, 300);
    expect(p.width).toBe(360);
    expect(p.left + 400 + p.width / 2).toBe(500);
  });

  it.each([
    ['a narrow window', bar(300), 320],
    ['a bar near the left edge', bar(300, 50, 0, 120), 1000],
    ['a bar near the right edge', bar(300, 50, 900, 100), 1000]
  ])('stays inside %s', (_, anchor, viewW) => {
    const p = placePopover(anchor, viewW, 800, 300);
    const left = anchor.left + p.left;
    expect(left).toBeGreaterThanOrEqual(8);
    expect(left + p.width).toBeLessThanOrEqual(viewW - 8);
    expect(p.width).toBe(Math.min(360, viewW - 16));
  });
});
