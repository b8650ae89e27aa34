// The editor's editing rules without a page (the tools themselves are the modules of tools/): the
// tool settings' defaults and choices, the undo history, style presets, pasting shapes with their
// offset retry, hit tests, moving, snapping the arrow angle, shapes made from a drag, crop aspects
// and align/distribute.

import { cloneDocument, nextShapeId, shapeBounds, validShape } from './doc.js';

export const DEFAULT_SETTINGS = Object.freeze({
  color: '#EF4444', width: 4, fill: false, rounded: true, textSize: 24, textBg: false,
  strength: 10, cell: 16, zoom: 2, glyph: '\u2705', stampSize: 64,
});

export const CHOICES = Object.freeze({
  colors: ['#EF4444', '#F59E0B', '#22C55E', '#3B82F6', '#A855F7', '#111827', '#FFFFFF'],
  widths: [2, 4, 8],
  textSizes: [16, 24, 32, 48, 64],
  strengths: [[4, 'editor.low'], [10, 'editor.medium'], [20, 'editor.high']],
  cells: [4, 8, 16, 32],
  zooms: [1.5, 2, 3],
  stampSizes: [32, 48, 64, 96],
});

// ---- undo

export const UNDO_LIMIT = 100;

/** Up to 100 earlier whole-document states, and the states undone since the last change. */
export class UndoHistory {
  constructor() { this.clear(); }

  clear() {
    this.past = [];
    this.future = [];
  }

  /** Records the state before a change. */
  take(doc) {
    this.past.push(cloneDocument(doc));
    if (this.past.length > UNDO_LIMIT) this.past.shift();
    this.future = [];
  }

  /** The state to go back to from `doc`, or null. */
  undo(doc) {
    if (this.past.length === 0) return null;
    this.future.push(cloneDocument(doc));
    return this.past.pop();
  }

  redo(doc) {
    if (this.future.length === 0) return null;
    this.past.push(cloneDocument(doc));
    return this.future.pop();
  }
}

// ---- presets

const PRESET_TOOLS = ['arrow', 'line', 'rect', 'ellipse', 'pen', 'text', 'marker', 'highlight', 'step', 'callout'];
export const DEFAULT_PRESETS = Object.freeze([
  { tool: 'arrow', color: '#EF4444', width: 4, textSize: 24 },
  { tool: 'rect', color: '#3B82F6', width: 4, textSize: 24 },
  { tool: 'highlight', color: '#F59E0B', width: 4, textSize: 24 },
  { tool: 'text', color: '#EF4444', width: 2, textSize: 32 },
  { tool: 'step', color: '#A855F7', width: 2, textSize: 24 },
].map(Object.freeze));

export function validPreset(p) {
  return !!p && typeof p === 'object' && PRESET_TOOLS.includes(p.tool)
    && typeof p.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(p.color)
    && Number.isFinite(p.width) && p.width >= 1 && p.width <= 64
    && Number.isFinite(p.textSize) && p.textSize >= 8 && p.textSize <= 256;
}

/** The five presets from their stored text; each slot without a valid preset takes its default. */
export function readPresets(text) {
  let list = null;
  try { list = JSON.parse(text); } catch { list = null; }
  return DEFAULT_PRESETS.map((d, i) => {
    const p = Array.isArray(list) ? list[i] : null;
    return validPreset(p) ? { tool: p.tool, color: p.color, width: p.width, textSize: p.textSize } : { ...d };
  });
}

/** The nearest of the offered widths. */
export function nearestWidth(w) {
  return CHOICES.widths.reduce((best, c) => (Math.abs(c - w) < Math.abs(best - w) ? c : best));
}

/** The style a preset slot would save: from the primary selected shape, else the tool. */
export function styleToSave(shape, tool, settings) {
  if (shape) {
    const type = shape.type === 'text' && shape.tail ? 'callout' : shape.type;
    return { tool: type, color: String(shape.color).toUpperCase(), width: shape.width,
      textSize: Number.isFinite(shape.size) ? shape.size : settings.textSize };
  }
  return { tool, color: String(settings.color).toUpperCase(), width: settings.width, textSize: settings.textSize };
}

// ---- geometry of editing

/** A shape moved by (dx, dy). */
export function moveShape(s, dx, dy) {
  const m = { ...s };
  const mv = (p) => ({ ...p, x: p.x + dx, y: p.y + dy });
  for (const key of ['a', 'b', 'at', 'tail']) if (m[key]) m[key] = mv(m[key]);
  if (m.box) m.box = mv(m.box);
  if (m.points) m.points = m.points.map(mv);
  return m;
}

