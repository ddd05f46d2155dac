// The Software group's two polls of "/api/update": after a check, until the
// check ends; after an install, until the Vevaruri reports its outcome.
//
// Both take `read` (resolving to a callApi-style result) and the timer
// functions, so tests drive them with fake timers.

export const POLL_MS = 2000;
export const CHECK_MAX_READS = 900;
export const INSTALL_MAX_READS = 90;

export const CHECK_REFUSED = 'Could not check for updates';
export const INSTALL_REFUSED = 'Could not start the installation';
export const READ_FAILED = 'Could not read the update state';
export const UNREACHABLE = 'Could not reach the Vevaruri';
export const INSTALLING =
  'Downloading and installing. This can take a minute — the page may go quiet and will come back on its own. Your Wi-Fi stays up the whole time; do not unplug the Vevaruri.';
export const INSTALL_SILENT =
  'The Vevaruri has not reported back yet. It is safe to leave it running — reopen this page in a minute to see which version it is on.';

export const nowRunning = (version) => `This Vevaruri is now running ${version}.`;

/** The sentence of a failed read of the update view. */
export const readFailure = (res) => (res.status === 0 ? UNREACHABLE : READ_FAILED);

/**
 * Whether the install has ended, judged from the view when it started and
 * a fresh view: the end sentence, or null while it is still going.
 * - a changed outcome note ends with it (a note gone: the running version);
 * - a changed installed version ends with it, even while `checking`;
 * - a message that no longer says "installing", while not checking, ends
 *   with that message. No message at all is no end: the new program starts
 *   with none right after the hand-over.
 */
export function installVerdict(before, view) {
  const outcome = view.outcome ?? '';
  if (outcome !== (before.outcome ?? '')) return outcome || nowRunning(view.installed);
  if (view.installed !== before.installed) return nowRunning(view.installed);
  const message = typeof view.message === 'string' ? view.message.trim() : '';
  if (!view.checking && message && !/installing/i.test(message)) return message;
  return null;
}

function poller({ read, setTimeout: later = globalThis.setTimeout, clearTimeout: cancel = globalThis.clearTimeout }, step) {
  let timer = null;
  let stopped = false;
  let reads = 0;
  const tick = async () => {
    timer = null;
    if (stopped) return;
    reads += 1;
    const res = await read();
    if (stopped) return;
    if (step(res, reads) === 'done') {
      stopped = true;
      return;
    }
    timer = later(tick, POLL_MS);
  };
  timer = later(tick, POLL_MS);
  return () => {
    stopped = true;
    if (timer !== null) cancel(timer);
    timer = null;
  };
}

/**
 * Re-reads every 2 s, at most 900 times, until `checking` is false.
 * Calls onView with each view read, onError with the sentence of a failed
 * read (null after a good one), onDone once at the end. Returns stop().
 */
export function pollCheck({ read, onView, onError, onDone, setTimeout, clearTimeout }) {
  return poller({ read, setTimeout, clearTimeout }, (res, reads) => {
    if (res.ok) {
      onError?.(null);
      onView?.(res.data);
      if (!res.data?.checking) {
        onDone?.();
        return 'done';
      }
    } else {
      onError?.(readFailure(res));
    }
    if (reads >= CHECK_MAX_READS) {
      onDone?.();
      return 'done';
    }
    return 'go';
  });
}

/**
 * Re-reads quietly every 2 s (failures ignored), at most 90 times, until
 * installVerdict ends it; onDone gets the sentence to show and the last
 * view read (null when none was). Returns stop().
 */
export function pollInstall({ read, before, onView, onDone, setTimeout, clearTimeout }) {
  let last = null;
  return poller({ read, setTimeout, clearTimeout }, (res, reads) => {
    if (res.ok && res.data) {
      last = res.data;
      onView?.(res.data);
      const verdict = installVerdict(before, res.data);
      if (verdict !== null) {
        onDone?.(verdict, last);
        return 'done';
      }
    }
    if (reads >= INSTALL_MAX_READS) {
      onDone?.(INSTALL_SILENT, last);
      return 'done';
    }
    return 'go';
  });
}
