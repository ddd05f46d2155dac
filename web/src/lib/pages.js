// The app's page table: every address the app shows, with its page title.
// Addresses under "/console" are shown inside the console shell.

export const pages = [
  { path: '/', title: 'Live' },
  { path: '/embed', title: 'Player' },
  { path: '/console', title: 'Console' },
  { path: '/console/flight', title: 'Flight View' },
  { path: '/console/viewer', title: 'Viewer' },
  { path: '/console/camera', title: 'Camera' },
  { path: '/console/telemetry', title: 'Telemetry' },
  { path: '/console/output', title: 'Video & Output' },
  { path: '/console/display', title: 'External Display' },
  { path: '/console/destinations', title: 'Destinations' },
  { path: '/console/media', title: 'Media Library' },
  { path: '/console/flightlog', title: 'Flight Log' },
  { path: '/console/branding', title: 'Overlays & Branding' },
  { path: '/console/delivery', title: 'Post & Delivery' },
  { path: '/console/fleet', title: 'Fleet' },
  { path: '/console/network', title: 'Network' },
  { path: '/console/system', title: 'System' }
];

/** An address without its trailing slashes ("/" stays "/"). */
export function stripSlash(path) {
  const p = String(path ?? '').replace(/\/+$/, '');
  return p === '' ? '/' : p;
}

/** The page entry of an address, with or without a trailing slash. */
export function pageFor(path) {
  const p = stripSlash(path);
  return pages.find((e) => e.path === p) ?? null;
}

/** Title of an address for the console's headings. */
export function pageTitle(path) {
  return pageFor(path)?.title ?? '';
}