export function unionBounds(shapes) {
  const boxes = shapes.map(shapeBounds);
  const x0 = Math.min(...boxes.map((b) => b.x));
  const y0 = Math.min(...boxes.map((b) => b.y));
  const x1 = Math.max(...boxes.map((b) => b.x + b.w));
  const y1 = Math.max(...boxes.map((b) => b.y + b.h));
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

const sameBox = (a, b) => Math.abs(a.x - b.x) < 1e-6 && Math.abs(a.y - b.y) < 1e-6
  && Math.abs(a.w - b.w) < 1e-6 && Math.abs(a.h - b.h) < 1e-6;

export const PASTE_STEP = 16;
export const PASTE_MAX_OFFSET = 320;
export const CLIPBOARD_LIMIT = 200;

/**
 * Shapes pasted into a document: valid ones get new ids, are shifted back inside the image when
 * their common box leaves it, and are offset by 16, 32, ... 320 px while the first would land on
 * a shape of its type with the same box. Answers the new document and the pasted ids, or null
 * when nothing valid was given.
 */
export function pasteShapes(doc, shapes, area = { x: 0, y: 0, w: doc.width, h: doc.height }) {
  const extent = Math.max(doc.width, doc.height);
  const valid = (Array.isArray(shapes) ? shapes : []).slice(0, CLIPBOARD_LIMIT)
    .filter((s) => validShape(s, extent)).map((s) => JSON.parse(JSON.stringify(s)));
  if (valid.length === 0) return null;
  const box = unionBounds(valid);
  let dx = 0;
  let dy = 0;
  if (box.x + box.w > area.x + area.w) dx = area.x + area.w - (box.x + box.w);
  if (box.x + dx < area.x) dx = area.x - box.x;
  if (box.y + box.h > area.y + area.h) dy = area.y + area.h - (box.y + box.h);
  if (box.y + dy < area.y) dy = area.y - box.y;
  const first = valid[0];
  const clashes = (off) => {
    const b = shapeBounds(moveShape(first, dx + off, dy + off));
    return doc.shapes.some((s) => s.type === first.type && sameBox(shapeBounds(s), b));
  };
  let off = 0;
  while (off < PASTE_MAX_OFFSET && clashes(off)) off += PASTE_STEP;
  let id = nextShapeId(doc);
  const added = valid.map((s) => ({ ...moveShape(s, dx + off, dy + off), id: id++ }));
  const next = cloneDocument(doc);
  next.shapes.push(...added);
  return { doc: next, ids: added.map((s) => s.id), offset: off };
}

/** The clipboard's stored text for some shapes (at most 200). */
export function clipboardText(shapes) {
  return JSON.stringify({ v: 1, shapes: shapes.slice(0, CLIPBOARD_LIMIT) });
}

/** The shapes of the clipboard's stored text, or []. */
export function clipboardShapes(text) {
  try {
    const v = JSON.parse(text);
    return v && v.v === 1 && Array.isArray(v.shapes) ? v.shapes : [];
  } catch {
    return [];
  }
}

/** The end point of an arrow or line with Shift: the angle snapped to a multiple of 15°. */
export function snapAngle(a, b) {
  const len = Math.hypot(b.x - a.x, b.y - a.y);
  const step = Math.PI / 12;
  const ang = Math.round(Math.atan2(b.y - a.y, b.x - a.x) / step) * step;
  return { x: a.x + len * Math.cos(ang), y: a.y + len * Math.sin(ang) };
}

/** The box spanned by a drag; square (or a circle's box) with `square`. */
export function dragBox(a, b, square = false) {
  let w = b.x - a.x;
  let h = b.y - a.y;
  if (square) {
    const side = Math.max(Math.abs(w), Math.abs(h));
    w = Math.sign(w || 1) * side;
    h = Math.sign(h || 1) * side;
  }
  return { x: Math.min(a.x, a.x + w), y: Math.min(a.y, a.y + h), w: Math.abs(w), h: Math.abs(h) };
}

/** Whether a freshly drawn shape is too small to keep. */
export function tooSmall(s) {
  if (s.type === 'arrow' || s.type === 'line') return Math.hypot(s.b.x - s.a.x, s.b.y - s.a.y) < 4;
  if (s.type === 'pen' || s.type === 'marker') return s.points.length < 2;
  if (s.box) return s.box.w < 3 || s.box.h < 3;
  return false;
}

function segmentDistance(p, a, b) {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const len2 = dx * dx + dy * dy;
  const t = len2 === 0 ? 0 : Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2));
  return Math.hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

