// The Media Library in a real headless Chromium against the real control
// service (dravel_serve), with ffmpeg-made recordings in its captures
// directory:
//   - the list, newest first, and every thumbnail shown although the
//     service makes one at a time and answers 503 to the others meanwhile;
//   - a recording opened and sought from "?file=&t=", and the notice for a
//     "?file=" that is gone;
//   - a clip request marked with the Out handle and sent from the player,
//     the CSV downloaded and checked, then approve → done → clear;
//   - a row's play button, Tab from the video to "Request clip" and
//     Shift+Tab back without leaving the player, and Escape; a clip
//     asked for by the keyboard alone, stored in whole milliseconds; a
//     "/api/buffer" that answers 404;
//   - a recording deleted (its file gone), names with a space and "#"
//     throughout;
//   - no Content-Security-Policy violation and no script error;
//   - screenshots go to --shots.
//
//   node e2e/media.mjs --server path/to/dravel_serve [--shots DIR]
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { arg, check, until, eventually, visible, launchChromium, reportViolations, watchPage, ownerSession, finish } from './checks.mjs';

const LENGTH_S = 6;
// Oldest first; the page lists them the other way round.
const NAMES = [
  'dravel-20260801-090000.mp4',
  'dravel-20260801-100000.mp4',
  'dravel-20260801-110000 #2.mp4',
  'dravel-20260801-120000.mp4'
];
const GONE = 'dravel-20260701-080000.mp4';

