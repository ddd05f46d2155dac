// The settings pages (Video & Output, Camera, Overlays & Branding,
// Destinations, External Display) in a real headless Chromium against the
// real control service (dravel_serve, stand-in media server, Debian ffmpeg):
//   - the saved 1080p is corrected to the stand-in's 720p feed, once, with
//     its notice, and lands in "config.json"; the camera grade too;
//   - a real logo upload and removal;
//   - a 13 MB picture refused before sending; a real splash picture and a
//     real splash video (the standby files and the poster appear; the
//     progress text is seen);
//   - restream targets added, edited and removed round-trip through
//     "config.json" (ids made without crypto.randomUUID);
//   - the MQTT badge "Connected" against mosquitto on loopback and "Error"
//     with a wrong port;
//   - a display preset kept per screen fingerprint (stand-in DRM connectors);
//   - every control on Video & Output and Overlays & Branding has an
//     accessible name, the drop-downs by their rows' labels;
//   - no Content-Security-Policy violation or script error, no 3-D library;
//   - screenshots at phone and desktop widths go to --shots.
//
//   node e2e/settings.mjs --server path/to/dravel_serve [--shots DIR]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { startMosquitto, freePort } from './mosquitto.mjs';
import {
  STEP_TIMEOUT_MS,
  arg,
  failures,
  check,
  until,
  eventually,
  visible,
  launchChromium,
  reportViolations,
  watchPage,
  modulesWithThree,
  namelessControls
} from './checks.mjs';

const OWNER = 'pilot';
const PASSWORD = 'correct horse battery';
const FEED_TIMEOUT_MS = 60000;
const PAGES = ['output', 'camera', 'branding', 'destinations', 'display'];

// A 128-byte EDID base block with maker bytes, a serial and a monitor name.
function edid(maker0, maker1, name, serial) {
  const e = Buffer.alloc(128);
  for (let i = 1; i <= 6; i++) e[i] = 0xff;
  e[8] = maker0;
  e[9] = maker1;
  e[10] = 0x34;
  e[11] = 0x12;
  e[12] = serial & 0xff;
  e[13] = (serial >> 8) & 0xff;
  e[57] = 0xff;
  e[75] = 0xfc;
  const text = (name.slice(0, 13) + '\n').padEnd(13, ' ').slice(0, 13);
  e.write(text, 77, 'latin1');
  return e;
}

function plugMonitor(drm, name, serial) {
  rmSync(drm, { recursive: true, force: true });
  const d = path.join(drm, 'card1-HDMI-A-1');
  mkdirSync(d, { recursive: true });
  writeFileSync(path.join(d, 'status'), 'connected\n');
  writeFileSync(path.join(d, 'modes'), '1920x1080\n1280x720\n');
  writeFileSync(path.join(d, 'edid'), edid(0x10, 0xac, name, serial));
}

