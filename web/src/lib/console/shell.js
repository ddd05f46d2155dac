// The console shell's pure parts: navigation, page titles, the banners,
// the sidebar foot and the session look.
import { stripSlash } from '../pages.js';

export const DEFAULT_BRAND = 'Dravel Vevaruri';
export const NARROW_PX = 780;

/** Navigation sections and entries, in order (Fleet has no entry). */
export const navigation = [
  {
    section: 'Operate',
    entries: [
      { label: 'Flight View', href: '/console/flight', icon: 'camera' },
      { label: 'Viewer', href: '/console/viewer', icon: 'camera' },
      { label: 'Camera', href: '/console/camera', icon: 'camera' },
      { label: 'Telemetry', href: '/console/telemetry', icon: 'pulse' },
      { label: 'Video & Output', href: '/console/output', icon: 'screen' },
      { label: 'External Display', href: '/console/display', icon: 'screen' },
      { label: 'Destinations', href: '/console/destinations', icon: 'crosshair' }
    ]
  },
  {
    section: 'Content',
    entries: [
      { label: 'Media Library', href: '/console/media', icon: 'play' },
      { label: 'Flight Log', href: '/console/flightlog', icon: 'signal' },
      { label: 'Overlays & Branding', href: '/console/branding', icon: 'bar' }
    ]
  },
  { section: 'Scale', entries: [{ label: 'Post & Delivery', href: '/console/delivery', icon: 'parcel' }] },
  {
    section: 'Device',
    entries: [
      { label: 'Network', href: '/console/network', icon: 'network' },
      { label: 'System', href: '/console/system', icon: 'system' }
    ]
  }
];

const titles = {
  flight: 'Flight View',
  viewer: 'Viewer',
  camera: 'Camera',
  telemetry: 'Telemetry',
  output: 'Video & Output',
  display: 'External Display',
  destinations: 'Destinations',
  media: 'Media Library',
  flightlog: 'Flight Log',
  branding: 'Overlays & Branding',
  fleet: 'Fleet',
  delivery: 'Post & Delivery',
  network: 'Network',
  system: 'System'
};

/** The top line's title for an address: by the segment after "/console/". */
export function consoleTitle(path) {
  const m = /^\/console\/([^/]+)/.exec(stripSlash(path));
  return (m && Object.hasOwn(titles, m[1]) && titles[m[1]]) || 'Console';
}

/** Whether a navigation entry is the current page (trailing slashes ignored). */
export function isCurrent(href, path) {
  return stripSlash(href) === stripSlash(path);
}

export function brandText(status) {
  const b = status?.brand;
  return typeof b === 'string' && b !== '' ? b : DEFAULT_BRAND;
}

/** The sidebar foot: host name and the line "41°C · live". */
export function footLines(status) {
  const d = status?.device;
  const host = typeof d?.host === 'string' && d.host !== '' ? d.host : 'dravel';
  const t = Number(d?.tempC);
  const temp = d && d.tempC !== null && d.tempC !== undefined && Number.isFinite(t) ? `${t.toFixed(0)}°C` : '—';
  return { host, line: `${temp} · ${status?.stream?.online === true ? 'live' : 'idle'}` };
}

/** The power banner, or null: {title, text, urgent}. */
export function powerBanner(p) {
  if (!p || p.supported !== true || p.healthy === true) return null;
  const urgent = p.underVoltageNow === true || p.throttledNow === true;
  let text = '';
  if (p.underVoltageNow) {
    text = 'The power supply is not delivering enough voltage right now. Recording and streaming may stop unexpectedly.';
  } else if (p.throttledNow || p.freqCappedNow) {
    text = 'The Vevaruri is running slowly to protect itself — usually the power supply.';
  } else if (p.underVoltageSinceBoot) {
    text = 'The power supply dropped too low earlier. It is stable now, but the supply or its cable is probably marginal.';
  } else if (p.throttledSinceBoot || p.freqCappedSinceBoot) {
    text = 'The Vevaruri had to slow down earlier to protect itself.';
  }
  return { title: urgent ? 'Power problem' : 'Power warning', text, urgent };
}

/** The storage banner, or null: {title, text, urgent}. */
export function storageBanner(s) {
  if (!s || typeof s.level !== 'string' || s.level === 'ok') return null;
  if (typeof s.detail !== 'string' || s.detail === '') return null;
  return {
    title: s.level === 'full' ? 'Storage full' : 'Storage warning',
    text: s.detail,
    urgent: s.level === 'full' || s.level === 'low5'
  };
}

/**
 * The look chosen by the address for the rest of the page's life: a `look`
 * of "cockpit" or "protool" overrides; anything else keeps an earlier one.
 */
export function createSessionLook() {
  let look = '';
  return {
    /** Takes the address's query; returns the override in force ("" for none). */
    from(search) {
      const v = new URLSearchParams(search ?? '').get('look');
      if (v === 'cockpit' || v === 'protool') look = v;
      return look;
    },
    get current() {
      return look;
    }
  };
}

/** The look to apply: the session's, else the stored preset, else "protool". */
export function lookFor(session, stored) {
  if (session) return session;
  return typeof stored === 'string' && stored !== '' ? stored : 'protool';
}
