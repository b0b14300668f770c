// Small DOM helpers shared by the views: an element builder, the error line,
// the status line and the empty state.

/**
 * Builds an element. Attributes: `class`, `on<event>` handlers, `dataset`
 * (an object), `text` (the text content); `true` sets a boolean attribute,
 * `false`, null and undefined leave it out. Children are nodes or texts;
 * arrays are flattened, null and false skipped.
 * @param {string} tag
 * @param {Record<string, any>} [attrs]
 * @param {...any} children
 * @returns {HTMLElement}
 */
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = String(v);
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  append(e, children);
  return e;
}

/** @param {Node} parent @param {any[]} children */
function append(parent, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false || c === '') continue;
    parent.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

/**
 * The text of a command's rejection: the native side rejects with a text;
 * anything else is shown as its message or its JSON.
 * @param {unknown} e
 */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/**
 * A line for one outcome at a time: `ok`, `error` (an alert, read out at
 * once) or a plain note; empty until set. The error line of a form or a row.
 */
export class StatusLine {
  /** @param {string} [id] */
  constructor(id) {
    /** @type {HTMLElement} */
    this.node = el('p', { class: 'm-status', role: 'status', 'aria-live': 'polite', id });
  }
  /** @param {string} text */
  ok(text) { this.set('m-ok', text); }
  /** @param {unknown} e an error text or a rejection */
  error(e) { this.set('m-error', errorText(e)); }
  /** @param {string} text */
  note(text) { this.set('', text); }
  clear() { this.set('', ''); }
  /** @param {string} cls @param {string} text */
  set(cls, text) {
    this.node.className = 'm-status' + (cls ? ' ' + cls : '');
    this.node.setAttribute('role', cls === 'm-error' ? 'alert' : 'status');
    this.node.textContent = text;
  }
  get text() { return this.node.textContent || ''; }
}

/**
 * A standing error line (a view that could not load its data).
 * @param {unknown} e
 * @param {string} [id]
 */
export function errorLine(e, id) {
  return el('p', { class: 'm-error m-error-line', role: 'alert', id }, errorText(e));
}

/**
 * What a view shows when it has nothing yet: a title, a line of help and an
 * optional action.
 * @param {string} title
 * @param {string} [help]
 * @param {HTMLElement} [action]
 */
export function emptyState(title, help, action) {
  return el('div', { class: 'm-empty', role: 'note' }, el('p', { class: 'm-empty-title' }, title),
    help ? el('p', { class: 'm-empty-help' }, help) : null, action || null);
}

/**
 * A button with a visible text (its accessible name).
 * @param {string} label
 * @param {() => void} onclick
 * @param {Record<string, any>} [attrs]
 */
export function button(label, onclick, attrs = {}) {
  return el('button', { type: 'button', ...attrs, onclick }, label);
}

/**
 * Runs the tasks handed to it one after another, in the order handed: calls
 * to the native side sent side by side may be handled in any order, and a
 * change handled after a newer one would be the one kept.
 * @returns {<T>(task: () => Promise<T>) => Promise<T>}
 */
export function inTurn() {
  /** @type {Promise<unknown>} */
  let last = Promise.resolve();
  return (task) => {
    const run = last.then(task);
    last = run.catch(() => {});
    return run;
  };
}

/**
 * Gives `content` the class `cls` (a layout that needs less width) while it
 * is wider than `holder` without it: measured, so that it holds for every
 * font and text size. Measured again when the holder's width changes, in
 * the frame after (not in the resize observer's own turn).
 * @param {HTMLElement} holder @param {HTMLElement} content @param {string} cls
 */
export function narrowWhenTooWide(holder, content, cls) {
  let width = -1;
  let frame = 0;
  const fit = () => {
    frame = 0;
    if (!holder.isConnected) return;
    content.classList.remove(cls);
    if (content.getBoundingClientRect().width > holder.clientWidth + 0.5) content.classList.add(cls);
  };
  if (typeof ResizeObserver === 'undefined') return;
  new ResizeObserver(() => {
    if (holder.clientWidth === width) return;
    width = holder.clientWidth;
    if (!frame) frame = requestAnimationFrame(fit);
  }).observe(holder);
}
