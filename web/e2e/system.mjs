// The System page in a real headless Chromium against the real control
// service (dravel_serve without a feed) and the stand-in update service
// (testing/update/standin.py with a release signed by the test key):
//   - device read-outs from the status stream;
//   - power-off armed, confirmed and logged by the stand-in "systemctl"
//     (and a request without an answer not taken as done);
//   - the theme applied at once and stored in "config.json" (swatch, look,
//     hex field, hue keys, Reset);
//   - the clock set from the browser's (faked) time through dravel_serve's
//     clock setter, which writes the time to a file and never touches this
//     machine's clock;
//   - an update check finding the release, and download & install handed
//     to the installer unit, the poll ending on the installer's outcome
//     note, which "Got it" clears;
//   - the password change keeps this browser signed in and signs out
//     another;
//   - no Content-Security-Policy violation or script error; a screenshot.
//
//   node e2e/system.mjs --server path/to/dravel_serve --sign path/to/dravel-sign [--shots DIR]
import { spawn } from 'node:child_process';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from './serve.mjs';
import { deriveAccent } from '../src/lib/theme.js';
import { arg, failures, check, until, eventually, visible, launchChromium, reportViolations, watchPage } from './checks.mjs';

const OWNER = 'pilot';
const PASSWORD = 'correct horse battery';
const NEW_PASSWORD = 'staple battery horse';
const UPDATE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'testing', 'update');

const readText = (p) => (existsSync(p) ? readFileSync(p, 'utf8') : '');

