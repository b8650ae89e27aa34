// The editor document: every edit the user makes over the untouched source image (shapes, cut
// bands, crop, torn edge, canvas, frame, watermark), its stored text, the bounded reader of a
// stored text, and the geometry of cuts, crop, canvas, frame and torn edge. No page is needed.
//
// Positions are in pixels of the working image: the source with the cut bands removed, before
// the crop.

import { isEmptySpec, normalizeSpec } from '../core/watermark.js';

export const SHAPE_TYPES = Object.freeze(['arrow', 'line', 'rect', 'ellipse', 'pen', 'marker',
  'highlight', 'spotlight', 'blur', 'pixelate', 'magnify', 'text', 'step', 'stamp']);

export const STAMP_GLYPHS = Object.freeze(['\u2705', '\u274C', '\u26A0\uFE0F', '\u2753', '\u2757',
  '\u2B50', '\u2764\uFE0F', '\u{1F44D}', '\u{1F44E}', '\u{1F449}', '\u{1F446}', '\u{1F4A1}',
  '\u{1F525}', '\u{1F3AF}', '\u{1F41E}', '\u{1F512}', '\u{1F195}', '\u{1F4AF}']);

export const FRAME_GRADIENTS = Object.freeze([['#6366F1', '#EC4899'], ['#0EA5E9', '#22D3EE'],
  ['#F97316', '#FACC15'], ['#10B981', '#3B82F6'], ['#312E81', '#0F172A'], ['#F4F4F5', '#D4D4D8']]);
export const PAD_FACTORS = Object.freeze([0.05, 0.09, 0.14]);
export const DEFAULT_FRAME = Object.freeze({ bg: 0, pad: 1, rounded: true, shadow: true });

// Limits of a stored document. A stored text comes back from the history file, which anyone
// with the user's files can change, so every number that sets the amount of work (shape and point
// counts, stroke widths, blur strength, mosaic cells, text sizes) and every coordinate is held to
// a range; a shape outside it is dropped like any other invalid shape.
export const LIMITS = Object.freeze({
  textBytes: 4_194_304,   // what the history keeps of a document
  cuts: 64,
  minKeep: 8,             // rows or columns a cut must leave
  shapes: 2000,
  pointsPerShape: 20_000,
  points: 100_000,        // over the whole document
  coordFactor: 4,         // coordinates within [-4 E, 5 E], sizes within 8 E, E the larger side
  strokeWidth: 256,
  blurStrength: 100,
  pixelCell: [1, 512],
  textSize: 512,
  textChars: 10_000,
  stampSize: 512,
  stepNumber: 1_000_000,
  id: 1_000_000_000,
  colorChars: 64,
  expandSide: 4096,
});

const HEX6 = /^#[0-9a-fA-F]{6}$/;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const isInt = (v) => Number.isInteger(v);

/** A fresh document of a working size. */
export function newDocument(width, height) {
  return { width, height, crop: null, shapes: [], frame: null };
}

/** A deep copy (documents are plain JSON values). */
export function cloneDocument(doc) {
  return JSON.parse(JSON.stringify(doc));
}

/** One more than the largest shape id present, 1 when there is none. */
export function nextShapeId(doc) {
  let max = 0;
  for (const s of doc.shapes) if (finite(s.id) && s.id > max) max = s.id;
  return Math.floor(max) + 1;
}

// ---- geometry

/** A rectangle clipped to an image of W × H, or null when nothing is left. */
export function clipRect(r, width, height) {
  const left = Math.max(0, r.x);
  const top = Math.max(0, r.y);
  const right = Math.min(width, r.x + r.w);
  const bottom = Math.min(height, r.y + r.h);
  if (!(right > left && bottom > top)) return null;
  return { x: left, y: top, w: right - left, h: bottom - top };
}

/** A coordinate collapsed across the band [at, at + size). */
export function collapse(v, at, size) {
  if (v >= at + size) return v - size;
  if (v > at) return at;
  return v;
}

