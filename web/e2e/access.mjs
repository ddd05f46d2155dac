// The Telemetry, Viewer and Fleet pages in a real headless Chromium against
// the real control service (dravel_serve, stand-in media server):
//   - CRSF datagrams to the service's telemetry port: a GPS fix at 0,0 is
//     no home; a moving GPS sender draws the track from the first real
//     position; the link, aircraft and attitude read-outs; "Reset track";
//   - flight data beside the picture: a signed-out viewer on "/" sees
//     the height while the setting is open, and nothing once it is off; a
//     GPS without a fix beside a barometer reads "Height (baro)" and no
//     speed; the owner's "/" follows the setting as it changes (off,
//     invited); with the feed down and the standby text box at the top
//     (left, and centre on narrow windows) the read-out and the box do not
//     overlap; with the library open to viewers, at the bottom (the
//     default), the centre and the top right (and right and top left at
//     320 px), and over the star field without standby media, at phone
//     sizes both ways up and on a desktop, nothing lies over "Have a
//     code?", the code field or "Never mind" (each is the element at its
//     own centre, and meets none of the action buttons, corner buttons and
//     read-out), and the open form's field and "Go" keep inside the box
//     and 4 px inside the window; "Never mind" and Escape close the form
//     with the focus back on "Have a code?"; a 320x180 embed
//     keeps the read-out to one line and about a tenth of the picture, the
//     charge marked with a battery;
//   - the 503 of the live-picture caps: a viewer page says the server's
//     sentence while its offers are refused, and plays once they are not;
//   - viewer access: states changed on the page land in
//     "viewer-access.json"; a code minted and shown "XXXX-XXXX"; a guest
//     that unlocked with it, then removed; the code taken away; a guest
//     not saved named on the first screen at 360x740 and 1366x768;
//   - the fleet row of this unit, live with the stand-in's feed;
//   - no Content-Security-Policy violation or script error;
//   - screenshots go to --shots.
//
//   node e2e/access.mjs --server path/to/dravel_serve [--shots DIR]
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createSocket } from 'node:dgram';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { battery, link, attitude, gps, baro } from './crsf.mjs';
import { arg, failures, check, until, eventually, visible, launchChromium, reportViolations, watchPage, ownerSession } from './checks.mjs';

