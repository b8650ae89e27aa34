// A long list drawn in full only near the view. Every item keeps a row in the page, but only
// the rows within a few screens of the scrolling element's visible part are drawn in full; the
// others are shells of the same size (an outline and the picture's box), so the scrollbar, a
// jump to either end and every row's place stay as they are while the page holds and lays out
// the full rows of a few screens whatever the length of the list. Rows that must stay full
// wherever they are (the focused one, the selected one) are pinned. The row under a press of the
// pointer stays the element it was until the release, so that the press and the release land on
// one element and make a click (the browser sends a click whose press and release were on two
// elements to what holds them both); the window then draws it as it has it.
//
// The rows are in item order in the page, each below or beside the one before, so the rows in
// view are found by halving. When the view comes within SLACK screens of a shell, the window
// moves to MARGIN screens beyond each side of the view; a row the move makes taller or shorter
// than its shell moves nothing in view (the first row in view keeps its place, and a view at the
// end of the list stays at the end).

// Screens drawn in full beyond each side of the view.
export const MARGIN = 1.5;
// Screens beyond each side of the view that must be full before the window moves.
export const SLACK = 0.5;
// Rows drawn in full before the view's place is known.
export const FIRST_ROWS = 60;

/**
 * The first index in [0, n) for which `pred` holds, n when none; `pred` holds from some index
 * on and nowhere before it.
 */