/** Full source extent along an axis: the working extent plus every cut of that axis. */
export function sourceSize(doc) {
  let w = doc.width;
  let h = doc.height;
  for (const c of doc.cuts ?? []) {
    if (c.axis === 'x') w += c.size;
    else h += c.size;
  }
  return { width: w, height: h };
}

/**
 * The cut a drag rectangle asks for, against a working image of W × H: rows for a drag at least
 * as wide as tall, columns otherwise; null when less than 1 would go or fewer than 8 would stay.
 */
export function cutFromDrag(a, b, width, height) {
  const x0 = Math.min(a.x, b.x);
  const x1 = Math.max(a.x, b.x);
  const y0 = Math.min(a.y, b.y);
  const y1 = Math.max(a.y, b.y);
  const axis = x1 - x0 >= y1 - y0 ? 'y' : 'x';
  const extent = axis === 'y' ? height : width;
  const [lo, hi] = axis === 'y' ? [y0, y1] : [x0, x1];
  const at = Math.max(0, Math.round(lo));
  const size = Math.min(extent, Math.round(hi)) - at;
  if (size < 1 || extent - size < LIMITS.minKeep) return null;
  return { axis, at, size };
}

function collapsePoint(p, cut) {
  if (cut.axis === 'x') return { ...p, x: collapse(p.x, cut.at, cut.size) };
  return { ...p, y: collapse(p.y, cut.at, cut.size) };
}

function collapseBox(box, cut) {
  const a = collapsePoint({ x: box.x, y: box.y }, cut);
  const b = collapsePoint({ x: box.x + box.w, y: box.y + box.h }, cut);
  return { x: a.x, y: a.y, w: Math.max(1, b.x - a.x), h: Math.max(1, b.y - a.y) };
}

/** A shape with every point and box collapsed across a cut. */
export function collapseShape(shape, cut) {
  const s = { ...shape };
  for (const key of ['a', 'b', 'at', 'tail']) if (isObject(s[key])) s[key] = collapsePoint(s[key], cut);
  if (Array.isArray(s.points)) s.points = s.points.map((p) => collapsePoint(p, cut));
  if (isObject(s.box)) s.box = collapseBox(s.box, cut);
  return s;
}

/** The document with a cut applied (a new document; the given one is not changed). */
export function applyCut(doc, cut) {
  const next = cloneDocument(doc);
  if (cut.axis === 'x') next.width -= cut.size;
  else next.height -= cut.size;
  next.shapes = next.shapes.map((s) => collapseShape(s, cut));
  if (next.crop) {
    const a = collapsePoint({ x: next.crop.x, y: next.crop.y }, cut);
    const b = collapsePoint({ x: next.crop.x + next.crop.w, y: next.crop.y + next.crop.h }, cut);
    const w = b.x - a.x;
    const h = b.y - a.y;
    next.crop = w >= 4 && h >= 4 ? clipRect({ x: a.x, y: a.y, w, h }, next.width, next.height) : null;
  }
  next.cuts = [...(next.cuts ?? []), { axis: cut.axis, at: cut.at, size: cut.size }];
  return next;
}

/**
 * The source segments along one axis, in working order: [{ src, len }]. `extent` is the full
 * source extent along that axis.
 */
export function segments(extent, cuts, axis) {
  let segs = [{ src: 0, len: extent }];
  for (const cut of cuts ?? []) {
    if (cut.axis !== axis) continue;
    const band0 = cut.at;
    const band1 = cut.at + cut.size;
    const out = [];
    let pos = 0;
    for (const seg of segs) {
      const s0 = pos;
      const s1 = pos + seg.len;
      pos = s1;
      if (s1 <= band0 || s0 >= band1) {
        out.push(seg);
        continue;
      }
      if (band0 > s0) out.push({ src: seg.src, len: band0 - s0 });
      if (s1 > band1) out.push({ src: seg.src + (band1 - s0), len: s1 - band1 });
    }
    segs = out;
  }
  return segs;
}