const FEED_TIMEOUT_MS = 60000;
const HOME = { lat: 47.3769, lon: 8.5417 };
const CODE_SHAPE = /^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$/;
const BUSY = 'Too many people are starting the live picture — trying again in a moment.';
// The read-out's items as "label value", read in the page.
const readout = () => [...document.querySelectorAll('[data-flight-data] .item')].map((i) => `${i.querySelector('dt').textContent} ${i.querySelector('dd').textContent}`);
// Where the read-out and the standby text box lie, and whether they meet.
const apart = () => {
  const a = document.querySelector('[data-flight-data]')?.getBoundingClientRect();
  const b = document.querySelector('.standby .box')?.getBoundingClientRect();
  if (!a || !b) return null;
  const meet = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const r = (x) => [x.left, x.top, x.right, x.bottom].map(Math.round).join(',');
  return { meet, readout: r(a), box: r(b) };
};
// Whether anything lies over the code entry's controls (with `form`, the
// field and "Never mind", else "Have a code?"): for each, the bars it
// meets (the action buttons, the corner buttons, the read-out) and the
// element at its centre. The page is woken first, so that the bars, which
// let taps through while they fade out, take them as they would.
const reachable = async (form) => {
  window.dispatchEvent(new MouseEvent('mousemove'));
  await new Promise((r) => requestAnimationFrame(() => r()));
  const r = (x) => [x.left, x.top, x.right, x.bottom].map(Math.round).join(',');
  const name = (e) => (e ? (e.getAttribute('aria-label') || e.textContent.trim() || e.tagName).slice(0, 30) : 'nothing');
  const bars = [...document.querySelectorAll('.actions button, .corner .round, [data-flight-data]')];
  const entry = document.querySelector('[data-testid="waiting"] .entry');
  const button = (t) => [...(entry?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === t);
  const targets = form ? [entry?.querySelector('input'), button('Never mind')] : [button('Have a code?')];
  const idle = document.querySelector('.stage').classList.contains('idle');
  const seen = targets.map((t) => {
    if (!t) return { ok: false, target: 'missing' };
    const a = t.getBoundingClientRect();
    const meets = bars.filter((e) => {
      const b = e.getBoundingClientRect();
      return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    });
    const hit = document.elementFromPoint((a.left + a.right) / 2, (a.top + a.bottom) / 2);
    return { ok: meets.length === 0 && !!hit && t.contains(hit), target: name(t), at: r(a), meets: meets.map(name), hit: name(hit) };
  });
  const library = bars.some((e) => e.textContent.trim() === 'Past flights');
  // The open form keeps its field and "Go" inside its box (the standby
  // text's, when there is one, itself inside the window) and at least
  // 4 px inside the window.
  const box = document.querySelector('.standby .box')?.getBoundingClientRect();
  const kept = (form ? [entry?.querySelector('input'), button('Go')] : []).map((t) => {
    const a = t?.getBoundingClientRect();
    const ok =
      !!a && a.left >= 4 && a.right <= innerWidth - 4 &&
      (!box || (a.left >= box.left - 0.5 && a.right <= box.right + 0.5 && box.left >= -0.5 && box.right <= innerWidth + 0.5));
    return { ok, target: name(t), at: a ? r(a) : 'missing', box: box ? r(box) : 'none' };
  });
  return { ok: !idle && library && seen.every((x) => x.ok) && kept.every((x) => x.ok), idle, library, seen, kept };
};

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  if (!program) throw new Error('usage: access.mjs --server PROGRAM [--shots DIR]');

  const server = await startServer(program);
  const base = server.url;
  const accessFile = path.join(server.root, 'data', 'viewer-access.json');
  const stored = () => JSON.parse(readFileSync(accessFile, 'utf8'));
  const browser = await launchChromium();
  const errors = [];
  const sock = createSocket('udp4');
  let sender = null;
  const send = (...frames) => {
    for (const f of frames) sock.send(f, server.telemetryPort, '127.0.0.1');
  };

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await reportViolations(ctx);
  const page = watchPage(await ctx.newPage(), 'access', errors);
  page.on('dialog', (d) => d.accept());
  const openPage = async (id) => {
    await page.goto(`${base}/console/${id}`, { waitUntil: 'load' });
    return until(page, `the page "${id}"`, (i) => !!document.querySelector(`[data-page="${i}"]`), id);
  };
  const model = () => page.evaluate(async () => (await fetch('/api/viewer/access')).json());
  const tile = (label) =>
    page.evaluate((k) => {
      for (const t of document.querySelectorAll('[data-page="telemetry"] .tile')) if (t.querySelector('.k')?.textContent === k) return t.querySelector('.v')?.textContent;
      return null;
    }, label);

  try {
    await ctx.addCookies([{ name: 'dravel_sid', value: await ownerSession(base), url: base }]);

    // 1. Telemetry: silent first, then a GPS fix at exactly 0,0.
    check(await openPage('telemetry'), 'the Telemetry page opens');
    check(await visible(page, 'No telemetry — listening on UDP :14550…'), 'without frames the page says it is listening');
    check((await page.getAttribute('canvas.track', 'data-points')) === '0', 'the track starts empty');
    sender = setInterval(() => send(gps(0, 0, 0, 0, 0, 5), battery(140, 55), link(92), attitude(-1745, 3491, 7854)), 250);
    check(await until(page, 'the satellites tile reading 5', () => /^5$/.test([...document.querySelectorAll('.tile')].find((t) => t.querySelector('.k')?.textContent === 'Satellites')?.querySelector('.v')?.textContent ?? '')), 'the GPS read-outs follow the frames');
    const zeroHome = await page.getAttribute('canvas.track', 'data-home');
    check(zeroHome === '', `a fix at 0,0 sets no home ("${zeroHome}")`);
    clearInterval(sender);

    // The sender holds its first real position until the page takes it as
    // home, then flies north-east, one step per datagram.
    let step = -1;
    sender = setInterval(() => {
      const k = Math.max(step, 0);
      if (step >= 0) step++;
      send(gps(HOME.lat + k * 0.0001, HOME.lon + k * 0.00015, 36, 45, 120, 12), battery(140, 55), link(92), attitude(-1745, 3491, 7854));
    }, 250);
    check(await until(page, 'a home point', () => !!document.querySelector('canvas.track')?.dataset.home), 'a real position sets the home point');
    const home = (await page.getAttribute('canvas.track', 'data-home')).split(',').map(Number);
    check(Math.abs(home[0] - HOME.lat) < 1e-6 && Math.abs(home[1] - HOME.lon) < 1e-6, `home is the first real position (${home})`);
    step = 1;
    check(await until(page, 'a track of at least 4 points', () => Number(document.querySelector('canvas.track')?.dataset.points) >= 4), 'the moving sender draws a track');
    const want = { 'Uplink LQ': '92%', 'Battery': '14.0 V', 'Remaining': '55%', 'Satellites': '12', 'Altitude': '120 m', 'Speed': '36 km/h', 'Heading': '45°', 'TX power': '100 mW' };
    for (const [k, v] of Object.entries(want)) check((await tile(k)) === v, `"${k}" reads ${v} (${await tile(k)})`);
    check(await visible(page, 'P 10° · R 20° · Y 45°'), 'the horizon reads pitch, roll and yaw');
    const drawn = await page.evaluate(() => {
      const c = document.querySelector('canvas.track');
      const hex = getComputedStyle(c).getPropertyValue('--accent-2').trim().replace('#', '');
      const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200 && Math.abs(d[i] - r) < 40 && Math.abs(d[i + 1] - g) < 40 && Math.abs(d[i + 2] - b) < 40) n++;
      return n;
    });
    check(drawn > 30, `the track line is drawn in the second accent (${drawn} pixels)`);
    await page.screenshot({ path: path.join(shots, 'telemetry-desktop.png'), fullPage: true });
    clearInterval(sender);
    sender = null;
    const before = Number(await page.getAttribute('canvas.track', 'data-points'));
    await page.getByRole('button', { name: 'Reset track' }).click();
    check(await until(page, 'a track of at most one point after the reset', () => Number(document.querySelector('canvas.track')?.dataset.points) <= 1), `"Reset track" clears the track (${before} points before)`);

    // 1b. Flight data beside the picture: a signed-out viewer on "/" sees
    // the height while the setting is open, and nothing once it is off.
    const setCapability = (capability, state) =>
      page.evaluate(async (b) => (await fetch('/api/viewer/access', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(b)
      })).status, { capability, state });
    const setTelemetry = (state) => setCapability('telemetry', state);
    sender = setInterval(() => send(gps(HOME.lat, HOME.lon, 36, 45, 123, 12), battery(158, 76), link(92)), 250);
    check((await setTelemetry('open')) === 200, 'flight data is open to viewers');
    const viewerCtx = await browser.newContext({ viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true });
    await reportViolations(viewerCtx);
    const viewer = watchPage(await viewerCtx.newPage(), 'viewer', errors);
    await viewer.goto(`${base}/`, { waitUntil: 'load' });
    const heightShown = () => [...document.querySelectorAll('[data-flight-data] dd')].some((d) => d.textContent === '123 m');
    check(await until(viewer, 'the height "123 m" beside the picture', heightShown), 'a viewer sees the height beside the picture while the setting is open');
    await viewer.screenshot({ path: path.join(shots, 'viewer-flight-data-phone.png') });
    check((await setTelemetry('off')) === 200, 'flight data is closed to viewers');
    check(await until(viewer, 'the flight data to go', () => !document.querySelector('[data-flight-data]')), 'with the setting off the viewer sees no flight data');
    check(!(await viewer.evaluate(() => document.body.innerText.includes('123 m'))), 'the height is nowhere on the viewer page');
    check((await setTelemetry('open')) === 200, 'flight data is open to viewers again');
    clearInterval(sender);

    // A GPS without a fix (no satellites, altitude 0) beside a barometer:
    // the height is the barometer's, named so; no speed.
    sender = setInterval(() => send(gps(0, 0, 0, 0, 0, 0), baro(87), battery(158, 76), link(92)), 250);
    const noFix = await until(viewer, 'the barometer height "Height (baro) 87 m"', () =>
      [...document.querySelectorAll('[data-flight-data] .item')].some((i) => i.querySelector('dt').textContent === 'Height (baro)' && i.querySelector('dd').textContent === '87 m'));
    const noFixItems = await viewer.evaluate(readout);
    check(noFix && !noFixItems.some((i) => /^(Speed|Height \d)/.test(i)), `a GPS without a fix beside a barometer: the barometer's height, no speed (${JSON.stringify(noFixItems)})`);
    await viewerCtx.close();
    clearInterval(sender);
    sender = setInterval(() => send(gps(HOME.lat, HOME.lon, 36, 45, 123, 12), battery(158, 76), link(92)), 250);

    // The owner's "/" follows the setting while it is open.
    const ownerView = watchPage(await ctx.newPage(), 'owner-viewer', errors);
    await ownerView.setViewportSize({ width: 1366, height: 768 });
    await ownerView.goto(`${base}/`, { waitUntil: 'load' });
    check(await until(ownerView, 'the owner\'s read-out with "123 m"', heightShown), 'the owner\'s "/" shows the flight data while the setting is open');
    for (const [state, shown] of [['off', false], ['invited', true], ['off', false], ['open', true]]) {
      check((await setTelemetry(state)) === 200, `flight data set to ${state}`);
      const t0 = Date.now();
      const followed = await until(ownerView, `the owner's read-out to ${shown ? 'show' : 'go'} (${state})`, (want) => !!document.querySelector('[data-flight-data]') === want, shown);
      check(followed, `the owner's "/" follows the setting "${state}" without a reload (${Date.now() - t0} ms)`);
    }

    // The feed down, the standby picture up with its text box at the top:
    // the read-out and the box keep apart at every width.
    const feed = (on) => fetch(server.media + '/standin/feed', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ on }) });
    if (server.media) {
      const dir = mkdtempSync(path.join(tmpdir(), 'dravel-access-'));
      const jpg = path.join(dir, 'standby.jpg');
      const made = spawnSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=1280x720', '-frames:v', '1', jpg], { timeout: 60000 });
      check(made.status === 0, 'ffmpeg made a standby picture');
      const bytes = [...readFileSync(jpg)];
      rmSync(dir, { recursive: true, force: true });
      const uploaded = await page.evaluate(async (b) => (await fetch('/api/standby/media', { method: 'POST', headers: { 'content-type': 'application/octet-stream' }, body: new Uint8Array(b) })).status, bytes);
      check(uploaded === 200, `the standby picture is uploaded (${uploaded})`);
      await feed(false);
      check(await until(ownerView, 'the waiting message over the standby picture', () => !!document.querySelector('.standby .box') && document.body.innerText.includes('Waiting for the flight to start…')), 'feed down: the waiting message over the standby picture');
      // A signed-out viewer with the library open (the owner's own "/" has
      // no action buttons): "Past flights" at the bottom of the page.
      check((await setCapability('library', 'open')) === 200, 'the library is open to viewers');
      const guestCtx = await browser.newContext({ viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true });
      await reportViolations(guestCtx);
      const guest = watchPage(await guestCtx.newPage(), 'guest-waiting', errors);
      await guest.goto(`${base}/`, { waitUntil: 'load' });
      // [text position, width, height, page, what is checked: the read-out
      // beside the box, or the code entry clear of the bars (closed, then
      // opened too)]; no text position: the standby picture taken away,
      // the brand over the star field]
      const layouts = [
        ['top-left', 360, 740, ownerView, 'readout'], ['top-left', 1366, 768, ownerView, 'readout'],
        ['top', 360, 740, ownerView, 'readout'], ['top', 768, 1024, ownerView, 'readout'],
        ['bottom', 360, 740, guest, 'entry'], ['bottom', 1366, 768, guest, 'entry'], ['bottom', 740, 360, guest, 'entry'],
        ['bottom', 568, 320, guest, 'entry'], ['center', 568, 320, guest, 'entry'], ['center', 740, 360, guest, 'entry'],
        ['top-right', 360, 740, guest, 'entry'], ['top-right', 740, 360, guest, 'entry'], ['bottom-left', 1366, 768, guest, 'entry'],
        ['right', 320, 568, guest, 'entry'], ['top-left', 320, 568, guest, 'entry'],
        [null, 360, 740, guest, 'entry'], [null, 740, 360, guest, 'entry'], [null, 568, 320, guest, 'entry']
      ];
      for (const [position, width, height, view, what] of layouts) {
        const set = await page.evaluate(async (p) => (p
          ? await fetch('/api/config', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ standby: { textPosition: p } }) })
          : await fetch('/api/standby/media', { method: 'DELETE' })).ok ? 200 : 0, position);
        await view.setViewportSize({ width, height });
        const placed = position
          ? await until(view, `the box at "${position}" beside the read-out`, (p) => document.querySelector('.standby .box')?.dataset.position === p && !!document.querySelector('[data-flight-data]'), position)
          : await until(view, 'the star field\'s code entry beside the read-out', () => !document.querySelector('.standby') && !!document.querySelector('[data-testid="waiting"] .entry') && !!document.querySelector('[data-flight-data]'));
        const shot = `viewer-waiting-${position ?? 'none'}-${width}${view === guest ? `x${height}` : ''}.png`;
        if (what === 'readout') {
          const where = await view.evaluate(apart);
          check(set === 200 && placed && where && !where.meet, `standby box "${position}" at ${width} px: the read-out keeps clear of it (${JSON.stringify(where)})`);
          await view.screenshot({ path: path.join(shots, shot) });
          continue;
        }
        const closed = await view.evaluate(reachable, false);
        const where = position ? `standby box "${position}"` : 'no standby media';
        check(set === 200 && placed && closed.ok, `${where} at ${width}x${height}: nothing lies over "Have a code?" (${JSON.stringify(closed)})`);
        await view.screenshot({ path: path.join(shots, shot) });
        await view.getByRole('button', { name: 'Have a code?', exact: true }).click();
        const opened = await until(view, 'the code field', () => !!document.querySelector('[data-testid="waiting"] .entry input'));
        const form = await view.evaluate(reachable, true);
        check(opened && form.ok, `${where} at ${width}x${height}: nothing lies over the code field or "Never mind", and the field and "Go" keep inside the box and the window (${JSON.stringify(form)})`);
        await view.screenshot({ path: path.join(shots, shot.replace('.png', '-code.png')) });
        await view.getByRole('button', { name: 'Never mind', exact: true }).click();
        check(await until(view, '"Have a code?" again', () => !document.querySelector('[data-testid="waiting"] .entry input')), '"Never mind" closes the code field');
        // Closed either way, the form gives the focus back to "Have a code?".
        const onOpener = () => document.activeElement?.matches?.('[data-testid="waiting"] .entry button') && document.activeElement.textContent.trim() === 'Have a code?';
        const focused = () => view.evaluate(() => `${document.activeElement?.tagName} "${(document.activeElement?.textContent ?? '').trim().slice(0, 30)}"`);
        check(await until(view, 'the focus on "Have a code?" after "Never mind"', onOpener), `${where} at ${width}x${height}: after "Never mind" the focus is on "Have a code?" (${await focused()})`);
        await view.keyboard.press('Enter');
        const typing = await until(view, 'the code field focused', () => document.activeElement?.matches?.('[data-testid="waiting"] .entry input'));
        await view.keyboard.press('Escape');
        const back = await until(view, 'the focus on "Have a code?" after Escape', onOpener);
        check(typing && back, `${where} at ${width}x${height}: Enter on "Have a code?" opens the field; Escape closes it with the focus on "Have a code?" (${await focused()})`);
      }
      await guestCtx.close();
      check((await setCapability('library', 'off')) === 200, 'the library is closed to viewers again');
      await feed(true);
    }
    await ownerView.close();

    // A small embed: the compact read-out, one line, about a tenth of the picture.
    const smallCtx = await browser.newContext({ viewport: { width: 320, height: 180 } });
    await reportViolations(smallCtx);
    const small = watchPage(await smallCtx.newPage(), 'embed-320', errors);
    await small.goto(`${base}/embed`, { waitUntil: 'load' });
    check(await until(small, 'the compact read-out with "123 m"', heightShown), 'a 320x180 embed shows the read-out');
    const cover = await small.evaluate(() => {
      const r = document.querySelector('[data-flight-data] dl').getBoundingClientRect();
      const line = parseFloat(getComputedStyle(document.querySelector('[data-flight-data] dd')).lineHeight);
      return { share: (r.width * r.height) / (innerWidth * innerHeight), lines: Math.round((r.height - 6) / line), w: Math.round(r.width), h: Math.round(r.height) };
    });
    check(cover.share <= 0.1 && cover.lines === 1, `a 320x180 embed: the read-out is one line over ${(cover.share * 100).toFixed(1)} % of the picture (${cover.w}x${cover.h})`);
    const charge = await small.evaluate(() => {
      const dd = document.querySelector('[data-flight-data] [data-item="battery"] dd');
      const r = dd?.querySelector('svg')?.getBoundingClientRect();
      return { text: dd?.textContent.trim(), mark: r ? `${Math.round(r.width)}x${Math.round(r.height)}` : 'none', shown: !!r && r.width >= 8 && r.height >= 5 };
    });
    check(charge.text === '76%' && charge.shown, `a 320x180 embed marks the charge as the battery's (${JSON.stringify(charge)})`);
    await small.screenshot({ path: path.join(shots, 'embed-320x180.png') });
    await smallCtx.close();
    clearInterval(sender);
    sender = null;

    // The live-picture caps turn a viewer away (503): four offers from this
    // address held by a hung media server fill its places, so the page's
    // own offers are refused. The page says the server's sentence while
    // that lasts; once the places are free, its next offer goes through
    // and the picture plays.
    if (server.media) {
      const fault = (body) => fetch(server.media + '/standin/fault', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
      check((await fault({ route: 'whep', mode: 'stall' })).ok, 'the stand-in holds WHEP requests unanswered');
      const hold = new AbortController();
      const held = [1, 2, 3, 4].map(() =>
        fetch(base + '/webrtc/dravel/whep', { method: 'POST', headers: { 'content-type': 'application/sdp' }, body: 'v=0\r\n', signal: hold.signal }).catch(() => null)
      );
      const inFlight = await eventually('four offers held by the stand-in', async () => {
        const r = await (await fetch(server.media + '/standin/requests')).json();
        return JSON.stringify(r).split('/whep').length - 1 >= 4;
      });
      check(!!inFlight, 'four viewer offers are held in flight');
      const refusedCtx = await browser.newContext({ viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true });
      await reportViolations(refusedCtx);
      const refused = watchPage(await refusedCtx.newPage(), 'refused', errors);
      const offers = [];
      refused.on('response', (r) => {
        if (r.request().method() === 'POST' && /\/whep$/.test(new URL(r.url()).pathname)) offers.push(r.status());
      });
      await refused.goto(`${base}/`, { waitUntil: 'load' });
      const said = await until(refused, 'the busy sentence', (t) => [...document.querySelectorAll('[role="alert"]')].some((a) => a.textContent === t), BUSY);
      check(said && offers.includes(503) && !(await refused.evaluate(() => document.body.innerText.includes('not getting through'))), `a refused offer shows the server's sentence, not "not getting through" (offers ${JSON.stringify(offers)})`);
      await refused.screenshot({ path: path.join(shots, 'viewer-refused-phone.png') });
      hold.abort();
      await Promise.all(held);
      check((await fetch(server.media + '/standin/faults', { method: 'DELETE' })).ok, 'the stand-in answers WHEP again');
      const playing = await until(refused, 'the picture after the refusals', (t) => {
        const v = document.querySelector('video');
        return !!v && v.videoWidth > 0 && !document.querySelector('[data-testid="waiting"]') && !document.body.innerText.includes(t);
      }, BUSY);
      check(playing && offers.at(-1) === 201, `once the places are free the next offer goes through and the picture plays (offers ${JSON.stringify(offers)})`);
      await refusedCtx.close();
    }

    // 2. Viewer access: the switches, a code, a guest.
    check(await openPage('viewer'), 'the Viewer page opens');
    const control = (cap) => page.locator(`[data-capability="${cap}"]`);
    const stateIs = (cap, s) => until(page, `${cap} shown as ${s}`, ([c, v]) => document.querySelector(`[data-capability="${c}"]`)?.dataset.state === v, [cap, s]);
    check(await stateIs('watch', 'open'), 'watching starts open');
    check(await control('watch').getByRole('button', { name: 'Open', pressed: true }).isVisible(), 'the switch shows "Open" pressed');
    check((await page.getByText('Codes you hand out').count()) === 0, 'no codes group while nothing is invited');
    await control('watch').getByRole('button', { name: 'Invited' }).click();
    check(await stateIs('watch', 'invited'), 'watching becomes invited');
    await control('telemetry').getByRole('button', { name: 'Off' }).click();
    check(await stateIs('telemetry', 'off'), 'flight data becomes off');
    check(!!(await eventually('"viewer-access.json" with the two states', () => {
      const c = stored().capabilities;
      return c.watch === 'invited' && c.telemetry === 'off';
    })), '"viewer-access.json" holds watch invited and telemetry off');
    check(await visible(page, 'Only someone who enters a code you handed out can watch.'), 'the consequence of the chosen state shows');

    check(await visible(page, 'Codes you hand out'), 'the codes group shows while something is invited');
    // On a phone each tick box is pressed by its label: 32 px each way at least.
    await page.setViewportSize({ width: 360, height: 740 });
    const ticksSmall = await page.evaluate(() =>
      [...document.querySelectorAll('input[type=checkbox], input[type=radio]')].map((i) => {
        const r = (i.closest('label') ?? i).getBoundingClientRect();
        return { w: Math.round(r.width), h: Math.round(r.height) };
      })
    );
    check(ticksSmall.length > 0 && ticksSmall.every((t) => t.w >= 32 && t.h >= 32), `at 360 px every tick box with its label is at least 32 px each way ${JSON.stringify(ticksSmall)}`);
    await page.setViewportSize({ width: 1280, height: 900 });
    const make = page.getByRole('button', { name: 'Make the code' });
    check(await make.isDisabled(), '"Make the code" waits for a tick');
    await page.locator('.va-field input').fill('Client A');
    await page.getByRole('checkbox').first().check();
    await make.click();
    check(await until(page, 'a code on the page', () => !!document.querySelector('[data-code]')), 'a code is made');
    const shown = await page.locator('[data-code]').first().textContent();
    const m = await model();
    check(CODE_SHAPE.test(shown), `the code is shown as two groups of four ("${shown}")`);
    check(m.codes.length === 1 && shown === `${m.codes[0].code.slice(0, 4)}-${m.codes[0].code.slice(4)}`, 'it is the code the Vevaruri holds');
    check(m.codes[0].label === 'Client A' && JSON.stringify(m.codes[0].capabilities) === '["watch"]', 'the code carries its label and "watch"');
    check((await page.locator('.va-field input').inputValue()) === '' && !(await page.getByRole('checkbox').first().isChecked()), 'the name and the ticks are cleared');
    check(await visible(page, 'Lets them: watch the flight'), 'the code says what it lets them do');

    // A phone unlocks with the code: it becomes a guest.
    const unlock = await fetch(base + '/api/viewer/unlock', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: shown.toLowerCase() }) });
    check(unlock.status === 200, `a phone unlocks with the code (${unlock.status})`);
    check(await openPage('viewer'), 'the Viewer page opens again');
    check(await visible(page, 'Guests who have used a code'), 'the guest shows');
    check(await visible(page, 'in use on 1 device'), 'the code counts its device');
    const guestSub = await page.getByText(/^Last seen /).first().textContent();
    check(/^Last seen \d{4}-\d\d-\d\d \d\d:\d\d:\d\d · using “Client A”$/.test(guestSub), `the guest's line ("${guestSub}")`);
    await page.screenshot({ path: path.join(shots, 'viewer-desktop.png'), fullPage: true });
    // The guest not saved (as when the drive is full): the sentence stands
    // on the first screen, at a phone's size and a laptop's.
    const UNSAVED = 'Client A’s guest could not be saved: the drive is full.';
    await page.route('**/api/viewer/access', async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      const answer = await route.fetch();
      const body = await answer.json();
      await route.fulfill({ response: answer, json: { ...body, unsaved: { guests: 1, text: UNSAVED } } });
    });
    for (const [width, height] of [[360, 740], [1366, 768]]) {
      await page.setViewportSize({ width, height });
      check(await openPage('viewer'), `the Viewer page opens at ${width}x${height}`);
      const shown = await until(page, 'the unsaved-guests sentence', (t) => [...document.querySelectorAll('[data-unsaved]')].some((x) => x.textContent.includes(t)), UNSAVED);
      const at = shown && (await page.evaluate(() => {
        window.scrollTo(0, 0);
        const r = document.querySelector('[data-unsaved]').getBoundingClientRect();
        return { top: Math.round(r.top), bottom: Math.round(r.bottom), window: innerHeight };
      }));
      check(!!at && at.top >= 0 && at.bottom <= at.window, `${width}x${height}: the unsaved-guests sentence is on the first screen of Viewer access ${JSON.stringify(at)}`);
      await page.screenshot({ path: path.join(shots, `viewer-unsaved-${width}.png`) });
    }
    await page.unroute('**/api/viewer/access');
    await page.setViewportSize({ width: 1280, height: 900 });
    check(await openPage('viewer'), 'the Viewer page opens again');
    await page.getByRole('button', { name: 'Remove' }).click();
    check(await until(page, 'the guests group to go', () => !document.body.textContent.includes('Guests who have used a code')), 'the guest is removed');
    check((await model()).guests.length === 0, 'the Vevaruri holds no guest');
    await page.getByRole('button', { name: 'Take it away' }).click();
    check(await until(page, 'the code to go', () => !document.querySelector('[data-code]')), 'the code is taken away');
    check(!!(await eventually('"viewer-access.json" without codes', () => (stored().codes ?? []).length === 0)), '"viewer-access.json" holds no code');
    await control('watch').getByRole('button', { name: 'Open' }).click();
    check(await stateIs('watch', 'open'), 'watching is open again');
    check(await until(page, 'the codes group to go', () => !document.body.textContent.includes('Codes you hand out')), 'the codes group goes with nothing invited');
    check(await visible(page, 'Live · 1280×720'), 'what viewers get right now: the live picture and its size');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(shots, 'viewer-phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });

    // 3. Fleet: this unit, live with the stand-in's feed.
    check(await openPage('fleet'), 'the Fleet page opens');
    const host = (await page.evaluate(async () => (await fetch('/api/status')).json())).device?.host || 'This Vevaruri';
    check(await until(page, 'the unit row with its "Live" badge', (h) => {
      const row = document.querySelector('[data-unit]');
      return !!row && row.textContent.includes(h) && row.querySelector('[data-variant="on"]')?.textContent === 'Live';
    }, host, FEED_TIMEOUT_MS), `the unit "${host}" shows Live`);
    await page.screenshot({ path: path.join(shots, 'fleet-desktop.png'), fullPage: true });

    check(errors.length === 0, `no CSP violation or script error${errors.length ? ': ' + errors.join(' | ') : ''}`);
  } finally {
    if (sender) clearInterval(sender);
    sock.close();
    await browser.close();
    await server.stop();
  }
  if (failures.length) {
    console.log(`${failures.length} check(s) failed`);
    process.exit(1);
  }
  console.log('all access checks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
