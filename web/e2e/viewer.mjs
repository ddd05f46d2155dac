// The viewer page and the embed player in a real headless Chromium against
// the real control service (dravel_serve: the service on a temporary root
// beside the stand-in media server and its synthetic feed):
//   - without the watch grant the page shows the not-sharing state and the
//     code entry;
//   - once the owner opens watching, the picture plays through "/webrtc/";
//     when the feed stops the waiting screen returns, and the picture with it;
//   - a code typed into the page unlocks it (a wrong one is refused);
//   - "/embed?src=dravel" plays;
//   - where the offer is answered but no media comes (the stand-in's switch),
//     the page and the embed keep the connecting sentence, say the picture
//     is not getting through, close the session and offer again, and play
//     once media flows;
//   - where the picture stops after it played, the page and the embed say
//     so within the frame wait, close the session, offer again and play on
//     once media flows; with media held back for a minute while the feed
//     reads online, the pauses between offers stay short and the picture is
//     back within seconds of media flowing again;
//   - "Save photo" pressed on two pages at once: both stay on the live page,
//     one saves the photo, the other shows the server's busy sentence;
//   - screenshots of the page at phone and desktop widths go to --shots.
//
// Every check waits for what it reads (an element, a style, an answer), never
// for a fixed time, and says what it awaited when it fails. When one fails,
// the pages' console lines (with every peer connection's state changes) and
// the stand-in media server's log are kept beside the screenshots
// ("viewer-pages.log", "viewer-standin.log").
//
//   node e2e/viewer.mjs --server path/to/dravel_serve [--shots DIR]
//   node e2e/viewer.mjs --url http://127.0.0.1:PORT [--shots DIR]  (a fresh service)
//   --cpu-slowdown N   runs every page's scripts N times slower (by hand, to
//                      look for checks that race the page)
import { chromium } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { eventually, pressShown } from './checks.mjs';

const CHROMIUM = '/usr/bin/chromium';
const STEP_TIMEOUT_MS = 60000;
const PLAY_TIMEOUT_MS = 60000;
const NOT_SHARING = 'The pilot is not sharing the live picture right now.';
const SAVED = 'Saved to your photos.';
const SNAPSHOT_BUSY = 'Busy taking another picture — try that again in a moment.';
const CONNECTING = 'Connecting to the live feed…';
const NOT_GETTING_THROUGH = 'The live picture is not getting through. Trying again…';
// The player's wait for a new frame before it gives a session up, and what
// a busy machine may add to it before the page says so.
const FRAME_WAIT_MS = 10000;
const FRAME_MARGIN_MS = 8000;
// How long media is held back with the feed online; the longest pause
// between offers the player may take meanwhile (it waits 5 s at most, and a
// busy page may set its timer late); how soon after media flows again the
// picture must be back.
const HOLD_MS = 60000;
const ONLINE_PAUSE_MAX_MS = 10000;
const PICTURE_BACK_MS = 12000;

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

// Waits until fn (run in the page) answers something truthy and resolves to
// that answer, or to `otherwise` after the time limit; what is awaited goes
// to the log then.
async function until(page, what, fn, arg, { timeout = STEP_TIMEOUT_MS, otherwise = null } = {}) {
  try {
    const h = await page.waitForFunction(fn, arg, { timeout, polling: 100 });
    return await h.jsonValue();
  } catch (e) {
    console.log(`awaited ${what} on ${page.url()} for ${timeout} ms: ${String(e).split('\n')[0]}`);
    note(`awaited ${what} on ${page.url()} for ${timeout} ms`);
    return otherwise;
  }
}

// A movement that brings the faded controls back; resolves once the stage
// is no longer idle and the corner buttons have finished fading in. The
// controls fade again 2.8 s after a movement, so a slow page may have faded
// them before it was read: then another movement, up to three.
async function wake(page) {
  for (let i = 0; i < 3; i++) {
    // Somewhere new inside the viewport (a movement outside it never
    // reaches the page).
    const { width, height } = page.viewportSize();
    await page.mouse.move(width * (0.3 + 0.4 * Math.random()), height * (0.3 + 0.4 * Math.random()));
    const shown = await until(
      page,
      `the controls to show after movement ${i + 1}`,
      () => {
        const stage = document.querySelector('.stage');
        const corner = document.querySelector('.corner');
        return !!stage && !stage.classList.contains('idle') && !!corner && getComputedStyle(corner).opacity === '1';
      },
      null,
      { timeout: 6000, otherwise: false }
    );
    if (shown) return true;
    const idle = await page.evaluate(() => document.querySelector('.stage')?.classList.contains('idle'));
    console.log(`  the stage is ${idle ? 'idle' : 'not idle'}`);
  }
  return false;
}