function makeRecordings(dir) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'dravel_media.'));
  const src = path.join(tmp, 'src.mp4');
  execFileSync('ffmpeg', [
    '-nostdin', '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=15:duration=${LENGTH_S}`,
    '-c:v', 'libvpx-vp9', '-b:v', '300k', '-deadline', 'realtime', '-cpu-used', '8', '-pix_fmt', 'yuv420p',
    '-movflags', '+faststart', src
  ], { timeout: 120000 });
  const t0 = Date.UTC(2026, 7, 1, 9, 0, 0) / 1000;
  NAMES.forEach((n, i) => {
    const p = path.join(dir, n);
    copyFileSync(src, p);
    utimesSync(p, t0 + i * 3600, t0 + i * 3600);
  });
  rmSync(tmp, { recursive: true, force: true });
}

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  if (!program) throw new Error('usage: media.mjs --server PROGRAM [--shots DIR]');
  const server = await startServer(program, ['--no-feed']);
  const base = server.url;
  const captures = server.captures || path.join(server.root, 'data', 'captures');
  mkdirSync(captures, { recursive: true });
  makeRecordings(captures);

  const sid = await ownerSession(base);
  const api = (p, init = {}) => fetch(base + p, { ...init, headers: { ...(init.headers ?? {}), cookie: 'dravel_sid=' + sid } });

  const browser = await launchChromium();
  const errors = [];
  const dialogs = [];
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    await reportViolations(ctx);
    await ctx.addCookies([{ name: 'dravel_sid', value: sid, url: base }]);
    const page = watchPage(await ctx.newPage(), 'media', errors);
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.accept();
    });
    const thumbAnswers = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/recordings/thumb/')) thumbAnswers.push(r.status());
    });

    // 1. The list, newest first, and every thumbnail.
    await page.goto(base + '/console/media', { waitUntil: 'load' });
    const newestFirst = [...NAMES].reverse();
    check(
      await until(
        page,
        'four recordings listed newest first',
        (want) => JSON.stringify([...document.querySelectorAll('li.rec')].map((li) => li.dataset.name)) === JSON.stringify(want),
        newestFirst
      ),
      'the recordings are listed newest first'
    );
    // Thumbnails load as they come near the view: bring the whole list in.
    await page.locator('li.rec').last().scrollIntoViewIfNeeded();
    check(
      await until(page, 'every thumbnail shown', () => {
        const t = [...document.querySelectorAll('li.rec [data-thumb]')];
        return t.length === 4 && t.every((e) => e.dataset.thumb === 'shown' && e.querySelector('img')?.naturalWidth > 0);
      }),
      `all four thumbnails appear (answers: ${thumbAnswers.join(' ')}; states: ${await page.evaluate(() =>
        [...document.querySelectorAll('li.rec [data-thumb]')].map((e) => e.dataset.thumb + ':' + (e.querySelector('img')?.naturalWidth ?? '-')).join(' ')
      )})`
    );
    check(thumbAnswers.includes(503), 'the service did answer 503 to some thumbnails (so the retry was exercised)');
    check(await visible(page, 'Never auto-deleted'), 'the retention badge shows');
    check(await visible(page, 'No clip requests yet.'), 'no clip requests yet');
    await page.screenshot({ path: path.join(shots, 'media-library.png'), fullPage: true });

    // 2. "?file=" of a recording that is gone: the notice and no player.
    await page.goto(`${base}/console/media?file=${encodeURIComponent(GONE)}&t=2`, { waitUntil: 'load' });
    check(await visible(page, 'The Flight Log pointed at the named recording'), 'a gone recording shows the notice');
    check((await page.locator('[data-testid=player]').count()) === 0, 'and opens no player');

    // 3. "?file=&t=": the player opens there, at the moment.
    const target = NAMES[2];
    await page.goto(`${base}/console/media?file=${encodeURIComponent(target)}&t=3`, { waitUntil: 'load' });
    check(
      await until(page, 'the video at 3 s', () => {
        const v = document.querySelector('[data-testid=player] video');
        return !!v && v.readyState >= 1 && Math.abs(v.currentTime - 3) < 1.5;
      }),
      'the recording opens and seeks to t'
    );
    check(await visible(page, `Out 00:0${LENGTH_S}.000`), 'the Out mark starts at the length');

    // 4. Drag Out to the middle of the bar and ask for the clip.
    const bar = await page.getByTestId('timeline').boundingBox();
    const out = await page.getByRole('slider', { name: 'Out' }).boundingBox();
    await page.mouse.move(out.x + out.width / 2, out.y + out.height / 2);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2, { steps: 5 });
    await page.mouse.up();
    check(
      await until(page, 'Out near 3 s', () => /Out 00:0(2\.9|3\.0)\d\d/.test(document.querySelector('[data-testid=marks]')?.textContent ?? '')),
      `the Out handle drags to the middle (${await page.getByTestId('marks').textContent()})`
    );
    await page.locator('[data-testid=player] form input').nth(0).fill('Ana');
    await page.locator('[data-testid=player] form input').nth(1).fill('@ana');
    await page.locator('[data-testid=player] form input').nth(2).fill('the dive, low pass');
    await page.screenshot({ path: path.join(shots, 'media-player.png') });
    await page.getByRole('button', { name: 'Request clip' }).click();
    check(await until(page, 'the player closed', () => !document.querySelector('[data-testid=player]')), 'a sent request closes the player');
    const clip = await eventually('the request stored', async () => (await (await api('/api/clips')).json())[0]);
    check(
      clip && clip.file === target && clip.inSec === 0 && Math.abs(clip.outSec - 3) < 0.1 && clip.requester === 'Ana' && clip.source === 'pilot',
      `the request is stored as marked (${JSON.stringify(clip)})`
    );
    check(await visible(page, `00:00.000 → 00:0${clip.outSec >= 3 ? 3 : 2}.`), 'the request is listed with its times');
    check(await visible(page, 'Next: send this shot to your PC →'), 'the next bar counts one shot');

    await page.screenshot({ path: path.join(shots, 'media-requests.png'), fullPage: true });

    // 5. The CSV.
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('csv').click()]);
    const csv = readFileSync(await download.path(), 'utf8');
    const rows = csv.trim().split('\n');
    check(download.suggestedFilename() === 'dravel-cutlist.csv', `the CSV is saved as dravel-cutlist.csv (${download.suggestedFilename()})`);
    check(rows[0].startsWith('recording,in_tc,out_tc,in_sec,out_sec,duration_sec,requester'), 'the CSV has its header');
    check(
      rows.length === 2 && rows[1].startsWith(`${target},00:00:00.000,`) && rows[1].includes(`,${clip.outSec.toFixed(3)},Ana,'@ana,"the dive, low pass",pending`),
      `the CSV row is the request (${rows[1]})`
    );

    // 6. Approve → done → clear.
    const row = page.locator(`[data-clip="${clip.id}"]`);
    await row.getByRole('button', { name: 'Approve' }).click();
    check(await until(page, 'the badge "approved"', (id) => document.querySelector(`[data-clip="${id}"]`)?.textContent.includes('approved'), clip.id), 'approve');
    check((await row.getByRole('button', { name: 'Approve' }).count()) === 0, 'an approved request offers no Approve');
    await row.getByRole('button', { name: 'Done' }).click();
    check(await visible(page, 'Clear 1 completed request'), 'done offers the clear button');
    check(!(await page.getByText('Next: send').count()), 'nothing is owed once done');
    await page.getByRole('button', { name: 'Clear 1 completed request' }).click();
    check(await visible(page, 'No clip requests yet.'), 'clear empties the list');
    check(dialogs.some((m) => m.startsWith('Clear 1 finished request (done and rejected)?')), 'clear asked first');
    check((await (await api('/api/clips')).json()).length === 0, 'the service holds no request');

    // 7. A row's play button opens the player; the keyboard reaches every
    // control in it, from the video on; Escape closes it.
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.getByRole('button', { name: 'Play ' + NAMES[0] }).click();
    check(await until(page, 'the player', () => !!document.querySelector('[data-testid=player] video')), 'a row opens the player');
    check(
      await until(page, 'the recording\'s length known, "Request clip" enabled', () => {
        const v = document.querySelector('[data-testid=player] video');
        const send = [...document.querySelectorAll('[data-testid=player] button')].find((b) => b.textContent.trim() === 'Request clip');
        return !!v && v.readyState >= 1 && !!send && !send.disabled;
      }),
      'the player is ready to ask for a clip'
    );
    const focusAt = () =>
      page.evaluate(() => {
        const a = document.activeElement;
        return { inside: !!document.querySelector('[data-testid=player] [role=dialog]')?.contains(a), what: a?.tagName === 'VIDEO' ? 'video' : (a?.getAttribute('aria-label') || a?.textContent.trim() || a?.tagName || '').slice(0, 24) };
      });
    // Presses `key` until the focus is on `goal`, at most 15 times, and
    // not once outside the player: whether it got there, and the stops.
    const walk = async (key, goal) => {
      const stops = [];
      for (let i = 0; i < 15; i++) {
        await page.keyboard.press(key);
        const at = await focusAt();
        stops.push(at.inside ? at.what : `outside the player: ${at.what}`);
        if (!at.inside || at.what === goal) return { stops, reached: at.inside };
      }
      return { stops, reached: false };
    };
    await page.locator('[data-testid=player] video').focus();
    const ahead = await walk('Tab', 'Request clip');
    check(ahead.reached, `Tab from the video reaches "Request clip" inside the player (${ahead.stops.join(' → ')})`);
    const back = await walk('Shift+Tab', 'video');
    check(back.reached, `Shift+Tab goes back to the video inside the player (${back.stops.join(' → ')})`);
    // Chromium's own video controls keep Escape (it never reaches the
    // page while they hold the focus): Escape is pressed from the player's
    // own next control.
    const onward = await walk('Tab', 'In');
    check(onward.reached, `Tab from the video reaches the In handle (${onward.stops.join(' → ')})`);
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.keyboard.press('Escape');
    check(await until(page, 'the player closed', () => !document.querySelector('[data-testid=player]')), 'Escape closes the player');

    // A clip asked for by the keyboard alone: In three steps right, Out
    // three steps left, sent with Enter; stored as marked, in whole
    // milliseconds (three decimals at most, no sum of tenths).
    await page.getByRole('button', { name: 'Play ' + NAMES[0] }).focus();
    await page.keyboard.press('Enter');
    const ready = await until(page, 'the player ready by the keyboard', () => {
      const v = document.querySelector('[data-testid=player] video');
      return !!v && v.readyState >= 1 && /Out 00:0\d\.\d{3}/.test(document.querySelector('[data-testid=marks]')?.textContent ?? '');
    });
    if (check(ready, 'Enter on a row\'s play button opens the player')) {
      const before = (await (await api('/api/clips')).json()).length;
      const toIn = await walk('Tab', 'In');
      for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
      const toOut = await walk('Tab', 'Out');
      for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowLeft');
      const marks = await page.getByTestId('marks').textContent();
      const toSend = await walk('Tab', 'Request clip');
      check(toIn.reached && toOut.reached && toSend.reached, `the keyboard reaches In, Out and "Request clip" (${[...toIn.stops, ...toOut.stops, ...toSend.stops].join(' → ')})`);
      await page.keyboard.press('Enter');
      const stored = await eventually('the keyboard request stored', async () => {
        const list = await (await api('/api/clips')).json();
        return list.length > before ? list.find((c) => c.file === NAMES[0]) : null;
      });
      const decimals = (v) => (String(v).split('.')[1] ?? '').length;
      check(
        !!stored && stored.inSec === 0.3 && decimals(stored.inSec) <= 3 && decimals(stored.outSec) <= 3 && stored.outSec > 5 && stored.outSec < LENGTH_S,
        `a clip marked by the keyboard is stored in whole milliseconds (marks "${marks}", stored ${JSON.stringify(stored && { inSec: stored.inSec, outSec: stored.outSec })})`
      );
    }

    // 8. A buffer route that answers 404: the place is named, not offered.
    await page.route('**/api/buffer', (r) => r.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' }));
    await page.goto(base + '/console/media', { waitUntil: 'load' });
    check(await visible(page, 'it is still set to memory'), 'without the buffer route the location is named, not offered');
    check((await page.locator('input[name=buffer-location]').count()) === 0, 'and no choice is offered');
    await page.unroute('**/api/buffer');

    // 9. Delete a recording.
    const victim = NAMES[2];
    await page.locator(`li.rec[data-name="${victim}"]`).getByRole('button', { name: 'Delete' }).click();
    check(await until(page, 'the row gone', (n) => ![...document.querySelectorAll('li.rec')].some((li) => li.dataset.name === n), victim), 'the deleted row goes');
    check(dialogs.includes(`Delete ${victim} for good? This cannot be undone.`), 'delete asked first');
    check(!existsSync(path.join(captures, victim)), 'the recording file is gone');
    await page.screenshot({ path: path.join(shots, 'media-after.png'), fullPage: true });

    check(errors.length === 0, `no script error or policy violation ${errors.length ? JSON.stringify(errors) : ''}`);
  } finally {
    await browser.close();
    await server.stop();
  }
  finish('media library');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