const readJson = (p) => JSON.parse(readFileSync(p, 'utf8'));

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  if (!program) throw new Error('usage: settings.mjs --server PROGRAM [--shots DIR]');

  // Test media made with Debian's ffmpeg.
  const media = mkdtempSync(path.join(os.tmpdir(), 'dravel_settings_media.'));
  const ff = (...a) => execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...a]);
  const logoPng = path.join(media, 'logo.png');
  const splashJpg = path.join(media, 'splash.jpg');
  const splashMp4 = path.join(media, 'splash.mp4');
  ff('-f', 'lavfi', '-i', 'color=c=orange:s=160x64', '-frames:v', '1', logoPng);
  ff('-f', 'lavfi', '-i', 'testsrc2=s=1280x720', '-frames:v', '1', '-q:v', '3', splashJpg);
  ff('-f', 'lavfi', '-i', 'testsrc2=s=1280x720:r=25', '-t', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '4M', '-pix_fmt', 'yuv420p', splashMp4);

  const server = await startServer(program);
  const base = server.url;
  const dataDir = path.join(server.root, 'data');
  const configJson = path.join(dataDir, 'config.json');
  const brandingDir = path.join(dataDir, 'branding');
  const drm = path.join(server.root, 'sys', 'class', 'drm');
  const config = () => (existsSync(configJson) ? readJson(configJson) : {});

  const browser = await launchChromium();
  const errors = [];
  const modules = new Set();
  let broker = null;

  async function newContext(viewport = { width: 1280, height: 900 }) {
    const ctx = await browser.newContext({ viewport });
    await reportViolations(ctx);
    return ctx;
  }
  const shell = (page) =>
    until(page, 'the shell (navigation and Sign out)', () => !!document.querySelector('nav[aria-label="Console"]') && !!document.querySelector('.foot button'));
  const openPage = async (page, id) => {
    await page.goto(`${base}/console/${id}`, { waitUntil: 'load' });
    return (await shell(page)) && (await until(page, `the page "${id}"`, (i) => !!document.querySelector(`[data-page="${i}"]`), id));
  };
  const status = (page) => page.evaluate(async () => (await fetch('/api/status')).json());

  try {
    const ctx = await newContext();
    const page = watchPage(await ctx.newPage(), 'settings', errors, modules);
    page.on('dialog', (d) => d.accept());
    await page.goto(base + '/console/output', { waitUntil: 'load' });
    check(await visible(page, "Welcome — let's secure your device"), 'a fresh unit asks for the owner account');
    await page.fill('input[name=username]', OWNER);
    await page.fill('input[name=password]', PASSWORD);
    await page.fill('input[name=confirm]', PASSWORD);
    await page.getByRole('button', { name: 'Create account' }).click();
    check(await shell(page), 'the console shell follows');

    // 1. Video & Output: the stand-in sends 1280×720, so the default
    //    1920×1080 is corrected once, with its notice.
    check(await until(page, 'the pilot feed read-out', () => /1280×720/.test(document.querySelector('[data-page="output"]')?.textContent ?? ''), null, FEED_TIMEOUT_MS), 'the pilot feed reads 1280×720');
    check(await visible(page, 'has been corrected to 1280×720 at 6 Mb/s'), 'the saved 1920×1080 at 12 Mb/s is corrected, with the notice');
    const corrected = await eventually('"config.json" with the corrected output', () => {
      const o = config().output;
      return o?.resolution === '1280×720' && o?.bitrate === 6 ? o : null;
    });
    check(!!corrected, '"config.json" holds 1280×720 at 6 Mb/s');
    const options = await page.locator('[data-page="output"] select option').allTextContents();
    check(JSON.stringify(options) === JSON.stringify(['1280×720']), `only 1280×720 is offered (${JSON.stringify(options)})`);
    await page.getByRole('switch', { name: 'Allow more than the recommended bitrate' }).click();
    check(await visible(page, 'You have turned the cap off'), 'the cap switch changes the bitrate line');
    check(!!(await eventually('"uncappedBitrate" saved', () => config().output?.uncappedBitrate === true)), 'the cap switch lands in "config.json"');
    const named = async (where, dropDown) => {
      const nameless = await namelessControls(page);
      const byRow = await page.getByRole('combobox', { name: dropDown, exact: true }).count();
      check(nameless.length === 0 && byRow === 1, `${where}: every control has an accessible name, the drop-down "${dropDown}" too (${byRow}; nameless: ${JSON.stringify(nameless)})`);
    };
    await named('Video & Output', 'Resolution');

    // 2. Camera: a grade lands in "config.json" as the whole record.
    check(await openPage(page, 'camera'), 'Camera opens');
    const bright = page.locator('[data-page="camera"] input[type=range]').first();
    await bright.fill('25');
    check(await visible(page, 'Preview · +25% bright · 0% contrast · 0% color'), 'the preview badge names the grade');
    const pic = await eventually('"config.json" with visitor.picture', () => {
      const p = config().visitor?.picture;
      return p?.brightness === 25 && p?.contrast === 0 && p?.saturation === 0 ? p : null;
    });
    check(!!pic, 'visitor.picture holds the three numbers');
    await page.getByRole('button', { name: 'Reset', exact: true }).click();
    check(!!(await eventually('the grade reset in "config.json"', () => config().visitor?.picture?.brightness === 0)), 'Reset writes zeros');

    // 3. Overlays & Branding: the logo.
    check(await openPage(page, 'branding'), 'Overlays & Branding opens');
    check(await until(page, 'no logo yet', () => document.querySelector('[data-logo]')?.dataset.logo === 'none'), 'no logo at first');
    await page.setInputFiles('input[data-input=logo]', logoPng);
    check(await until(page, 'the logo shown', () => document.querySelector('[data-logo]')?.dataset.logo === 'shown'), 'the uploaded logo shows');
    check((await fetch(base + '/api/branding/logo')).status === 200, 'the service serves the logo');
    check((await page.locator('[data-button=logo]').textContent()).trim() === 'Replace…', 'the logo button reads Replace…');
    await page.getByRole('button', { name: 'Remove' }).click();
    check(await until(page, 'the logo gone', () => document.querySelector('[data-logo]')?.dataset.logo === 'none'), 'Remove takes the logo away');
    check((await fetch(base + '/api/branding/logo')).status === 404, 'the service has no logo after removal');

    // The splash: a 13 MB picture is refused before any byte is sent.
    const sends = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/standby/media') sends.push(r.url());
    });
    await page.setInputFiles('input[data-input=splash]', { name: 'huge.jpg', mimeType: 'image/jpeg', buffer: Buffer.alloc(13 * 1024 * 1024) });
    check(await visible(page, 'That picture is too large. The maximum is 12 MB.'), 'a 13 MB picture is refused');
    check(sends.length === 0, 'nothing was sent for it');
    check((await page.locator('input[data-input=splash]').inputValue()) === '', 'the file chooser is cleared');

    // The button's texts through an upload, as the page shows them.
    const watchButton = () =>
      page.evaluate(() => {
        window.__splashTexts = [];
        const b = document.querySelector('[data-button=splash]');
        const note = () => window.__splashTexts.push(b.textContent.trim());
        note();
        new MutationObserver(note).observe(b, { childList: true, characterData: true, subtree: true });
      });
    await watchButton();
    await page.setInputFiles('input[data-input=splash]', splashJpg);
    check(await until(page, 'the splash picture', () => !!document.querySelector('img[data-splash="image"]')), 'the splash picture shows');
    check(existsSync(path.join(brandingDir, 'standby.jpg')) || existsSync(path.join(brandingDir, 'standby.png')), 'the standby picture is on disk');
    let texts = await page.evaluate(() => window.__splashTexts);
    check(texts.some((t) => /^Uploading \d+%…$/.test(t)), `the progress text was seen (${JSON.stringify(texts)})`);
    check(await until(page, 'the Replace… button', () => document.querySelector('[data-button=splash]')?.textContent.trim() === 'Replace…'), 'the splash button reads Replace…');

    await watchButton();
    await page.setInputFiles('input[data-input=splash]', splashMp4);
    check(await until(page, 'the splash video', () => !!document.querySelector('video[data-splash="video"]'), null, 120000), 'the splash video shows');
    texts = await page.evaluate(() => window.__splashTexts);
    check(texts.some((t) => /^Uploading \d+%…$/.test(t)) && texts.includes('Processing…'), `upload progress and processing were seen (${JSON.stringify(texts)})`);
    const poster = await eventually('the poster', async () => {
      const r = await fetch(base + '/api/standby/poster');
      return r.status === 200 && /image\/jpeg/.test(r.headers.get('content-type') ?? '') ? r : null;
    });
    check(!!poster, 'the standby poster is served');
    check(existsSync(path.join(brandingDir, 'standby-poster.jpg')), 'the poster is on disk');
    check(existsSync(path.join(brandingDir, 'standby.mp4')), 'the standby video is on disk');
    check(!existsSync(path.join(brandingDir, 'standby.jpg')), 'the video replaced the picture');

    // Position grid and message.
    await page.getByRole('button', { name: 'Top right', exact: true }).click();
    await page.locator('[data-page="branding"] select').first().selectOption('Taking a short break');
    const st = await eventually('"config.json" with the splash text', () => {
      const c = config();
      return c.standby?.textPosition === 'top-right' && c.visitor?.message === 'Taking a short break' ? c : null;
    });
    check(!!st, 'the position and the message land in "config.json"');
    check(await visible(page, 'On the viewer page: Top right'), 'the chosen place is named');
    await named('Overlays & Branding', 'Message');
    await page.screenshot({ path: path.join(shots, 'branding-desktop.png'), fullPage: true });

    // 4. Destinations: targets round-trip; ids without crypto.randomUUID.
    await ctx.addInitScript(() => {
      Object.defineProperty(Crypto.prototype, 'randomUUID', { value: undefined, configurable: true });
    });
    check(await openPage(page, 'destinations'), 'Destinations opens');
    check(await visible(page, 'No restream targets yet — add one below.'), 'no targets at first');
    const dev = (await status(page)).device ?? {};
    const rtsp = `rtsp://${dev.ip || dev.host || '127.0.0.1'}:8554/dravel`;
    check(await visible(page, rtsp), `the live addresses name the device (${rtsp})`);
    await page.getByRole('button', { name: 'YouTube', exact: true }).click();
    await page.getByRole('button', { name: 'SRT', exact: true }).click();
    const two = await eventually('two targets in "config.json"', () => {
      const t = config().destinations?.targets;
      return Array.isArray(t) && t.length === 2 ? t : null;
    });
    check(!!two && two[0].name === 'YouTube' && two[0].kind === 'rtmp' && two[1].kind === 'srt', 'the chips add a YouTube and an SRT target');
    check(!!two && two.every((t) => /^d[0-9a-z]{8,}$/.test(t.id) && t.enabled === false && t.branded === true && t.key === ''), `ids come from the fallback; targets start disabled and branded (${JSON.stringify(two?.map((t) => t.id))})`);
    const srt = page.locator(`[data-target="${two?.[1]?.id}"]`);
    await srt.locator('input[aria-label="Destination name"]').fill('Field SRT');
    await srt.locator('input[aria-label="Destination name"]').press('Tab');
    await srt.locator('input[placeholder^="srt://"]').fill('srt://127.0.0.1:9999?streamid=test');
    await srt.locator('input[placeholder^="srt://"]').press('Enter');
    await srt.getByRole('button', { name: 'Pilot feed' }).click();
    const edited = await eventually('the edited SRT target', () => {
      const t = config().destinations?.targets?.[1];
      return t?.name === 'Field SRT' && t?.url === 'srt://127.0.0.1:9999?streamid=test' && t?.branded === false ? t : null;
    });
    check(!!edited, 'name, URL and picture edits land in "config.json"');
    const yt = page.locator(`[data-target="${two?.[0]?.id}"]`);
    await yt.locator('input[type=password]').fill('secret-key');
    await yt.locator('input[type=password]').press('Enter');
    check(!!(await eventually('the stream key', () => config().destinations?.targets?.[0]?.key === 'secret-key')), 'the stream key lands in "config.json"');
    await page.getByRole('button', { name: 'Remove YouTube' }).click();
    const one = await eventually('one target left', () => {
      const t = config().destinations?.targets;
      return Array.isArray(t) && t.length === 1 && t[0].name === 'Field SRT' ? t : null;
    });
    check(!!one, 'removing (confirmed) leaves the other target');
    await page.reload({ waitUntil: 'load' });
    check(await until(page, 'the kept target after a reload', () => document.querySelector('input[aria-label="Destination name"]')?.value === 'Field SRT'), 'the target reads back after a reload');

    // MQTT against mosquitto on loopback, then a wrong port.
    broker = await startMosquitto();
    await page.getByRole('switch', { name: 'Send to a broker' }).click();
    const brokerField = page.locator('input[placeholder^="tcp://broker-address"]');
    await brokerField.fill(broker.url);
    await brokerField.press('Enter');
    check(await until(page, 'the MQTT badge "Connected"', () => [...document.querySelectorAll('.badge')].some((b) => b.textContent.trim() === 'Connected')), 'the MQTT badge reads Connected');
    check((await status(page)).mqtt?.state === 'connected', 'the service reports the link connected');
    const wrong = await freePort();
    await brokerField.fill(`tcp://127.0.0.1:${wrong}`);
    await brokerField.press('Enter');
    check(await until(page, 'the MQTT badge "Error"', () => [...document.querySelectorAll('.badge')].some((b) => b.textContent.trim() === 'Error'), null, 60000), 'a wrong port shows the MQTT badge Error');
    // A blank user name clears the stored password.
    const user = page.locator('input[placeholder="username (blank = no login)"]');
    await user.fill('pilot');
    await user.press('Enter');
    const pass = page.locator('[data-page="destinations"] input[type=password]').last();
    await pass.fill('hunter22');
    await pass.press('Enter');
    check(!!(await eventually('the MQTT login saved', () => config().mqtt?.username === 'pilot' && config().mqtt?.password === 'hunter22')), 'the user name and password land in "config.json"');
    check(await until(page, 'the saved-password placeholder', () => document.querySelector('input[placeholder="password saved — type to replace"]')?.value === ''), 'the password field stays empty and says a password is saved');
    await user.fill('   ');
    await user.press('Enter');
    check(!!(await eventually('the MQTT login cleared', () => config().mqtt?.username === '' && config().mqtt?.password === '')), 'a blank user name clears the password too');
    await page.screenshot({ path: path.join(shots, 'destinations-desktop.png'), fullPage: true });

    // 5. External Display: a preset per screen fingerprint.
    plugMonitor(drm, 'Studio', 1);
    check(await openPage(page, 'display'), 'External Display opens');
    check(await visible(page, 'Studio'), 'the connected monitor is named');
    check(await visible(page, 'HDMI-A-1 · native 1920×1080'), 'its connector and native size are shown');
    const first = (await status(page)).displays?.find((d) => d.connected)?.fingerprint;
    await page.getByRole('button', { name: 'Crop', exact: true }).click();
    check(!!(await eventually('the Crop preset', () => config().display?.presets?.[first]?.aspect === 'crop')), `the Crop choice is kept for ${first}`);
    plugMonitor(drm, 'Field', 2);
    check(await visible(page, 'Field'), 'a second monitor is named');
    check(await until(page, 'Fit for the new screen', () => document.querySelector('[data-page="display"] button[aria-pressed="true"]')?.textContent.trim() === 'Fit'), 'a new screen starts at Fit');
    check(await visible(page, 'Scaling: Crop'), 'the first screen is under "Saved screens"');
    const second = (await status(page)).displays?.find((d) => d.connected)?.fingerprint;
    check(!!first && !!second && first !== second, `the two screens have their own fingerprints (${first}, ${second})`);
    plugMonitor(drm, 'Studio', 1);
    check(await until(page, 'Crop back for the first screen', () => document.querySelector('[data-page="display"] button[aria-pressed="true"]')?.textContent.trim() === 'Crop'), 'the first screen comes back with Crop');
    await page.screenshot({ path: path.join(shots, 'display-desktop.png'), fullPage: true });

    // 6. Every page at phone and desktop widths.
    for (const [w, h, tag] of [
      [390, 844, 'phone'],
      [1280, 900, 'desktop']
    ]) {
      await page.setViewportSize({ width: w, height: h });
      for (const id of PAGES) {
        check(await openPage(page, id), `${id} opens at ${w} px`);
        await page.screenshot({ path: path.join(shots, `settings-${id}-${tag}.png`), fullPage: true });
      }
    }
    await ctx.close();

    const heavy = await modulesWithThree(modules);
    check(modules.size > 0 && heavy.length === 0, `no module of these pages carries the 3-D library ${JSON.stringify(heavy)}`);
  } finally {
    broker?.stop();
    await browser.close();
    await server.stop();
    rmSync(media, { recursive: true, force: true });
  }
  check(errors.length === 0, `no Content-Security-Policy violation or script error ${JSON.stringify(errors)}`);
  if (failures.length) {
    console.error(`${failures.length} check(s) failed`);
    process.exit(1);
  }
  console.log('all settings page checks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
