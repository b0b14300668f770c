// The keyboard's place across a redraw, and the answers to a question asked
// before a change that cannot be undone.
import { button } from './dom.js';

// A control's row: the element that names what it acts on.
const SCOPE = '[data-focus-scope], [data-model], [data-id]';
const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

/**
 * A control's key: its `data-focus-key` (shared by the controls that stand
 * in one place, as «Last ned» and «Avbryt»), else its id, else (in a row)
 * its tag and first class; '' for none.
 * @param {Element} e @param {string} scope
 */
function keyOf(e, scope) {
  const h = /** @type {HTMLElement} */ (e);
  return (h.dataset && h.dataset.focusKey) || e.id || (scope ? e.tagName + '.' + (e.classList[0] || '') : '');
}

/** @param {Element} e @param {Element} region */
function scopeOf(e, region) {
  const s = /** @type {HTMLElement | null} */ (e.closest(SCOPE));
  if (!s || s === region || !region.contains(s)) return '';
  const d = s.dataset;
  return d.focusScope !== undefined ? 'scope:' + d.focusScope : d.model !== undefined ? 'model:' + d.model : 'id:' + d.id;
}

/** @param {Element} e */
const usable = (e) => !(/** @type {HTMLButtonElement} */ (e)).disabled && !e.closest('[hidden]');

/**
 * Runs `redraw`, which replaces what `region` holds, and gives the focus
 * back to the control the user was on: the same node when it is still in
 * the region, else the control of the same key in the same row, else the
 * row's first control. A text field keeps its caret.
 * @template T
 * @param {Element} region
 * @param {() => T} redraw
 * @returns {T}
 */
export function keepFocus(region, redraw) {
  const before = document.activeElement;
  if (!before || before === region || !region.contains(before)) return redraw();
  const scope = scopeOf(before, region);
  const key = keyOf(before, scope);
  const field = /** @type {HTMLInputElement} */ (before);
  const caret = 'selectionStart' in field ? [field.selectionStart, field.selectionEnd] : null;
  const result = redraw();
  const now = document.activeElement;
  // The redraw gave the focus on by itself.
  if (now && now !== before && now !== document.body && now.isConnected) return result;
  /** @type {HTMLElement | undefined} */
  let to;
  if (before.isConnected && region.contains(before)) {
    to = /** @type {HTMLElement} */ (before);
  } else {
    const row = [...region.querySelectorAll(FOCUSABLE)].filter((c) => usable(c) && scopeOf(c, region) === scope);
    to = /** @type {HTMLElement | undefined} */ ((key ? row.find((c) => keyOf(c, scope) === key) : undefined) || (scope ? row[0] : undefined));
  }
  if (!to || to === document.activeElement) return result;
  to.focus({ preventScroll: true });
  const again = /** @type {HTMLInputElement} */ (to);
  if (caret && caret[0] !== null && 'setSelectionRange' in again && keyOf(again, scope) === key) {
    try { again.setSelectionRange(caret[0], caret[1]); } catch { /* a field without a caret */ }
  }
  return result;
}

/**
 * The two answers to a question before a change that cannot be undone: the
 * change (`yes`) and the safe answer (`no`). The safe answer stands in the
 * place of the control that asked (`asker`, its focus key), so a redraw
 * kept by `keepFocus` gives it the focus, and a second Enter changes
 * nothing; Escape on either answers no.
 * @param {{ yes: string, no: string, asker: string, onYes: () => void, onNo: () => void,
 *   yesAttrs?: Record<string, any>, noAttrs?: Record<string, any> }} q
 */
export function answers(q) {
  /** @param {KeyboardEvent} ev */
  const escape = (ev) => {
    if (ev.key !== 'Escape' || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    ev.preventDefault();
    ev.stopPropagation();
    q.onNo();
  };
  const yes = button(q.yes, q.onYes, { class: 'm-danger', ...q.yesAttrs, onkeydown: escape });
  const no = button(q.no, q.onNo, { class: 'm-quiet', ...q.noAttrs, dataset: { focusKey: q.asker }, onkeydown: escape });
  return { yes, no };
}
