// Calls to the server's "/api/" routes, as every page makes them: same
// origin, cookies travel by themselves, JSON bodies with a JSON content
// type, files as the raw body. A refused answer becomes its trimmed text or
// the page's own sentence; a call that does not complete becomes the
// page's sentence about the connection.
import { failureText } from './util.js';

export const CANNOT_REACH_VEVARURI = 'Could not reach the Vevaruri';
export const SOMETHING_WENT_WRONG = 'Something went wrong';

/**
 * @param {string} path  "/api/..."
 * @param {{
 *   method?: string,
 *   json?: unknown,
 *   body?: BodyInit,
 *   read?: 'json' | 'text' | 'blob' | 'none',
 *   fallback?: string,
 *   unreachable?: string,
 *   fetch?: Function
 * }} [opts]
 * @returns {Promise<{ok: true, status: number, data: any} | {ok: false, status: number, message: string}>}
 */
export async function callApi(path, opts = {}) {
  const doFetch = opts.fetch ?? globalThis.fetch;
  const init = { method: opts.method ?? (opts.json !== undefined || opts.body !== undefined ? 'POST' : 'GET') };
  if (opts.json !== undefined) {
    init.headers = { 'content-type': 'application/json' };
    init.body = JSON.stringify(opts.json);
  } else if (opts.body !== undefined) {
    init.body = opts.body;
  }
  let res;
  try {
    res = await doFetch(path, init);
  } catch {
    return { ok: false, status: 0, message: opts.unreachable ?? CANNOT_REACH_VEVARURI };
  }
  if (!res.ok) {
    return { ok: false, status: res.status, message: await failureText(res, opts.fallback ?? SOMETHING_WENT_WRONG) };
  }
  const read = opts.read ?? 'json';
  try {
    let data = null;
    if (read === 'json') data = await res.json();
    else if (read === 'text') data = await res.text();
    else if (read === 'blob') data = await res.blob();
    return { ok: true, status: res.status, data };
  } catch {
    return { ok: false, status: res.status, message: opts.unreachable ?? CANNOT_REACH_VEVARURI };
  }
}
