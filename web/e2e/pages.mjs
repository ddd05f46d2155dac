// Browser checks of the web app in a real headless Chromium: every page
// address boots without a Content-Security-Policy violation or a script
// error, deep links and the trailing-slash rule work, and an unknown console
// address shows the error page.
//
//   node e2e/pages.mjs --url http://127.0.0.1:8080
//   node e2e/pages.mjs --server path/to/program   (prints its port, or "ready <port>",
//                                                  and serves until stdin closes)
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { pages } from '../src/lib/pages.js';

const CHROMIUM = '/usr/bin/chromium';
const TIMEOUT_MS = 60000;
const MOUNT_TIMEOUT_MS = 60000;

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

async function startServer(program) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the server printed no port')), TIMEOUT_MS);
    // A bare port (the embedded app alone) or "ready <port>" (the whole
    // service); other lines come before it.
    lines.on('line', (l) => {
      const m = /^(?:ready )?(\d+)$/.exec(l.trim());
      if (!m) return;
      clearTimeout(timer);
      resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`the server ended with ${code}`)));
  });
  return {
    url: `http://127.0.0.1:${port}`,
    stop: () => {
      child.stdin.end();
      setTimeout(() => child.kill('SIGKILL'), 5000).unref();
    }
  };
}

const failures = [];
let notStarted = 0;
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
}

async function main() {
  let server = null;
  let base = arg('--url');
  if (!base) {
    const program = arg('--server');
    if (!program) throw new Error('usage: pages.mjs --url URL | --server PROGRAM');
    server = await startServer(program);
    base = server.url;
  }
  const args = ['--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  try {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });

    // Opens an address and waits until the app has mounted something.
    async function open(address) {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('console', (m) => {
        if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) errors.push(m.text());
      });
      const res = await page.goto(base + address, { waitUntil: 'load', timeout: TIMEOUT_MS });
      let mounted = true;
      try {
        await page.waitForFunction(
          () => {
            const root = document.querySelector('body > div[style="display: contents"]');
            return !!root && [...root.children].some((c) => c.tagName !== 'SCRIPT');
          },
          null,
          { timeout: MOUNT_TIMEOUT_MS }
        );
      } catch {
        mounted = false;
        console.log(`awaited the app to mount on ${address} for ${MOUNT_TIMEOUT_MS} ms`);
      }
      const violations = await page.evaluate(() => window.__violations);
      errors.push(...violations);
      check(mounted, `${address}: the app started ${mounted ? '' : JSON.stringify(errors)}`);
      if (!mounted && ++notStarted >= 3) throw new Error('the app does not start; stopping the checks');
      return { page, res, errors, mounted };
    }

    for (const { path } of pages) {
      const variants = path === '/' ? ['/'] : [path, path + '/'];
      for (const address of variants) {
        const { page, res, errors, mounted } = await open(address);
        if (!mounted) {
          await page.close();
          continue;
        }
        if (path === '/console') {
          await page.waitForURL('**/console/flight/', { timeout: TIMEOUT_MS });
        } else {
          const want = path === '/' ? '/' : path + '/';
          await page.waitForFunction((w) => location.pathname === w, want, { timeout: TIMEOUT_MS });
        }
        // Two painted frames after the address settled: what the page loads
        // at once has been asked for, and any policy violation reported.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        errors.push(...(await page.evaluate(() => window.__violations)));
        const heading = await page.locator('h1').first().textContent().catch(() => '');
        check(res?.status() === 200, `${address}: answered 200`);
        check(errors.length === 0, `${address}: no CSP violation or script error ${JSON.stringify(errors)}`);
        check(!/^\d{3}$/.test((heading ?? '').trim()), `${address}: not the error page (${(heading ?? '').trim()})`);
        await page.close();
      }
    }

    // An address outside the page table gets the app's own error page.
    {
      const { page, errors, mounted } = await open('/console/no-such-page');
      if (mounted) await page.waitForSelector('h1', { timeout: TIMEOUT_MS });
      const h1 = mounted ? (await page.locator('h1').first().textContent()).trim() : '';
      const p = mounted ? (await page.locator('p').first().textContent()).trim() : '';
      check(h1 === '404' && p === 'Not Found', `/console/no-such-page: error page "${h1}" "${p}"`);
      check(errors.length === 0, `/console/no-such-page: no script error ${JSON.stringify(errors)}`);
      await page.close();
    }

    // A link inside the app moves without a full reload and adds the slash.
    {
      const { page, mounted } = await open('/console/telemetry');
      if (mounted) {
        await page.evaluate(() => {
          window.__sameLoad = true;
          const a = document.createElement('a');
          a.href = '/console/system';
          a.textContent = 'go';
          a.id = 'go';
          document.body.appendChild(a);
        });
        await page.click('#go');
        await page.waitForURL('**/console/system/', { timeout: TIMEOUT_MS });
        check(await page.evaluate(() => window.__sameLoad === true), 'in-app link: no full reload, slash added');
      }
      await page.close();
    }
  } finally {
    await browser.close();
    server?.stop();
  }
  if (failures.length) {
    console.error(`${failures.length} check(s) failed`);
    process.exit(1);
  }
  console.log('all page checks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
