// The console's gate, shell and Flight View in a real headless Chromium
// against the real control service (dravel_serve --first-run: a fresh state
// directory, no owner account, no Wi-Fi of the pilot's own yet):
//   - account creation, then the first-run Wi-Fi wizard (its button, still
//     reached by Tab, says why it waits until a country is chosen) writes
//     "ap.conf", then the shell;
//   - a wrong password shows the server's sentence;
//   - a password change in a second browser sends the first to sign-in;
//   - the drawer at 700 px: it holds the focus, Escape closes it, and it
//     closes when the window widens;
//   - the power, storage and save banners (a canned event stream, a refused save);
//   - the record button makes the stand-in media server record;
//   - a picture that stops after it played brings the notice back, saying
//     the picture is not getting through, until media flows again;
//   - CRSF datagrams sent to the service's UDP listener bring up the overlay;
//   - popover and overlay changes land in "config.json"; Escape closes a
//     popover opened from the keyboard, the focus back on its button;
//   - the control bar hides after 3.2 s without activity (the page's clock);
//   - no Content-Security-Policy violation and no script error anywhere;
//   - no module the console loaded carries the 3-D library;
//   - screenshots at phone and desktop widths go to --shots.
//
//   node e2e/console.mjs --server path/to/dravel_serve [--shots DIR]
import { mkdirSync, readFileSync } from 'node:fs';
import { createSocket } from 'node:dgram';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { battery, link, attitude } from './crsf.mjs';
import { STEP_TIMEOUT_MS, arg, failures, check, until, eventually, visible, pressBar, launchChromium, reportViolations, watchPage, modulesWithThree } from './checks.mjs';

