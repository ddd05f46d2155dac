// What the browser checks share: the pass/fail log, waits that name what
// they awaited, and a headless Chromium that reports Content-Security-Policy
// violations and script errors.
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
export const STEP_TIMEOUT_MS = 60000;

export function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

export const failures = [];
export function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  return ok;
}

// finish ends a suite: the failed checks listed and exit status 1, else the
// line that says all of them passed.
export function finish(suite) {
  if (failures.length) {
    console.log(`\n${failures.length} check(s) failed:\n - ${failures.join('\n - ')}`);
    process.exit(1);
  }
  console.log(`\nall ${suite} checks passed`);
}

// Waits for a condition in the page; false (and the awaited thing named in
// the log) when it does not come.
export async function until(page, what, fn, a, timeout = STEP_TIMEOUT_MS) {
  try {
    await page.waitForFunction(fn, a, { timeout, polling: 100 });
    return true;
  } catch {
    console.log(`  waited ${timeout} ms for ${what} on ${page.url()}`);
    return false;
  }
}

// Waits for something outside the page (a file, an answer).
export async function eventually(what, fn, timeout = STEP_TIMEOUT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not yet
    }
    if (Date.now() > end) {
      console.log(`  waited ${timeout} ms for ${what}`);
      return null;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const visible = (page, text) =>
  page
    .getByText(text, { exact: false })
    .first()
    .waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS })
    .then(
      () => true,
      () => (console.log(`  waited for the text "${text}" on ${page.url()}`), false)
    );

// Presses a control that hides while nothing moves (the viewer's buttons,
// Flight View's bar) as a hand would: the pointer goes onto it, which shows
// the controls; once `shown` holds in the page, a small movement starts the
// hide timer afresh and the press follows at once, on the same spot. The
// timer's seconds then cover one step, however long the steps before it
// took. `control` is a locator that finds the control while it is hidden.
export async function pressShown(page, control, shown, what) {
  await control.waitFor({ state: 'attached', timeout: STEP_TIMEOUT_MS });
  await control.scrollIntoViewIfNeeded({ timeout: STEP_TIMEOUT_MS });
  const box = await control.boundingBox({ timeout: STEP_TIMEOUT_MS });
  if (!box) throw new Error(`${what}: no box to press`);
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  if (!(await until(page, `the controls to show for ${what}`, shown))) throw new Error(`${what}: the controls never showed`);
  await page.mouse.move(x + 1, y);
  await page.mouse.down();
  await page.mouse.up();
}

// Presses one of Flight View's bar buttons by its label.
export const pressBar = (page, label) =>
  pressShown(
    page,
    page.locator(`[data-bar] button[aria-label="${label}"]`),
    () => !!document.querySelector('[data-bar]:not(.hidden)'),
    `"${label}"`
  );

export async function launchChromium() {
  const args = ['--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// Every page opened through watchPage reports violations and script errors
// into `errors`, and the app modules it loads into `modules`.
export async function reportViolations(ctx) {
  await ctx.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
}

export function watchPage(page, name, errors, modules) {
  page.on('response', (r) => {
    if (modules && /\/_app\/.*\.js$/.test(new URL(r.url()).pathname)) modules.add(r.url());
  });
  page.on('pageerror', (e) => errors.push(`${name}: ${e}`));
  page.on('console', (m) => {
    // A refused call is the browser's own console line, not a script error.
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(`${name}: ${m.text()}`);
  });
  return page;
}

// The modules among `modules` that carry the 3-D library.
export async function modulesWithThree(modules) {
  const heavy = [];
  for (const m of modules) {
    const text = await (await fetch(m)).text().catch(() => '');
    if (/__THREE__|THREE\.WebGLRenderer/.test(text)) heavy.push(m);
  }
  return heavy;
}

// Creates the owner account on a fresh service; resolves the session id.
export async function ownerSession(base, name = 'pilot', password = 'correct horse battery') {
  const setup = await fetch(base + '/api/auth/setup', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name, password })
  });
  if (!setup.ok) throw new Error(`setup: ${setup.status} ${(await setup.text()).trim()}`);
  const sid = /dravel_sid=([^;]+)/.exec(setup.headers.get('set-cookie') ?? '')?.[1];
  if (!sid) throw new Error('setup gave no session cookie');
  return sid;
}

// The page's form controls and buttons that have no accessible name, as the
// browser's accessibility tree computes it: "role <tag attributes>" each.
const NAMED_ROLES = new Set(['button', 'checkbox', 'combobox', 'link', 'listbox', 'menuitem', 'radio', 'searchbox', 'slider', 'spinbutton', 'switch', 'tab', 'textbox']);
export async function namelessControls(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const nameless = [];
    for (const n of nodes) {
      if (n.ignored || !NAMED_ROLES.has(n.role?.value) || String(n.name?.value ?? '').trim() !== '') continue;
      let what = '';
      if (n.backendDOMNodeId) {
        const { node } = await cdp.send('DOM.describeNode', { backendNodeId: n.backendDOMNodeId });
        const attrs = node.attributes ?? [];
        what = `<${node.localName}${attrs.map((v, i) => (i % 2 ? `="${v}"` : ` ${v}`)).join('')}>`;
      }
      nameless.push(`${n.role.value} ${what}`);
    }
    return nameless;
  } finally {
    await cdp.detach();
  }
}
