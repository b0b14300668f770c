// The shell's event channel for the views. A view listens through its
// context (`ctx.on`), whose listeners go when the view is unmounted; code
// outside a view uses `on` and keeps the returned function to stop.

/** @typedef {{ event: string, payload: any }} ShellEvent */
/** @typedef {{ invoke(cmd: string, args?: any): Promise<any>, listen(event: string, handler: (e: ShellEvent) => void): (() => void) | Promise<() => void>, ready(): Promise<void>, convertFileSrc(path: string): string }} Channel */

/** @returns {Channel} */
export function channel() {
  return /** @type {any} */ (window).__VOKRA__;
}

/**
 * Calls `handler` with each payload of `event`; returns the function that stops it.
 * @param {string} event
 * @param {(payload: any) => void} handler
 * @returns {() => void}
 */
export function on(event, handler) {
  let off = /** @type {(() => void) | null} */ (null);
  let stopped = false;
  const got = channel().listen(event, (e) => { if (!stopped) handler(e.payload); });
  if (typeof got === 'function') off = got;
  else Promise.resolve(got).then((f) => { if (stopped) f(); else off = f; });
  return () => {
    stopped = true;
    if (off) off();
  };
}

/** Resolves once the event stream is open (events sent after it reach the page). */
export function ready() {
  return channel().ready();
}

/** The address of a local file inside the shell's asset scope (recordings). @param {string} path */
export function fileSrc(path) {
  return channel().convertFileSrc(path);
}

/** A set of listeners stopped together. */
export class Listeners {
  constructor() {
    /** @type {Array<() => void>} */
    this.offs = [];
  }
  /** @param {string} event @param {(payload: any) => void} handler */
  on(event, handler) {
    this.offs.push(on(event, handler));
  }
  /** @param {() => void} f also called at the end */
  add(f) {
    this.offs.push(f);
  }
  stop() {
    for (const off of this.offs.splice(0)) {
      try { off(); } catch { /* already gone */ }
    }
  }
}
