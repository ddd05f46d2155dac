// The Network page in a real headless Chromium against the real control
// service (dravel_serve --wifi: the Wi-Fi stand-in plays "iw", "nmcli",
// "systemctl" and "journalctl", the access point "Test Field" up on channel
// 6 with "Home" (channel 6, secured) and "Cafe" (channel 11, open) around):
//   - the own Wi-Fi: masked password, country "00" shows "Choose now", the
//     edit form starts with no country and "Save" disabled;
//   - an edit whose answer is lost shows the new details, then re-reads
//     "/api/ap" and shows the settings really in force; a real edit lands in
//     "ap.conf" and restarts the access-point unit; closed, the form gives
//     the focus back to "Edit";
//   - the join form's "Cancel" gives the focus back to its "Choose"; scan list with signal dots, join posting the network's channel (the
//     join intent and "ap.conf" carry it), "Joined", then leave;
//   - the QR image decodes (zbarimg) to the page's own viewer link;
//   - no Content-Security-Policy violation or script error; screenshots.
//
//   node e2e/network.mjs --server path/to/dravel_serve [--shots DIR]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { arg, failures, check, until, eventually, visible, launchChromium, reportViolations, watchPage } from './checks.mjs';

const OWNER = 'pilot';
const PASSWORD = 'correct horse battery';
const HOME_PASSWORD = 'correct-pass';

