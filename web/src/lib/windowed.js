// A windowed list: only the rows in and near the visible part of a long list
// are in the DOM, each at its place in a spacer as tall as the whole list.
// Rows have one height: `rowHeight`, or the scroll box's `--w-row-height`
// where its styles set one (a narrow window's rows may be taller), or more
// where a drawn row needs more (a long title wrapped, large text, a wider
// font): the height of the tallest row drawn at the list's width, so that no
// row is cut. Rows are kept by key while they stay in the window, so a redraw touches only rows that came in or changed. After a
// scroll or new items the rows in sight are drawn for the coming frame and
// the margin around them (the overscan) once that frame is out, so a page
// down into the margin shows rows drawn before and waits for no drawing.
//
//   const list = new WindowedList({ rowHeight: 96, render: (item) => el(...), key: (item) => String(item.id),
//                                   onNearEnd: () => loadMore(), label: 'Historikk' });
//   section.append(list.node);
//   list.setItems(items);          // the whole array (kept by reference)
//   list.refresh(key);             // one row drawn anew
//   list.rowHeight                 // the rows' height now
import { el } from './dom.js';
import { keepFocus } from './focus.js';

/**
 * @template T
 * @typedef {Object} WindowedOptions
 * @property {number} rowHeight the height of one row in CSS pixels, unless the scroll box's styles set `--w-row-height`
 * @property {(rows: HTMLElement[]) => void} [fit] fits rows to the width they are drawn at, once they are in the list:
 *   the rows just drawn, and every row when the list's width or row height changes (read them all, then write)
 * @property {(item: T, index: number) => HTMLElement} render draws one row
 * @property {(item: T) => string} key a stable key per item
 * @property {number} [overscan] rows drawn beyond each edge (8)
 * @property {number} [nearEnd] onNearEnd fires when the window reaches this many rows from the end (200)
 * @property {() => void} [onNearEnd] asks for more items
 * @property {() => void} [onWindow] after the whole window is drawn, in its own task (after the frame of a scroll)
 * @property {string} [label] the list's accessible name
 * @property {string} [id] the scrolling element's id
 */

/** @template T */
export class WindowedList {
  /** @param {WindowedOptions<T>} o */
  constructor(o) {
    this.o = { overscan: 8, nearEnd: 200, ...o };
    /** @type {T[]} */
    this.items = [];
    /** @type {Map<string, { node: HTMLElement, index: number }>} */
    this.rows = new Map();
    this.spacer = el('div', { class: 'w-spacer', role: 'list', 'aria-label': o.label });
    /** @type {HTMLElement} */
    this.node = el('div', { class: 'w-scroll', id: o.id }, this.spacer);
    this.pending = 0;
    this.waiting = 0;
    this.height = o.rowHeight;
    // The height the styles give; rows may need more (grow).
    this.styled = o.rowHeight;
    this.width = 0;
    this.node.addEventListener('scroll', () => this.schedule(), { passive: true });
    // A row that takes the keyboard focus is scrolled into view; the rows
    // in sight are drawn at once, the margin after the frame.
    this.node.addEventListener('focusin', (ev) => {
      const row = /** @type {HTMLElement | null} */ (/** @type {HTMLElement} */ (ev.target).closest('.w-row'));
      if (!row) return;
      const index = Number(row.dataset.index);
      const top = index * this.height;
      if (top < this.node.scrollTop) this.node.scrollTop = top;
      else if (top + this.height > this.node.scrollTop + this.node.clientHeight)
        this.node.scrollTop = top + this.height - this.node.clientHeight;
      this.draw(0);
      this.schedule();
    });
    if (typeof ResizeObserver !== 'undefined') {
      new ResizeObserver((seen) => {
        this.restyle(seen[seen.length - 1].contentRect.width);
        this.schedule();
      }).observe(this.node);
    }
  }

  get rowHeight() { return this.height; }

  // The row height the list's styles give (the window's width or zoom may
  // change it), with the first row in sight kept in sight; on a new width
  // or height every row is fitted again. Called by the resize observer,
  // first once the list is laid out, before that frame is painted.
  /** @param {number} width */
  restyle(width) {
    if (!this.node.isConnected) return;
    const styled = parseFloat(getComputedStyle(this.node).getPropertyValue('--w-row-height'));
    const height = styled > 0 ? styled : this.o.rowHeight;
    if (height === this.styled && width === this.width) return;
    this.styled = height;
    this.width = width;
    this.resize(height);
    const rows = [...this.rows.values()].map((r) => r.node);
    if (this.o.fit && rows.length) this.o.fit(rows);
    this.grow(rows);
  }

  // All rows `height` tall, the first row in sight kept in sight.
  /** @param {number} height */
  resize(height) {
    if (height === this.height) return;
    const first = Math.floor(this.node.scrollTop / this.height);
    this.height = height;
    this.spacer.style.height = this.items.length * height + 'px';
    for (const r of this.rows.values()) this.place(r.node, r.index);
    this.node.scrollTop = first * height;
  }

