// The Post & Delivery page in a real headless Chromium against the real
// control service (dravel_serve --cards: the card tools' stand-in first on
// PATH), with clip requests made through "/api/clips":
//   - one card is chosen by itself; with two, none is, and the write waits
//     for a choice;
//   - a write puts the delivery under "DRAVEL/" on the stand-in card and
//     shows the message and the shot report;
//   - a write whose answer is lost (the request aborted) keeps "Do not
//     remove the card." and the button, and says what happened; a refused
//     write and a failed search show the answer;
//   - the shot list and the list with GyroFlow projects download under the
//     answer's file name; the footage folder is remembered across a reload;
//   - no Content-Security-Policy violation and no script error;
//   - screenshots go to --shots.
//
//   node e2e/delivery.mjs --server path/to/dravel_serve [--shots DIR]
import { mkdirSync, writeFileSync, readdirSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { startServer } from './serve.mjs';
import { arg, check, until, visible, launchChromium, reportViolations, watchPage, ownerSession, STEP_TIMEOUT_MS, finish } from './checks.mjs';

const RECORDING = 'dravel-20260801-101530-test.mp4';
const FOLDER = 'D:\\Shoots\\2026-08-01';

// A removable disk with one partition, as lsblk lists it.
function partitionCard(disk, label, uuid, sizeGB) {
  const size = Math.round(sizeGB * 2 ** 30);
  return {
    name: disk,
    size,
    rm: true,
    type: 'disk',
    fstype: null,
    label: null,
    uuid: null,
    mountpoint: null,
    children: [{ name: disk + '1', size, rm: false, type: 'part', fstype: 'exfat', label, uuid, mountpoint: null }]
  };
}

// The names inside a ZIP (Python's zipfile; Debian's python3 is there for the build).
function zipNames(file) {
  const r = spawnSync('python3', ['-c', 'import sys, zipfile; print("\\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))', file], { encoding: 'utf8' });
  if (r.status !== 0) return null;
  return r.stdout.split('\n').filter(Boolean);
}

// Every file under a folder, relative to it.
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)));
}

