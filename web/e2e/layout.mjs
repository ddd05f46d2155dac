// The console's geometry in a real headless Chromium against the real control
// service (dravel_serve), at phone, tablet and laptop sizes:
//   - no console page is wider than the window (the flight log's Timeline
//     and Signal charts zoomed in as well);
//   - Flight View: every popover, once open, lies inside the window and
//     scrolls inside when taller than it may be; the control bar lies
//     inside the window, in full screen too (a 390 px phone with an HDMI
//     monitor connected); no two texts over the picture overlap, the
//     telemetry strip keeps off the instruments and each gauge keeps its
//     reading inside its ring;
//   - flight log at phone width: the 3-D heads-up box covers neither the
//     view buttons nor the scene, and a tap on a marker picks it, in a
//     cluster of flat-map markers the one tapped;
//   - Flight View with recording on at 360 and 390 px: the bar one row, in
//     and out of full screen; with the feed down, the popovers stand above
//     the plate (a real click on a choice takes effect); at 320 px a tap
//     that closes a popover does nothing else;
//   - Flight View on phones: the attitude dial (caged, with its note, too)
//     keeps off the brand and the top lines, the note two lines at most;
//   - Telemetry: the placeholder sentence sits above the horizon it names;
//   - no Content-Security-Policy violation and no script error;
//   - Flight View at the in-between sizes too (phones sideways, tablets
//     upright, small laptop windows): the picture keeps most of the width,
//     the dial and gauges readable (the gauges' labels at least 10 px)
//     and inside it, the bar one row; no text on Flight View under 10 px
//     (an SVG's at its drawn size);
//   - on touch screens and phones every control is finger-sized (32 px),
//     sliders included
//     and each popover opener stands apart from its switch;
//   - screenshots of the cockpit at every size and the flight log at 390 px
//     go to --shots.
// The cockpit reads a canned status document (telemetry, an HDMI monitor,
// restream runners, one trying again after a failure); everything else is
// the service's own.
//
//   node e2e/layout.mjs --server path/to/dravel_serve [--shots DIR] [--sizes 390x844:touch,1000x800,...]
import { chromium } from 'playwright-core';
import { mkdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { CHROMIUM, STEP_TIMEOUT_MS, arg, check, until, eventually, ownerSession, watchPage, reportViolations, finish, pressBar } from './checks.mjs';
import { pages } from '../src/lib/pages.js';

// Sizes as "WxH", with " touch" for a device held in the hand (a coarse
// pointer): phones upright and sideways, tablets, small laptop windows.
const VIEWPORTS = ['320x568 touch', '360x640 touch', '390x844 touch', '768x1024', '1000x800', '1280x800'];
// Flight View besides: the widths where the sidebar shows but the content
// beside it is still small.
const COCKPIT_VIEWPORTS = [...VIEWPORTS, '360x740 touch', '800x600', '844x390 touch', '900x700', '820x1180 touch', '932x430 touch', '960x600', '1920x1080'];
// --sizes 390x844:touch,1000x800 narrows a run down by hand.
const parseSize = (t) => {
  const [w, h] = t.split(/[x :]/).map(Number);
  return { w, h, touch: /touch$/.test(t) };
};
const SIZES = (arg('--sizes') ? arg('--sizes').split(',') : VIEWPORTS).map(parseSize);
const COCKPIT_SIZES = (arg('--sizes') ? arg('--sizes').split(',') : COCKPIT_VIEWPORTS).map(parseSize);
// Touch targets: at least this big in both directions on a phone.
const TARGET_PX = 32;
const CONSOLE_PAGES = pages.filter((p) => p.path.startsWith('/console/')).map((p) => p.path);
const FLIGHT = 'flight-20260801-101500.ndjson';
// One short recording, so the Media Library lists a row and opens a player.
const RECORDING = 'dravel-20260801-090000.mp4';

// ---- fixtures --------------------------------------------------------------

// Three minutes around a field: a weak stretch, a silent one, a recording
// from a minute in, so the charts carry bands and a footage strip.
function flight() {
  const start = Date.UTC(2026, 7, 1, 10, 15, 0);
  const lines = [];
  for (let i = 0; i < 180; i++) {
    const a = (i / 180) * Math.PI * 2;
    const s = { at: new Date(start + i * 1000).toISOString(), tMs: i * 1000, video: { online: true, bitrateMbps: 6 + (i % 5) / 2 } };
    if (i >= 60) Object.assign(s, { recording: 'dravel-20260801-101600-test.mp4', offsetMs: (i - 60) * 1000 });
    if (i < 100 || i > 106) {
      const lq = i >= 40 && i <= 46 ? 52 : 97;
      s.link = { uplinkLq: lq, uplinkRssiDbm: -60 - (i % 9), uplinkSnrDb: 8, downlinkLq: 95, downlinkRssiDbm: -59, txPowerMw: 100 };
    }
    s.battery = { voltageV: 16.7 - i * 0.008, currentA: 11, usedMAh: i * 4, pct: 100 - Math.floor(i / 3) };
    s.gps = { lat: 47.3769 + Math.sin(a) * 0.0015, lon: 8.5417 + Math.cos(a) * 0.002, altM: 410 + Math.round(35 * Math.sin(a / 2)), groundMs: 8.5, headingDeg: (i * 2) % 360, sats: 13 };
    s.attitude = { pitchDeg: 4 - (i % 11), rollDeg: -10 + (i % 21), yawDeg: (i * 2) % 360 };
    lines.push(JSON.stringify(s));
  }
  return lines.join('\n') + '\n';
}

// What the cockpit reads: a feed, every telemetry group, the broadcast live,
// two restream runners and an HDMI monitor.
const COCKPIT_STATUS = {
  brand: 'Dravel Vevaruri',
  stream: { online: true, codec: 'H264', width: 1920, height: 1080, fps: 60, bitrateMbps: 11.8 },
  recording: { enabled: false },
  telemetry: {
    online: true,
    have: { attitude: true, battery: true, gps: true, link: true, mode: true },
    pitchDeg: 6,
    rollDeg: -12,
    headingDeg: 274,
    voltageV: 15.8,
    batteryPct: 100,
    uplinkLq: 100,
    altM: 123.4,
    groundMs: 27.5,
    sats: 14,
    flightMode: 'ANGL'
  },
  broadcast: { enabled: true, state: 'live' },
  restream: [
    { id: 'yt', state: 'live', note: 'sending the branded version', lastErr: '' },
    { id: 'club', state: 'error', note: '', lastErr: 'the server refused the stream key (403 Forbidden) — check the key on Destinations' },
    // Trying again after a failed run: the reason stays beside "Connecting".
    { id: 'relay', state: 'connecting', note: '', lastErr: 'no answer from relay.example:1935 (timed out)', restarts: 2 }
  ],
  displays: [{ connected: true, fingerprint: 'abc123', name: 'Field monitor 7"', connector: 'HDMI-A-1' }],
  device: { host: 'dravel', tempC: 52 }
};
const SETTINGS = {
  cockpit: { osd: true, fill: false },
  destinations: {
    targets: [
      { id: 'yt', kind: 'rtmp', name: 'YouTube live with a long channel name', url: 'rtmp://a.rtmp.youtube.com/live2/abcd', enabled: true },
      { id: 'club', kind: 'srt', name: 'Club server', url: 'srt://club.example:9000', enabled: true },
      { id: 'relay', kind: 'rtmp', name: 'Relay', url: 'rtmp://relay.example/live', enabled: true },
      { id: 'spare', kind: 'mpegts', name: 'Spare', url: '', enabled: true },
      { id: 'old', kind: 'rtmp', name: 'Old target', url: 'rtmp://old.example/live', enabled: false }
    ]
  },
  // No broker yet, as on a fresh unit: its field shows the whole hint.
  mqtt: { enabled: true, broker: '', username: '', prefix: '', readOnly: true }
};

// ---- geometry read in the page ---------------------------------------------

// The page's width against the window's, with the elements that stick out.
function widthReport() {
  const w = document.documentElement.clientWidth;
  const wide = document.documentElement.scrollWidth;
  const out = [];
  if (wide > w + 1) {
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > w + 1) out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} right ${Math.round(r.right)}`);
      if (out.length >= 6) break;
    }
  }
  // A box that scrolls sideways inside the page hides the same fault.
  const scrollers = [];
  for (const el of document.querySelectorAll('body *')) {
    const s = getComputedStyle(el);
    if (!/auto|scroll/.test(s.overflowX) || el.scrollWidth <= el.clientWidth + 1 || el.clientWidth === 0) continue;
    if (el.matches('input, textarea, select, pre, code, [data-scrolls-sideways]')) continue;
    scrollers.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${el.scrollWidth}>${el.clientWidth}`);
  }
  return { w, wide, out, scrollers };
}