export function firstWhere(n, pred) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (pred(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/**
 * The window of rows to draw in full: [start, end) of `n` rows whose boxes `box(i)` gives, for
 * a view from `top` to `bottom`, `margin` views beyond each side.
 */
export function rowsNear(n, box, top, bottom, margin) {
  const reach = (bottom - top) * margin;
  const start = firstWhere(n, (i) => box(i).bottom >= top - reach);
  const end = firstWhere(n, (i) => box(i).top > bottom + reach);
  return { start: Math.min(start, end), end };
}

export class CardWindow {
  constructor() {
    this.rows = [];      // the row elements, in item order
    this.keys = [];      // each row's item key
    this.fullAt = [];    // whether row i is drawn in full
    this.start = 0;
    this.end = 0;
    this.make = null;    // (i, full, height) -> the row element of item i
    this.heights = new Map();  // key -> the height its row had when last drawn in full
    this.pinned = () => [];  // keys of the rows kept full wherever they are
    this.onSwap = null;  // (old, row) after a row was drawn anew
    this.scroller = null;
    this.anchor = null;  // { key, index, offset } of the first row in view before a redraw
    this.pending = 0;
    this.width = 0;      // the scroller's width the heights were taken at
    this.watched = new WeakSet();
    this.held = null;      // the row under a press of the pointer, until the release
    this.released = null;  // that row once released, until the window drew it as it has it
    this.listening = false;
    this.update = () => {
      this.pending = 0;
      this.follow();
    };
  }

  /**
   * Builds the rows of the items `keys` in item order with `make(i, full)`, in full within the
   * window the list had (or its first rows), and remembers the first row in view before the
   * list drawn now takes the old one's place.
   */
  build(keys, make, pinned = () => []) {
    this.anchor = this.firstInView();
    this.heights.clear();
    this.make = make;
    this.pinned = pinned;
    this.keys = keys;
    const n = keys.length;
    if (this.end <= this.start) {
      this.start = 0;
      this.end = FIRST_ROWS;
    }
    // The window keeps its size when the list got shorter than its end.
    const size = this.end - this.start;
    this.end = Math.min(this.end, n);
    this.start = Math.max(0, Math.min(this.start, this.end - size));
    const pins = new Set(pinned());
    this.fullAt = keys.map((key, i) => (i >= this.start && i < this.end) || pins.has(key));
    this.rows = keys.map((key, i) => make(i, this.fullAt[i]));
    return this.rows;
  }

  /**
   * Once the rows are in the page inside `scroller`: the first row in view before the redraw
   * goes back to its place when rows came or went above it, and the window follows the view
   * from then on.
   */
  attach(scroller) {
    this.scroller = scroller;
    if (!scroller) return;
    if (!this.watched.has(scroller)) {
      this.watched.add(scroller);
      scroller.addEventListener('scroll', () => this.schedule(), { passive: true });
      const press = (event) => {
        const i = this.indexOf(event.target);
        this.held = i >= 0 ? this.rows[i] : null;
      };
      scroller.addEventListener('pointerdown', press, true);
      scroller.addEventListener('mousedown', press, true);
      if (typeof ResizeObserver === 'function') {
        new ResizeObserver(() => this.resized()).observe(scroller);
      }
    }
    if (!this.listening) {
      this.listening = true;
      const release = () => {
        if (!this.held) return;
        this.released = this.held;
        this.held = null;
        this.schedule();
      };
      for (const name of ['pointerup', 'mouseup', 'pointercancel', 'dragend']) {
        window.addEventListener(name, release, true);
      }
      // The window's own blur (a release outside it may never reach the page), not an element's.
      window.addEventListener('blur', (event) => { if (event.target === window) release(); });
    }
    const a = this.anchor;
    this.anchor = null;
    if (a) {
      const i = this.keys.indexOf(a.key);
      if (i >= 0 && i !== a.index) {
        scroller.scrollTop += this.rows[i].getBoundingClientRect().top
          - scroller.getBoundingClientRect().top - a.offset;
      }
    }
    this.follow();
  }

  // Another width gives the rows other heights: the shells take their first size again.
  resized() {
    const width = this.scroller?.clientWidth ?? 0;
    if (width !== this.width) {
      this.width = width;
      this.heights.clear();
      this.rows.forEach((row, i) => { if (!this.fullAt[i]) row.style.minHeight = ''; });
    }
    this.schedule();
  }

  schedule() {
    if (!this.pending) this.pending = requestAnimationFrame(this.update);
  }

  live() {
    return this.scroller && this.scroller.clientHeight > 0 && this.rows.length > 0
      && this.rows[0].isConnected && this.scroller.contains(this.rows[0]);
  }

  view() {
    const r = this.scroller.getBoundingClientRect();
    const top = Math.max(r.top, 0);
    const bottom = Math.min(r.bottom, window.innerHeight || r.bottom);
    return { top, bottom: Math.max(bottom, top + 1) };
  }

  box(i) {
    return this.rows[i].getBoundingClientRect();
  }

  /** The first row in view: its key, index and distance below the top of the view. */
  firstInView() {
    if (!this.live()) return null;
    const { top } = this.view();
    const i = firstWhere(this.rows.length, (k) => this.box(k).bottom > top);
    if (i >= this.rows.length) return null;
    return { key: this.keys[i], index: i, offset: this.box(i).top - top };
  }

  /** Moves the window when the view came near its edge. */
  follow() {
    if (!this.live()) return;
    const n = this.rows.length;
    const { top, bottom } = this.view();
    const box = (i) => this.box(i);
    const need = rowsNear(n, box, top, bottom, SLACK);
    if (need.start >= this.start && need.end <= this.end) {
      if (this.released) this.moveTo(this.start, this.end);
      return;
    }
    const next = rowsNear(n, box, top, bottom, MARGIN);
    this.moveTo(next.start, next.end);
  }

  /** Draws rows [start, end) (and the pinned ones) in full and the others as shells. */
  moveTo(start, end) {
    if (!this.live()) {
      this.start = start;
      this.end = end;
      return;
    }
    const s = this.scroller;
    const atEnd = s.scrollTop > 0 && s.scrollTop + s.clientHeight >= s.scrollHeight - 1;
    const anchor = this.firstInView();
    const focused = document.activeElement;
    const pins = new Set(this.pinned());
    let lo = Math.min(start, this.start);
    let hi = Math.max(end, this.end);
    // The row a press kept as it was is drawn as the window has it, wherever it is.
    const released = this.released ? this.rows.indexOf(this.released) : -1;
    this.released = null;
    if (released >= 0) {
      lo = Math.min(lo, released);
      hi = Math.max(hi, released + 1);
    }
    this.start = start;
    this.end = end;
    for (let i = lo; i < hi && i < this.rows.length; i += 1) {
      const old = this.rows[i];
      if (old === this.held) continue;
      const full = (i >= start && i < end) || pins.has(this.keys[i]) || old.contains(focused);
      if (full === this.fullAt[i]) continue;
      // A shell keeps the height its row had in full, so that nothing around it moves.
      if (!full) this.heights.set(this.keys[i], old.getBoundingClientRect().height);
      const row = this.make(i, full, this.heights.get(this.keys[i]));
      old.replaceWith(row);
      this.rows[i] = row;
      this.fullAt[i] = full;
      this.onSwap?.(old, row);
    }
    // Only a scroll that must change is written: writing one stops the engine's own animated
    // scroll (WebKitGTK's End and Page Down) where it stands.
    if (atEnd) {
      if (s.scrollTop + s.clientHeight < s.scrollHeight - 1) s.scrollTop = s.scrollHeight;
    } else if (anchor) {
      const moved = this.box(anchor.index).top - this.view().top - anchor.offset;
      if (Math.abs(moved) >= 0.5) s.scrollTop += moved;
    }
  }

  /** Makes row i full (and the rows within the window around it) before it is reached. */
  reach(i) {
    if (i < 0 || i >= this.rows.length || this.fullAt[i]) return;
    const size = Math.max(this.end - this.start, FIRST_ROWS);
    const start = Math.max(0, i - (size >> 1));
    this.moveTo(start, Math.min(this.rows.length, start + size));
  }

  /** The index of the row holding `el`, -1 when none. */
  indexOf(el) {
    const row = el?.closest?.('[data-row]');
    if (!row) return -1;
    const i = Number(row.dataset.row);
    return this.rows[i] === row ? i : -1;
  }
}