async function main() {
  const shots = path.resolve(arg('--shots') ?? path.join(process.cwd(), '..', 'build', 'browser'));
  mkdirSync(shots, { recursive: true });
  const program = arg('--server');
  if (!program) throw new Error('usage: delivery.mjs --server PROGRAM [--shots DIR]');
  // No live feed: the card write never runs while the picture is recorded.
  const server = await startServer(program, ['--no-feed', '--cards']);
  const base = server.url;
  if (!server.cards) throw new Error('dravel_serve gave no card stand-in folder ("cards <dir>")');
  const listing = (cards) => writeFileSync(path.join(server.cards, 'lsblk.json'), JSON.stringify({ blockdevices: cards }));
  const cardDir = (name) => {
    const d = path.join(server.cards, 'cards', name);
    mkdirSync(d, { recursive: true });
    return d;
  };

  const sid = await ownerSession(base);
  const api = (p, init = {}) =>
    fetch(base + p, { ...init, headers: { cookie: 'dravel_sid=' + sid, origin: base, 'content-type': 'application/json', ...(init.headers ?? {}) } });

  // Two shots owed, one finished (not counted).
  for (const [inSec, outSec, requester] of [
    [2, 6.5, 'Anna K.'],
    [10, 14, 'Ben'],
    [20, 22, 'Cleo']
  ]) {
    const r = await api('/api/clips', { method: 'POST', body: JSON.stringify({ file: RECORDING, inSec, outSec, note: 'the lake pass', requester, contact: '' }) });
    if (!r.ok) throw new Error(`clip request: ${r.status} ${(await r.text()).trim()}`);
    if (requester === 'Cleo') {
      const { id } = await r.json();
      await api('/api/clips/' + id, { method: 'PATCH', body: JSON.stringify({ status: 'done' }) });
    }
  }

  // One card in a reader, with footage on it.
  listing([partitionCard('sdb', 'DJI', '1A2B-3C4D', 59.5)]);
  const sdb = cardDir('sdb1');
  mkdirSync(path.join(sdb, 'DCIM', '100MEDIA'), { recursive: true });
  writeFileSync(path.join(sdb, 'DCIM', '100MEDIA', 'DJI_0001.MP4'), 'not really a video');

  const browser = await launchChromium();
  const errors = [];
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  await ctx.addCookies([{ name: 'dravel_sid', value: sid, url: base }]);
  await reportViolations(ctx);
  const page = watchPage(await ctx.newPage(), 'delivery', errors);
  const writeButton = page.locator('button[data-button="write"]');
  const buttonText = () => writeButton.textContent().then((t) => t.trim());

  try {
    // 1. One card: chosen by itself; the button counts the owed shots.
    await page.goto(base + '/console/delivery', { waitUntil: 'load' });
    check(await visible(page, '2 shots still owed'), 'the page counts two owed shots (the done one left out)');
    check(await visible(page, 'Footage on it: DJI_0001.MP4'), 'the card shows the footage seen on it');
    check(await until(page, 'the single card checked', () => document.querySelector('input[data-card="sdb1"]')?.checked === true), 'a single card is chosen by itself');
    check(await until(page, 'the write button to read "2 shots → DJI"', () => document.querySelector('button[data-button="write"]')?.textContent.trim() === '2 shots → DJI'), 'the write button names the count and the card');
    check(await writeButton.isEnabled(), 'the write button can be pressed');

    // 2. A lost answer: the request is aborted on its way.
    let sent = null;
    await page.route('**/api/cards/write', (route) => {
      sent = route.request().postDataJSON();
      return route.abort('connectionreset');
    });
    await writeButton.click();
    check(await visible(page, 'The Vevaruri stopped answering, so it cannot say whether the card was finished.'), 'a lost answer says the Vevaruri cannot tell');
    check(await visible(page, 'Do not remove the card.'), 'a lost answer keeps "Do not remove the card."');
    check(await until(page, 'the write button enabled again', () => !document.querySelector('button[data-button="write"]')?.disabled), 'after a lost answer the button stays enabled');
    await page.unroute('**/api/cards/write');
    check(
      JSON.stringify(sent) === JSON.stringify({ card: 'sdb1', footageRoot: '', includeFlightLog: false }),
      `the write names the card, no folder and no flight log (${JSON.stringify(sent)})`
    );

    // 3. The write: files under "DRAVEL/" on the card, the message, the report.
    await writeButton.click();
    check(await visible(page, 'Written and checked. Safe to remove the card. Now put the card in your PC'), 'the success message and what to do next');
    check(await visible(page, '0 of 2 shots are on this card.'), 'the shot report counts both owed shots');
    // The card holds no footage of the recording's flight: both belong elsewhere.
    check(await visible(page, '2 belong to a flight from a different card — write that card too.'), 'the shot report says where the shots are');
    check(await until(page, 'the button to read "Written to DJI" and be disabled', () => {
      const b = document.querySelector('button[data-button="write"]');
      return b?.textContent.trim() === 'Written to DJI' && b.disabled;
    }), 'after success the button reads "Written to DJI" and is disabled');
    check((await page.getByText('Do not remove the card.').count()) === 0, '"Do not remove the card." is gone after success');
    const onCard = filesUnder(path.join(sdb, 'DRAVEL'));
    check(
      onCard.some((f) => /^dravel-cutlist-\d{8}-\d{4}\/dravel-cutlist\.csv$/.test(f)) && onCard.some((f) => f.endsWith('/README.txt')),
      `the cut list and README land under "DRAVEL/" on the card (${onCard.join(', ') || 'nothing'})`
    );
    const csv = onCard.find((f) => f.endsWith('dravel-cutlist.csv'));
    check(!!csv && readFileSync(path.join(sdb, 'DRAVEL', csv), 'utf8').includes('Anna K.'), 'the cut list on the card holds the requests');
    await page.screenshot({ path: path.join(shots, 'delivery-written.png'), fullPage: true });

    // 4. Two cards: none chosen, the write waits for a choice; choosing one
    // clears the last result.
    listing([partitionCard('sdb', 'DJI', '1A2B-3C4D', 59.5), partitionCard('sdc', 'SPARE', '5E6F-7A8B', 29.7)]);
    cardDir('sdc1');
    await page.reload({ waitUntil: 'load' });
    check(await until(page, 'two card radios', () => document.querySelectorAll('input[data-card]').length === 2), 'both cards are listed');
    check((await page.locator('input[data-card]:checked').count()) === 0, 'with two cards none is chosen');
    check(await writeButton.isDisabled(), 'the write button waits for a choice');
    check(await visible(page, 'No footage files seen on this card — make sure it is the right one.'), 'the empty card is flagged');
    await page.locator('input[data-card="sdc1"]').check();
    check(await until(page, 'the button to read "2 shots → SPARE"', () => document.querySelector('button[data-button="write"]')?.textContent.trim() === '2 shots → SPARE'), 'choosing a card names it on the button');
    // A refusal is shown as the answer's text, and the card may be removed.
    const failMount = path.join(server.cards, 'fail-mount');
    writeFileSync(failMount, '');
    await writeButton.click();
    check(await visible(page, 'The card could not be opened for writing: '), 'a refused write shows the answer');
    check((await page.getByText('Do not remove the card.').count()) === 0 && (await writeButton.isEnabled()), 'after a refusal the card may go and the button is enabled');
    rmSync(failMount);

    // 5. The shot list as a download, under the answer's file name.
    const [listDownload] = await Promise.all([page.waitForEvent('download', { timeout: STEP_TIMEOUT_MS }), page.locator('button[data-button="list"]').click()]);
    const listName = listDownload.suggestedFilename();
    check(/^dravel-cutlist-\d{8}-\d{4}\.zip$/.test(listName), `the shot list is saved under the answer's file name (${listName})`);
    const listFile = path.join(shots, 'delivery-' + listName);
    await listDownload.saveAs(listFile);
    const listEntries = zipNames(listFile) ?? [];
    check(listEntries.some((n) => n.endsWith('/dravel-cutlist.csv')) && !listEntries.some((n) => n.includes('projects/')), `the shot list holds the cut list and no projects (${listEntries.join(', ')})`);
    check(await visible(page, `Downloaded ${listName}. Open the Dravel Batch Exporter and point it at this file.`), 'the page says what was downloaded');

    // 6. With GyroFlow projects: the folder is remembered across a reload.
    await page.getByRole('switch', { name: 'Also make GyroFlow project files' }).click();
    const projectsButton = page.locator('button[data-button="projects"]');
    check(await projectsButton.isDisabled(), '"Download list + projects" waits for a folder');
    const field = page.getByPlaceholder('D:\\Shoots\\2026-07-25', { exact: true });
    await field.fill(FOLDER);
    await field.press('Enter');
    const [projDownload] = await Promise.all([page.waitForEvent('download', { timeout: STEP_TIMEOUT_MS }), projectsButton.click()]);
    const projName = projDownload.suggestedFilename();
    const projFile = path.join(shots, 'delivery-projects-' + projName);
    await projDownload.saveAs(projFile);
    const projEntries = zipNames(projFile) ?? [];
    check(projEntries.filter((n) => /\/projects\/.*\.gyroflow$/.test(n)).length === 2, `the list with projects holds one GyroFlow project per owed shot (${projEntries.join(', ')})`);
    check(await visible(page, `Downloaded ${projName}. The projects folder inside it opens in GyroFlow.`), 'the page says the projects open in GyroFlow');
    await page.screenshot({ path: path.join(shots, 'delivery-downloads.png'), fullPage: true });
    await page.reload({ waitUntil: 'load' });
    await page.getByRole('switch', { name: 'Also make GyroFlow project files' }).click();
    check(
      await until(page, 'the folder field to hold the remembered folder', (v) => document.querySelector('input.mono')?.value === v, FOLDER),
      'the footage folder is remembered across a reload'
    );
    check((await page.evaluate(() => localStorage.getItem('dravel-footage-root'))) === FOLDER, 'it is kept under "dravel-footage-root"');

    // 7. No card at all.
    listing([]);
    await page.getByRole('button', { name: 'Look again' }).click();
    check(await visible(page, 'No removable card found'), 'with no card the page says so');
    writeFileSync(path.join(server.cards, 'fail-lsblk'), '');
    await page.getByRole('button', { name: 'Look again' }).click();
    check(await visible(page, 'could not look for removable cards on this Vevaruri'), 'a failed search shows the answer');

    check(errors.length === 0, `no CSP violation and no script error${errors.length ? ': ' + errors.join(' | ') : ''}`);
  } finally {
    await browser.close();
    await server.stop();
  }
  finish('delivery');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