// Text fields whose placeholder does not fit in them (while empty).
function cutPlaceholders() {
  const ctx = document.createElement('canvas').getContext('2d');
  const cut = [];
  for (const el of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (!el.placeholder || el.value || el.offsetParent === null) continue;
    const s = getComputedStyle(el);
    const hint = getComputedStyle(el, '::placeholder');
    ctx.font = `${hint.fontStyle} ${hint.fontWeight} ${hint.fontSize} ${hint.fontFamily}`;
    const need = ctx.measureText(el.placeholder).width;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    if (need > room + 0.5) cut.push(`"${el.placeholder}" needs ${Math.ceil(need)} px, has ${Math.floor(room)}`);
  }
  return cut;
}

// The cockpit's texts over the picture, each with its box; pairs that
// overlap; the strip against the instruments; gauge readings outside
// their rings.
function cockpitReport() {
  const pic = document.querySelector('.picture');
  if (!pic) return { missing: true };
  const boxes = [];
  const walker = document.createTreeWalker(pic, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    if (!text) continue;
    const el = n.parentElement;
    // The pitch ladder moves with the world inside the dial's own clip.
    if (el.closest('.world')) continue;
    // The connecting or disconnected notice covers the picture on its own
    // opaque plate while it lasts: what lies under it is hidden, not mixed.
    if (el.closest('.notice')) continue;
    // What of the text shows: cut by every box on the way up that clips
    // (an ellipsis, the picture's own edge).
    let clip = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      if (getComputedStyle(e).overflow === 'visible') continue;
      const r = e.getBoundingClientRect();
      clip = { left: Math.max(clip.left, r.left), top: Math.max(clip.top, r.top), right: Math.min(clip.right, r.right), bottom: Math.min(clip.bottom, r.bottom) };
    }
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) {
      const b = { left: Math.max(r.left, clip.left), top: Math.max(r.top, clip.top), right: Math.min(r.right, clip.right), bottom: Math.min(r.bottom, clip.bottom) };
      if (b.right - b.left > 0.5 && b.bottom - b.top > 0.5) boxes.push({ text, b, node: n });
    }
  }
  const meets = (a, b, slack = 0.5) =>
    Math.min(a.right, b.right) - Math.max(a.left, b.left) > slack && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > slack;
  const overlaps = [];
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++)
      if (boxes[i].node !== boxes[j].node && meets(boxes[i].b, boxes[j].b)) overlaps.push(`"${boxes[i].text}" and "${boxes[j].text}"`);
  const strip = pic.querySelector('[data-overlay="osd"]')?.getBoundingClientRect();
  const graphics = [...pic.querySelectorAll('.ai svg, .gauge')].map((e) => ({ e, r: e.getBoundingClientRect() }));
  const stripHits = strip ? graphics.filter((g) => meets(strip, g.r)).map((g) => g.e.getAttribute('aria-label') ?? g.e.className.baseVal ?? 'dial') : [];
  const spills = [];
  for (const g of pic.querySelectorAll('.gauge')) {
    const r = g.getBoundingClientRect();
    const inset = r.width * 0.1;
    for (const t of g.querySelectorAll('.num, .unit, figcaption')) {
      const range = document.createRange();
      range.selectNodeContents(t);
      const b = range.getBoundingClientRect();
      if (b.left < r.left + (t.matches('figcaption') ? 0 : inset) - 0.5 || b.right > r.right - (t.matches('figcaption') ? 0 : inset) + 0.5)
        spills.push(`${g.getAttribute('aria-label')}: "${t.textContent.trim()}" ${Math.round(b.width)} px in a ${Math.round(r.width)} px gauge`);
    }
  }
  return { count: boxes.length, overlaps, stripHits, spills };
}

