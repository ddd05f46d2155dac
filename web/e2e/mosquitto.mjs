// One mosquitto on a free loopback port for a browser check, anonymous
// clients allowed; stopped with a kill, which it cannot miss right after
// it starts.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';

const START_TIMEOUT_MS = 60000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** @returns {Promise<{port: number, url: string, stop: () => void}>} */
export async function startMosquitto() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'dravel_mqtt.'));
  // mosquitto started as root drops to its own user, which must read here.
  chmodSync(dir, 0o755);
  const conf = path.join(dir, 'mosquitto.conf');
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    writeFileSync(conf, `per_listener_settings false\nlog_dest stderr\nlog_type all\nlistener ${port} 127.0.0.1\nallow_anonymous true\n`, { mode: 0o644 });
    const child = spawn('mosquitto', ['-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
    let seen = '';
    const up = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), START_TIMEOUT_MS);
      child.stderr.on('data', (d) => {
        seen += d;
        if (seen.includes(' running')) {
          clearTimeout(timer);
          resolve(true);
        }
      });
      child.once('exit', () => {
        clearTimeout(timer);
        resolve(false);
      });
    });
    if (up) {
      child.stderr.resume();
      return {
        port,
        url: `tcp://127.0.0.1:${port}`,
        stop: () => {
          if (child.exitCode === null) child.kill('SIGKILL');
          rmSync(dir, { recursive: true, force: true });
        }
      };
    }
    if (child.exitCode === null) child.kill('SIGKILL');
    if (!seen.includes('in use')) {
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`mosquitto did not start on port ${port}: ${seen}`);
    }
  }
  rmSync(dir, { recursive: true, force: true });
  throw new Error('mosquitto found no free port');
}
