import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import ViewerPage from '../../routes/+page.svelte';

// An event source the test feeds by hand.
class FakeSource {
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

HTMLCanvasElement.prototype.getContext = () => null;

let page = null;
let target = null;
beforeEach(() => {
  vi.stubGlobal('EventSource', FakeSource);
  vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ setupRequired: false, authenticated: false })));
  target = document.createElement('div');
  document.body.appendChild(target);
  page = mount(ViewerPage, { target });
  flushSync();
});
afterEach(() => {
  unmount(page);
  target.remove();
  vi.unstubAllGlobals();
});

const buttons = () => [...target.querySelectorAll('button')].map((b) => b.textContent.trim());
const base = { brand: 'Skyline', accent: '#22aa88', stream: { online: false }, visitor: { message: '' } };

describe('viewer page', () => {
  it('shows neither action button without `can`, and takes its title and theme from the status', () => {
    FakeSource.last.send({ ...base, visitor: { message: 'The pilot is not sharing the live picture right now.' } });
    expect(target.textContent).toContain('The pilot is not sharing the live picture right now.');
    expect(buttons()).not.toContain('Save photo');
    expect(buttons()).not.toContain('Past flights');
    expect(buttons()).toContain('Have a code?');
    expect(document.title).toBe('Skyline');
    expect(document.documentElement.getAttribute('data-brand')).toBeTruthy();
    expect(document.documentElement.getAttribute('data-preset')).toBe('protool');
    expect(target.querySelector('a[href="/console"]').getAttribute('aria-label')).toBe('Owner sign-in');
    expect(target.querySelector('button[aria-label="Toggle full screen"]').title).toBe('Full screen');
  });

  it('offers "Past flights" with the library grant alone, "Save photo" only with photo while live', () => {
    FakeSource.last.send({ ...base, can: { library: true, photo: false, request: false } });
    expect(buttons()).toContain('Past flights');
    expect(buttons()).not.toContain('Save photo');

    FakeSource.last.send({ ...base, can: { library: false, photo: true, request: false } });
    expect(buttons()).not.toContain('Save photo'); // not while offline
    FakeSource.last.send({ ...base, stream: { online: true }, can: { library: false, photo: true, request: false } });
    expect(buttons()).toContain('Save photo');
    expect(target.querySelector('video')).not.toBeNull();
    // the player is starting: the connecting line, and no code entry yet
    expect(target.textContent).toContain('Connecting to the live feed…');
    expect(buttons()).not.toContain('Have a code?');
  });
});
