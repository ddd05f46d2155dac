// Uploads of the Overlays & Branding page: the splash's checks before any
// byte is sent, the upload itself with its progress, and the logo's.

export const SPLASH_ACCEPT =
  'image/png,image/jpeg,image/webp,video/mp4,video/quicktime,video/webm,video/x-matroska,video/mp2t,video/x-msvideo,video/x-flv,.m4v,.mkv,.ts,.mts,.m2ts,.avi,.flv';
export const LOGO_ACCEPT = 'image/png,image/jpeg,image/webp';

export const MAX_VIDEO_BYTES = 1073741824;
export const MAX_PICTURE_BYTES = 12582912;
export const VIDEO_TOO_LARGE = 'That video is too large. The maximum is 1 GB.';
export const PICTURE_TOO_LARGE = 'That picture is too large. The maximum is 12 MB.';
export const FILE_NOT_USED = 'That file could not be used.';
export const UPLOAD_INTERRUPTED = 'The connection was interrupted. Please try the upload again.';
export const UPLOAD_CANCELLED = 'The upload was cancelled.';
export const SPLASH_NOT_REMOVED = 'The splash could not be removed.';
export const REMOVE_INTERRUPTED = 'The connection was interrupted. Please try again.';
export const LOGO_NETWORK = 'Upload failed — check your connection and try again.';

const VIDEO_EXT = /\.(mp4|mov|m4v|webm|mkv|ts|mts|m2ts|avi|flv)$/i;

/** Whether a chosen file counts as a video. */
export function isVideoFile(file) {
  return String(file?.type ?? '').startsWith('video/') || VIDEO_EXT.test(String(file?.name ?? ''));
}

/** The refusal of a splash file before sending, or '' when it may go. */
export function splashRefusal(file) {
  const size = Number(file?.size) || 0;
  if (isVideoFile(file)) return size > MAX_VIDEO_BYTES ? VIDEO_TOO_LARGE : '';
  return size > MAX_PICTURE_BYTES ? PICTURE_TOO_LARGE : '';
}

/** Whole percent sent, at most 99 until the answer comes. */
export function progressPercent(sent, total) {
  if (!(total > 0)) return 0;
  return Math.min(99, Math.round((sent / total) * 100));
}

/** The splash button's text. */
export function splashButton(phase, percent, hasSplash) {
  if (phase === 'uploading') return `Uploading ${percent}%…`;
  if (phase === 'processing') return 'Processing…';
  return hasSplash ? 'Replace…' : 'Upload…';
}

/**
 * Sends a file as the raw body of a POST with upload progress.
 * onProgress(percent) is called while bytes go out; onSent() after the last.
 * Resolves {ok: true} or {ok: false, message}.
 * @param {string} url
 * @param {Blob} file
 * @param {{onProgress?: (p: number) => void, onSent?: () => void, XHR?: any}} [opts]
 */
export function sendWithProgress(url, file, opts = {}) {
  const XHR = opts.XHR ?? globalThis.XMLHttpRequest;
  return new Promise((resolve) => {
    const x = new XHR();
    x.open('POST', url);
    x.upload.onprogress = (e) => {
      if (e.lengthComputable) opts.onProgress?.(progressPercent(e.loaded, e.total));
    };
    x.upload.onload = () => opts.onSent?.();
    x.onload = () => {
      if (x.status >= 200 && x.status < 300) resolve({ ok: true });
      else resolve({ ok: false, message: String(x.responseText ?? '').trim() || FILE_NOT_USED });
    };
    x.onerror = () => resolve({ ok: false, message: UPLOAD_INTERRUPTED });
    x.onabort = () => resolve({ ok: false, message: UPLOAD_CANCELLED });
    x.send(file);
  });
}
