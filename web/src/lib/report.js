// Uncaught errors and unhandled rejections of the page go to the native log
// (the web view's console is not visible from outside), at error level under
// the log target "webview", with the view that was shown.
import { channel } from './events.js';

/** @param {unknown} e */
function describe(e) {
  if (e instanceof Error) return `${e.name}: ${e.message}${e.stack ? '\n' + e.stack : ''}`;
  if (typeof e === 'string') return e;
  try { return JSON.stringify(e); } catch { return String(e); }
}

/** @param {string} kind @param {unknown} what */
export function reportPageError(kind, what) {
  const message = `${kind} in ${location.pathname}${location.hash}: ${describe(what)}`;
  try {
    channel().invoke('plugin:log|log', { level: 5, message, location: location.pathname + location.hash })
      .catch(() => { /* nowhere left to report to */ });
  } catch { /* the channel is missing */ }
}

export function installErrorReporting() {
  window.addEventListener('error', (ev) => reportPageError('Uncaught error', ev.error || ev.message));
  window.addEventListener('unhandledrejection', (ev) => reportPageError('Unhandled rejection', ev.reason));
}