/** A box of the uncut source mapped through the cuts, or null when less than 2 px survive. */
export function mapBox(box, cuts) {
  let x0 = box.x;
  let x1 = box.x + box.w;
  let y0 = box.y;
  let y1 = box.y + box.h;
  for (const c of cuts ?? []) {
    if (c.axis === 'x') {
      x0 = collapse(x0, c.at, c.size);
      x1 = collapse(x1, c.at, c.size);
    } else {
      y0 = collapse(y0, c.at, c.size);
      y1 = collapse(y1, c.at, c.size);
    }
  }
  if (x1 - x0 < 2 || y1 - y0 < 2) return null;
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/** An expand that adds something, or null. */
export function activeExpand(expand) {
  if (!isObject(expand)) return null;
  const sum = (expand.top | 0) + (expand.right | 0) + (expand.bottom | 0) + (expand.left | 0);
  return sum > 0 ? expand : null;
}

/** Padding and corner radius of a frame around a result of w × h, and the framed size. */
export function frameGeometry(frame, w, h) {
  const factor = PAD_FACTORS[frame.pad] ?? 0.09;
  const m = Math.max(w, h);
  const pad = Math.round(Math.min(480, Math.max(16, m * factor)));
  const radius = frame.rounded ? Math.round(Math.min(32, Math.max(6, Math.min(w, h) * 0.02))) : 0;
  return { pad, radius, width: w + 2 * pad, height: h + 2 * pad };
}

const rand = (x) => {
  const v = Math.sin(12.9898 * x + 78.233) * 43758.5453;
  return v - Math.floor(v);
};

function jagged(p, q, seed, n, amp) {
  const len = Math.hypot(q.x - p.x, q.y - p.y);
  const k = Math.max(2, Math.round(len / (1.7 * amp)));
  const out = [];
  for (let j = 0; j <= k; j += 1) {
    const depth = amp * (0.25 + 0.75 * rand(seed + j)) * (j % 2 ? 1 : 0.35);
    out.push({ x: p.x + (q.x - p.x) * j / k + n.x * depth, y: p.y + (q.y - p.y) * j / k + n.y * depth });
  }
  return out;
}

/** The torn outline ("bottom" or "all") of a result of w × h, as a closed list of points. */
export function tornOutline(kind, w, h) {
  const amp = Math.max(4, Math.min(14, Math.min(w, h) * 0.015));
  if (kind === 'bottom') {
    return [{ x: 0, y: 0 }, { x: w, y: 0 },
      ...jagged({ x: w, y: h }, { x: 0, y: h }, 1, { x: 0, y: -1 }, amp)];
  }
  return [
    ...jagged({ x: 0, y: 0 }, { x: w, y: 0 }, 101, { x: 0, y: 1 }, amp),
    ...jagged({ x: w, y: 0 }, { x: w, y: h }, 211, { x: -1, y: 0 }, amp),
    ...jagged({ x: w, y: h }, { x: 0, y: h }, 307, { x: 0, y: -1 }, amp),
    ...jagged({ x: 0, y: h }, { x: 0, y: 0 }, 401, { x: 1, y: 0 }, amp),
  ];
}

/** The exported image's size: crop (or working image) rounded, plus canvas, plus frame. */
export function outputSize(doc) {
  const area = doc.crop ?? { w: doc.width, h: doc.height };
  let w = Math.round(area.w);
  let h = Math.round(area.h);
  const ex = activeExpand(doc.expand);
  if (ex) {
    w += ex.left + ex.right;
    h += ex.top + ex.bottom;
  }
  if (doc.frame) {
    const f = frameGeometry(doc.frame, w, h);
    w = f.width;
    h = f.height;
  }
  return { w, h };
}

export const sizeText = ({ w, h }) => `${w} × ${h}`;

// ---- shape bounds

/** The bounding box of a shape (without its stroke). */
export function shapeBounds(s) {
  if (s.box) return { ...s.box };
  const pts = [];
  if (s.a) pts.push(s.a, s.b);
  if (s.points) pts.push(...s.points);
  if (s.type === 'step' || s.type === 'stamp') {
    const r = s.type === 'step' ? 0.75 * s.size : s.size / 2;
    return { x: s.at.x - r, y: s.at.y - r, w: 2 * r, h: 2 * r };
  }
  if (s.type === 'text') {
    const lines = String(s.text).split('\n');
    const pad = s.bg || s.tail ? 0.4 * s.size : 0;
    const wide = Math.max(...lines.map((l) => Math.max(1, l.length))) * s.size * 0.6;
    const box = { x: s.at.x - pad, y: s.at.y - pad, w: wide + 2 * pad, h: lines.length * 1.25 * s.size + 2 * pad };
    if (s.tail) pts.push({ x: box.x, y: box.y }, { x: box.x + box.w, y: box.y + box.h }, s.tail);
    else return box;
  }
  if (pts.length === 0) return { x: 0, y: 0, w: 0, h: 0 };
  const xs = pts.map((p) => p.x);
  const ys = pts.map((p) => p.y);
  const x = Math.min(...xs);
  const y = Math.min(...ys);
  return { x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y };
}

// ---- checks

/** Bounds of a document's coordinates for an image whose larger working side is `extent`. */
export function coordRange(extent) {
  const e = Math.max(1, extent);
  return { lo: -LIMITS.coordFactor * e, hi: (LIMITS.coordFactor + 1) * e, span: 2 * LIMITS.coordFactor * e };
}

function okPoint(p, range) {
  return isObject(p) && finite(p.x) && finite(p.y)
    && p.x >= range.lo && p.x <= range.hi && p.y >= range.lo && p.y <= range.hi;
}

function okRect(r, range) {
  return okPoint(r, range) && finite(r.w) && finite(r.h)
    && Math.abs(r.w) <= range.span && Math.abs(r.h) <= range.span;
}

const within = (v, lo, hi) => finite(v) && v >= lo && v <= hi;

/**
 * Whether a shape may be drawn in a document whose larger working side is `extent`. Beyond the
 * type's fields, every number is held to its range (see LIMITS).
 */
export function validShape(s, extent) {
  const range = coordRange(extent);
  if (!isObject(s) || !SHAPE_TYPES.includes(s.type)) return false;
  if (!within(s.id, -LIMITS.id, LIMITS.id) || !within(s.width, 0, LIMITS.strokeWidth)) return false;
  if (typeof s.color !== 'string' || s.color.length > LIMITS.colorChars) return false;
  switch (s.type) {
    case 'arrow': case 'line':
      return okPoint(s.a, range) && okPoint(s.b, range);
    case 'pen': case 'marker':
      return Array.isArray(s.points) && s.points.length >= 1
        && s.points.length <= LIMITS.pointsPerShape && s.points.every((p) => okPoint(p, range));
    case 'text':
      return okPoint(s.at, range) && typeof s.text === 'string' && s.text.length <= LIMITS.textChars
        && within(s.size, Number.MIN_VALUE, LIMITS.textSize)
        && (s.tail === undefined || okPoint(s.tail, range));
    case 'step':
      return okPoint(s.at, range) && within(s.n, -LIMITS.stepNumber, LIMITS.stepNumber)
        && within(s.size, Number.MIN_VALUE, LIMITS.textSize);
    case 'stamp':
      return okPoint(s.at, range) && STAMP_GLYPHS.includes(s.glyph)
        && within(s.size, Number.MIN_VALUE, LIMITS.stampSize);
    case 'blur':
      return okRect(s.box, range) && within(s.strength, 0, LIMITS.blurStrength);
    case 'pixelate':
      return okRect(s.box, range) && within(s.cell, ...LIMITS.pixelCell);
    case 'magnify':
      return okRect(s.box, range) && within(s.zoom, 1, 8);
    default:
      return okRect(s.box, range);
  }
}

function pointCount(s) {
  return Array.isArray(s.points) ? s.points.length : 0;
}

/** Keeps the shapes that pass the check, in order, within the document's shape and point limits. */
export function validShapes(list, extent) {
  const out = [];
  let points = 0;
  for (const s of list) {
    if (out.length >= LIMITS.shapes) break;
    if (!validShape(s, extent)) continue;
    if (points + pointCount(s) > LIMITS.points) continue;
    points += pointCount(s);
    out.push(s);
  }
  return out;
}

export function validFrame(f) {
  return isObject(f) && isInt(f.bg) && f.bg >= 0 && f.bg <= 5 && isInt(f.pad) && f.pad >= 0
    && f.pad <= 2 && typeof f.rounded === 'boolean' && typeof f.shadow === 'boolean';
}

export function validExpand(e) {
  if (!isObject(e)) return false;
  for (const side of ['top', 'right', 'bottom', 'left']) {
    if (!isInt(e[side]) || e[side] < 0 || e[side] > LIMITS.expandSide) return false;
  }
  if (!(e.color === 'transparent' || (typeof e.color === 'string' && HEX6.test(e.color)))) return false;
  return e.top + e.right + e.bottom + e.left > 0;
}

function readCuts(list, width, height) {
  const cuts = [];
  let w = width;
  let h = height;
  for (const c of Array.isArray(list) ? list.slice(0, LIMITS.cuts) : []) {
    if (!isObject(c) || (c.axis !== 'x' && c.axis !== 'y') || !isInt(c.at) || !isInt(c.size)) break;
    const extent = c.axis === 'x' ? w : h;
    if (!(c.at >= 0 && c.size >= 1 && c.at + c.size <= extent && extent - c.size >= LIMITS.minKeep)) break;
    if (c.axis === 'x') w -= c.size;
    else h -= c.size;
    cuts.push({ axis: c.axis, at: c.at, size: c.size });
  }
  return { cuts, width: w, height: h };
}

function utf8Length(text) {
  // Four bytes at most per code unit pair; counting exactly only when it could matter.
  if (text.length * 3 <= LIMITS.textBytes) return text.length;
  return new TextEncoder().encode(text).length;
}

/**
 * A stored document read against a source image of natural size W × H: the document, or null
 * when the text is not one for that image.
 */
export function readDocument(text, width, height) {
  if (typeof text !== 'string' || utf8Length(text) > LIMITS.textBytes) return null;
  let v;
  try { v = JSON.parse(text); } catch { return null; }
  if (!isObject(v) || v.v !== 1 || v.width !== width || v.height !== height || !Array.isArray(v.shapes)) {
    return null;
  }
  const { cuts, width: w, height: h } = readCuts(v.cuts, width, height);
  const doc = newDocument(w, h);
  if (isObject(v.crop) && [v.crop.x, v.crop.y, v.crop.w, v.crop.h].every(finite)) {
    doc.crop = clipRect(v.crop, w, h);
  }
  doc.shapes = validShapes(v.shapes, Math.max(w, h));
  doc.frame = validFrame(v.frame)
    ? { bg: v.frame.bg, pad: v.frame.pad, rounded: v.frame.rounded, shadow: v.frame.shadow } : null;
  if (cuts.length) doc.cuts = cuts;
  if (v.torn === 'bottom' || v.torn === 'all') doc.torn = v.torn;
  if (isObject(v.watermark)) {
    const spec = normalizeSpec(v.watermark);
    if (spec) doc.watermark = spec;
  }
  if (validExpand(v.expand)) {
    const e = v.expand;
    doc.expand = { top: e.top, right: e.right, bottom: e.bottom, left: e.left, color: e.color };
  }
  return doc;
}

/** The stored text of a document: compact JSON, keys in their fixed order. */
export function serialise(doc) {
  const full = sourceSize(doc);
  const out = { v: 1, width: full.width, height: full.height, crop: doc.crop ?? null,
    shapes: doc.shapes, frame: doc.frame ?? null };
  if (doc.cuts?.length) out.cuts = doc.cuts;
  if (doc.torn === 'bottom' || doc.torn === 'all') out.torn = doc.torn;
  if (doc.watermark) out.watermark = doc.watermark;
  if (activeExpand(doc.expand)) out.expand = doc.expand;
  return JSON.stringify(out);
}

/** Whether a watermark would add anything. */
export function hasWatermark(doc) {
  return !!doc.watermark && !isEmptySpec(doc.watermark);
}