const OWNER = 'pilot';
const FIRST_PASSWORD = 'correct horse battery';
const SECOND_PASSWORD = 'staple battery horse';
const NOT_GETTING_THROUGH = 'The live picture is not getting through. Trying again…';

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  if (!program) throw new Error('usage: console.mjs --server PROGRAM [--shots DIR]');
  const server = await startServer(program, ['--first-run']);
  const base = server.url;
  const dataDir = path.join(server.root, 'data');
  const apConf = path.join(dataDir, 'ap.conf');
  const configJson = path.join(dataDir, 'config.json');

  // The access-point route answers 401 without a session.
  const probe = await fetch(base + '/api/ap');
  check(probe.status === 401, `"/api/ap" asks for the owner's session (${probe.status})`);

  const browser = await launchChromium();
  const errors = [];
  const modules = new Set();
  const sock = createSocket('udp4');
  let telemetryTimer = null;

  async function newContext(viewport = { width: 1280, height: 800 }) {
    const ctx = await browser.newContext({ viewport });
    await reportViolations(ctx);
    return ctx;
  }
  const newPage = async (ctx, name) => watchPage(await ctx.newPage(), name, errors, modules);
  const shell = (page) =>
    until(page, 'the shell (navigation and Sign out)', () => !!document.querySelector('nav[aria-label="Console"]') && !!document.querySelector('.foot button'));

  try {
    // 1. Account creation, the wizard, the shell.
    const ctxA = await newContext();
    const a = await newPage(ctxA, 'first browser');
    await a.goto(base + '/console/flight', { waitUntil: 'load' });
    check(await visible(a, "Welcome — let's secure your device"), 'a fresh unit asks for the owner account');
    await a.getByRole('button', { name: 'Create account' }).click();
    check(await visible(a, 'Please enter a username'), 'a blank username is refused in the page');
    await a.fill('input[name=username]', OWNER);
    await a.fill('input[name=password]', FIRST_PASSWORD);
    await a.fill('input[name=confirm]', FIRST_PASSWORD + 'x');
    await a.getByRole('button', { name: 'Create account' }).click();
    check(await visible(a, 'The two passwords do not match'), 'differing passwords are refused in the page');
    await a.fill('input[name=confirm]', FIRST_PASSWORD);
    await a.getByRole('button', { name: 'Create account' }).click();

    {
      check(await visible(a, "Name your Vevaruri's Wi-Fi"), 'the first-run Wi-Fi wizard follows the account');
      const suggested = await a.inputValue('input[name=ssid]');
      check(/^Dravel Vevaruri/.test(suggested), `the wizard suggests the server's name ("${suggested}")`);
      const save = a.getByRole('button', { name: 'Save & restart Wi-Fi' });
      const why = await save.evaluate((b) => {
        const d = document.getElementById(b.getAttribute('aria-describedby') ?? '');
        return d && d.checkVisibility() ? d.textContent.trim() : '';
      });
      check((await save.getAttribute('aria-disabled')) === 'true' && /country/.test(why), `saving waits for a country, and says so beside the button ("${why}")`);
      // The keyboard meets the reason: Tab from the country choice reaches
      // the button, whose press says why and goes back to the choice,
      // sending nothing.
      const puts = [];
      const onRequest = (r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/ap' && puts.push(r.url());
      a.on('request', onRequest);
      await a.focus('select[name=country]');
      await a.keyboard.press('Tab');
      const reached = await save.evaluate((b) => b === document.activeElement);
      await a.keyboard.press('Enter');
      const said = await until(a, 'the reason as an alert, the focus on the country', () =>
        document.querySelector('#wizard-country-needed[role="alert"]')?.textContent.includes('country') && document.activeElement?.name === 'country');
      a.off('request', onRequest);
      check(reached && said && puts.length === 0, `Tab reaches the waiting button; pressed, it says why and sends nothing (reached ${reached}, said ${said}, ${puts.length} PUT)`);
      await a.fill('input[name=ssid]', 'Field Unit 7');
      await a.fill('input[name=wifiPassword]', 'flyfarflyhigh');
      await a.selectOption('select[name=country]', 'DE');
      check(await until(a, 'the reason to go with a country chosen', () => !document.querySelector('[aria-describedby="wizard-country-needed"], #wizard-country-needed')), 'with a country chosen the reason goes');
      await save.click();
      check(await visible(a, 'Now join your new network'), 'the wizard shows the join card after saving');
      const conf = await eventually('"ap.conf" with the new network', () => {
        const t = readFileSync(apConf, 'utf8');
        return /AP_SSID=Field Unit 7\n/.test(t) && /AP_PSK=flyfarflyhigh\n/.test(t) && /AP_COUNTRY=DE\n/.test(t) ? t : null;
      });
      check(!!conf, '"ap.conf" holds the new name, password and country');
      await a.getByRole('button', { name: 'I’ve rejoined — open the console' }).click();
    }
    check(await shell(a), 'the console shell follows');
    check(
      await until(a, 'Flight View marked current', () => document.querySelector('nav a[aria-current="page"]')?.textContent.trim() === 'Flight View'),
      'Flight View is the current entry'
    );
    check((await a.locator('.top .title').textContent()) === 'Flight View', 'the top line names the page');
    await a.screenshot({ path: path.join(shots, 'console-desktop.png') });

    // 2. A wrong password shows the server's sentence.
    const refused = await fetch(base + '/api/auth/login', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: OWNER, password: 'not the password' })
    });
    const sentence = (await refused.text()).trim();
    const ctxB = await newContext();
    const b = await newPage(ctxB, 'second browser');
    await b.goto(base + '/console', { waitUntil: 'load' });
    check(await visible(b, 'Enter the owner account to reach the console.'), 'a second browser is asked to sign in');
    await b.fill('input[name=username]', OWNER);
    await b.fill('input[name=password]', 'not the password');
    await b.getByRole('button', { name: 'Sign in' }).click();
    check(
      refused.status === 401 && sentence !== '' && (await visible(b, sentence)),
      `a wrong password shows the server's sentence ("${sentence}")`
    );

    // 3. A password change in the second browser sends the first to sign-in.
    await b.fill('input[name=password]', FIRST_PASSWORD);
    await b.getByLabel('Change my password after signing in').check();
    await b.getByRole('button', { name: 'Sign in' }).click();
    check(await visible(b, 'Choose a new password'), 'the new-password form follows the sign-in');
    await b.fill('input[name=next]', SECOND_PASSWORD);
    await b.fill('input[name=nextConfirm]', SECOND_PASSWORD);
    await b.getByRole('button', { name: 'Change password' }).click();
    check(await shell(b), 'the browser that changed the password stays signed in');
    await a.reload({ waitUntil: 'load' });
    check(await visible(a, 'Enter the owner account to reach the console.'), 'the other browser is signed out');
    await a.fill('input[name=username]', OWNER);
    await a.fill('input[name=password]', SECOND_PASSWORD);
    await a.getByRole('button', { name: 'Sign in' }).click();
    check(await shell(a), 'the new password signs the first browser in again');
    await b.close();
    await ctxB.close();

    // 4. The drawer at 700 px.
    await a.setViewportSize({ width: 700, height: 800 });
    const menu = a.getByRole('button', { name: 'Menu' });
    await menu.waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
    check(await until(a, 'the sidebar hidden behind Menu', () => document.querySelector('.sidebar')?.getAttribute('aria-hidden') === 'true'), 'at 700 px the sidebar is a closed drawer');
    await menu.click();
    const viewer = a.getByRole('link', { name: 'Viewer', exact: true });
    check(await viewer.isVisible().catch(() => false) || (await viewer.waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS }).then(() => true, () => false)), 'Menu opens the drawer');
    await a.screenshot({ path: path.join(shots, 'console-drawer-phone.png') });
    // The open drawer holds the focus: it moves in, Tab and Shift+Tab stay
    // in, and Escape closes it with the focus back on "Menu".
    const inDrawer = () => a.evaluate(() => !!document.activeElement?.closest('.sidebar'));
    check(await until(a, 'the focus inside the open drawer', () => !!document.activeElement?.closest('.sidebar')), 'the open drawer takes the focus');
    const drawerStops = await a.evaluate(() => document.querySelectorAll('.sidebar a[href], .sidebar button').length);
    let stayed = true;
    for (let i = 0; i < drawerStops + 2; i++) {
      await a.keyboard.press('Tab');
      stayed = stayed && (await inDrawer());
    }
    await a.keyboard.press('Shift+Tab');
    stayed = stayed && (await inDrawer());
    check(stayed, `Tab and Shift+Tab keep the focus in the drawer (${drawerStops + 3} presses)`);
    await a.keyboard.press('Escape');
    check(
      await until(a, 'the drawer closed by Escape with the focus on "Menu"', () =>
        document.querySelector('.sidebar')?.getAttribute('aria-hidden') === 'true' && document.activeElement?.textContent === 'Menu'),
      'Escape closes the drawer and gives the focus back to "Menu"'
    );
    await menu.click();
    await viewer.waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
    await viewer.click();
    check(await until(a, 'the drawer closed after a navigation click', () => location.pathname === '/console/viewer/' && document.querySelector('.sidebar')?.getAttribute('aria-hidden') === 'true'), 'a navigation click closes the drawer');
    await menu.click();
    check(await until(a, 'the drawer open', () => document.querySelector('.shell')?.classList.contains('open')), 'Menu opens the drawer again');
    await a.setViewportSize({ width: 1000, height: 800 });
    check(await until(a, 'the drawer closed at 1000 px', () => !document.querySelector('.shell')?.classList.contains('open') && !document.querySelector('.sidebar')?.hasAttribute('aria-hidden')), 'widening the window closes the drawer');
    await a.setViewportSize({ width: 1280, height: 800 });

    // 5. The cockpit's record button makes the stand-in media server record.
    await a.goto(base + '/console/flight', { waitUntil: 'load' });
    check(await shell(a), 'Flight View opens in the shell');
    const recordBtn = a.getByRole('button', { name: 'Record', exact: true });
    check(await recordBtn.waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS }).then(() => true, () => false), 'the owner sees the record button');
    check(await until(a, 'the feed to read online', () => document.querySelector('[data-state="feed"]')?.textContent.includes('LINK LIVE'), null, 60000), 'the state line reads LINK LIVE');
    await pressBar(a, 'Record');
    const rec = await eventually('the stand-in recording', async () => {
      const s = await (await fetch(server.media + '/standin/state')).json();
      return s.record && s.recording ? s : null;
    });
    check(!!rec, "the record button switches the media server's recording on");
    check(await until(a, 'the record button pressed', () => document.querySelector('button[aria-label="Stop recording"]')?.getAttribute('aria-pressed') === 'true'), 'the button shows REC from the status');
    await pressBar(a, 'Stop recording');
    check(!!(await eventually('the recording to stop', async () => !(await (await fetch(server.media + '/standin/state')).json()).record)), 'pressing again stops it');

    // 5b. The picture stops after it played (the stand-in stops sending
    // WebRTC media; the connection stays up): the notice comes back and
    // says the picture is not getting through; it goes once media flows.
    const whepMedia = (on) =>
      fetch(server.media + '/standin/whep', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ media: on }) }).then((r) => r.ok, () => false);
    const noticeText = () => document.querySelector('.notice')?.textContent ?? '';
    if (check(await until(a, 'the picture to play (the notice gone)', () => !document.querySelector('.notice') && document.querySelector('video')?.videoWidth > 0, null, 60000), 'Flight View plays the feed')) {
      try {
        check(await whepMedia(false), 'the stand-in stops sending WebRTC media');
        const said = await until(a, `the notice "${NOT_GETTING_THROUGH}"`, (t) => (document.querySelector('.notice')?.textContent ?? '').includes(t), NOT_GETTING_THROUGH, 60000);
        check(said, `a picture that stops brings the notice back with "${NOT_GETTING_THROUGH}" (${await a.evaluate(noticeText)})`);
      } finally {
        await whepMedia(true);
      }
      check(await until(a, 'the notice to go once media flows', () => !document.querySelector('.notice'), null, 60000), 'with media again the notice goes');
    }

    // 6. CRSF datagrams to the service's listener bring up the overlay.
    const sendTelemetry = () => {
      for (const f of [battery(140, 55), link(92), attitude(1745, -3491, 7854)]) sock.send(f, server.telemetryPort, '127.0.0.1');
    };
    sendTelemetry();
    telemetryTimer = setInterval(sendTelemetry, 250);
    check(await until(a, 'the instrument overlay', () => !!document.querySelector('[data-overlay="instruments"]')), 'telemetry brings up the instrument overlay');
    check(await until(a, 'the Batt gauge in the warning tone', () => document.querySelector('[aria-label^="Batt:"]')?.getAttribute('data-tone') === 'warn'), '14.0 V shows the Batt gauge in the warning tone');
    // The instrument shows what the service decoded (its status document).
    const seen = await a.evaluate(async () => (await (await fetch('/api/status')).json()).telemetry);
    const want = `Attitude: pitch ${Math.round(seen.pitchDeg)} degrees, roll ${Math.round(seen.rollDeg)} degrees`;
    const attitudeOk =
      seen.have?.attitude === true &&
      Math.abs(Math.abs(seen.pitchDeg) - 10) < 0.5 &&
      (await until(a, `the attitude read-out "${want}"`, (w) => (document.querySelector('[aria-label^="Attitude"]')?.getAttribute('aria-label') ?? '').startsWith(w), want));
    check(attitudeOk, `the attitude indicator reads the frames (${want})`);
    check(await until(a, 'the telemetry tile', () => !!document.querySelector('[data-tile="telemetry"]')), 'the telemetry tile shows');

    // 7. Overlay and popover changes land in "config.json".
    await pressBar(a, 'Toggle telemetry overlay');
    check(await until(a, 'the OSD strip', () => /14\.0V/.test(document.querySelector('[data-overlay="osd"]')?.textContent ?? '')), 'the telemetry overlay shows the text strip');
    await pressBar(a, 'Broadcast settings');
    await a.locator('[data-popover="broadcast"]').getByRole('button', { name: '16:9' }).click();
    const cfg = await eventually('"config.json" with the overlay and the aspect', () => {
      const c = JSON.parse(readFileSync(configJson, 'utf8'));
      return c.cockpit?.osd === true && c.output?.aspect === '16:9' ? c : null;
    });
    check(!!cfg, '"config.json" holds cockpit.osd and output.aspect');
    await a.screenshot({ path: path.join(shots, 'cockpit-desktop.png') });
    // The overlay choice is read back from the settings when the page opens.
    await a.reload({ waitUntil: 'load' });
    check(await until(a, 'the OSD strip after a reload', () => !!document.querySelector('[data-overlay="osd"]')), 'the telemetry overlay choice is remembered');
    await pressBar(a, 'Broadcast settings');
    // One popover at a time: the restream chevron swaps it; no targets yet.
    await a.getByRole('button', { name: 'Restream targets', exact: true }).click();
    check(await visible(a, 'No restream targets yet.'), 'the restream popover says there are no targets');
    check((await a.locator('[data-popover]').count()) === 1, 'only one popover is open');
    check(
      (await a.getByRole('button', { name: 'Toggle all restream targets' }).getAttribute('title')) === 'Add a destination first',
      'the restream toggle waits for a destination'
    );
    // A press outside every popover closes it.
    await a.mouse.click(5, 790);
    check(await until(a, 'the popover closed', () => !document.querySelector('[data-popover]')), 'a press outside closes the popover');
    // From the keyboard: Enter on the chevron opens its popover, whose
    // controls come next in Tab order; Escape closes it and gives the focus
    // back to the chevron.
    await a.locator('[data-opens="broadcast"]').focus();
    await a.keyboard.press('Enter');
    check(await until(a, 'the broadcast popover open from the keyboard', () => !!document.querySelector('[data-popover="broadcast"]')), 'Enter on the chevron opens the popover');
    await a.keyboard.press('Tab');
    check(await a.evaluate(() => !!document.activeElement?.closest('[data-popover="broadcast"]')), 'Tab from the chevron goes into its popover');
    await a.keyboard.press('Escape');
    check(
      await until(a, 'the popover closed by Escape with the focus on its chevron', () =>
        !document.querySelector('[data-popover]') && document.activeElement?.dataset.opens === 'broadcast'),
      'Escape closes the popover and gives the focus back to its chevron'
    );
    clearInterval(telemetryTimer);
    telemetryTimer = null;

    // 8. Banners from a canned event stream, and a refused save.
    const ctxC = await newContext();
    await ctxC.addCookies(await ctxA.cookies());
    const doc = {
      brand: 'Canned',
      stream: { online: false },
      recording: { enabled: false },
      power: { supported: true, healthy: false, underVoltageNow: true },
      storage: { level: 'full', detail: 'The card is full: recording has stopped.' }
    };
    await ctxC.route('**/api/events', (route) =>
      route.fulfill({ status: 200, contentType: 'text/event-stream', body: `data: ${JSON.stringify(doc)}\n\n` })
    );
    await ctxC.route('**/api/config', (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status: 500, contentType: 'text/plain', body: 'no\n' }) : route.continue()
    );
    const c = await newPage(ctxC, 'banners');
    await c.goto(base + '/console/flight', { waitUntil: 'load' });
    check(await visible(c, 'The power supply is not delivering enough voltage right now.'), 'the power banner shows its sentence');
    check((await c.locator('[data-banner="power"] strong').textContent()) === 'Power problem', 'an under-voltage now is a power problem');
    check(await visible(c, 'The card is full: recording has stopped.'), 'the storage banner shows the detail');
    check((await c.locator('[data-banner="storage"] strong').textContent()) === 'Storage full', 'a full card is "Storage full"');
    await pressBar(c, "Fit or fill this screen's view");
    check(await visible(c, 'A change did not reach the Vevaruri and was undone'), 'a refused save shows the save banner');
    await c.getByRole('button', { name: 'Dismiss' }).click();
    check(await until(c, 'the save banner gone', () => !document.querySelector('[data-banner="save"]')), 'Dismiss empties the save banner');
    await c.close();
    await ctxC.close();

    // 9. The bar hides after 3.2 s without activity (the page's clock); at
    //    phone width it sits under the picture and stays.
    for (const [w, h, stays] of [
      [1280, 800, false],
      [390, 844, true]
    ]) {
      const ctx = await newContext({ width: w, height: h });
      await ctx.addCookies(await ctxA.cookies());
      const p = await newPage(ctx, `bar ${w}px`);
      await p.clock.install();
      await p.goto(base + '/console/flight', { waitUntil: 'load' });
      await p.locator('[data-bar]').waitFor({ state: 'attached', timeout: STEP_TIMEOUT_MS });
      // From here the page's time moves only when the check moves it.
      await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
      if (!stays) {
        // Opening the page counts as activity: with no movement at all the
        // bar hides once its time is up.
        await p.clock.fastForward(3300);
        check(await until(p, 'the bar hidden without a movement', () => document.querySelector('[data-bar]')?.classList.contains('hidden')), `${w} px: the bar hides 3.2 s after the page opens, with no movement`);
      }
      await p.mouse.move(w / 2, h / 3);
      await p.mouse.move(w / 2 + 5, h / 3 + 5);
      await p.clock.fastForward(3100);
      check(!(await p.locator('[data-bar]').evaluate((el) => el.classList.contains('hidden'))), `${w} px: the bar shows before 3.2 s`);
      await p.clock.fastForward(200);
      if (stays) {
        // the timer has run; let the page apply what it decided
        await p.clock.runFor(50);
        await p.evaluate(() => Promise.resolve());
        const hidden = await p.locator('[data-bar]').evaluate((el) => el.classList.contains('hidden'));
        check(!hidden, `${w} px: the bar stays under the picture`);
      } else {
        check(await until(p, 'the bar hidden', () => document.querySelector('[data-bar]')?.classList.contains('hidden')), `${w} px: the bar hides after 3.2 s`);
      }
      if (stays) await p.screenshot({ path: path.join(shots, 'cockpit-phone.png'), fullPage: true });
      await p.close();
      await ctx.close();
    }

    // 10. The look from the address holds for the page's life; "/console"
    //     lands on Flight View without a history entry.
    await a.goto(base + '/console/viewer?look=cockpit', { waitUntil: 'load' });
    await shell(a);
    check(await until(a, 'the cockpit look', () => document.documentElement.dataset.preset === 'cockpit'), '?look=cockpit applies the cockpit look');
    await a.getByRole('navigation', { name: 'Console' }).getByRole('link', { name: 'Camera', exact: true }).click();
    await a.waitForURL('**/console/camera/', { timeout: STEP_TIMEOUT_MS });
    check(await a.evaluate(() => document.documentElement.dataset.preset === 'cockpit'), 'the look holds on the next console page');
    await a.goto(base + '/console/viewer', { waitUntil: 'load' });
    await shell(a);
    check(await until(a, 'the stored look after a reload', () => document.documentElement.dataset.preset === 'protool'), 'a reload returns to the stored look');
    await a.goto(base + '/console', { waitUntil: 'load' });
    await a.waitForURL('**/console/flight/', { timeout: STEP_TIMEOUT_MS });
    await a.goBack({ waitUntil: 'load' });
    check(await until(a, 'the address before "/console"', () => location.pathname === '/console/viewer/'), '"/console" leaves no history entry');

    // 11. The wizard's lost answer, with canned access-point answers: the
    //     save's answer never comes (the Wi-Fi restarted under the browser)
    //     and a second check decides.
    {
      const ctx = await newContext();
      await ctx.addCookies(await ctxA.cookies());
      const needed = { configured: false, countries: ['DE', 'GB'], suggestedSsid: 'Dravel Vevaruri 4F2A' };
      const gets = [needed, needed, 'lost', { configured: true }];
      let puts = 0;
      await ctx.route('**/api/ap', (route) => {
        if (route.request().method() === 'PUT') {
          puts++;
          return route.abort('connectionreset');
        }
        const next = gets.length > 1 ? gets.shift() : gets[0];
        if (next === 'lost') return route.abort('connectionreset');
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(next) });
      });
      const w = await newPage(ctx, 'wizard');
      await w.goto(base + '/console/camera', { waitUntil: 'load' });
      check(await visible(w, "Name your Vevaruri's Wi-Fi"), 'a signed-in browser on the setup network sees the wizard on any console address');
      check((await w.inputValue('input[name=ssid]')) === 'Dravel Vevaruri 4F2A', 'the wizard fills in the suggested name');
      check((await w.locator('select[name=country] option').allTextContents()).includes('Germany (DE)'), 'countries are listed by name and code');
      await w.fill('input[name=wifiPassword]', 'flyfarflyhigh');
      await w.selectOption('select[name=country]', 'GB');
      await w.getByRole('button', { name: 'Save & restart Wi-Fi' }).click();
      check(await visible(w, 'Your new Wi-Fi details were not saved'), 'a lost answer with the unit still unconfigured says so');
      await w.getByRole('button', { name: 'Save & restart Wi-Fi' }).click();
      check(await visible(w, 'went off the air while saving'), 'a lost answer and a lost second check show the join card with the off-air note');
      check(puts === 2, `the wizard sent two saves (${puts})`);
      await w.getByRole('button', { name: 'I’ve rejoined — open the console' }).click();
      check(await shell(w), 'the rejoin check opens the console');
      await w.close();
      await ctx.close();
    }

    // 11b. No usable answer shows the no-answer card, and "Try again" asks
    //      again; a 401 from the check (the session expired) leads to sign-in.
    {
      const ctx = await newContext();
      await ctx.addCookies(await ctxA.cookies());
      const answers = ['lost', { configured: true }, 401];
      await ctx.route('**/api/ap', (route) => {
        const next = answers.length > 1 ? answers.shift() : answers[0];
        if (next === 'lost') return route.abort('connectionreset');
        if (next === 401) return route.fulfill({ status: 401, contentType: 'text/plain', body: 'authentication required\n' });
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(next) });
      });
      const n = await newPage(ctx, 'no answer');
      await n.goto(base + '/console/flight', { waitUntil: 'load' });
      check(await visible(n, "The Vevaruri didn't answer"), 'a check without an answer shows the no-answer card');
      await n.getByRole('button', { name: 'Try again' }).click();
      check(await shell(n), '"Try again" asks again and opens the console');
      // The session ends between the sign-in state (still signed in) and
      // the access-point check (401).
      let statusReads = 0;
      await ctx.route('**/api/auth/status', (route) =>
        ++statusReads === 1
          ? route.continue()
          : route.fulfill({ status: 200, contentType: 'application/json', body: '{"setupRequired":false,"authenticated":false,"name":""}' })
      );
      await n.reload({ waitUntil: 'load' });
      check(await visible(n, 'Enter the owner account to reach the console.'), 'a 401 from the check leads to the sign-in form');
      check(statusReads >= 2, `the sign-in state was read again after the 401 (${statusReads} reads)`);
      await n.close();
      await ctx.close();
    }

    // 12. Signing out shows the sign-in form.
    await shell(a);
    await a.getByRole('button', { name: 'Sign out' }).click();
    check(await visible(a, 'Enter the owner account to reach the console.'), 'Sign out shows the sign-in form');
    await ctxA.close();

    // 13. Three.js stays with the flight log page.
    check(modules.size > 0, `the console's modules were seen (${modules.size})`);
    const heavy = await modulesWithThree(modules);
    check(heavy.length === 0, `no console module carries the 3-D library ${JSON.stringify(heavy)}`);
  } finally {
    if (telemetryTimer) clearInterval(telemetryTimer);
    sock.close();
    await browser.close();
    await server.stop();
  }
  check(errors.length === 0, `no Content-Security-Policy violation or script error ${JSON.stringify(errors)}`);
  if (failures.length) {
    console.error(`${failures.length} check(s) failed`);
    process.exit(1);
  }
  console.log('all console checks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
