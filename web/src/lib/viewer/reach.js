// How far into the page a fixed bar reaches from one edge of its
// positioned parent, kept up to date as the bar or the page changes size,
// so that what shares the page can keep clear of it.

/**
 * Svelte action: calls `set` with the distance in pixels from the parent's
 * top (edge "top": to the bar's bottom) or bottom (edge "bottom": to the
 * bar's top) each time it may have changed, and with 0 once the bar goes.
 *
 * @param {HTMLElement} node
 * @param {{ edge: 'top' | 'bottom', set: (px: number) => void }} opts
 */
export function reach(node, opts) {
  let { edge, set } = opts;
  const measure = () => {
    const parent = node.offsetParent;
    if (!parent) return set(0);
    set(edge === 'top' ? node.offsetTop + node.offsetHeight : parent.clientHeight - node.offsetTop);
  };
  const watcher = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
  watcher?.observe(node);
  if (node.offsetParent) watcher?.observe(node.offsetParent);
  const win = node.ownerDocument.defaultView;
  win?.addEventListener('resize', measure);
  measure();
  return {
    update(next) {
      ({ edge, set } = next);
      measure();
    },
    destroy() {
      watcher?.disconnect();
      win?.removeEventListener('resize', measure);
      set(0);
    }
  };
}
