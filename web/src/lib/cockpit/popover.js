// Where a popover anchored to the cockpit's control bar goes so that it
// stays inside the window at any size: above the bar when it fits there or
// there is at least as much room above as below, else below; never taller
// than that room (it scrolls inside beyond it); centred on the bar and slid
// sideways to keep a margin from the window's edges.

export const POPOVER_MARGIN_PX = 8;
export const POPOVER_GAP_PX = 8;
export const POPOVER_MAX_WIDTH_PX = 360;

/**
 * @param {{left: number, right: number, top: number, bottom: number}} anchor the bar's box in window coordinates
 * @param {number} viewW the window's width (without a scroll bar)
 * @param {number} viewH the window's height
 * @param {number} natural the popover's full height
 * @returns {{side: 'above'|'below', width: number, maxHeight: number, left: number}}
 *   left is measured from the anchor's left edge
 */
export function placePopover(anchor, viewW, viewH, natural, margin = POPOVER_MARGIN_PX, gap = POPOVER_GAP_PX, maxWidth = POPOVER_MAX_WIDTH_PX) {
  const width = Math.max(0, Math.min(maxWidth, viewW - 2 * margin));
  const above = Math.max(0, anchor.top - gap - margin);
  const below = Math.max(0, viewH - anchor.bottom - gap - margin);
  const side = natural <= above || above >= below ? 'above' : 'below';
  const centre = (anchor.left + anchor.right) / 2;
  const left = Math.max(margin, Math.min(centre - width / 2, viewW - margin - width));
  return { side, width, maxHeight: side === 'above' ? above : below, left: left - anchor.left };
}
