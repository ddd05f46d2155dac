// Starts testing/serve's dravel_serve (the real control service on a
// temporary root beside the stand-in media server) for a browser check and
// reads what it prints: "captures <dir>", "media <port>", "medialog <file>",
// "telemetry <port>", "root <path>", "cards <dir>" (with --cards: the card
// stand-in's state folder) and, last, "ready <port>".
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

export const START_TIMEOUT_MS = 90000;

/**
 * @param {string} program
 * @param {string[]} [args]
 * @returns {Promise<{url: string, media: string, telemetryPort: number, root: string, captures: string, cards: string, mediaLog: () => string, stop: () => Promise<void>}>}
 */
export async function startServer(program, args = []) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const seen = { media: 0, telemetry: 0, root: '', captures: '', medialog: '', cards: '' };
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('dravel_serve did not print "ready <port>"')), START_TIMEOUT_MS);
    lines.on('line', (l) => {
      const m = /^(ready|media|medialog|telemetry|root|captures|cards) (.+)$/.exec(l.trim());
      if (!m) return;
      if (m[1] === 'root' || m[1] === 'captures' || m[1] === 'medialog' || m[1] === 'cards') seen[m[1]] = m[2];
      else if (m[1] !== 'ready') seen[m[1]] = Number(m[2]);
      else {
        clearTimeout(timer);
        resolve(Number(m[2]));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`dravel_serve ended with ${code} before it was ready`));
    });
  });
  return {
    url: `http://127.0.0.1:${port}`,
    media: seen.media ? `http://127.0.0.1:${seen.media}` : '',
    telemetryPort: seen.telemetry,
    root: seen.root,
    captures: seen.captures,
    cards: seen.cards,
    // The stand-in's log so far (empty when not known).
    mediaLog: () => {
      try {
        return seen.medialog ? readFileSync(seen.medialog, 'utf8') : '';
      } catch {
        return '';
      }
    },
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        const kill = setTimeout(() => child.kill('SIGKILL'), 20000);
        child.once('exit', () => {
          clearTimeout(kill);
          resolve();
        });
        child.stdin.end();
      })
  };
}
