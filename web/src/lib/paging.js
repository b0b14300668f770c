// Page Down, Page Up, Home and End in a long list, moved at once. WebKit
// animates a key's scroll over a dozen frames, and its first frame hardly
// moves, so the next page stood in sight only a few frames after the key;
// a list that takes these keys itself shows it in the key's own frame.
// Wheel and touchpad scrolling stay the browser's.
//
//   box.addEventListener('keydown', (ev) => {
//     const top = pagedTop(box, ev);
//     if (top === null) return;
//     ev.preventDefault();
//     box.scrollTo({ top, behavior: 'instant' });
//   });

const KEYS = new Set(['PageDown', 'PageUp', 'Home', 'End']);

/**
 * Whether the event is a paging key (without a modifier) to be taken from
 * the control it was pressed on: text fields, lists of choices and players
 * keep their own use of them.
 * @param {KeyboardEvent} ev
 */
export function isPagingKey(ev) {
  if (!KEYS.has(ev.key) || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.defaultPrevented) return false;
  const t = /** @type {HTMLElement} */ (ev.target);
  return !(t.isContentEditable || t.closest?.('input, textarea, select, audio, video, [role="slider"], [role="spinbutton"]'));
}

/** One page's step in a box `height` px tall, as the browser's own: 7/8 of it, 40 px kept at most. @param {number} height */
export function pageStep(height) {
  return Math.max(1, Math.round(Math.max(height * 0.875, height - 40)));
}

/**
 * Where a paging key takes the scroll position of `box`; null for another
 * key, or one taken by the focused control.
 * @param {HTMLElement} box
 * @param {KeyboardEvent} ev
 * @returns {number | null}
 */
export function pagedTop(box, ev) {
  if (!isPagingKey(ev)) return null;
  const end = Math.max(0, box.scrollHeight - box.clientHeight);
  if (ev.key === 'Home') return 0;
  if (ev.key === 'End') return end;
  const step = pageStep(box.clientHeight);
  return ev.key === 'PageDown' ? Math.min(end, box.scrollTop + step) : Math.max(0, box.scrollTop - step);
}

/**
 * Keeps `box` at its end for the frames after an End, while what is drawn
 * near the end changes its height (a list draws the rows that came in
 * sight, reads their pages first, and they are taller or shorter than the
 * space kept for them): for as long as the height changes and a second
 * after, five seconds at most, or until the user scrolls elsewhere or
 * presses a key, clicks, or turns the wheel (a Home while the rows still
 * come stays at the top).
 * @param {HTMLElement} box
 */
export function keepAtEnd(box) {
  let set = box.scrollTop;
  let height = box.scrollHeight;
  const start = performance.now();
  let changed = start;
  let stopped = false;
  // Added while the End's own event is past the window's capture: the
  // next one stops it.
  const events = ['keydown', 'pointerdown', 'wheel', 'touchstart'];
  const stop = () => {
    stopped = true;
    for (const e of events) window.removeEventListener(e, stop, true);
  };
  for (const e of events) window.addEventListener(e, stop, { capture: true, passive: true });
  const step = () => {
    if (stopped) return;
    const now = performance.now();
    // Scrolled elsewhere meanwhile, by the user: left there.
    if (Math.abs(box.scrollTop - set) > 1 && box.scrollHeight === height) return stop();
    if (box.scrollHeight !== height) changed = now;
    height = box.scrollHeight;
    const end = Math.max(0, height - box.clientHeight);
    if (Math.abs(box.scrollTop - end) > 0.5) box.scrollTo({ top: end, behavior: 'instant' });
    set = box.scrollTop;
    if (now - changed < 1000 && now - start < 5000) requestAnimationFrame(step);
    else stop();
  };
  requestAnimationFrame(step);
}
