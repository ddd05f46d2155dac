// For the component tests (jsdom): mount a component into the page and
// take every mounted one down again after each test.
import { mount, unmount, flushSync } from 'svelte';

let mounted = [];

/** Mounts the component with its props; returns the element holding it. */
export function render(Component, props) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push({ c: mount(Component, { target, props }), target });
  flushSync();
  return target;
}

/** Unmounts and removes everything `render` put into the page. */
export function cleanup() {
  for (const { c, target } of mounted) {
    unmount(c);
    target.remove();
  }
  mounted = [];
}

/** An event source for the status stream that a test feeds by hand. */
export class FakeSource {
  static last = null;
  constructor(url) {
    this.url = url;
    FakeSource.last = this;
  }
  close() {}
  send(doc) {
    this.onmessage?.({ data: JSON.stringify(doc) });
    flushSync();
  }
}
