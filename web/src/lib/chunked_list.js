// A long list of rows of any height (a meeting's transcript lines wrap),
// which WindowedList (rows of one height in a scroll box of their own)
// cannot hold: the rows are cut into chunks of a fixed count, a chunk is
// drawn when it comes within a screen of the visible part of the page's
// scrolling area and replaced by a spacer of its measured height when it
// goes further away. Rows read a page at a time: a chunk whose rows are not
// there yet (`ready`) stays a spacer and is asked for (`need`) until they are.
// A drawn chunk's height is read at the next pass, when the page is laid
// out anyway, except above the visible part, where it is read at once to
// keep the rows in view still. After a scroll only chunks in sight are drawn
// for the coming frame; the margin is brought up to date once it is out.

/**
 * @typedef {Object} ChunkedListOptions
 * @property {HTMLElement} scroller the element that scrolls (the view's main area)
 * @property {number} count the number of rows
 * @property {(index: number) => HTMLElement} row draws one row
 * @property {number} [chunk] rows per chunk (50)
 * @property {number} [estimate] a row's height before it was drawn (40 px)
 * @property {string} [label] the list's accessible name
 * @property {string} [id] the list's id
 * @property {string} [className] the list's class
 * @property {(chunk: number) => boolean} [ready] whether the chunk's rows can be drawn (always when unset)
 * @property {(chunk: number) => void} [need] a wanted chunk is not ready: its rows are asked for
 */

export class ChunkedList {
  /** @param {ChunkedListOptions} o */
  constructor(o) {
    this.scroller = o.scroller;
    this.rowOf = o.row;
    this.ready = o.ready || (() => true);
    this.need = o.need || (() => {});
    this.size = o.chunk || 50;
    this.estimate = o.estimate || 40;
    /** @type {HTMLElement} */
    this.node = document.createElement('div');
    this.node.setAttribute('role', 'list');
    if (o.label) this.node.setAttribute('aria-label', o.label);
    if (o.id) this.node.id = o.id;
    this.node.className = 'm-chunked' + (o.className ? ' ' + o.className : '');
    /** @type {Array<{ node: HTMLElement, drawn: boolean, height: number }>} */
    this.chunks = [];
    this.count = 0;
    this.frame = 0;
    this.waiting = 0;
    this.onScroll = () => this.schedule();
    this.scroller.addEventListener('scroll', this.onScroll, { passive: true });
    this.resize = new ResizeObserver(() => this.schedule());
    this.resize.observe(this.scroller);
    this.reset(o.count);
  }

  /** Draws the rows anew (the data changed); the scroll position stays. @param {number} count */
  reset(count) {
    this.count = count;
    this.node.replaceChildren();
    this.chunks = [];
    for (let first = 0; first < count; first += this.size) {
      const n = Math.min(this.size, count - first);
      const spacer = this.spacer(n * this.estimate);
      this.chunks.push({ node: spacer, drawn: false, height: n * this.estimate });
      this.node.append(spacer);
    }
    this.update();
  }

  /** @param {number} height */
  spacer(height) {
    const s = document.createElement('div');
    s.className = 'm-chunk-spacer';
    s.setAttribute('aria-hidden', 'true');
    s.style.height = height + 'px';
    return s;
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.update(0);
      if (this.waiting) return;
      this.waiting = setTimeout(() => {
        this.waiting = 0;
        this.update();
      }, 0);
    });
  }

  /**
   * Which chunks lie within `margin` of the visible part (a screen when
   * unset), and which of them lie wholly above it. The drawn chunks' heights
   * are read here, from the one layout this pass needs.
   * @param {number} [within]
   */
  wanted(within) {
    const view = this.scroller.getBoundingClientRect();
    const list = this.node.getBoundingClientRect();
    const margin = within ?? Math.max(view.height, 200);
    const sight = view.top - list.top;
    const top = sight - margin, bottom = view.bottom - list.top + margin;
    /** @type {Set<number>} */
    const out = new Set();
    /** @type {Set<number>} */
    const above = new Set();
    let y = 0;
    for (let i = 0; i < this.chunks.length; i++) {
      const c = this.chunks[i];
      if (c.drawn) c.height = c.node.offsetHeight || c.height;
      else if (y > bottom) continue;
      const h = c.height;
      if (y + h >= top && y <= bottom) out.add(i);
      if (y + h <= sight) above.add(i);
      y += h;
    }
    return { want: out, above };
  }

  /**
   * Draws the chunks within `margin` of the visible part (a screen when
   * unset) and, on a pass with the whole margin, drops those further away.
   * @param {number} [margin]
   */
  update(margin) {
    if (!this.node.isConnected) return;
    const { want, above } = this.wanted(margin);
    // Chunks go before others come, so their heights need no new layout.
    if (margin === undefined) for (let i = 0; i < this.chunks.length; i++) if (!want.has(i) && this.chunks[i].drawn) this.drop(i);
    for (let i = 0; i < this.chunks.length; i++) {
      if (!want.has(i) || this.chunks[i].drawn) continue;
      if (this.ready(i)) this.draw(i, above.has(i));
      else this.need(i);
    }
  }

  /** @param {number} i @param {boolean} [above] the chunk lies above the visible part */
  draw(i, above = false) {
    const c = this.chunks[i];
    const block = document.createElement('div');
    block.className = 'm-chunk';
    block.setAttribute('role', 'presentation');
    const first = i * this.size, last = Math.min(this.count, first + this.size);
    for (let r = first; r < last; r++) {
      const row = this.rowOf(r);
      row.setAttribute('role', row.getAttribute('role') || 'listitem');
      row.setAttribute('aria-posinset', String(r + 1));
      row.setAttribute('aria-setsize', String(this.count));
      row.dataset.index = String(r);
      block.append(row);
    }
    const before = c.height;
    c.node.replaceWith(block);
    c.node = block;
    c.drawn = true;
    if (!above) return;
    // A chunk above the visible part that grew or shrank keeps the rows in view still.
    c.height = block.offsetHeight || before;
    const shift = c.height - before;
    if (shift) this.scroller.scrollTop += shift;
  }

  // The chunk's height is the one this pass read.
  /** @param {number} i */
  drop(i) {
    const c = this.chunks[i];
    if (c.node.contains(document.activeElement)) return;
    const s = this.spacer(c.height);
    c.node.replaceWith(s);
    c.node = s;
    c.drawn = false;
  }

  /**
   * Brings a row into view and gives it back (drawn).
   * @param {number} index
   * @returns {HTMLElement | null}
   */
  reveal(index) {
    if (index < 0 || index >= this.count) return null;
    const i = Math.floor(index / this.size);
    if (!this.chunks[i].drawn) {
      if (!this.ready(i)) return null;
      this.draw(i);
    }
    const row = /** @type {HTMLElement | null} */ (this.chunks[i].node.children[index - i * this.size] || null);
    if (row) row.scrollIntoView({ block: 'center' });
    this.update();
    return row;
  }

  /** The rows drawn now. @returns {HTMLElement[]} */
  drawnRows() {
    return this.chunks.filter((c) => c.drawn).flatMap((c) => /** @type {HTMLElement[]} */ ([...c.node.children]));
  }

  destroy() {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.waiting) clearTimeout(this.waiting);
    this.scroller.removeEventListener('scroll', this.onScroll);
    this.resize.disconnect();
  }
}