// The stand-in update service on loopback with release 1.0.18 signed by the test key.
async function startUpdateService(sign) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'dravel_system_update.'));
  const child = spawn('python3', [path.join(UPDATE_DIR, 'standin.py'), dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  // A stand-in left running would hold the test's output open and stall it.
  try {
    const up = await eventually('the stand-in update service writing its port', () => existsSync(path.join(dir, 'port')) && existsSync(path.join(dir, 'ca.pem')));
    if (!up) throw new Error('the stand-in update service did not start');
    copyFileSync(path.join(UPDATE_DIR, 'test-key.pub'), path.join(dir, 'key.pub'));
    const payload = path.join(dir, 'payload');
    writeFileSync(payload, '#!/bin/sh\necho new program\n');
    execFileSync(sign, ['release', '-key', path.join(UPDATE_DIR, 'test-key'), '-version', '1.0.18', '-date', '2026-09-01', '-notes', 'Faster start-up.\nFewer dropped frames.', payload, path.join(dir, 'site')]);
  } catch (e) {
    child.kill('SIGTERM');
    throw e;
  }
  return {
    dir,
    requests: () => readText(path.join(dir, 'requests')),
    stop: () => {
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    }
  };
}

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  const sign = arg('--sign');
  if (!program || !sign) throw new Error('usage: system.mjs --server PROGRAM --sign DRAVEL_SIGN [--shots DIR]');

  // The update client reaches the stand-in on loopback directly.
  process.env.no_proxy = process.env.NO_PROXY = '127.0.0.1,localhost';
  const updates = await startUpdateService(sign);
  const server = await startServer(program, ['--no-feed', '--update-service', updates.dir]).catch((e) => {
    updates.stop();
    throw e;
  });
  const base = server.url;
  const dataDir = path.join(server.root, 'data');
  const configJson = path.join(dataDir, 'config.json');
  const config = () => (existsSync(configJson) ? JSON.parse(readFileSync(configJson, 'utf8')) : {});
  const systemctlLog = () => readText(path.join(server.root, 'systemctl.log'));

  const browser = await launchChromium();
  const errors = [];
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await reportViolations(ctx);
    const page = watchPage(await ctx.newPage(), 'system', errors);
    const sys = page.locator('[data-page="system"]');
    const button = (name) => sys.getByRole('button', { name, exact: true });
    const accent = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--accent'));
    const authed = (p) => p.evaluate(async () => (await (await fetch('/api/auth/status')).json()).authenticated === true);

    await page.goto(base + '/console/system', { waitUntil: 'load' });
    check(await visible(page, "Welcome — let's secure your device"), 'a fresh unit asks for the owner account');
    await page.fill('input[name=username]', OWNER);
    await page.fill('input[name=password]', PASSWORD);
    await page.fill('input[name=confirm]', PASSWORD);
    await page.getByRole('button', { name: 'Create account' }).click();
    check(await until(page, 'the System page', () => !!document.querySelector('[data-page="system"]')), 'the System page opens in the shell');

    // A second browser signed in with the first password (signed out by the change below).
    const other = await browser.newContext();
    const otherPage = await other.newPage();
    await otherPage.goto(base + '/', { waitUntil: 'load' });
    const otherLogin = await otherPage.evaluate(
      async ([name, password]) => (await fetch('/api/auth/login', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ name, password }) })).status,
      [OWNER, PASSWORD]
    );
    check(otherLogin === 200 && (await authed(otherPage)), `a second browser signs in (${otherLogin})`);

    // 1. Device read-outs from the status stream.
    check(
      await until(page, 'the uptime tile', () => /\d\d:\d\d:\d\d/.test(document.querySelector('[data-page="system"] .metrics')?.textContent ?? '')),
      'the device tiles show the uptime'
    );
    check(await visible(page, 'dravel-capture'), 'the services are listed');
    check(await visible(page, 'Nothing reported yet'), 'no equipment is reported');

    // 2. Power off. A request that gets no answer is not taken as done.
    await page.route('**/api/system/power', (r) => r.abort());
    await button('Power off').click();
    await button('Yes, power off').click();
    check(await visible(page, 'did not confirm that it is powering off'), 'a power-off without an answer says it was not confirmed');
    check((await button('Power off').count()) === 1 && !/poweroff/.test(systemctlLog()), 'the button stays and nothing was powered off');
    await page.unroute('**/api/system/power');
    // A refusal without a sentence of its own reads as the power-off's refusal.
    await page.route('**/api/system/power', (r) => r.fulfill({ status: 503, body: '' }));
    await button('Power off').click();
    await button('Yes, power off').click();
    check(await visible(page, 'The Vevaruri refused to power off.'), 'a refusal with an empty body has the power-off sentence');
    await page.unroute('**/api/system/power');
    // Armed by the first tap, sent by the second, logged by the stand-in.
    await button('Power off').click();
    check(await visible(page, 'Tap again to confirm.'), 'the first tap arms the button');
    await button('Yes, power off').click();
    check(await visible(page, 'The red light stays on while power is connected'), "the Vevaruri's own sentence replaces the sub line");
    check((await button('Power off').count()) === 0 && (await button('Yes, power off').count()) === 0, 'the power-off button is gone');
    check(!!(await eventually('"systemctl poweroff --no-block" in the stand-in log', () => /^poweroff --no-block$/m.test(systemctlLog()))), 'the stand-in systemctl is asked to power off');

    // 3. Theme: applied at once, stored through the settings.
    const before = await accent();
    await sys.getByRole('button', { name: 'Teal' }).click();
    const teal = deriveAccent('#14a5b8').accent;
    check(before !== teal && (await accent()) === teal, `the Teal swatch is applied at once (${before} to ${await accent()})`);
    check(!!(await eventually('"#14a5b8" in "config.json"', () => config().branding?.accent === '#14a5b8')), 'the swatch lands in "config.json"');
    check((await sys.getByRole('button', { name: 'Teal' }).getAttribute('aria-pressed')) === 'true', 'the chosen swatch is marked');
    await button('Glass cockpit').click();
    check((await page.evaluate(() => document.documentElement.dataset.preset)) === 'cockpit', 'the cockpit look is applied at once');
    check(!!(await eventually('"cockpit" in "config.json"', () => config().branding?.preset === 'cockpit')), 'the look lands in "config.json"');
    const hex = sys.getByLabel('Hex colour');
    await hex.fill('#C43A80');
    await hex.press('Enter');
    check(!!(await eventually('"#c43a80" in "config.json"', () => config().branding?.accent === '#c43a80')), 'a typed hex colour is applied and stored');
    check((await sys.getByRole('button', { name: 'Pink' }).getAttribute('aria-pressed')) === 'true', 'the Pink swatch is marked for the typed colour');
    await hex.fill('nonsense');
    await hex.press('Enter');
    check((await hex.inputValue()) === '#c43a80', 'a malformed hex text is reverted');
    await sys.getByRole('slider', { name: 'Hue' }).press('Shift+ArrowRight');
    const turned = await eventually('a new hue in "config.json"', () => {
      const a = config().branding?.accent;
      return a && a !== '#c43a80' ? a : null;
    });
    check(!!turned && (await hex.inputValue()) === turned, `the hue strip's arrow key turns the colour (${turned})`);
    const field = sys.getByRole('slider', { name: 'Saturation and brightness' });
    const box = await field.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const picked = await eventually('the picked colour in "config.json"', () => {
      const a = config().branding?.accent;
      return a && a !== turned ? a : null;
    });
    check(!!picked && (await hex.inputValue()) === picked, `a click in the colour field picks a colour (${picked})`);
    await button('Reset').click();
    check(!!(await eventually('"#8055ff" in "config.json"', () => config().branding?.accent === '#8055ff')), 'Reset goes back to the default accent');

    // 4. The clock, set from the browser's time an hour ahead.
    check(await visible(page, 'Not confirmed since it was switched on'), 'the clock reads unconfirmed');
    const ahead = Date.now() + 3600 * 1000;
    await page.clock.setFixedTime(ahead);
    await button('Set the time').click();
    check(await visible(page, 'Clock set from this device.'), 'the clock is set');
    const set = Number(readText(path.join(server.root, 'clock-set')).trim());
    check(Math.abs(set - ahead / 1000) < 5, `the service's clock setter got the browser's time (${set} against ${Math.round(ahead / 1000)})`);
    check(await visible(page, 'Set from your device'), 'the clock now reads as set from the browser');

    // A swatch tapped just before a reload (well inside the save delay) is
    // not lost. (After the clock: opening the page again may set it.)
    await sys.getByRole('button', { name: 'Amber' }).click();
    await page.reload({ waitUntil: 'load' });
    check(!!(await eventually('"#c8791a" in "config.json"', () => config().branding?.accent === '#c8791a')), 'a swatch tapped just before a reload is saved');
    await page.reload({ waitUntil: 'load' });
    check(
      await until(page, 'the Amber swatch marked after the reload', () => document.querySelector('[data-page="system"] button[aria-label="Amber"], [data-page="system"] button[title="Amber"]')?.getAttribute('aria-pressed') === 'true'),
      'the saved swatch is read back after a reload'
    );

    // 5. Updates: a check finds 1.0.18; download & install hands it to the installer.
    await button('Check now').click();
    check(await visible(page, 'Version 1.0.18 is available'), 'the check finds the release');
    check(await visible(page, 'Faster start-up.'), 'its notes are shown');
    const notes = await sys.getByTestId('release-notes').innerText();
    check(/^Faster start-up\.\n+Fewer dropped frames\.$/.test(notes.trim()), `the notes keep their lines (${JSON.stringify(notes)})`);
    check(/latest\.json/.test(updates.requests()), 'the stand-in update service was asked');
    await button('Download & install').click();
    check(await visible(page, 'Downloading and installing.'), 'the install note is shown');
    check(!!(await eventually('the installer unit started', () => /start --no-block dravel-update\.service/.test(systemctlLog()))), 'the installer unit is started through systemctl');
    check(await visible(page, 'Version 1.0.18 is installing now'), 'the view says it is installing');
    // The installer reports back through its outcome note.
    writeFileSync(path.join(dataDir, 'update-halted'), 'Version 1.0.18 did not start, so this Vevaruri went back to 1.0.17.\nNothing was lost.\n');
    check(
      await until(page, 'the install note to end with the outcome', () => /went back to 1\.0\.17/.test(document.querySelector('[data-install-note]')?.textContent ?? '')),
      'the install poll ends with the outcome note'
    );
    check(await visible(page, 'Nothing was lost.'), 'the outcome shows its other lines');
    await page.screenshot({ path: path.join(shots, 'system-desktop.png'), fullPage: true });
    await button('Got it').click();
    check(await until(page, 'the outcome to go', () => !document.querySelector('[data-outcome]')), '"Got it" clears the outcome');
    check(!!(await eventually('"update-halted" removed', () => !existsSync(path.join(dataDir, 'update-halted')))), 'the outcome note is removed');

    // 6. Password change: mismatch refused in the page, then changed.
    let passwordPosts = 0;
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/auth/password') passwordPosts++;
    });
    await sys.locator('input[name=current]').fill(PASSWORD);
    await sys.locator('input[name=next]').fill(NEW_PASSWORD);
    await sys.locator('input[name=confirm]').fill(NEW_PASSWORD + 'x');
    await button('Change password').click();
    check((await visible(page, 'The two new passwords do not match')) && passwordPosts === 0, 'mismatched new passwords are refused without a request');
    await sys.locator('input[name=confirm]').fill(NEW_PASSWORD);
    await button('Change password').click();
    check(await visible(page, 'Password changed. Every other device has been signed out.'), 'the password is changed');
    check(await authed(page), 'this browser stays signed in');
    check(!(await authed(otherPage)), 'the other browser is signed out');
    check((await sys.locator('input[name=current]').inputValue()) === '', 'the fields are cleared');
    await page.setViewportSize({ width: 390, height: 844 });
    check(await visible(page, 'Or pick your own'), 'the page shows at phone width');
    await page.screenshot({ path: path.join(shots, 'system-phone.png'), fullPage: true });
    await other.close();
    await ctx.close();
  } finally {
    await browser.close();
    await server.stop();
    updates.stop();
  }
  check(errors.length === 0, `no Content-Security-Policy violation or script error ${JSON.stringify(errors)}`);
  if (failures.length) {
    console.error(`${failures.length} check(s) failed`);
    process.exit(1);
  }
  console.log('all system page checks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
