// The Flight Log page in a real headless Chromium against the real control
// service (dravel_serve), with flight logs written into its flights
// directory and an ffmpeg recording in its captures directory:
//   - the list (newest first, opened at once) and the findings;
//   - a flight without GPS: no "Flight path" tab, its finding, two silent
//     moments worded "twice", and "Watch this moment" on a deleted
//     recording says so;
//   - the 3-D scene with SwiftShader WebGL: a tap on the first point opens
//     its details; a marker is drawn in the scene in its colour and a tap
//     beside it picks it; play advances with the page's clock;
//   - the flat map with WebGL refused, after a lost context and with ?no3d,
//     each with its note;
//   - "Watch this moment" opens the recording at the moment, and the
//     dialog holds the focus round its video;
//   - the modules loaded by "/" and "/console/flight" carry no three.js,
//     while the flight log's do;
//   - no Content-Security-Policy violation and no script error;
//   - screenshots go to --shots.
//
//   node e2e/flightlog.mjs --server path/to/dravel_serve [--shots DIR]
import { chromium } from 'playwright-core';
import { mkdirSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { CHROMIUM, STEP_TIMEOUT_MS, arg, check, until, visible, ownerSession, finish } from './checks.mjs';

const RECORDING = 'dravel-20260801-101530-test.mp4';
const GONE = 'dravel-20260801-090000-gone.mp4';

// ---- fixtures --------------------------------------------------------------

const pad = (n) => String(n).padStart(2, '0');
function stamp(start, tMs) {
  const d = new Date(start + tMs);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(
    d.getUTCSeconds()
  )}.${String(d.getUTCMilliseconds()).padStart(3, '0')}Z`;
}

// Two minutes around a field, climbing on the barometer, a weak stretch at
// 40–44 s, a recording from 30 s on.
function gpsFlight() {
  const start = Date.UTC(2026, 7, 1, 10, 15, 0);
  const lines = [];
  for (let i = 0; i < 120; i++) {
    const a = (i / 120) * Math.PI * 2;
    const s = { at: stamp(start, i * 1000), tMs: i * 1000 };
    if (i >= 30) {
      s.recording = RECORDING;
      s.offsetMs = (i - 30) * 1000;
    }
    s.video = { online: true, bitrateMbps: 6.5 };
    const lq = i >= 40 && i <= 44 ? 55 : 98;
    s.link = { uplinkLq: lq, uplinkRssiDbm: -60 - (i % 7), uplinkSnrDb: 9, downlinkLq: 96, downlinkRssiDbm: -58, txPowerMw: 100 };
    s.battery = { voltageV: 16.8 - i * 0.01, currentA: 12, usedMAh: i * 5, pct: 100 - Math.floor(i / 2) };
    s.gps = {
      lat: 47.3769 + Math.sin(a) * 0.0012,
      lon: 8.5417 + Math.cos(a) * 0.0018,
      altM: 410 + Math.round(30 * Math.sin(a / 2)),
      groundMs: 9.5,
      headingDeg: Math.round(((i * 3) % 360) * 100) / 100,
      sats: 14
    };
    s.baro = { altM: Math.round(40 * Math.sin(a / 2) * 100) / 100, varioMs: 0.5 };
    s.attitude = { pitchDeg: 5, rollDeg: -12, yawDeg: (i * 3) % 360 };
    lines.push(JSON.stringify(s));
  }
  return lines.join('\n') + '\n';
}

// A minute without positions; the radio drops out twice; a recording (since
// deleted) rolls throughout.
function noGpsFlight() {
  const start = Date.UTC(2026, 7, 1, 9, 0, 0);
  const lines = [];
  for (let i = 0; i < 60; i++) {
    const s = { at: stamp(start, i * 1000), tMs: i * 1000, recording: GONE, offsetMs: i * 1000, video: { online: true, bitrateMbps: 5 } };
    const silent = (i >= 10 && i < 15) || (i >= 30 && i < 40);
    if (!silent) s.link = { uplinkLq: 99, uplinkRssiDbm: -55, uplinkSnrDb: 10, downlinkLq: 99, downlinkRssiDbm: -55, txPowerMw: 25 };
    lines.push(JSON.stringify(s));
  }
  return lines.join('\n') + '\n';
}

function makeRecording(file) {
  const r = spawnSync(
    'ffmpeg',
    ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=15:duration=20', '-c:v', 'libvpx-vp9', '-b:v', '300k', '-deadline', 'realtime', '-cpu-used', '8', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', file],
    { encoding: 'utf8', timeout: 120000 }
  );
  if (r.status !== 0) throw new Error(`ffmpeg could not make the test recording: ${r.stderr || r.error}`);
}

// ---- checks ----------------------------------------------------------------

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  if (!program) throw new Error('usage: flightlog.mjs --server PROGRAM [--shots DIR]');
  const server = await startServer(program, ['--no-feed']);
  const base = server.url;
  const dataDir = path.join(server.root, 'data');
  const flights = path.join(dataDir, 'flights');
  const captures = path.join(dataDir, 'captures');
  mkdirSync(flights, { recursive: true, mode: 0o700 });
  mkdirSync(captures, { recursive: true });
  writeFileSync(path.join(flights, 'flight-20260801-101500.ndjson'), gpsFlight(), { mode: 0o600 });
  writeFileSync(path.join(flights, 'flight-20260801-090000.ndjson'), noGpsFlight(), { mode: 0o600 });
  makeRecording(path.join(captures, RECORDING));

  const sid = await ownerSession(base);

  // Without the flight log route this service cannot be checked: report a
  // skip (CTest's SKIP_RETURN_CODE) rather than a pass.
  const list = await fetch(base + '/api/flights', { headers: { cookie: 'dravel_sid=' + sid } });
  if (!list.headers.get('content-type')?.includes('json')) {
    console.log('skip: this service has no "/api/flights" route yet');
    await server.stop();
    process.exit(77);
  }

  // The console's gate asks "/api/ap" whether the Wi-Fi was set up; a
  // service without that route yet is given a canned "configured" answer.
  const apRoute = (await fetch(base + '/api/ap', { headers: { cookie: 'dravel_sid=' + sid } })).headers.get('content-type')?.includes('json');
  if (!apRoute) console.log('note: this service has no "/api/ap" route yet; the gate gets a canned "configured" answer');

  const args = ['--disable-dev-shm-usage', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const errors = [];

  async function newContext({ noWebgl = false } = {}) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await ctx.addCookies([{ name: 'dravel_sid', value: sid, url: base }]);
    await ctx.addInitScript((refuse) => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
      if (refuse) {
        const get = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
          return /webgl/i.test(kind) ? null : get.call(this, kind, ...rest);
        };
      }
    }, noWebgl);
    if (!apRoute) {
      await ctx.route('**/api/ap', (route) =>
        route.request().method() === 'GET'
          ? route.fulfill({ status: 200, contentType: 'application/json', body: '{"configured":true}' })
          : route.continue()
      );
    }
    return ctx;
  }
  async function newPage(ctx, name, modules) {
    const page = await ctx.newPage();
    page.on('response', (r) => {
      if (modules && /\/_app\/.*\.js$/.test(new URL(r.url()).pathname)) modules.add(r.url());
    });
    page.on('pageerror', (e) => errors.push(`${name}: ${e}`));
    page.on('console', (m) => {
      if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(`${name}: ${m.text()}`);
    });
    return page;
  }
  const tab = (page, name) => page.getByRole('group').getByRole('button', { name, exact: true });
  // One pixel of a PNG screenshot, decoded on a blank page (no policy of ours applies there).
  const blank = await (await browser.newContext()).newPage();
  const pixelOf = (png, x, y) =>
    blank.evaluate(
      async ([b64, x, y]) => {
        const img = new Image();
        img.src = 'data:image/png;base64,' + b64;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.width;
        c.height = img.height;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        return [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)];
      },
      [png.toString('base64'), x, y]
    );
  const carriesThree = async (urls) => {
    for (const u of urls) {
      const text = await (await fetch(u)).text();
      if (/WebGLRenderer|WEBGL_lose_context/.test(text)) return u;
    }
    return '';
  };

  try {
    // 1. The modules of "/" and "/console/flight" carry no three.js.
    const ctx = await newContext();
    for (const address of ['/', '/console/flight']) {
      const mods = new Set();
      const p = await newPage(ctx, address, mods);
      await p.goto(base + address, { waitUntil: 'networkidle' });
      const hit = await carriesThree(mods);
      check(mods.size > 0 && hit === '', `${address} loads no three.js module (${mods.size} modules${hit ? ', found in ' + hit : ''})`);
      await p.close();
    }

    // 2. The list, the newest flight opened, its findings.
    const mods = new Set();
    const page = await newPage(ctx, 'flight log', mods);
    await page.goto(base + '/console/flightlog', { waitUntil: 'load' });
    check(await until(page, 'two flight buttons', () => document.querySelectorAll('button.flight').length === 2), 'the list shows both flights');
    check(
      await until(page, 'the newest flight marked open', () => document.querySelector('button.flight[aria-pressed="true"]')?.dataset.id === 'flight-20260801-101500.ndjson'),
      'the newest flight is opened first'
    );
    check(await visible(page, 'Your signal went weak once'), 'the weak stretch is a finding');
    check(await visible(page, 'The picture never dropped.'), 'the picture finding');
    check(await visible(page, 'Your pack went from 16.80 V'), 'the battery finding');
    check(await visible(page, 'Link quality fell to 55%'), 'the weak moment is listed');
    check((await carriesThree(mods)) !== '', 'the flight log page does load three.js (the check above can see it)');
    await page.screenshot({ path: path.join(shots, 'flightlog-timeline.png'), fullPage: true });

    // 3. The 3-D scene: a tap on the first point opens its details.
    await tab(page, 'Flight path').click();
    const scene = page.getByLabel('3-D flight scene — drag to orbit, pinch to zoom, arrow keys to rotate');
    check(await scene.waitFor({ timeout: STEP_TIMEOUT_MS }).then(() => true, () => false), 'the 3-D scene shows with SwiftShader');
    await scene.scrollIntoViewIfNeeded();
    check(await until(page, 'the scene drawn once', () => !!document.querySelector('[data-testid=flight-3d] canvas')?.dataset.first), 'the scene draws a frame');
    const [fx, fy] = (await scene.getAttribute('data-first')).split(',').map(Number);
    const box = await scene.boundingBox();
    await page.mouse.click(box.x + fx, box.y + fy);
    const opened = await visible(page, '0:00 into the flight');
    if (!opened) console.log(`  tapped at ${fx},${fy} of a ${box.width}x${box.height} scene; the scene says ${await scene.getAttribute('data-first')}`);
    check(opened, 'a tap on the first point opens its details');
    await page.screenshot({ path: path.join(shots, 'flightlog-3d.png'), fullPage: true });

    // The topmost marker in view (weak or footage: both amber) is drawn in
    // the scene in its colour, and a tap beside it picks it.
    await scene.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    const at = await scene.boundingBox();
    const [kind, mx, my, ms] = ((await scene.getAttribute('data-mark')) ?? 'none,0,0,0').split(',');
    const shot = await page.screenshot({ clip: { x: at.x + Number(mx) - 2, y: at.y + Number(my) - 2, width: 5, height: 5 } });
    const [r, g, b] = await pixelOf(shot, 2, 2);
    check(
      /^(weak|footage)$/.test(kind) && r > 170 && g > 100 && g < 210 && b < 140,
      `a marker shows amber at its place (${kind} at ${mx},${my}: rgb ${r},${g},${b})`
    );
    await page.mouse.click(at.x + Number(mx) + 6, at.y + Number(my) + 6);
    const markTime = `${Math.floor(ms / 60)}:${String(ms % 60).padStart(2, '0')} into the flight`;
    check(await visible(page, markTime), `a tap beside the marker picks it ("${markTime}")`);

    // 4. Watch this moment opens the recording at the moment (9 s in: the sample before the weak stretch).
    await page.locator('.moments').getByRole('button', { name: 'Watch this moment' }).first().click();
    check(
      await until(page, 'the video at the moment (9 s in)', () => {
        const v = document.querySelector('[data-testid=watch-modal] video');
        return !!v && v.readyState >= 1 && Math.abs(v.currentTime - 9) < 1.5;
      }),
      'the recording opens at the moment'
    );
    check(await visible(page, RECORDING + ' — from 0:09'), 'the player is titled with the recording and the moment');
    await page.screenshot({ path: path.join(shots, 'flightlog-watch.png') });
    // The video is the dialog's last stop: Shift+Tab from "✕" reaches it;
    // Tab from it walks the video's own controls (the page sees the focus
    // stay on the video while it is among them; the browser's
    // accessibility tree names them where it can), then goes round to
    // "✕", never out of the dialog.
    const watchFocus = () =>
      page.evaluate(() => {
        const a = document.activeElement;
        const inside = !!document.querySelector('[data-testid=watch-modal] [role=dialog]')?.contains(a);
        return `${inside ? '' : 'outside:'}${a?.tagName === 'VIDEO' ? 'video' : a?.getAttribute('aria-label') || a?.tagName}`;
      });
    const cdp = await page.context().newCDPSession(page);
    // The role and name of what holds the focus, as assistive technology reads it.
    const focusedNode = async () => {
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      const n = nodes.find((x) => x.role?.value !== 'RootWebArea' && x.properties?.some((p) => p.name === 'focused' && p.value?.value === true));
      return n ? `${n.role?.value ?? '?'} "${n.name?.value ?? ''}"` : 'none';
    };
    await page.locator('[data-testid=watch-modal] button[aria-label="Close"]').focus();
    await page.keyboard.press('Shift+Tab');
    const toVideo = await watchFocus();
    const steps = [];
    const controls = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      const at = await watchFocus();
      const node = at === 'video' ? await focusedNode() : '';
      steps.push(node ? `video: ${node}` : at);
      if (at === 'video') controls.push(node);
      if (at !== 'video') break;
    }
    await cdp.detach();
    check(
      toVideo === 'video' && controls.length >= 1 && steps.at(-1) === 'Close',
      `the watch dialog's Tab walk reaches the video's own controls and goes round to "✕" inside the dialog (Shift+Tab: ${toVideo}; Tab: ${steps.join(' → ')})`
    );
    await page.keyboard.press('Escape');
    check(await until(page, 'the modal closed', () => !document.querySelector('[data-testid=watch-modal]')), 'Escape closes the player');

    // 5. A lost context gives the flat map with its note.
    await page.evaluate(() => document.querySelector('[data-testid=flight-3d] canvas')?.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext());
    check(await visible(page, 'The 3-D view stopped (graphics context lost) — showing the flat map instead.'), 'a lost context falls back with its note');
    check(await until(page, 'the flat map', () => !!document.querySelector('[data-testid=flat-map]')), 'the flat map replaces the scene');

    // 6. The flight without GPS.
    await page.locator('button.flight[data-id="flight-20260801-090000.ndjson"]').click();
    check(await visible(page, 'This aircraft did not report a position'), 'the no-position finding');
    check(await visible(page, 'Your signal went weak twice, 15 seconds in total.'), 'two silent moments read "twice" without a worst moment');
    check((await tab(page, 'Flight path').count()) === 0, 'no "Flight path" tab without GPS');
    await page.locator('.moments').getByRole('button', { name: 'Watch this moment' }).first().click();
    check(await visible(page, 'That recording is no longer on the card.'), 'a deleted recording is reported');
    await page.getByRole('button', { name: 'Close' }).click();

    // 7. ?no3d, and a browser that refuses WebGL.
    const no3d = await newPage(ctx, 'no3d');
    await no3d.goto(base + '/console/flightlog?no3d', { waitUntil: 'load' });
    await tab(no3d, 'Flight path').click();
    check(await visible(no3d, '3-D view switched off (no3d) — showing the flat map instead.'), '?no3d shows the flat map with its note');
    await no3d.screenshot({ path: path.join(shots, 'flightlog-flatmap.png'), fullPage: true });
    const ctxNoGl = await newContext({ noWebgl: true });
    const nogl = await newPage(ctxNoGl, 'no webgl');
    await nogl.goto(base + '/console/flightlog', { waitUntil: 'load' });
    await tab(nogl, 'Flight path').click();
    check(await visible(nogl, "This browser can't show the 3-D view, so here is the flat map — same flight, same data."), 'no WebGL shows the flat map with its note');
    check(await until(nogl, 'the flat map', () => !!document.querySelector('[data-testid=flat-map] svg')), 'the flat map draws the track');

    // 8. Play advances with the page's clock: 5 s at 4× is 20 s of flight.
    const ctxClock = await newContext();
    const timed = await newPage(ctxClock, 'replay');
    await timed.clock.install();
    await timed.goto(base + '/console/flightlog', { waitUntil: 'load' });
    await tab(timed, 'Flight path').click();
    const clockText = timed.getByTestId('replay-clock');
    check(await clockText.waitFor({ timeout: STEP_TIMEOUT_MS }).then(() => true, () => false), 'the replay clock shows');
    await timed.clock.pauseAt(Date.now() + 60000);
    await timed.getByRole('button', { name: 'Play' }).click();
    await timed.clock.runFor(5000);
    const shown = await clockText.textContent();
    check(/^0:(19|20|21) \/ 1:59$/.test(shown.trim()), `play advances with the page clock ("${shown.trim()}")`);

    check(errors.length === 0, `no script error or policy violation ${errors.length ? JSON.stringify(errors) : ''}`);
  } finally {
    await browser.close();
    await server.stop();
  }
  finish('flight log');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