// Presses one of the page's buttons as a hand would (they fade while
// nothing moves).
const press = (page, name) =>
  pressShown(
    page,
    page.getByRole('button', { name, exact: true }),
    () => !document.querySelector('.stage')?.classList.contains('idle'),
    `"${name}"`
  );

// addRecording makes a 10 s recording (320x240) in the captures directory,
// modified an hour ago so that it counts as finished.
function addRecording(dir, name) {
  if (!dir) return false;
  const file = path.join(dir, name);
  mkdirSync(dir, { recursive: true });
  const r = spawnSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10', '-t', '10',
    '-c:v', 'libx264', '-g', '10', '-pix_fmt', 'yuv420p', file], { stdio: 'inherit', timeout: 60000 });
  if (r.status !== 0) return false;
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  utimesSync(file, hourAgo, hourAgo);
  return true;
}

const failures = [];
// The pages' console lines, the WebRTC signalling and the checks, in order.
const pageLog = [];
const note = (what) => pageLog.push(`${new Date().toISOString()} ${what}`);
function check(ok, what) {
  if (!ok) failures.push(what);
  note(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  return ok;
}

// The owner's side, as plain HTTP calls.
function owner(base) {
  let cookie = '';
  async function call(method, p, body) {
    const headers = { cookie };
    if (body !== undefined) headers['content-type'] = 'application/json';
    const res = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text.trim()}`);
    return text ? JSON.parse(text) : null;
  }
  return {
    async setup() {
      const res = await fetch(base + '/api/auth/setup', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ name: 'pilot', password: 'correct horse battery' })
      });
      if (!res.ok) throw new Error(`setup: ${res.status} ${(await res.text()).trim()}`);
      cookie = (res.headers.get('set-cookie') ?? '').split(';')[0];
      if (!cookie) throw new Error('setup gave no session cookie');
    },
    allow: (capability, state) => call('POST', '/api/viewer/access', { capability, state }),
    mint: (label, capabilities) => call('POST', '/api/viewer/codes', { label, capabilities }),
    async whepAnswers() {
      const res = await fetch(base + '/webrtc/dravel/whep', { method: 'OPTIONS', headers: { cookie } });
      return res.status;
    }
  };
}

// Waits until the page's video shows the feed and its time moves on.
async function playing(page) {
  try {
    await page.waitForFunction(
      () => {
        const v = document.querySelector('video');
        return !!v && v.videoWidth > 0 && v.currentTime > 0.3;
      },
      null,
      { timeout: PLAY_TIMEOUT_MS, polling: 200 }
    );
  } catch {
    const state = await page.evaluate(async () => {
      const v = document.querySelector('video');
      const peers = [];
      for (const pc of window.__peers ?? []) {
        const inbound = [];
        const stats = await pc.getStats().catch(() => new Map());
        stats.forEach((r) => {
          if (r.type === 'inbound-rtp') inbound.push({ packets: r.packetsReceived, frames: r.framesDecoded, bytes: r.bytesReceived });
        });
        peers.push({ id: pc.__id, connection: pc.connectionState, ice: pc.iceConnectionState, inbound });
      }
      return {
        video: v ? { width: v.videoWidth, t: v.currentTime, ready: v.readyState, src: !!v.srcObject } : 'no video element',
        peers
      };
    });
    console.log(`no picture on ${page.url()}: ${JSON.stringify(state)}`);
    note(`no picture on ${page.url()}: ${JSON.stringify(state)}`);
    return { width: 0, advanced: false };
  }
  const first = await page.evaluate(() => {
    const v = document.querySelector('video');
    return { width: v.videoWidth, height: v.videoHeight, t: v.currentTime };
  });
  const advanced = await until(
    page,
    `the video time to move on from ${first.t}`,
    (t) => {
      const v = document.querySelector('video');
      return !!v && v.currentTime > t + 0.5;
    },
    first.t,
    { timeout: PLAY_TIMEOUT_MS, otherwise: false }
  );
  return { ...first, advanced: !!advanced };
}

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  let server = null;
  let base = arg('--url');
  if (!base) {
    const program = arg('--server');
    if (!program) throw new Error('usage: viewer.mjs --server PROGRAM | --url URL [--shots DIR]');
    server = await startServer(program);
    base = server.url;
  }
  const profile = mkdtempSync(path.join(tmpdir(), 'dravel-viewer-chromium-'));
  let context = null;
  let finished = false;
  try {
    const pilot = owner(base);
    await pilot.setup();
    await pilot.allow('watch', 'off');
    const proxy = await pilot.whepAnswers();
    const canPlay = proxy !== 404;
    if (!canPlay) console.log('SKIP playback checks: "/webrtc/" answers 404 (no WHEP proxy in this build)');

    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--autoplay-policy=no-user-gesture-required'
      ]
    });
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
      // Every peer connection's state changes go to the console (kept when
      // a check fails); the connections stay listed for their statistics.
      const Peer = window.RTCPeerConnection;
      if (typeof Peer !== 'function') return;
      let count = 0;
      window.__peers = [];
      window.RTCPeerConnection = class extends Peer {
        constructor(...args) {
          super(...args);
          const id = ++count;
          this.__id = id;
          window.__peers.push(this);
          const say = (what) => console.log(`peer ${id}: ${what}`);
          say('created');
          this.addEventListener('connectionstatechange', () => say(`connection ${this.connectionState}`));
          this.addEventListener('iceconnectionstatechange', () => say(`ice ${this.iceConnectionState}`));
          this.addEventListener('track', (e) => say(`track ${e.track.kind}`));
        }
      };
    });
    const errors = [];
    const whep = [];
    context.on('response', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/webrtc/')) {
        whep.push(`${r.request().method()} ${u.pathname} ${r.status()}`);
        note(`${r.request().method()} ${u.pathname} ${r.status()}`);
      }
    });
    const slowdown = Number(arg('--cpu-slowdown') ?? 1);
    // Each page's WHEP answers, "METHOD path status", in order, and when
    // it sent each offer (this machine's clock, as the page's Date.now()).
    const signalling = new Map();
    const offeredAt = new Map();
    async function open(address, viewport) {
      const page = await context.newPage();
      const answers = [];
      signalling.set(page, answers);
      offeredAt.set(page, []);
      page.on('request', (q) => {
        if (q.method() === 'POST' && /^\/webrtc\/[^/]+\/whep$/.test(new URL(q.url()).pathname)) offeredAt.get(page).push(Date.now());
      });
      page.on('response', (r) => {
        const u = new URL(r.url());
        if (u.pathname.startsWith('/webrtc/')) answers.push(`${r.request().method()} ${u.pathname} ${r.status()}`);
      });
      if (slowdown > 1) {
        const cdp = await context.newCDPSession(page);
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
      }
      if (viewport) await page.setViewportSize(viewport);
      page.on('pageerror', (e) => errors.push(`${address}: ${e}`));
      page.on('console', (m) => {
        note(`${address} ${m.type()}: ${m.text()}`);
        if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) errors.push(`${address}: ${m.text()}`);
      });
      await page.goto(base + address, { waitUntil: 'load', timeout: STEP_TIMEOUT_MS });
      return page;
    }
    const visible = (page, text) =>
      page.getByText(text, { exact: true }).first().waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS }).then(
        () => true,
        () => false
      );

    // 1. No watch grant: the not-sharing message and the code entry, no player.
    const page = await open('/');
    check(await visible(page, NOT_SHARING), 'without the watch grant: the not-sharing message');
    check(await page.getByRole('button', { name: 'Have a code?' }).isVisible(), 'without the watch grant: "Have a code?"');
    check((await page.locator('video').count()) === 0, 'without the watch grant: no player');
    check((await page.title()) === 'Dravel Vevaruri', `the title is the brand (${await page.title()})`);
    check(
      (await page.getByRole('link', { name: 'Owner sign-in' }).getAttribute('href')) === '/console',
      'the gear links to /console'
    );
    check((await page.getByRole('button', { name: 'Past flights' }).count()) === 0, 'no "Past flights" without the grant');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(shots, 'viewer-waiting-phone.png') });

    // 2. The owner opens watching: the same page starts the picture.
    await pilot.allow('watch', 'open');
    if (canPlay) {
      const p = await playing(page);
      check(p.width === 1280, `open watching: the video plays at width ${p.width}`);
      check(p.advanced, 'open watching: the video time advances');
      check(whep.some((w) => /^POST \/webrtc\/dravel\/whep 201$/.test(w)), `the offer went through the proxy ${JSON.stringify(whep)}`);
      check((await page.getByText(NOT_SHARING).count()) === 0, 'open watching: the waiting layer is gone');
      // Controls shown (a movement), then the picture at both widths.
      await wake(page);
      await page.screenshot({ path: path.join(shots, 'viewer-phone.png') });
      await page.setViewportSize({ width: 1440, height: 900 });
      await wake(page);
      await page.screenshot({ path: path.join(shots, 'viewer-desktop.png') });
      // The controls fade after 2.8 s without movement.
      const faded = await until(
        page,
        'the corner buttons to fade and take no clicks',
        () => getComputedStyle(document.querySelector('.corner')).pointerEvents === 'none',
        null,
        { otherwise: false }
      );
      check(faded, 'the corner buttons fade when idle');

      // The feed stops and comes back: the waiting screen with its since
      // line and code entry, then a fresh player.
      if (server?.media) {
        const feed = (on) =>
          fetch(server.media + '/standin/feed', {
            method: 'POST',
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ on })
          });
        note('check: feed off');
        await feed(false);
        check(await visible(page, 'Waiting for the flight to start…'), 'feed gone: the waiting message');
        check(await visible(page, 'Have a code?'), 'feed gone: the code entry is back at once');
        const since = await page
          .getByText(/^Last picture /)
          .first()
          .textContent({ timeout: STEP_TIMEOUT_MS })
          .catch(() => '');
        check(since === 'Last picture a moment ago', `feed gone: the since line (${since})`);
        check((await page.locator('video').count()) === 0, 'feed gone: no player');
        note('check: feed on');
        await feed(true);
        const again = await playing(page);
        check(again.width === 1280 && again.advanced, `feed back: the video plays again (${again.width}, ${again.advanced})`);
      }
    }
    await page.close();

    // 2b. The offer is answered but no media comes (a network that drops
    // WebRTC's packets, a stalled media server): the page and the embed keep
    // the connecting sentence, say that the picture is not getting through,
    // close the silent session and offer again; once media flows, both play.
    if (canPlay && server?.media) {
      const whepMedia = (media) =>
        fetch(server.media + '/standin/whep', {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ media })
        }).then((r) => r.ok, () => false);
      note('check: WebRTC media held back');
      check(await whepMedia(false), 'the stand-in holds WebRTC media back');
      try {
        const silent = [];
        for (const address of ['/', '/embed/?src=dravel']) {
          silent.push({ address, page: await open(address, { width: 1280, height: 800 }) });
        }
        const offers = (page) => signalling.get(page).filter((a) => /^POST \/webrtc\/dravel\/whep 201$/.test(a)).length;
        await Promise.all(
          silent.map(async ({ address, page }) => {
            const shown = await until(
              page,
              `"${CONNECTING}"`,
              (text) => document.body.innerText.includes(text),
              CONNECTING,
              { otherwise: false }
            );
            check(shown, `${address} without media: "${CONNECTING}"`);
            // From here on, any moment the sentence is not on the page counts.
            await page.evaluate((text) => {
              window.__connectingLost = 0;
              const look = () => {
                if (!document.body.innerText.includes(text)) window.__connectingLost++;
              };
              new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
            }, CONNECTING);
            const answered = await eventually(`the first answered offer on ${address}`, () => offers(page) >= 1);
            check(!!answered, `${address} without media: the offer is answered ${JSON.stringify(signalling.get(page))}`);
            check(await visible(page, NOT_GETTING_THROUGH), `${address} without media: "${NOT_GETTING_THROUGH}"`);
            const again = await eventually(`a second answered offer on ${address}`, () => offers(page) >= 2);
            check(!!again, `${address} without media: a new offer follows ${JSON.stringify(signalling.get(page))}`);
            const closed = await eventually(`the silent session on ${address} to be closed`, () =>
              signalling.get(page).some((a) => /^DELETE \/webrtc\/dravel\/whep\/\S+ 200$/.test(a))
            );
            check(!!closed, `${address} without media: the silent session is closed ${JSON.stringify(signalling.get(page))}`);
            const lost = await page.evaluate(() => window.__connectingLost);
            check(lost === 0 && (await visible(page, CONNECTING)), `${address} without media: "${CONNECTING}" stays (left ${lost} times)`);
          })
        );
        await silent[0].page.screenshot({ path: path.join(shots, 'viewer-no-media.png') });
        note('check: WebRTC media flows');
        check(await whepMedia(true), 'the stand-in lets WebRTC media through');
        await Promise.all(
          silent.map(async ({ address, page }) => {
            const p = await playing(page);
            check(p.width === 1280 && p.advanced, `${address} once media flows: the video plays (${p.width}, ${p.advanced})`);
            const gone = await until(
              page,
              'the waiting sentences to go',
              (texts) => !texts.some((t) => document.body.innerText.includes(t)),
              [CONNECTING, NOT_GETTING_THROUGH],
              { otherwise: false }
            );
            check(gone, `${address} once media flows: the waiting sentences are gone`);
            await page.close();
          })
        );
      } finally {
        await whepMedia(true);
      }
    }

    // 2c. The picture stops after it played (the media server stops
    // sending; the connection and the video clock go on): within the frame
    // wait the page and the embed say the picture is not getting through,
    // close the session and offer again; with media again they play on
    // without a reload. Then media is held back for a minute: the pauses
    // stay short, and the picture returns within seconds of its release.
    if (canPlay && server?.media) {
      const media = (route, body) =>
        fetch(server.media + route, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify(body)
        }).then((r) => r.ok, () => false);
      const offers = (page) => signalling.get(page).filter((a) => /^POST \/webrtc\/dravel\/whep 201$/.test(a)).length;
      const closes = (page) => signalling.get(page).filter((a) => /^DELETE \/webrtc\/dravel\/whep\/\S+ 200$/.test(a)).length;
      const viewers = [];
      // How long each page's first session took from its offer to play.
      const connectMs = new Map();
      for (const address of ['/', '/embed/?src=dravel']) {
        viewers.push({ address, page: await open(address, { width: 1280, height: 800 }) });
      }
      try {
        await Promise.all(
          viewers.map(async ({ address, page }) => {
            const p = await playing(page);
            connectMs.set(page, Date.now() - (offeredAt.get(page)[0] ?? Date.now()));
            check(p.width === 1280 && p.advanced, `${address}: the video plays before its media stops (${p.width}, ${p.advanced})`);
            // The page's own record: when its video last presented a frame,
            // and when the line first showed.
            await page.evaluate((line) => {
              window.__sameLoad = true;
              window.__lastFrame = 0;
              window.__lineAt = 0;
              const v = document.querySelector('video');
              const tick = () => {
                window.__lastFrame = Date.now();
                v.requestVideoFrameCallback(tick);
              };
              v.requestVideoFrameCallback(tick);
              const look = () => {
                if (!window.__lineAt && document.body.innerText.includes(line)) window.__lineAt = Date.now();
              };
              new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
              setInterval(look, 100);
            }, NOT_GETTING_THROUGH);
            // The frame wait is measured from the last frame presented, so
            // one must have been before the media stops (a crowded machine
            // may take a while to present the next).
            const framed = await until(page, `a frame presented on ${address}`, () => window.__lastFrame > 0, null, { otherwise: false });
            check(!!framed, `${address}: a frame is presented before the media stops`);
          })
        );
        const before = new Map(viewers.map(({ page }) => [page, { offers: offers(page), closes: closes(page) }]));
        note('check: WebRTC media stops after the picture played');
        check(await media('/standin/whep', { media: false }), 'the stand-in stops sending WebRTC media');
        await Promise.all(
          viewers.map(async ({ address, page }) => {
            const said = await until(page, `"${NOT_GETTING_THROUGH}" after the media stopped`, () => window.__lineAt > 0, null, {
              timeout: FRAME_WAIT_MS + STEP_TIMEOUT_MS,
              otherwise: false
            });
            const t = await page.evaluate(() => ({ frame: window.__lastFrame, line: window.__lineAt }));
            const after = t.line - t.frame;
            check(
              !!said && after >= FRAME_WAIT_MS - 250 && after <= FRAME_WAIT_MS + FRAME_MARGIN_MS,
              `${address}, media stopped: "${NOT_GETTING_THROUGH}" shows the frame wait after the last frame (${said ? after + ' ms' : 'never'})`
            );
            const was = before.get(page);
            const closed = await eventually(`the frozen session on ${address} to be closed`, () => closes(page) > was.closes);
            check(!!closed, `${address}, media stopped: the frozen session is closed ${JSON.stringify(signalling.get(page))}`);
            const again = await eventually(`a new answered offer on ${address}`, () => offers(page) > was.offers);
            check(!!again, `${address}, media stopped: a new offer follows ${JSON.stringify(signalling.get(page))}`);
          })
        );
        await viewers[0].page.screenshot({ path: path.join(shots, 'viewer-frozen.png') });
        note('check: WebRTC media flows again');
        check(await media('/standin/whep', { media: true }), 'the stand-in sends WebRTC media again');
        await Promise.all(
          viewers.map(async ({ address, page }) => {
            const p = await playing(page);
            const gone = await until(page, `"${NOT_GETTING_THROUGH}" to go`, (line) => !document.body.innerText.includes(line), NOT_GETTING_THROUGH, {
              otherwise: false
            });
            const same = await page.evaluate(() => window.__sameLoad === true);
            check(p.width === 1280 && p.advanced && gone && same, `${address}, media again: plays on without a reload, the line gone (${p.width}, ${p.advanced}, ${gone}, ${same})`);
          })
        );

        // Media held back for a minute while the feed reads online (a
        // stalled media path): every pause between offers stays short, and
        // once media flows the picture is back within seconds, wherever in
        // its pause the page was.
        note('check: WebRTC media held back for a minute with the feed online');
        await Promise.all(
          viewers.map(({ page }) =>
            page.evaluate(() => {
              window.__longestPause = 0;
              const v = document.querySelector('video');
              new MutationObserver(() => {
                const at = Number(v.dataset.nextOffer ?? 0);
                if (at) window.__longestPause = Math.max(window.__longestPause, at - Date.now());
              }).observe(v, { attributes: true, attributeFilter: ['data-next-offer'] });
            })
          )
        );
        check(await media('/standin/whep', { media: false }), 'the stand-in holds WebRTC media back');
        const heldFrom = Date.now();
        // Released at the start of a pause on the viewer page, a minute on:
        // where the pause grew, this is where it is longest.
        const pauseRuns = await until(
          viewers[0].page,
          `a pause between offers at least ${HOLD_MS} ms after media was held back`,
          ([from, hold]) => {
            const at = Number(document.querySelector('video')?.dataset.nextOffer ?? 0);
            return Date.now() - from >= hold && at > Date.now();
          },
          [heldFrom, HOLD_MS],
          { timeout: HOLD_MS + 4 * STEP_TIMEOUT_MS, otherwise: false }
        );
        check(pauseRuns, 'a pause runs on the viewer page after a minute without media');
        // A fresh watch of presented frames on each page's video (whatever
        // became of the one set up before, across its sessions).
        await Promise.all(
          viewers.map(({ page }) =>
            page.evaluate(() => {
              const v = document.querySelector('video');
              const tick = () => {
                window.__lastFrame = Date.now();
                v.requestVideoFrameCallback(tick);
              };
              v.requestVideoFrameCallback(tick);
            })
          )
        );
        check(await media('/standin/whep', { media: true }), 'the stand-in lets WebRTC media through again');
        const released = Date.now();
        note(`check: media released after ${released - heldFrom} ms`);
        await Promise.all(
          viewers.map(async ({ address, page }) => {
            const longest = await page.evaluate(() => window.__longestPause);
            check(longest > 0 && longest <= ONLINE_PAUSE_MAX_MS, `${address}, media held back with the feed online: the longest pause between offers is ${longest} ms`);
            // A frame of a session begun after the release or still waiting
            // for its media; the page's own record of its last frame.
            const back = await until(page, 'a frame presented after the release', (t) => window.__lastFrame > t, released, {
              timeout: PLAY_TIMEOUT_MS,
              otherwise: false
            });
            const after = back ? (await page.evaluate(() => window.__lastFrame)) - released : -1;
            // 12 s, or on a machine slow to start a session, the longest pause
            // and twice what this page's first session took to play.
            const limit = Math.max(PICTURE_BACK_MS, ONLINE_PAUSE_MAX_MS + 2 * connectMs.get(page));
            check(back && after <= limit, `${address}, media flows again: the picture is back ${back ? after + ' ms' : 'never'} after the release (at most ${limit} ms)`);
            const p = await playing(page);
            check(p.width === 1280 && p.advanced, `${address}, media flows again: plays (${p.width}, ${p.advanced})`);
          })
        );
      } finally {
        await media('/standin/whep', { media: true });
        for (const { page } of viewers) await page.close();
        // A closed page does not end its session; the stand-in ends it when
        // ICE fails. The checks after these start on a quiet stand-in (its
        // sending competes with the live photo's one-frame read).
        await eventually('the closed pages\' WebRTC sessions to end', async () => {
          const st = await (await fetch(server.media + '/standin/state')).json();
          return (st.whepSessions ?? []).length === 0;
        });
      }
    }

    // 3. A code through the page. Watching by invitation only.
    await pilot.allow('watch', 'invited');
    await pilot.allow('library', 'invited');
    await pilot.allow('photo', 'invited');
    const model = await pilot.mint('Family', ['watch', 'library', 'photo']);
    const code = model.codes.at(-1).code;
    await context.clearCookies();
    const guest = await open('/', { width: 1280, height: 800 });
    check(await visible(guest, NOT_SHARING), 'watching by code: not sharing before the code');
    await guest.getByRole('button', { name: 'Have a code?' }).click();
    const input = guest.getByRole('textbox', { name: 'The code the pilot gave you' });
    check(await input.evaluate((el) => el === document.activeElement), 'the code input has the focus');
    check(await guest.getByRole('button', { name: 'Go' }).isDisabled(), '"Go" waits for a code');
    await input.fill('ZZZZ-ZZZZ');
    await guest.getByRole('button', { name: 'Go' }).click();
    check(await visible(guest, 'That code was not recognised.'), 'a wrong code is refused with the server\'s sentence');
    await guest.screenshot({ path: path.join(shots, 'viewer-code-desktop.png') });
    await input.fill(code);
    await Promise.all([
      guest.waitForEvent('load', { timeout: STEP_TIMEOUT_MS }),
      guest.getByRole('button', { name: 'Go' }).click()
    ]);
    check(
      (await context.cookies(base)).some((c) => c.name === 'dravel_vid'),
      'the unlock left the device cookie'
    );
    if (canPlay) {
      const p = await playing(guest);
      check(p.width === 1280 && p.advanced, `after the code: the video plays (${p.width}, advancing ${p.advanced})`);
    }
    check(await visible(guest, 'Past flights'), 'after the code: "Past flights"');
    if (canPlay) {
      check(await guest.getByRole('button', { name: 'Save photo' }).isVisible(), 'after the code: "Save photo"');
      // A live photo is fetched and saved as a download: the page stays and
      // says it was saved once the file is there.
      await guest.evaluate(() => (window.__samePage = true));
      const before = guest.url();
      const [download] = await Promise.all([
        guest.waitForEvent('download', { timeout: PLAY_TIMEOUT_MS }).catch(() => null),
        press(guest, 'Save photo')
      ]);
      const name = download?.suggestedFilename() ?? '';
      check(/^dravel-.*\.jpg$/.test(name), `live photo: a JPEG download named by the server (${name})`);
      const file = download ? await download.path().catch(() => null) : null;
      const head = file ? readFileSync(file).subarray(0, 2).toString('hex') : '';
      check(head === 'ffd8', `live photo: the download is a JPEG picture (starts ${head})`);
      check(await visible(guest, SAVED), `live photo: "${SAVED}"`);
      check(
        guest.url() === before && (await guest.evaluate(() => window.__samePage === true)),
        'live photo: the page stays'
      );
    }
    // The controls fade while nothing moves: a movement brings them back.
    await press(guest, 'Past flights');
    check(
      await guest
        .getByRole('dialog', { name: 'Past flights' })
        .waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS })
        .then(() => true, () => false),
      'the past flights sheet opens'
    );
    await until(guest, 'the sheet to finish looking for flights', () => {
      const s = document.querySelector('.sheet .state');
      return !s || s.textContent !== 'Looking for flights…';
    });
    await guest.screenshot({ path: path.join(shots, 'viewer-sheet-desktop.png') });
    // The library routes may not be in this build yet: then the sheet shows
    // its failure sentence instead of the empty list.
    const lib = await guest.evaluate(async () => {
      const r = await fetch('/api/viewer/recordings');
      return { status: r.status, json: (r.headers.get('content-type') ?? '').includes('application/json') };
    });
    if (lib.status === 200 && lib.json) {
      check(await visible(guest, 'Nothing has been recorded yet.'), 'an empty library says so');
      // A finished recording (an hour old) appears once the sheet is opened
      // again, and its frames come as stills from the service.
      await guest.getByRole('button', { name: 'Close' }).click();
      const made = addRecording(server.captures, 'dravel-20261201-100000-e2e.mp4');
      check(made, `ffmpeg made a recording in ${server.captures}`);
      await press(guest, 'Past flights');
      const card = guest.locator('.sheet .card').first();
      const listed = await card.waitFor({ timeout: STEP_TIMEOUT_MS }).then(() => true, () => false);
      check(listed, 'the sheet lists the recording');
      if (listed) {
        const len = await card.locator('.len').textContent({ timeout: STEP_TIMEOUT_MS }).catch(() => '');
        check(len === '0:10', `the card shows the measured length (${len})`);
        await card.click();
        const still = await guest
          .waitForFunction(
            () => {
              const img = document.querySelector('.sheet .frame img');
              return !!img && img.complete && img.naturalWidth > 0 && img.getAttribute('src').startsWith('/api/viewer/still/')
                ? img.naturalWidth
                : 0;
            },
            null,
            { timeout: STEP_TIMEOUT_MS }
          )
          .then((h) => h.jsonValue(), () => 0);
        check(still === 320, `the sheet shows a still of the recording (width ${still})`);
        await guest.screenshot({ path: path.join(shots, 'viewer-sheet-still.png') });
      }
    } else {
      console.log(`note: "/api/viewer/recordings" answers ${lib.status} without JSON; library checks limited`);
      const shown = await guest.locator('.sheet .state').first().textContent({ timeout: STEP_TIMEOUT_MS }).catch(() => '');
      check(!!shown && shown !== 'Looking for flights…', `the sheet reports the failed list (${shown})`);
    }
    // The open sheet holds the focus: Tab and Shift+Tab go round inside it,
    // never to the buttons behind; closing it gives the focus back to
    // "Past flights".
    const focusInSheet = () => !!document.activeElement?.closest('[role="dialog"][aria-label="Past flights"]');
    const stops = await guest.evaluate(() => document.querySelectorAll('.sheet button:not([disabled]), .sheet input:not([disabled]), .sheet a[href]').length);
    const strayed = [];
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < stops + 2; i++) {
        await guest.keyboard.press(key);
        if (!(await guest.evaluate(focusInSheet))) strayed.push(`${key} ${i + 1}: ${await guest.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
      }
    }
    check(stops > 1 && strayed.length === 0, `Tab and Shift+Tab stay inside the open sheet (${stops} stops; ${JSON.stringify(strayed)})`);
    await guest.getByRole('button', { name: 'Close' }).click();
    check((await guest.getByRole('dialog').count()) === 0, 'the sheet closes');
    const back = await until(guest, 'the focus on "Past flights"', () => document.activeElement?.textContent?.trim() === 'Past flights', null, { otherwise: false });
    check(back, 'closing the sheet gives the focus back to "Past flights"');
    await guest.close();

    // Two viewers press "Save photo" at the same moment: one grab at a time,
    // so one gets the photo and the other the server's busy sentence; both
    // stay on the live page. Each page's request is held in the browser until
    // the other's is on its way too, so the two reach the server together.
    if (canPlay) {
      const pair = [await open('/', { width: 1280, height: 800 }), await open('/', { width: 1280, height: 800 })];
      let held = 0;
      let bothAsked;
      const together = new Promise((r) => (bothAsked = r));
      for (const p of pair) {
        await p.route('**/api/snapshot.jpg*', async (route) => {
          if (++held === 2) bothAsked();
          await Promise.race([together, new Promise((r) => setTimeout(r, STEP_TIMEOUT_MS))]);
          await route.continue();
        });
      }
      for (const p of pair) {
        await p.getByRole('button', { name: 'Save photo' }).waitFor({ state: 'visible', timeout: PLAY_TIMEOUT_MS });
        await p.evaluate(() => (window.__samePage = true));
      }
      const before = pair.map((p) => p.url());
      await Promise.all(pair.map((p) => press(p, 'Save photo')));
      const said = await Promise.all(
        pair.map((p) =>
          until(
            p,
            'the saved line or the refusal after "Save photo"',
            () => document.querySelector('.saved')?.textContent?.trim() || false,
            null,
            { timeout: PLAY_TIMEOUT_MS, otherwise: '' }
          )
        )
      );
      check(held === 2, `two presses at once: both requests were sent (${held})`);
      check(
        JSON.stringify([...said].sort()) === JSON.stringify([SNAPSHOT_BUSY, SAVED].sort()),
        `two presses at once: one saved, one told it was busy (${JSON.stringify(said)})`
      );
      for (const [i, p] of pair.entries()) {
        const stayed =
          p.url() === before[i] &&
          (await p.evaluate(() => window.__samePage === true && !!document.querySelector('.stage')));
        check(stayed, `two presses at once: page ${i + 1} stays on the live page`);
        await p.close();
      }
    }

    // 4. The bare player, with the code's cookie.
    const embed = await open('/embed/?src=dravel');
    const titled = await until(embed, 'the embed title', () => document.title === 'Dravel Vevaruri — embed', null, {
      otherwise: false
    });
    check(titled, `embed title (${await embed.title()})`);
    if (canPlay) {
      const p = await playing(embed);
      check(p.width === 1280 && p.advanced, `/embed?src=dravel plays (${p.width}, advancing ${p.advanced})`);
    }
    check((await embed.locator('button, a, input').count()) === 0, '/embed has no controls');
    await embed.setViewportSize({ width: 640, height: 360 });
    await embed.screenshot({ path: path.join(shots, 'embed.png') });
    await embed.close();

    // The branded feed, cropped: its own WHEP path, the picture set to cover.
    const branded = await open('/embed/?src=broadcast&fit=fill');
    // The app mounts its player after the page's load event, and its
    // stylesheet may come a moment after the element.
    const fit =
      (await until(branded, 'the player to cover the window', () => {
        const v = document.querySelector('video');
        return v && getComputedStyle(v).objectFit === 'cover' ? 'cover' : false;
      })) ??
      (await branded.evaluate(() => {
        const v = document.querySelector('video');
        return v ? getComputedStyle(v).objectFit : 'no video element';
      }));
    check(fit === 'cover', `/embed?fit=fill covers the window (${fit})`);
    if (canPlay) {
      const asked = await until(
        branded,
        'an offer to "/webrtc/broadcast/whep"',
        () => performance.getEntriesByType('resource').some((e) => e.name.includes('/webrtc/broadcast/whep')),
        null,
        { otherwise: false }
      );
      check(asked, '/embed?src=broadcast asks for the branded feed');
    }
    check(await visible(branded, 'Connecting to the live feed…'), '/embed: the connecting line until the player connects');
    await branded.close();
    console.log(`WebRTC signalling seen: ${JSON.stringify(whep)}`);

    check(errors.length === 0, `no script error or policy violation ${JSON.stringify(errors)}`);
    console.log(`screenshots in ${shots}`);
    finished = true;
  } finally {
    if (failures.length || !finished) {
      writeFileSync(path.join(shots, 'viewer-pages.log'), pageLog.join('\n') + '\n');
      writeFileSync(path.join(shots, 'viewer-standin.log'), server?.mediaLog() ?? '');
      console.log(`pages' and stand-in's logs kept in ${shots}/viewer-pages.log and viewer-standin.log`);
    }
    await context?.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
    await server?.stop();
  }
  if (failures.length) {
    console.error(`${failures.length} check(s) failed:\n  ${failures.join('\n  ')}`);
    process.exit(1);
  }
  console.log('viewer page checks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