const readText = (p) => (existsSync(p) ? readFileSync(p, 'utf8') : '');

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  if (!program) throw new Error('usage: network.mjs --server PROGRAM [--shots DIR]');

  const server = await startServer(program, ['--wifi', '--no-feed']);
  const base = server.url;
  const dataDir = path.join(server.root, 'data');
  const apConf = path.join(dataDir, 'ap.conf');
  const intent = path.join(dataDir, 'network.json');
  const wifiCalls = () => readText(path.join(server.root, 'wifi', 'calls.log'));
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'dravel_network_e2e.'));

  const browser = await launchChromium();
  const errors = [];
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await reportViolations(ctx);
    const page = watchPage(await ctx.newPage(), 'network', errors);
    const section = (title) => page.locator('section', { has: page.locator('h2', { hasText: title }) });
    // A badge reading exactly `text` inside the group titled `title`.
    const badge = (title, text) =>
      until(
        page,
        `the badge "${text}" under "${title}"`,
        ([t, x]) =>
          [...document.querySelectorAll('section')]
            .filter((s) => s.querySelector('h2')?.textContent.trim() === t)
            .some((s) => [...s.querySelectorAll('.badge')].some((b) => b.textContent.trim() === x)),
        [title, text]
      );
    const own = section("The Vevaruri's own Wi-Fi");
    const joinGroup = section('Join a Wi-Fi network you already have');

    await page.goto(base + '/console/network', { waitUntil: 'load' });
    check(await visible(page, "Welcome — let's secure your device"), 'a fresh unit asks for the owner account');
    await page.fill('input[name=username]', OWNER);
    await page.fill('input[name=password]', PASSWORD);
    await page.fill('input[name=confirm]', PASSWORD);
    await page.getByRole('button', { name: 'Create account' }).click();
    check(await until(page, 'the Network page', () => !!document.querySelector('[data-page="network"]')), 'the Network page opens in the shell');

    // 1. The own Wi-Fi as "ap.conf" says: "Test Field", no country yet.
    check(await visible(own, 'Test Field'), 'the network name is shown');
    const shownName = await own.locator('.badge', { hasText: 'Test Field' }).first().innerText();
    check(shownName === 'Test Field', `the network name keeps its case ("${shownName}")`);
    check(await badge("The Vevaruri's own Wi-Fi", 'Choose now'), 'country "00" shows "Choose now"');
    check((await own.locator('[data-ap-password]').textContent()) === '••••••••••••', 'the password is masked');
    check(await visible(own, 'Hidden until you choose to show it.'), 'the masked password says why');
    await own.getByRole('button', { name: 'Show', exact: true }).click();
    check(await until(page, 'the password shown', () => document.querySelector('[data-ap-password]')?.textContent === '12345678'), '"Show" reveals the password');

    // 2. An edit whose answer is lost: the page shows the new details, then
    //    asks "/api/ap" again and shows what is really in force.
    await own.getByRole('button', { name: 'Edit' }).click();
    const form = page.locator('[data-ap-edit]');
    check((await form.locator('select[name=country]').inputValue()) === '', 'the edit form starts with no country chosen');
    check(await form.getByRole('button', { name: 'Save', exact: true }).isDisabled(), '"Save" is disabled without a country');
    const [nameField, passField] = [form.locator('input').nth(0), form.locator('input').nth(1)];
    check((await nameField.inputValue()) === 'Test Field' && (await passField.inputValue()) === '12345678', 'the form is filled from the current details');
    // The POST is cut; the reads after it wait until the unconfirmed details
    // have been seen.
    let releaseReads;
    const readsHeld = new Promise((r) => (releaseReads = r));
    await page.route('**/api/ap', async (route) => {
      if (route.request().method() === 'POST') return route.abort('connectionreset');
      await readsHeld;
      return route.continue();
    });
    await nameField.fill('Lost Field');
    await form.locator('select[name=country]').selectOption('GB');
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    check(await visible(own, 'Saved. The Wi-Fi is restarting with your new details.'), 'a lost answer still leaves edit mode with the saved sentence');
    check(await visible(own, 'Lost Field'), 'the new name is shown at once');
    releaseReads();
    check(await visible(own, 'your change did not take'), 'the page asks "/api/ap" again and says the change did not take');
    check(await until(page, 'the name in force', () => /Test Field/.test(document.querySelector('section')?.textContent ?? '') && !/Lost Field/.test(document.querySelector('section')?.textContent ?? '')), 'the settings in force replace the unconfirmed ones');
    check(await visible(own, 'Choose now'), 'the country in force is still unchosen');
    await page.unroute('**/api/ap');

    // 3. A real edit lands in "ap.conf" and restarts the access point.
    await own.getByRole('button', { name: 'Edit' }).click();
    await nameField.fill('Field Two');
    await passField.fill('short');
    await form.locator('select[name=country]').selectOption('GB');
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    check(await visible(form, 'password must be at least 8 characters'), 'a refusal shows the service\'s sentence and keeps the form');
    await passField.fill('new-password-1');
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    check(await visible(own, 'Saved. The Wi-Fi is restarting with your new details.'), 'the saved sentence follows a save');
    check(
      await until(page, 'the focus on "Edit"', () => document.activeElement?.tagName === 'BUTTON' && document.activeElement.textContent.trim() === 'Edit'),
      'the closed edit form gives the focus back to "Edit"'
    );
    check(await visible(own, '(GB)'), 'the chosen country is shown');
    const conf = await eventually('"ap.conf" with the new details', () => {
      const t = readText(apConf);
      return /AP_SSID=Field Two\n/.test(t) && /AP_PSK=new-password-1\n/.test(t) && /AP_COUNTRY=GB\n/.test(t) ? t : null;
    });
    check(!!conf, '"ap.conf" holds the new name, password and country');
    check(!!(await eventually('the access point restarted', () => wifiCalls().includes('["systemctl", "restart", "dravel-ap.service"]'))), 'the access-point unit is restarted');

    // 4. Scan, choose "Home", join it with its channel, then leave.
    check(await visible(joinGroup, 'This is not the Vevaruri\'s own Wi-Fi.'), 'the network answer\'s notThis is shown');
    await joinGroup.getByRole('button', { name: 'Look', exact: true }).click();
    const home = page.locator('[data-network="Home"]');
    const cafe = page.locator('[data-network="Cafe"]');
    check(await visible(home, 'Password · ••••'), '"Home" is listed secured with four dots (-50 dBm)');
    check(await visible(cafe, 'Open · •••'), '"Cafe" is listed open with three dots (-60 dBm)');
    check(await visible(cafe, 'has to move to match'), '"Cafe" on channel 11 needs the access point to move');
    check(await visible(joinGroup, 'The Vevaruri can see 2 Wi-Fi networks.'), 'the scan\'s detail is the sub line');
    check(await joinGroup.getByRole('button', { name: 'Look again' }).isVisible(), '"Look" becomes "Look again"');
    await home.getByRole('button', { name: 'Choose' }).click();
    check(await visible(joinGroup, 'Password for Home'), 'a secured network asks for its password');
    await page.locator('[data-join-form]').getByRole('button', { name: 'Cancel' }).click();
    check(
      await until(page, 'the focus on "Choose" of Home', () => !document.querySelector('[data-join-form]') && !!document.activeElement?.closest?.('[data-network="Home"]') && document.activeElement.textContent.trim() === 'Choose'),
      '"Cancel" closes the join form with the focus back on its network\'s "Choose"'
    );
    await home.getByRole('button', { name: 'Choose' }).click();
    check(await visible(joinGroup, 'Password for Home'), 'chosen again, it asks for the password again');
    await page.locator('[data-join-form] input').fill(HOME_PASSWORD);
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/network') && r.method() === 'POST');
    await joinGroup.getByRole('button', { name: 'Join Home' }).click();
    const body = (await posted).postDataJSON();
    check(body.ssid === 'Home' && body.password === HOME_PASSWORD && body.channel === 6, `the join posts the SSID, password and channel (${JSON.stringify({ ...body, password: '…' })})`);
    check(!!(await eventually('the join intent', () => readText(intent).includes('"channel":6'))), 'the join intent holds channel 6');
    check(!!(await eventually('the channel pinned', () => /AP_CHANNEL=6\n/.test(readText(apConf)))), 'the access point channel is pinned to 6');
    check(await badge('Join a Wi-Fi network you already have', 'Joined'), 'the network reads "Joined" once the service joins it');
    check(await visible(section("Pilot's radio (ELRS)"), 'Off while the Vevaruri is on your Wi-Fi'), 'the radio is off while joined');
    await page.screenshot({ path: path.join(shots, 'network-joined-desktop.png'), fullPage: true });
    await joinGroup.getByRole('button', { name: 'Leave', exact: true }).click();
    check(await until(page, 'the scan button back', () => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Look')), 'after leaving, "Look for networks" is back');
    check(!!(await eventually('the intent removed', () => !existsSync(intent))), 'leaving removes the join intent');
    check(!!(await eventually('the channel released', () => /AP_CHANNEL=auto\n/.test(readText(apConf)))), 'leaving releases the access point channel');

    // 5. The QR image decodes to the page's own viewer link.
    const link = `${base}/`;
    check(await visible(section('Share with viewers'), link), 'the viewer link is the page origin with "/"');
    await section('Share with viewers').getByRole('button', { name: 'Show', exact: true }).click();
    const img = page.locator('.qr img');
    check(await until(page, 'the QR image loaded', () => (document.querySelector('.qr img')?.naturalWidth ?? 0) > 0), 'the QR image loads');
    const png = path.join(scratch, 'qr.png');
    await img.screenshot({ path: png });
    let decoded = '';
    try {
      decoded = execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
    } catch (e) {
      decoded = `zbarimg failed: ${e.message}`;
    }
    check(decoded === link, `the QR code decodes to ${link} (${decoded})`);

    // 6. Reachability: the device's host name in its badge.
    const host = (await page.evaluate(async () => (await fetch('/api/status')).json())).device?.host;
    check(!!host && (await badge('How to reach this Vevaruri', host)), `the reach group names the device (${host})`);

    for (const [w, h, tag] of [
      [390, 844, 'phone'],
      [1280, 900, 'desktop']
    ]) {
      await page.setViewportSize({ width: w, height: h });
      await until(page, 'the layout settled after the resize', () => document.getAnimations().every((a) => a.playState !== 'running'));
      await page.screenshot({ path: path.join(shots, `network-${tag}.png`), fullPage: true });
    }
    await ctx.close();
  } finally {
    await browser.close();
    await server.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
  check(errors.length === 0, `no Content-Security-Policy violation or script error ${JSON.stringify(errors)}`);
  if (failures.length) {
    console.error(`${failures.length} check(s) failed`);
    process.exit(1);
  }
  console.log('all network page checks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