/** The topmost shape at a point, with a tolerance in working pixels; or null. */
export function hitTest(shapes, p, tolerance) {
  for (let i = shapes.length - 1; i >= 0; i -= 1) {
    const s = shapes[i];
    const tol = tolerance + (s.width ?? 0) / 2;
    if (s.a && s.b) {
      if (segmentDistance(p, s.a, s.b) <= tol) return s;
      continue;
    }
    if (s.points) {
      const pts = s.points.length === 1 ? [s.points[0], s.points[0]] : s.points;
      let hit = false;
      for (let j = 1; j < pts.length && !hit; j += 1) hit = segmentDistance(p, pts[j - 1], pts[j]) <= tol;
      if (hit) return s;
      continue;
    }
    if ((s.type === 'rect' || s.type === 'ellipse') && !s.fill) {
      const { x, y, w, h } = s.box;
      if (s.type === 'rect') {
        const inOuter = p.x >= x - tol && p.x <= x + w + tol && p.y >= y - tol && p.y <= y + h + tol;
        const inInner = p.x > x + tol && p.x < x + w - tol && p.y > y + tol && p.y < y + h - tol;
        if (inOuter && !inInner) return s;
      } else {
        const rx = w / 2;
        const ry = h / 2;
        const nx = (p.x - (x + rx)) / Math.max(rx, 0.5);
        const ny = (p.y - (y + ry)) / Math.max(ry, 0.5);
        const d = Math.hypot(nx, ny);
        if (Math.abs(d - 1) * Math.min(rx, ry) <= tol) return s;
      }
      continue;
    }
    if (s.type === 'ellipse') {
      const { x, y, w, h } = s.box;
      const nx = (p.x - (x + w / 2)) / Math.max(w / 2, 0.5);
      const ny = (p.y - (y + h / 2)) / Math.max(h / 2, 0.5);
      if (Math.hypot(nx, ny) <= 1) return s;
      continue;
    }
    const b = shapeBounds(s);
    const grow = s.type === 'rect' ? tol : 2;
    if (p.x >= b.x - grow && p.x <= b.x + b.w + grow && p.y >= b.y - grow && p.y <= b.y + b.h + grow) return s;
  }
  return null;
}

/** The next step number: one more than the largest present, 1 when none. */
export function nextStepNumber(doc) {
  let n = 0;
  for (const s of doc.shapes) if (s.type === 'step' && s.n > n) n = s.n;
  return Math.floor(n) + 1;
}

/** The largest rectangle of a ratio centred in an area, in whole pixels; null below 4 × 4. */
export function aspectRect(area, rw, rh) {
  let w = area.w;
  let h = (w * rh) / rw;
  if (h > area.h) {
    h = area.h;
    w = (h * rw) / rh;
  }
  w = Math.round(w);
  h = Math.round(h);
  if (w < 4 || h < 4) return null;
  return { x: Math.round(area.x + (area.w - w) / 2), y: Math.round(area.y + (area.h - h) / 2), w, h };
}

/** Offsets that align shapes to a box: left, hcenter, right, top, vcenter, bottom. */
export function alignShapes(shapes, to, how) {
  return shapes.map((s) => {
    const b = shapeBounds(s);
    const dx = { left: to.x - b.x, hcenter: to.x + to.w / 2 - (b.x + b.w / 2), right: to.x + to.w - (b.x + b.w) }[how] ?? 0;
    const dy = { top: to.y - b.y, vcenter: to.y + to.h / 2 - (b.y + b.h / 2), bottom: to.y + to.h - (b.y + b.h) }[how] ?? 0;
    return moveShape(s, dx, dy);
  });
}

/** Shapes distributed with equal gaps between neighbours (three or more), horizontally or not. */
export function distributeShapes(shapes, horizontal) {
  if (shapes.length < 3) return shapes;
  const key = horizontal ? 'x' : 'y';
  const size = horizontal ? 'w' : 'h';
  const order = shapes.map((s) => ({ s, b: shapeBounds(s) }))
    .sort((p, q) => p.b[key] - q.b[key] || p.s.id - q.s.id);
  const first = order[0].b;
  const last = order.at(-1).b;
  const total = order.reduce((n, o) => n + o.b[size], 0);
  const gap = (last[key] + last[size] - first[key] - total) / (order.length - 1);
  let pos = first[key];
  const moved = new Map();
  order.forEach((o, i) => {
    if (i > 0 && i < order.length - 1) {
      const d = pos - o.b[key];
      moved.set(o.s.id, moveShape(o.s, horizontal ? d : 0, horizontal ? 0 : d));
    }
    pos += o.b[size] + gap;
  });
  return shapes.map((s) => moved.get(s.id) ?? s);
}