// Where the cockpit's parts lie: the picture against the page beside it,
// the dial and the gauges against the picture, the rows the bar takes.
function cockpitGeometry() {
  const rect = (e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  };
  const pic = document.querySelector('.picture');
  const page = document.querySelector('.page [data-page]');
  if (!pic || !page) return { missing: true };
  const p = rect(pic);
  const within = (r) => r.left >= p.left - 0.5 && r.right <= p.right + 0.5 && r.top >= p.top - 0.5 && r.bottom <= p.bottom + 0.5;
  const dialEl = pic.querySelector('.ai svg');
  const dial = dialEl ? rect(dialEl) : null;
  const gauges = [...pic.querySelectorAll('.gauge')].map((g) => ({
    name: g.getAttribute('aria-label')?.split(':')[0],
    label: parseFloat(getComputedStyle(g.querySelector('figcaption')).fontSize),
    ...rect(g)
  }));
  const rows = new Set();
  for (const b of document.querySelectorAll('[data-bar] button')) {
    const r = b.getBoundingClientRect();
    if (r.width > 0) rows.add(Math.round(r.top + r.height / 2));
  }
  // Rows a few pixels apart are one row (buttons of different heights, centred).
  const centres = [...rows].sort((a, b) => a - b).filter((c, i, all) => i === 0 || c - all[i - 1] > 4);
  return {
    picture: { width: Math.round(p.width), height: Math.round(p.height) },
    page: Math.round(page.getBoundingClientRect().width),
    dial: dial && { size: Math.round(Math.min(dial.width, dial.height)), inside: within(dial), top: Math.round(dial.top - p.top) },
    gauges: gauges.map((g) => ({ name: g.name, size: Math.round(Math.min(g.width, g.height)), inside: within(g), label: g.label })),
    barRows: centres.length
  };
}

// Controls a finger cannot hit: smaller than `min` px either way. A link
// inside a sentence is part of the text and is left out; a check box or
// radio is pressed by its label. Besides, each popover opener against the
// toggle beside it: apart, not touching.
function smallTargets(min) {
  const out = [];
  const seen = new Set();
  // Sliders too: range inputs are inputs; a drawn slider (a handle, a strip) has its role.
  const sel = 'button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=switch], [role=tab], [role=radio], [role=checkbox], [role=slider]';
  for (const el of document.querySelectorAll(sel)) {
    if (el.closest('[inert], [aria-hidden="true"]')) continue;
    const s = getComputedStyle(el);
    if (s.visibility === 'hidden' || s.display === 'none') continue;
    let box = el;
    if (el.matches('input[type=checkbox], input[type=radio]')) box = el.closest('label') ?? el;
    if (seen.has(box)) continue;
    seen.add(box);
    if (el.tagName === 'A' && s.display === 'inline' && [...el.parentNode.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const r = box.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    // Outside the window (a page scrolled) still counts: the finger scrolls to it.
    if (r.width < min - 0.5 || r.height < min - 0.5) {
      const name = (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || el.getAttribute('placeholder') || el.name || el.type || '').trim().replace(/\s+/g, ' ').slice(0, 40);
      out.push(`${el.tagName.toLowerCase()} "${name}" ${Math.round(r.width)}x${Math.round(r.height)}`);
    }
  }
  const touching = [];
  for (const opener of document.querySelectorAll('[data-bar] [data-popover-button]')) {
    const pair = opener.closest('.pair');
    const toggle = pair && [...pair.querySelectorAll('button')].find((b) => b !== opener);
    if (!toggle) continue;
    const a = opener.getBoundingClientRect();
    const b = toggle.getBoundingClientRect();
    const apart = Math.max(a.left - b.right, b.left - a.right, a.top - b.bottom, b.top - a.bottom);
    if (apart < 4) touching.push(`"${opener.getAttribute('aria-label')}" ${Math.round(apart)} px from its toggle`);
  }
  return { small: out, touching };
}

// The smallest texts drawn on a page, each at the size it shows on screen:
// an HTML text at its computed size, an SVG text at its size times the
// drawing's scale (a dial drawn small draws its numbers small).
function smallestTexts(limit) {
  const root = document.querySelector('.page [data-page]') ?? document.body;
  const small = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || (typeof el.checkVisibility === 'function' && !el.checkVisibility({ visibilityProperty: true, opacityProperty: true }))) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    let px = parseFloat(getComputedStyle(el).fontSize);
    if (el instanceof SVGElement) {
      const m = el.getScreenCTM();
      if (m) px *= Math.hypot(m.a, m.b);
    }
    if (px < limit - 0.05) small.push(`"${text.slice(0, 24)}" ${px.toFixed(1)} px`);
  }
  return small;
}

// The attitude dial and its "no attitude" note against each other and
// against the top lines (the brand, the feed state, the strip): the parts
// that meet, and the lines the note takes.
function instrumentsClear() {
  const box = (e) => {
    const r = e?.getBoundingClientRect();
    return r && r.width > 0 && r.height > 0 ? r : null;
  };
  const meets = (a, b) => !!a && !!b && Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const dial = box(document.querySelector('.ai svg'));
  const note = document.querySelector('.ai .why');
  const noteBox = box(note);
  const hits = [];
  for (const sel of ['.top .mark', '.top .brand', '.top .state', '[data-overlay="osd"]']) {
    const r = box(document.querySelector(sel));
    if (meets(dial, r)) hits.push(`the dial meets ${sel}`);
    if (meets(noteBox, r)) hits.push(`the note meets ${sel}`);
  }
  if (meets(dial, noteBox)) hits.push('the note meets the dial');
  let lines = 0;
  if (note) {
    const range = document.createRange();
    range.selectNodeContents(note);
    lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  }
  return { hits, lines, dial: dial && Math.round(dial.width) };
}

