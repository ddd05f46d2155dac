// The WHEP reader ("/reader.js") in a real headless Chromium against the
// stand-in media server: it plays the synthetic pilot feed, trickles its
// candidates and ends its session with DELETE on close.
//
//   node e2e/reader.mjs <standin program>
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const CHROMIUM = '/usr/bin/chromium';
const here = path.dirname(new URL(import.meta.url).pathname);
const readerSource = readFileSync(path.join(here, '../static/reader.js'), 'utf8');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Asks read() every 100 ms until it answers something other than null or
// false; throws, naming what it awaited, after limitMs.
async function poll(what, limitMs, read) {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = await read();
    if (v !== null && v !== false && v !== undefined) return v;
    if (Date.now() > until) throw new Error(`awaited ${what} for ${limitMs} ms`);
    await sleep(100);
  }
}

async function startStandIn(program, dir) {
  const ready = path.join(dir, 'ready.json');
  const child = spawn(
    program,
    ['--captures', path.join(dir, 'captures'), '--feed', '--api-port', '0', '--rtsp-port', '0', '--whep-port', '0',
      '--ready-file', ready, '--log', path.join(dir, 'standin.log')],
    { stdio: ['ignore', 'inherit', 'inherit'] }
  );
  // The ready file names the ports once the stand-in listens on them.
  const ports = await poll('the stand-in media server\'s ready file', 60000, () => {
    if (!existsSync(ready)) return null;
    try {
      const p = JSON.parse(readFileSync(ready, 'utf8'));
      return p.api && p.whep ? p : null;
    } catch {
      return null; // still being written
    }
  });
  return { child, ports };
}

async function main() {
  const program = process.argv[2];
  if (!program) throw new Error('usage: reader.mjs <standin program>');
  const dir = mkdtempSync(path.join(tmpdir(), 'dravel-reader-'));
  const { child, ports } = await startStandIn(program, dir);
  const api = `http://127.0.0.1:${ports.api}`;
  const whep = `http://127.0.0.1:${ports.whep}`;
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  let ok = false;
  try {
    await poll('the synthetic feed on the path "dravel"', 60000, async () => {
      const r = await fetch(`${api}/v3/paths/get/dravel`).catch(() => null);
      return !!r?.ok && (await r.json()).ready === true;
    });
    await fetch(`${api}/standin/requests`, { method: 'DELETE' });

    const page = await browser.newPage();
    await page.goto(`${whep}/`); // any page of that origin
    await page.setContent('<video id="v" muted autoplay playsinline></video>');
    await page.addScriptTag({ content: readerSource });
    const played = await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          const v = document.getElementById('v');
          const timer = setTimeout(() => resolve({ error: 'awaited a playing picture for 60 s' }), 60000);
          window.reader = new window.MediaMTXWebRTCReader({
            url,
            onError: (e) => {
              clearTimeout(timer);
              resolve({ error: String(e) });
            },
            onTrack: (evt) => {
              v.srcObject = evt.streams[0];
              v.play().catch(() => {});
            }
          });
          const poll = setInterval(() => {
            if (v.videoWidth > 0 && v.currentTime > 0.5) {
              clearInterval(poll);
              clearTimeout(timer);
              resolve({ width: v.videoWidth, height: v.videoHeight });
            }
          }, 100);
        }),
      `${whep}/dravel/whep`
    );
    console.log('played:', JSON.stringify(played));
    await page.evaluate(() => window.reader.close());
    // The session ends with a DELETE that the stand-in logs.
    const signalling = async () => {
      const requests = await (await fetch(`${api}/standin/requests`)).json();
      return (Array.isArray(requests) ? requests : requests.requests ?? [])
        .map((r) => `${r.method} ${r.path}`)
        .filter((s) => s.includes('/whep'));
    };
    const whepCalls = await poll('the reader\'s DELETE at the stand-in', 30000, async () => {
      const calls = await signalling();
      return calls.some((c) => c.startsWith('DELETE ')) ? calls : null;
    }).catch(async (e) => {
      console.log(String(e.message));
      return signalling();
    });
    console.log('signalling:', JSON.stringify(whepCalls));
    const has = (m) => whepCalls.some((s) => s.startsWith(m + ' '));
    ok = played.width === 1280 && has('OPTIONS') && has('POST') && has('DELETE');
    if (!has('PATCH')) console.log('note: no candidate was trickled');
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    rmSync(dir, { recursive: true, force: true });
  }
  if (!ok) {
    console.error('the reader did not play the feed with the expected signalling');
    process.exit(1);
  }
  console.log('reader plays the stand-in feed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