  // The rows as tall as the tallest of `rows` needs (read them all, then write).
  /** @param {HTMLElement[]} rows */
  grow(rows) {
    let need = this.height;
    // The row's own border is outside its scroll height.
    for (const r of rows) need = Math.max(need, r.scrollHeight + r.offsetHeight - r.clientHeight);
    if (need === this.height) return;
    this.resize(need);
    // Rows fitted to the lower height may have room now.
    if (this.o.fit) this.o.fit([...this.rows.values()].map((r) => r.node));
  }

  /** @param {T[]} items */
  setItems(items) {
    // A row drawn anew keeps the control the user was on.
    keepFocus(this.node, () => this.putItems(items));
  }

  /** @param {T[]} items */
  putItems(items) {
    this.items = items;
    this.spacer.style.height = items.length * this.height + 'px';
    // Rows whose item moved or went are drawn anew.
    for (const [k, r] of this.rows) {
      const item = items[r.index];
      if (!item || this.o.key(item) !== k) {
        r.node.remove();
        this.rows.delete(k);
      }
    }
    this.draw(0);
    requestAnimationFrame(() => this.later());
  }

  /** Draws the row of this key anew (when it is in the window). @param {string} key */
  refresh(key) {
    const r = this.rows.get(key);
    if (!r) return;
    const item = this.items[r.index];
    if (!item) return;
    const node = this.place(this.o.render(item, r.index), r.index);
    const hadFocus = r.node.contains(document.activeElement);
    const focusKey = hadFocus ? /** @type {HTMLElement} */ (document.activeElement).dataset.focusKey : undefined;
    const rowHadFocus = r.node === document.activeElement;
    r.node.replaceWith(node);
    r.node = node;
    this.o.fit?.([node]);
    this.grow([node]);
    if (rowHadFocus) node.focus();
    else if (focusKey) /** @type {HTMLElement | null} */ (node.querySelector(`[data-focus-key="${focusKey}"]`))?.focus();
  }

  /** The first and last index in sight and `margin` rows beyond each edge (the overscan). @param {number} [margin] */
  range(margin = this.o.overscan) {
    const h = this.height;
    const first = Math.max(0, Math.floor(this.node.scrollTop / h) - margin);
    const last = Math.min(this.items.length - 1, Math.ceil((this.node.scrollTop + (this.node.clientHeight || 600)) / h) + margin);
    return { first, last };
  }

  // A scroll or a resize: the rows in sight for this frame, the margin after it.
  schedule() {
    if (this.pending) return;
    this.pending = requestAnimationFrame(() => {
      this.pending = 0;
      this.draw(0);
      this.later();
    });
  }

  // Draws the whole window in a task of its own: asked in a frame's
  // callback, after that frame is drawn.
  later() {
    if (this.waiting) return;
    this.waiting = setTimeout(() => {
      this.waiting = 0;
      this.draw();
      this.o.onWindow?.();
    }, 0);
  }

  /** @param {HTMLElement} node @param {number} index */
  place(node, index) {
    node.classList.add('w-row');
    node.setAttribute('role', 'listitem');
    node.dataset.index = String(index);
    node.style.transform = `translateY(${index * this.height}px)`;
    node.style.height = this.height + 'px';
    return node;
  }

  /**
   * Draws the rows in sight and `margin` rows beyond them that are not drawn
   * yet; rows beyond the overscan go (unless they hold the focus).
   * @param {number} [margin]
   */
  draw(margin = this.o.overscan) {
    const { first, last } = this.range();
    const make = margin >= this.o.overscan ? { first, last } : this.range(margin);
    const want = new Set();
    for (let i = first; i <= last; i++) want.add(this.o.key(this.items[i]));
    for (const [k, r] of this.rows) {
      if (!want.has(k) && !r.node.contains(document.activeElement)) {
        r.node.remove();
        this.rows.delete(k);
      }
    }
    /** @type {HTMLElement[]} */
    const made = [];
    /** @type {HTMLElement | null} */
    let before = null;
    for (let i = last; i >= first; i--) {
      const item = this.items[i];
      const k = this.o.key(item);
      let r = this.rows.get(k);
      if (!r) {
        if (i < make.first || i > make.last) continue;
        r = { node: this.place(this.o.render(item, i), i), index: i };
        this.rows.set(k, r);
        made.push(r.node);
      } else if (r.index !== i) {
        r.index = i;
        this.place(r.node, i);
      }
      // DOM order follows the list, so Tab goes down the rows.
      if (r.node.parentNode !== this.spacer || r.node.nextSibling !== before) this.spacer.insertBefore(r.node, before);
      before = r.node;
    }
    if (made.length) {
      this.o.fit?.(made);
      this.grow(made);
    }
    if (this.o.onNearEnd && last >= this.items.length - 1 - this.o.nearEnd) this.o.onNearEnd();
  }
}