// Whether a box lies inside the window; the sides it leaves by.
function insideWindow(selector) {
  const el = document.querySelector(selector);
  if (!el) return { missing: true };
  const r = el.getBoundingClientRect();
  const W = document.documentElement.clientWidth;
  const H = window.innerHeight;
  const out = [];
  if (r.top < -0.5) out.push(`top ${Math.round(r.top)}`);
  if (r.left < -0.5) out.push(`left ${Math.round(r.left)}`);
  if (r.right > W + 0.5) out.push(`right ${Math.round(r.right)} > ${W}`);
  if (r.bottom > H + 0.5) out.push(`bottom ${Math.round(r.bottom)} > ${H}`);
  const s = getComputedStyle(el);
  const scrolls = el.scrollHeight <= el.clientHeight + 1 || /auto|scroll/.test(s.overflowY);
  return { out, scrolls, height: Math.round(r.height), full: el.scrollHeight };
}

// ---- checks ----------------------------------------------------------------

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  if (!program) throw new Error('usage: layout.mjs --server PROGRAM [--shots DIR]');
  const server = await startServer(program);
  const base = server.url;
  const flights = path.join(server.root, 'data', 'flights');
  mkdirSync(flights, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(flights, FLIGHT), flight(), { mode: 0o600 });
  const captures = server.captures || path.join(server.root, 'data', 'captures');
  mkdirSync(captures, { recursive: true });
  execFileSync('ffmpeg', [
    '-nostdin', '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=15:duration=2',
    '-c:v', 'libvpx-vp9', '-b:v', '300k', '-deadline', 'realtime', '-cpu-used', '8', '-pix_fmt', 'yuv420p',
    '-movflags', '+faststart', path.join(captures, RECORDING)
  ], { timeout: 120000 });

  const sid = await ownerSession(base);
  const cookie = { cookie: 'dravel_sid=' + sid };
  const saved = await fetch(base + '/api/config', { method: 'POST', headers: { ...cookie, 'content-type': 'application/json' }, body: JSON.stringify(SETTINGS) });
  if (!saved.ok) throw new Error(`settings: ${saved.status} ${(await saved.text()).trim()}`);

  const args = ['--disable-dev-shm-usage', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const errors = [];

  // canned: true for COCKPIT_STATUS, or the status document to read.
  async function newContext(viewport, { canned = false, touch = false } = {}) {
    const ctx = await browser.newContext({ viewport, hasTouch: touch, isMobile: touch });
    await ctx.addCookies([{ name: 'dravel_sid', value: sid, url: base }]);
    await reportViolations(ctx);
    if (canned) {
      const doc = canned === true ? COCKPIT_STATUS : canned;
      await ctx.route('**/api/events', (route) =>
        route.fulfill({ status: 200, contentType: 'text/event-stream', body: `data: ${JSON.stringify(doc)}\n\n` })
      );
    }
    return ctx;
  }
  // Opens a console page and waits for the page itself inside the shell,
  // its reads answered and its fonts in.
  async function openPage(page, address) {
    await page.goto(base + address, { waitUntil: 'load', timeout: 60000 });
    const shown = await until(page, `the page of ${address} inside the shell`, () => !!document.querySelector('.page [data-page]'), null, 60000);
    await until(page, `no "Loading…" left on ${address}`, () => ![...document.querySelectorAll('.page *')].some((e) => e.children.length === 0 && e.textContent.trim() === 'Loading…'));
    await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
    return shown;
  }
  async function fitsWidth(page, what) {
    const r = await page.evaluate(widthReport);
    check(r.wide <= r.w + 1, `${what}: the page is no wider than the window (${r.wide} in ${r.w}${r.out.length ? ': ' + r.out.join(', ') : ''})`);
    check(r.scrollers.length === 0, `${what}: nothing scrolls sideways inside the page ${r.scrollers.length ? JSON.stringify(r.scrollers) : ''}`);
    const cut = await page.evaluate(cutPlaceholders);
    check(cut.length === 0, `${what}: every empty field shows its whole placeholder ${cut.length ? JSON.stringify(cut) : ''}`);
  }
  // On a device held in the hand: every control big enough for a finger.
  async function fingerSized(page, what) {
    const t = await page.evaluate(smallTargets, TARGET_PX);
    check(t.small.length === 0, `${what}: every control is at least ${TARGET_PX} px each way ${t.small.length ? JSON.stringify(t.small) : ''}`);
    check(t.touching.length === 0, `${what}: each popover opener stands apart from its toggle ${t.touching.length ? JSON.stringify(t.touching) : ''}`);
  }
  // Any activity shows the control bar; waits for it to be shown.
  async function wake(page) {
    const { width, height } = page.viewportSize();
    await page.mouse.move(width / 2, height / 4);
    await page.mouse.move(width / 2 + 3, height / 4 + 3);
    return until(page, 'the control bar shown', () => !!document.querySelector('[data-bar]:not(.hidden)'));
  }

  try {
    // 1. Every console page at every size.
    for (const { w, h, touch } of SIZES) {
      const ctx = await newContext({ width: w, height: h }, { touch });
      const page = watchPage(await ctx.newPage(), `${w}px`, errors);
      for (const address of CONSOLE_PAGES) {
        if (address === '/console/flight') continue; // below, with its canned status
        if (!check(await openPage(page, address), `${w}x${h} ${address}: the page shows`)) continue;
        await fitsWidth(page, `${w}x${h} ${address}`);
        if (touch) await fingerSized(page, `${w}x${h} ${address}`);
        // A finger on a recording's name opens it, as on its thumbnail; the player's controls are finger-sized.
        if (touch && address === '/console/media') {
          const name = page.locator('li.rec button.name', { hasText: RECORDING });
          if (check(await name.count() === 1, `${w}x${h} Media Library: the recording is listed`)) {
            await name.tap();
            const opened = await until(page, 'the player', (n) => document.querySelector('[data-testid=player] [role=dialog]')?.getAttribute('aria-label') === n, RECORDING);
            if (check(opened, `${w}x${h} Media Library: a tap on the recording's name opens the player`)) {
              const handles = await until(page, 'the clip handles "In" and "Out"', () => document.querySelectorAll('[data-testid=timeline] [role=slider]').length === 2);
              check(handles, `${w}x${h} Media Library player: the clip handles show`);
              await fingerSized(page, `${w}x${h} Media Library player`);
              await page.getByRole('button', { name: 'Close', exact: true }).click();
              await until(page, 'the player closed', () => !document.querySelector('[data-testid=player]'));
            }
          }
        }
        // The drawer with the navigation and "Sign out", once per size.
        if (touch && w <= 780 && address === CONSOLE_PAGES.find((a) => a !== '/console/flight')) {
          await page.getByRole('button', { name: 'Menu', exact: true }).click();
          const drawer = await until(page, 'the drawer open and slid in', () => {
            const d = document.querySelector('.sidebar:not([inert])');
            return !!d && d.getBoundingClientRect().left >= 0;
          });
          if (check(drawer, `${w}x${h}: the drawer opens`)) {
            await fingerSized(page, `${w}x${h} the drawer`);
            // The backdrop shows right of the drawer.
            await page.getByRole('button', { name: 'Close menu' }).click({ position: { x: w - 8, y: h / 2 } });
            await until(page, 'the drawer closed', () => !!document.querySelector('.sidebar[inert]'));
          }
        }
        if (address === '/console/telemetry') {
          const order = await page.evaluate(() => {
            const f = document.querySelector('.horizon');
            const cap = f?.querySelector('figcaption')?.getBoundingClientRect();
            const dial = f?.querySelector('svg')?.getBoundingClientRect();
            return cap && dial ? { text: f.querySelector('figcaption').textContent, above: cap.bottom <= dial.top + 0.5 } : null;
          });
          check(
            !!order && (!/placeholder/.test(order.text) || order.above),
            `${w}x${h} Telemetry: the horizon's placeholder sentence is above the horizon (${JSON.stringify(order)})`
          );
        }
      }

      // The flight log with its charts zoomed in.
      // The fixture flight, not one the service itself may have logged.
      if (await openPage(page, '/console/flightlog')) {
        await page.locator(`button.flight[data-id="${FLIGHT}"]`).click();
        await until(page, 'the fixture flight open', (id) => document.querySelector('button.flight[aria-pressed="true"]')?.dataset.id === id, FLIGHT);
        check(await until(page, 'the timeline chart', () => !!document.querySelector('[data-testid=lane-chart] .plot')), `${w}x${h} flight log: the timeline shows`);
        for (const tabName of ['Timeline', 'Signal']) {
          await page.getByRole('group').getByRole('button', { name: tabName, exact: true }).click();
          if (!check(await until(page, `the ${tabName} chart`, () => !!document.querySelector('[data-testid=lane-chart] .plot')), `${w}x${h} flight log: the ${tabName} chart shows`)) {
            console.log(`  errors so far: ${JSON.stringify(errors.slice(-5))}`);
            await page.screenshot({ path: path.join(shots, `layout-failed-${tabName}-${w}.png`), fullPage: true });
            continue;
          }
          const plot = page.locator('[data-testid=lane-chart] .plot').first();
          await plot.focus();
          for (let i = 0; i < 8; i++) await page.keyboard.press('+');
          for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
          const zoomed = await until(page, `the ${tabName} chart zoomed in`, () => {
            const lit = document.querySelector('[data-testid=lane-chart] .lit');
            return !!lit && parseFloat(lit.style.width) < 20 && parseFloat(lit.style.left) > 0;
          });
          check(zoomed, `${w}x${h} flight log: the ${tabName} chart zooms in`);
          await fitsWidth(page, `${w}x${h} flight log, ${tabName} zoomed`);
          if (touch) await fingerSized(page, `${w}x${h} flight log, ${tabName}`);
          if (w === 390 && tabName === 'Timeline') await page.screenshot({ path: path.join(shots, 'layout-flightlog-phone.png'), fullPage: true });
        }
        await phoneScene(page, w, h, touch);
      }
      await page.close();
      await ctx.close();
    }

    // The 3-D view at phone width: the heads-up box off the scene and the
    // view buttons, and a tap on a marker picks it.
    async function phoneScene(page, w, h, touch) {
      if (w > 400) return;
      await page.getByRole('group').getByRole('button', { name: 'Flight path', exact: true }).click();
      const drawn = await until(page, 'the 3-D scene drawn once', () => !!document.querySelector('[data-testid=flight-3d] canvas')?.dataset.first);
      if (!check(drawn, `${w}x${h} flight log: the 3-D scene draws`)) return;
      await until(page, 'the heads-up box', () => !!document.querySelector('[data-testid=hud]'));
      const cover = await page.evaluate(() => {
        const rect = (s) => document.querySelector(s)?.getBoundingClientRect();
        const meets = (a, b) => !!a && !!b && Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
        const hud = rect('[data-testid=hud]');
        return { hud: !!hud, buttons: meets(hud, rect('.viewctl')), scene: meets(hud, rect('[data-testid=flight-3d] canvas')) };
      });
      check(cover.hud && !cover.buttons && !cover.scene, `${w}x${h} flight log: the heads-up box covers neither the view buttons nor the scene ${JSON.stringify(cover)}`);
      const scene = page.locator('[data-testid=flight-3d] canvas');
      await scene.evaluate((el) => el.scrollIntoView({ block: 'center' }));
      const at = await scene.boundingBox();
      const mark = (await scene.getAttribute('data-mark')) ?? '';
      const [kind, mx, my] = mark.split(',');
      // The phone the fault was seen on must have one in view; elsewhere it is tapped when there is one.
      const inView = /^(weak|footage|silent|picture)$/.test(kind ?? '');
      if (w === 390) check(inView, `${w}x${h} flight log: a marker is in view (${mark})`);
      if (inView) {
        await page.mouse.click(at.x + Number(mx), at.y + Number(my));
        check(
          await until(page, 'the picked marker\'s details', () => /into the flight/.test(document.querySelector('[data-testid=pick-details]')?.textContent ?? '')),
          `${w}x${h} flight log: a tap on a marker picks it`
        );
      }
      await fitsWidth(page, `${w}x${h} flight log, 3-D view`);
      if (touch) await fingerSized(page, `${w}x${h} flight log, 3-D view`);
      if (w === 390) await page.screenshot({ path: path.join(shots, 'layout-flightlog-3d-phone.png'), fullPage: true });
      // The flat map at this width, drawn without a console error.
      await page.goto(base + '/console/flightlog?no3d', { waitUntil: 'load' });
      await page.locator(`button.flight[data-id="${FLIGHT}"]`).click();
      await until(page, 'the fixture flight open', (id) => document.querySelector('button.flight[aria-pressed="true"]')?.dataset.id === id, FLIGHT);
      await page.getByRole('group').getByRole('button', { name: 'Flight path', exact: true }).click();
      check(await until(page, 'the flat map', () => !!document.querySelector('[data-testid=flat-map] svg')), `${w}x${h} flight log: the flat map draws`);
      // The weak stretch is a cluster: each marker's 32 px target covers
      // its neighbours' dots. A tap on a dot's centre picks that dot. (It
      // comes before the recording, so no pick opens the footage over the map.)
      await page.locator('[data-testid=flat-map]').evaluate((el) => el.scrollIntoView({ block: 'center' }));
      const dots = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid=flat-map] g.trouble[data-kind=weak]')].map((g) => {
          const r = g.querySelector('.dot').getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2, time: g.getAttribute('aria-label').replace('Trouble at ', '') };
        })
      );
      const taps = [];
      for (const d of dots) {
        const last = taps.at(-1);
        // Taps 6 px apart or more: never a double tap.
        if (d.y < 0 || d.y > h || (last && Math.hypot(d.x - last.x, d.y - last.y) < 6)) continue;
        taps.push(d);
        if (taps.length === 8) break;
      }
      const wrong = [];
      for (const d of taps) {
        // A finger where there is one: the browser aims a tap at what lies on top.
        if (touch) await page.touchscreen.tap(d.x, d.y);
        else await page.mouse.click(d.x, d.y);
        const ok = await until(page, `the marker at ${d.time} picked`, (t) => (document.querySelector('.picked-text')?.textContent ?? '').startsWith(`At ${t} —`), d.time, 10000);
        if (!ok) wrong.push(`${d.time}: ${await page.locator('.picked-text').textContent().catch(() => 'nothing picked')}`);
      }
      check(taps.length >= 3 && wrong.length === 0, `${w}x${h} flight log, flat map: a tap on a clustered marker's dot picks it (${taps.length} taps) ${JSON.stringify(wrong)}`);
      await fitsWidth(page, `${w}x${h} flight log, flat map`);
      if (touch) await fingerSized(page, `${w}x${h} flight log, flat map`);
    }

    // 2. Flight View at every size, with its popovers.
    for (const { w, h, touch } of COCKPIT_SIZES) {
      const ctx = await newContext({ width: w, height: h }, { canned: true, touch });
      const page = watchPage(await ctx.newPage(), `cockpit ${w}px`, errors);
      const what = `${w}x${h} Flight View`;
      if (!check(await openPage(page, '/console/flight'), `${what}: the page shows`)) continue;
      check(await until(page, 'the instruments and the strip', () => !!document.querySelector('[data-overlay="instruments"]') && !!document.querySelector('[data-overlay="osd"]')), `${what}: instruments and strip show`);
      await fitsWidth(page, what);
      const c = await page.evaluate(cockpitReport);
      check(c.count > 10 && c.overlaps.length === 0, `${what}: no two texts over the picture overlap (${c.count} texts) ${c.overlaps.join('; ')}`);
      check(c.stripHits.length === 0, `${what}: the telemetry strip keeps off the instruments ${JSON.stringify(c.stripHits)}`);
      check(c.spills.length === 0, `${what}: each gauge keeps its texts inside its ring ${JSON.stringify(c.spills)}`);
      const clear = await page.evaluate(instrumentsClear);
      check(clear.hits.length === 0, `${what}: the attitude dial keeps off the brand and the top lines ${JSON.stringify(clear)}`);
      const tiny = await page.evaluate(smallestTexts, 10);
      check(tiny.length === 0, `${what}: no text under 10 px (the attitude scale and the gauges' units included) ${JSON.stringify(tiny)}`);
      const g = await page.evaluate(cockpitGeometry);
      // The picture has the room: the read-outs never squeeze it into a
      // strip beside them.
      check(!g.missing && g.picture.width >= 0.6 * g.page, `${what}: the picture takes most of the page's width ${JSON.stringify(g.picture)} of ${g.page}`);
      check(
        !!g.dial && g.dial.inside && g.dial.size >= 64,
        `${what}: the attitude dial is readable (at least 64 px) and inside the picture ${JSON.stringify(g.dial)}`
      );
      check(
        g.gauges?.length === 3 && g.gauges.every((x) => x.inside && x.size >= 44 && x.label >= 10),
        `${what}: the three gauges are readable (at least 44 px, labels at least 10 px) and inside the picture ${JSON.stringify(g.gauges)}`
      );
      await page.locator('[data-bar]').scrollIntoViewIfNeeded();
      await wake(page);
      const bar = await page.evaluate(insideWindow, '[data-bar]');
      check(!bar.missing && bar.out.length === 0, `${what}: the control bar lies inside the window ${JSON.stringify(bar)}`);
      // Below 360 px the bar may take a second line under the picture; not over it.
      const rows = (await page.evaluate(cockpitGeometry)).barRows;
      if (w >= 360) check(rows === 1, `${what}: the control bar is one row (${rows})`);
      if (touch) await fingerSized(page, what);
      await page.screenshot({ path: path.join(shots, `layout-cockpit-${w}x${h}.png`) });
      for (const [name, button] of [
        ['broadcast', 'Broadcast settings'],
        ['restream', 'Restream targets'],
        ['hdmi', 'HDMI monitor scaling']
      ]) {
        await pressBar(page, button);
        const sel = `[data-popover="${name}"][data-placed]`;
        const placed = await until(page, `the ${name} popover placed`, (s) => !!document.querySelector(s), sel);
        const r = placed ? await page.evaluate(insideWindow, sel) : { missing: true };
        check(!r.missing && r.out.length === 0 && r.scrolls, `${what}: the ${name} popover lies inside the window and scrolls inside ${JSON.stringify(r)}`);
        // Room to read: the window's on the bar's roomier side, not the picture's.
        if (placed) check(r.height >= Math.min(r.full, 0.45 * h), `${what}: the ${name} popover has room (${r.height} of ${r.full} px shown)`);
        if (placed && touch) await fingerSized(page, `${what}, ${name} popover`);
        if (placed && name === 'restream') {
          const relay = await page.evaluate(() => {
            const pop = document.querySelector('[data-popover="restream"]');
            const row = [...pop.querySelectorAll('.target')].find((t) => t.querySelector('.name')?.textContent.trim() === 'Relay');
            const texts = [];
            for (let e = row?.nextElementSibling; e && !e.matches('.target'); e = e.nextElementSibling) texts.push(e.textContent.trim());
            return { badge: row ? [...row.querySelectorAll('.badge, [class*=badge]')].map((b) => b.textContent.trim()) : null, texts };
          });
          check(
            relay.badge?.includes('Connecting') && relay.texts.includes('no answer from relay.example:1935 (timed out)'),
            `${what}: the restream popover shows the reason beside "Connecting" ${JSON.stringify(relay)}`
          );
        }
        if (w === 390 && name === 'restream') await page.screenshot({ path: path.join(shots, 'layout-cockpit-restream-phone.png') });
        await page.getByRole('button', { name: button, exact: true }).click();
        await until(page, `the ${name} popover closed`, () => !document.querySelector('[data-popover]'));
      }
      if (w === 390) {
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: path.join(shots, 'layout-cockpit-phone.png'), fullPage: true });
      }

      // Full screen: the bar fits, Record and the way out included.
      if (w <= 400) {
        await pressBar(page, 'Fullscreen');
        const full = await until(page, 'full screen', () => !!document.fullscreenElement);
        if (check(full, `${what}: the stage goes full screen`)) {
          await wake(page);
          const fb = await page.evaluate(insideWindow, '[data-bar]');
          const rec = await page.evaluate(insideWindow, '[data-bar] button[aria-label="Record"]');
          const exit = await page.evaluate(insideWindow, '[data-bar] button[aria-label="Fullscreen"]');
          check(
            fb.out?.length === 0 && rec.out?.length === 0 && exit.out?.length === 0,
            `${what}, full screen with an HDMI monitor: the bar, Record and the exit lie inside the window ${JSON.stringify({ fb, rec, exit })}`
          );
          if (w >= 360) {
            const fr = (await page.evaluate(cockpitGeometry)).barRows;
            check(fr === 1, `${what}, full screen: the control bar is one row (${fr})`);
          }
          await pressBar(page, 'HDMI monitor scaling');
          const sel = '[data-popover="hdmi"][data-placed]';
          if (await until(page, 'the HDMI popover placed in full screen', (s) => !!document.querySelector(s), sel)) {
            const r = await page.evaluate(insideWindow, sel);
            check(r.out.length === 0 && r.scrolls, `${what}, full screen: the HDMI popover lies inside the window ${JSON.stringify(r)}`);
          }
          const c2 = await page.evaluate(cockpitReport);
          check(c2.overlaps.length === 0 && c2.stripHits.length === 0, `${what}, full screen: no texts overlap ${c2.overlaps.join('; ')} ${JSON.stringify(c2.stripHits)}`);
          if (w === 390) await page.screenshot({ path: path.join(shots, 'layout-cockpit-fullscreen-phone.png') });
          await page.evaluate(() => document.exitFullscreen());
          await until(page, 'full screen left', () => !document.fullscreenElement);
        }
      }
      await page.close();
      await ctx.close();
    }

    // 2b. No attitude from the flight controller, on phones: the caged
    // dial, its note (two lines at most) and the brand keep off each other.
    const NO_ATTITUDE = { ...COCKPIT_STATUS, telemetry: { ...COCKPIT_STATUS.telemetry, have: { ...COCKPIT_STATUS.telemetry.have, attitude: false } } };
    for (const { w, h, touch } of [{ w: 360, h: 740, touch: true }, { w: 320, h: 568, touch: true }, { w: 390, h: 844, touch: true }, { w: 844, h: 390, touch: true }]) {
      const ctx = await newContext({ width: w, height: h }, { canned: NO_ATTITUDE, touch });
      const page = watchPage(await ctx.newPage(), `cockpit no attitude ${w}px`, errors);
      const what = `${w}x${h} Flight View, no attitude`;
      if (check(await openPage(page, '/console/flight'), `${what}: the page shows`)) {
        const caged = await until(page, 'the "no attitude" note', () => !!document.querySelector('.ai .why'));
        const clear = await page.evaluate(instrumentsClear);
        check(caged && clear.hits.length === 0 && clear.lines <= 2, `${what}: the dial, its note (${clear.lines} lines) and the brand keep off each other ${JSON.stringify(clear)}`);
        const c = await page.evaluate(cockpitReport);
        check(c.overlaps.length === 0, `${what}: no two texts over the picture overlap ${c.overlaps.join('; ')}`);
        const tiny = await page.evaluate(smallestTexts, 10);
        check(tiny.length === 0, `${what}: no text under 10 px ${JSON.stringify(tiny)}`);
        if (touch) await fingerSized(page, what);
        await page.screenshot({ path: path.join(shots, `layout-cockpit-no-attitude-${w}x${h}.png`) });
      }
      await page.close();
      await ctx.close();
    }

    // 3. Recording on a phone: "REC" on the Record button, and the bar
    // still one row, in and out of full screen.
    const RECORDING_STATUS = { ...COCKPIT_STATUS, recording: { enabled: true } };
    for (const { w, h, touch } of [{ w: 360, h: 640, touch: true }, { w: 390, h: 844, touch: true }]) {
      const ctx = await newContext({ width: w, height: h }, { canned: RECORDING_STATUS, touch });
      const page = watchPage(await ctx.newPage(), `cockpit recording ${w}px`, errors);
      const what = `${w}x${h} Flight View, recording`;
      if (check(await openPage(page, '/console/flight'), `${what}: the page shows`)) {
        const rec = await until(page, 'the Record button reading "REC"', () => document.querySelector('[data-bar] button[aria-label="Stop recording"]')?.textContent.trim() === 'REC');
        check(rec, `${what}: the Record button reads "REC"`);
        await page.locator('[data-bar]').scrollIntoViewIfNeeded();
        await wake(page);
        const rows = (await page.evaluate(cockpitGeometry)).barRows;
        check(rows === 1, `${what}: the control bar is one row (${rows})`);
        if (touch) await fingerSized(page, what);
        await pressBar(page, 'Fullscreen');
        if (check(await until(page, 'full screen', () => !!document.fullscreenElement), `${what}: the stage goes full screen`)) {
          await wake(page);
          const fr = (await page.evaluate(cockpitGeometry)).barRows;
          const fb = await page.evaluate(insideWindow, '[data-bar]');
          check(fr === 1 && fb.out?.length === 0, `${what}, full screen: the control bar is one row inside the window (${fr} ${JSON.stringify(fb)})`);
          if (w === 360) await page.screenshot({ path: path.join(shots, 'layout-cockpit-recording-fullscreen-360.png') });
          await page.evaluate(() => document.exitFullscreen());
          await until(page, 'full screen left', () => !document.fullscreenElement);
        }
      }
      await page.close();
      await ctx.close();
    }

    // 4. The feed down, as before a flight: the "Camera disconnected" plate
    // covers the picture. The popovers stand above it: their choices take
    // a real click and it takes effect. The plate lets pointers through
    // (pointer-events: none), so a click would reach a choice painted
    // under it; here it is made to catch them, so the click lands on
    // whatever is painted on top where the choice is.
    const DOWN_STATUS = { ...COCKPIT_STATUS, stream: { online: false } };
    for (const [{ w, h, touch }, choice] of [[{ w: 1280, h: 800, touch: false }, '16:9'], [{ w: 844, h: 390, touch: true }, '4:3']]) {
      const ctx = await newContext({ width: w, height: h }, { canned: DOWN_STATUS, touch });
      const page = watchPage(await ctx.newPage(), `cockpit feed down ${w}px`, errors);
      const what = `${w}x${h} Flight View, feed down`;
      if (check(await openPage(page, '/console/flight'), `${what}: the page shows`)) {
        check(await until(page, 'the plate', () => /Camera disconnected/.test(document.querySelector('.notice')?.textContent ?? '')), `${what}: the plate shows`);
        await page.addStyleTag({ content: '.notice { pointer-events: auto !important; }' });
        await page.locator('[data-bar]').scrollIntoViewIfNeeded();
        await pressBar(page, 'Broadcast settings');
        const placed = await until(page, 'the broadcast popover placed', () => !!document.querySelector('[data-popover="broadcast"][data-placed]'));
        if (check(placed, `${what}: the broadcast popover opens`)) {
          if (w === 1280) await page.screenshot({ path: path.join(shots, 'layout-cockpit-plate-popover.png') });
          const button = page.locator('[data-popover="broadcast"] button', { hasText: choice });
          const clicked = await button.click({ timeout: 15000 }).then(() => true, (e) => (console.log(`  ${String(e).split('\n').slice(0, 3).join(' ')}`), false));
          check(clicked, `${what}: "${choice}" takes a real click over the plate`);
          const pressed = clicked && (await until(page, `"${choice}" pressed`, (t) => [...document.querySelectorAll('[data-popover="broadcast"] button')].some((b) => b.textContent.trim() === t && b.getAttribute('aria-pressed') === 'true'), choice));
          const stored = clicked && (await eventually(`output.aspect "${choice}" saved`, async () => (await (await fetch(base + '/api/config', { headers: cookie })).json())?.output?.aspect === choice));
          check(pressed && !!stored, `${what}: "${choice}" takes effect (pressed ${pressed}, saved ${!!stored})`);
        }
      }
      await page.close();
      await ctx.close();
    }

    // 5. At 320 x 640 an open popover leaves Record in view: a tap on it
    // closes the popover and does nothing else; the next tap records.
    {
      const ctx = await newContext({ width: 320, height: 640 }, { canned: true, touch: true });
      await ctx.addInitScript(() => {
        window.__calls = [];
        const f = window.fetch;
        window.fetch = (input, init) => {
          window.__calls.push(`${init?.method ?? 'GET'} ${typeof input === 'string' ? input : input.url}`);
          return f(input, init);
        };
      });
      await ctx.route('**/api/record', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
      const page = watchPage(await ctx.newPage(), 'cockpit 320px tap', errors);
      const what = '320x640 Flight View';
      if (check(await openPage(page, '/console/flight'), `${what}: the page shows`)) {
        await page.locator('[data-bar]').scrollIntoViewIfNeeded();
        await pressBar(page, 'Broadcast settings');
        await until(page, 'the broadcast popover placed', () => !!document.querySelector('[data-popover="broadcast"][data-placed]'));
        const record = page.locator('[data-bar] button[aria-label="Record"]');
        const box = await record.boundingBox();
        const free = box && (await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest('[data-bar] button[aria-label="Record"]'), { x: box.x + box.width / 2, y: box.y + box.height / 2 }));
        if (check(!!free, `${what}: Record is in view beside the open popover`)) {
          const records = () => page.evaluate(() => window.__calls.filter((c) => c.startsWith('POST') && c.includes('/api/record')).length);
          await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
          const closed = await until(page, 'the popover closed', () => !document.querySelector('[data-popover]'));
          // A click comes in the same task as the end of the press; two
          // painted frames later it has run, if it came.
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const n = await records();
          check(closed && n === 0, `${what}: a tap outside the popover closes it and does nothing else (closed ${closed}, record calls ${n})`);
          await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
          const sent = await until(page, 'the record call', () => window.__calls.some((c) => c.startsWith('POST') && c.includes('/api/record')));
          check(sent, `${what}: the next tap on Record records`);
        }
      }
      await page.close();
      await ctx.close();
    }

    check(errors.length === 0, `no script error or policy violation ${errors.length ? JSON.stringify(errors.slice(0, 20)) : ''}`);
  } finally {
    await browser.close();
    await server.stop();
  }
  finish('layout');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
