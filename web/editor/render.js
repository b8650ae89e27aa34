// Drawing an editor document with the page's 2D canvas: each shape type, the working image
// packed from the source without its cut bands, and the export image composed from it in its
// fixed order (crop, torn edge, canvas, frame, watermark).

import { drawLayer, isEmptySpec, parseLayer } from '../core/watermark.js';
import {
  FRAME_GRADIENTS, activeExpand, frameGeometry, segments, sourceSize, tornOutline,
} from './doc.js';

export const TEXT_FONT = '"Segoe UI Variable Text", "Segoe UI", "Malgun Gothic", "Apple SD Gothic Neo", sans-serif';
export const STAMP_FONT = `"Segoe UI Emoji", "Apple Color Emoji", "Noto Color Emoji", ${TEXT_FONT}`;

const HEX6 = /^#?([0-9a-fA-F]{6})$/;

/** "#111827" on light colours, "#FFFFFF" on dark ones, "#fff" for what is not a hex colour. */
export function contrastColor(color) {
  const m = HEX6.exec(String(color ?? ''));
  if (!m) return '#fff';
  const n = parseInt(m[1], 16);
  const lum = (0.2126 * (n >> 16) + 0.7152 * ((n >> 8) & 255) + 0.0722 * (n & 255)) / 255;
  return lum > 0.6 ? '#111827' : '#FFFFFF';
}

export function makeCanvas(w, h) {
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(w));
  c.height = Math.max(1, Math.round(h));
  return c;
}

// One scratch canvas for blur, mosaic and magnifier work; it only grows.
let scratch = null;
function scratchOf(w, h) {
  scratch ??= makeCanvas(1, 1);
  if (scratch.width < w) scratch.width = Math.ceil(w);
  if (scratch.height < h) scratch.height = Math.ceil(h);
  const g = scratch.getContext('2d');
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.globalAlpha = 1;
  g.globalCompositeOperation = 'source-over';
  g.clearRect(0, 0, scratch.width, scratch.height);
  return { canvas: scratch, g };
}

export function roundRectPath(g, x, y, w, h, r) {
  const rr = Math.max(0, Math.min(r, Math.abs(w) / 2, Math.abs(h) / 2));
  g.beginPath();
  g.moveTo(x + rr, y);
  g.arcTo(x + w, y, x + w, y + h, rr);
  g.arcTo(x + w, y + h, x, y + h, rr);
  g.arcTo(x, y + h, x, y, rr);
  g.arcTo(x, y, x + w, y, rr);
  g.closePath();
}

function pathOf(g, points) {
  g.beginPath();
  if (points.length === 1) {
    g.moveTo(points[0].x, points[0].y);
    g.lineTo(points[0].x + 0.01, points[0].y);
    return;
  }
  g.moveTo(points[0].x, points[0].y);
  for (let i = 1; i < points.length - 1; i += 1) {
    const p = points[i];
    const q = points[i + 1];
    g.quadraticCurveTo(p.x, p.y, (p.x + q.x) / 2, (p.y + q.y) / 2);
  }
  const last = points.at(-1);
  g.lineTo(last.x, last.y);
}

// The box of a shape clipped to the canvas it is drawn on, in whole pixels of that canvas.
function boxOnCanvas(g, box) {
  const t = g.getTransform();
  const x0 = Math.max(0, Math.floor(t.a * box.x + t.e));
  const y0 = Math.max(0, Math.floor(t.d * box.y + t.f));
  const x1 = Math.min(g.canvas.width, Math.ceil(t.a * (box.x + box.w) + t.e));
  const y1 = Math.min(g.canvas.height, Math.ceil(t.d * (box.y + box.h) + t.f));
  if (x1 <= x0 || y1 <= y0) return null;
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0, scale: t.a };
}

// The box sizes of three box blurs whose sum approximates a Gaussian of standard deviation
// sigma (what "blur strength" means: the same as CSS's blur(<sigma>px)).
function boxRadii(sigma) {
  const n = 3;
  const ideal = Math.sqrt((12 * sigma * sigma) / n + 1);
  let lower = Math.floor(ideal);
  if (lower % 2 === 0) lower -= 1;
  const upper = lower + 2;
  const m = Math.round((12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4 * lower - 4));
  return [0, 1, 2].map((i) => ((i < m ? lower : upper) - 1) / 2);
}

// One box blur of radius r along rows (step 4, line 4*w) or columns (step 4*w, line 4), from src
// to dst; pixels past the edge repeat the edge pixel, so no dark rim comes in from outside.
function boxPass(src, dst, count, length, step, line, r) {
  const span = 2 * r + 1;
  const last = (length - 1) * step;
  for (let k = 0; k < count; k += 1) {
    const base = k * line;
    for (let c = 0; c < 4; c += 1) {
      const o = base + c;
      let sum = (r + 1) * src[o];
      for (let i = 1; i <= r; i += 1) sum += src[o + Math.min(i * step, last)];
      for (let i = 0; i < length; i += 1) {
        dst[o + i * step] = sum / span;
        sum += src[o + Math.min((i + r + 1) * step, last)] - src[o + Math.max((i - r) * step, 0)];
      }
    }
  }
}

/** Blurs RGBA pixels (w×h, in place) with a Gaussian of standard deviation sigma. */
export function blurPixels(data, w, h, sigma) {
  if (!(sigma >= 0.5) || w < 1 || h < 1) return;
  // Colours are weighed by their alpha while they are mixed, so a clear pixel lends no colour.
  for (let i = 0; i < data.length; i += 4) {
    const a = data[i + 3];
    if (a !== 255) {
      data[i] = (data[i] * a) / 255;
      data[i + 1] = (data[i + 1] * a) / 255;
      data[i + 2] = (data[i + 2] * a) / 255;
    }
  }
  const tmp = new Uint8ClampedArray(data.length);
  for (const r of boxRadii(sigma)) {
    if (r < 1) continue;
    boxPass(data, tmp, h, w, 4, 4 * w, r);
    boxPass(tmp, data, w, h, 4 * w, 4, r);
  }
  for (let i = 0; i < data.length; i += 4) {
    const a = data[i + 3];
    if (a !== 255 && a !== 0) {
      data[i] = (data[i] * 255) / a;
      data[i + 1] = (data[i + 1] * 255) / a;
      data[i + 2] = (data[i + 2] * 255) / a;
    }
  }
}

// The blur is computed here on the pixels, not by the canvas's `filter`, which WebKitGTK's
// canvas does not have: the same strength gives the same picture in every engine.
function drawBlur(g, s) {
  const b = boxOnCanvas(g, s.box);
  if (!b) return;
  const strength = s.strength * b.scale;
  const grow = Math.ceil(2 * strength);
  const ax = Math.max(0, b.x - grow);
  const ay = Math.max(0, b.y - grow);
  const aw = Math.min(g.canvas.width, b.x + b.w + grow) - ax;
  const ah = Math.min(g.canvas.height, b.y + b.h + grow) - ay;
  const area = g.getImageData(ax, ay, aw, ah);
  blurPixels(area.data, aw, ah, strength);
  const { canvas, g: sg } = scratchOf(aw, ah);
  sg.putImageData(area, 0, 0);
  g.save();
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.drawImage(canvas, b.x - ax, b.y - ay, b.w, b.h, b.x, b.y, b.w, b.h);
  g.restore();
}

function drawPixelate(g, s) {
  const b = boxOnCanvas(g, s.box);
  if (!b) return;
  const cell = s.cell * b.scale;
  const cw = Math.ceil(b.w / cell);
  const ch = Math.ceil(b.h / cell);
  const { canvas, g: sg } = scratchOf(cw, ch);
  sg.imageSmoothingEnabled = true;
  sg.imageSmoothingQuality = 'medium';
  sg.drawImage(g.canvas, b.x, b.y, b.w, b.h, 0, 0, cw, ch);
  g.save();
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.imageSmoothingEnabled = false;
  g.drawImage(canvas, 0, 0, cw, ch, b.x, b.y, cw * cell, ch * cell);
  g.restore();
}

function drawMagnify(g, s) {
  const { x, y, w, h } = s.box;
  const cx = x + w / 2;
  const cy = y + h / 2;
  const r = Math.max(4, Math.min(Math.abs(w), Math.abs(h)) / 2);
  const t = g.getTransform();
  const side = (2 * r) / s.zoom;
  const sx = t.a * (cx - side / 2) + t.e;
  const sy = t.d * (cy - side / 2) + t.f;
  const sw = Math.max(1, Math.ceil(side * t.a));
  const { canvas, g: sg } = scratchOf(sw, sw);
  sg.drawImage(g.canvas, sx, sy, sw, sw, 0, 0, sw, sw);
  g.save();
  g.beginPath();
  g.arc(cx, cy, r, 0, Math.PI * 2);
  g.clip();
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = 'high';
  g.drawImage(canvas, 0, 0, sw, sw, cx - r, cy - r, 2 * r, 2 * r);
  g.restore();
  g.beginPath();
  g.arc(cx, cy, r, 0, Math.PI * 2);
  g.strokeStyle = '#FFFFFF';
  g.lineWidth = s.width + 3;
  g.stroke();
  g.strokeStyle = s.color;
  g.lineWidth = s.width;
  g.stroke();
}

function drawArrow(g, s) {
  const { a, b } = s;
  const len = Math.max(14, 5 * s.width + 4);
  const ang = Math.atan2(b.y - a.y, b.x - a.x);
  const p1 = { x: b.x - len * Math.cos(ang - Math.PI / 7), y: b.y - len * Math.sin(ang - Math.PI / 7) };
  const p2 = { x: b.x - len * Math.cos(ang + Math.PI / 7), y: b.y - len * Math.sin(ang + Math.PI / 7) };
  g.beginPath();
  g.moveTo(a.x, a.y);
  g.lineTo((p1.x + p2.x) / 2, (p1.y + p2.y) / 2);
  g.stroke();
  g.beginPath();
  g.moveTo(b.x, b.y);
  g.lineTo(p1.x, p1.y);
  g.lineTo(p2.x, p2.y);
  g.closePath();
  g.fill();
}

/** The box of a text shape and its lines, measured with the shape's font. */
export function textLayout(g, s) {
  g.font = `600 ${s.size}px ${TEXT_FONT}`;
  const lines = String(s.text).split('\n');
  const pad = s.bg || s.tail ? 0.4 * s.size : 0;
  const lh = 1.25 * s.size;
  const wide = Math.max(...lines.map((l) => g.measureText(l === '' ? ' ' : l).width));
  return { lines, pad, lh, box: { x: s.at.x - pad, y: s.at.y - pad, w: wide + 2 * pad, h: lines.length * lh + 2 * pad } };
}

function drawTail(g, box, tail) {
  const cx = box.x + box.w / 2;
  const cy = box.y + box.h / 2;
  const half = Math.max(6, 0.22 * Math.min(box.w, box.h));
  const vertical = Math.abs(tail.y - cy) / box.h >= Math.abs(tail.x - cx) / box.w;
  g.beginPath();
  if (vertical) {
    const y = tail.y < cy ? box.y : box.y + box.h;
    const lo = box.x + 1.5 * half;
    const hi = box.x + box.w - 1.5 * half;
    const c = lo <= hi ? Math.min(hi, Math.max(lo, tail.x)) : cx;
    g.moveTo(c - half, y);
    g.lineTo(tail.x, tail.y);
    g.lineTo(c + half, y);
  } else {
    const x = tail.x < cx ? box.x : box.x + box.w;
    const lo = box.y + 1.5 * half;
    const hi = box.y + box.h - 1.5 * half;
    const c = lo <= hi ? Math.min(hi, Math.max(lo, tail.y)) : cy;
    g.moveTo(x, c - half);
    g.lineTo(tail.x, tail.y);
    g.lineTo(x, c + half);
  }
  g.closePath();
  g.fill();
}

function drawText(g, s) {
  const { lines, lh, box } = textLayout(g, s);
  const contrast = contrastColor(s.color);
  g.textBaseline = 'top';
  g.textAlign = 'left';
  if (s.bg || s.tail) {
    g.fillStyle = s.color;
    if (s.tail) drawTail(g, box, s.tail);
    roundRectPath(g, box.x, box.y, box.w, box.h, 0.35 * s.size);
    g.fill();
    g.fillStyle = contrast;
    lines.forEach((line, i) => g.fillText(line, s.at.x, s.at.y + i * lh + (lh - s.size) / 2));
    return;
  }
  g.lineWidth = Math.max(2, 0.14 * s.size);
  g.strokeStyle = contrast === '#111827' ? 'rgba(17,24,39,0.85)' : 'rgba(255,255,255,0.9)';
  g.fillStyle = s.color;
  lines.forEach((line, i) => {
    const y = s.at.y + i * lh + (lh - s.size) / 2;
    g.strokeText(line, s.at.x, y);
    g.fillText(line, s.at.x, y);
  });
}

function drawStep(g, s) {
  const r = 0.75 * s.size;
  g.beginPath();
  g.arc(s.at.x, s.at.y, r, 0, Math.PI * 2);
  g.fill();
  g.strokeStyle = '#FFFFFF';
  g.lineWidth = Math.max(2, 0.12 * r);
  g.stroke();
  g.fillStyle = contrastColor(s.color);
  g.font = `700 ${Math.round(1.15 * r)}px ${TEXT_FONT}`;
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.fillText(String(s.n), s.at.x, s.at.y + 0.04 * r);
}

function drawStamp(g, s) {
  g.font = `${Math.round(0.86 * s.size)}px ${STAMP_FONT}`;
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.shadowColor = 'rgba(0,0,0,0.25)';
  g.shadowBlur = 0.08 * s.size;
  g.shadowOffsetY = 0.03 * s.size;
  g.fillText(s.glyph, s.at.x, s.at.y + 0.04 * s.size);
}

/** Draws one shape on a context whose transform maps working pixels to the canvas. */
export function drawShape(g, s) {
  g.save();
  g.lineCap = 'round';
  g.lineJoin = 'round';
  g.strokeStyle = s.color;
  g.fillStyle = s.color;
  g.lineWidth = s.width;
  switch (s.type) {
    case 'line':
      g.beginPath();
      g.moveTo(s.a.x, s.a.y);
      g.lineTo(s.b.x, s.b.y);
      g.stroke();
      break;
    case 'arrow': drawArrow(g, s); break;
    case 'rect': {
      const { x, y, w, h } = s.box;
      if (s.rounded) roundRectPath(g, x, y, w, h, Math.max(6, 3 * s.width));
      else {
        g.beginPath();
        g.rect(x, y, w, h);
      }
      if (s.fill) g.fill();
      else g.stroke();
      break;
    }
    case 'ellipse': {
      const { x, y, w, h } = s.box;
      g.beginPath();
      g.ellipse(x + w / 2, y + h / 2, Math.max(0.5, Math.abs(w) / 2), Math.max(0.5, Math.abs(h) / 2), 0, 0, Math.PI * 2);
      if (s.fill) g.fill();
      else g.stroke();
      break;
    }
    case 'pen':
      pathOf(g, s.points);
      g.stroke();
      break;
    case 'marker':
      g.globalAlpha = 0.45;
      g.globalCompositeOperation = 'multiply';
      g.lineCap = 'square';
      g.lineWidth = 4 * s.width;
      pathOf(g, s.points);
      g.stroke();
      break;
    case 'highlight':
      g.globalAlpha = 0.4;
      g.globalCompositeOperation = 'multiply';
      g.fillRect(s.box.x, s.box.y, s.box.w, s.box.h);
      break;
    case 'blur': drawBlur(g, s); break;
    case 'pixelate': drawPixelate(g, s); break;
    case 'spotlight': {
      const { x, y, w, h } = s.box;
      const t = g.getTransform();
      g.fillStyle = 'rgba(15, 23, 42, 0.6)';
      g.beginPath();
      g.rect(-t.e / t.a, -t.f / t.d, g.canvas.width / t.a, g.canvas.height / t.d);
      roundRectSubpath(g, x, y, w, h, Math.min(12, w / 2, h / 2));
      g.fill('evenodd');
      break;
    }
    case 'magnify': drawMagnify(g, s); break;
    case 'text': drawText(g, s); break;
    case 'step': drawStep(g, s); break;
    case 'stamp': drawStamp(g, s); break;
    default: break;
  }
  g.restore();
}

function roundRectSubpath(g, x, y, w, h, r) {
  const rr = Math.max(0, Math.min(r, Math.abs(w) / 2, Math.abs(h) / 2));
  g.moveTo(x + rr, y);
  g.arcTo(x + w, y, x + w, y + h, rr);
  g.arcTo(x + w, y + h, x, y + h, rr);
  g.arcTo(x, y + h, x, y, rr);
  g.arcTo(x, y, x + w, y, rr);
  g.closePath();
}

/** Draws the source without the cut bands at (0, 0) of a context in working pixels. */
export function drawSource(g, doc, source) {
  if (!doc.cuts?.length) {
    g.drawImage(source, 0, 0);
    return;
  }
  const full = sourceSize(doc);
  const xs = segments(full.width, doc.cuts, 'x');
  const ys = segments(full.height, doc.cuts, 'y');
  let dy = 0;
  for (const sy of ys) {
    let dx = 0;
    for (const sx of xs) {
      g.drawImage(source, sx.src, sy.src, sx.len, sy.len, dx, dy, sx.len, sy.len);
      dx += sx.len;
    }
    dy += sy.len;
  }
}

/** The working image with its shapes on a new canvas; `skipId` leaves the text being typed out. */
export function drawDocument(doc, source, skipId = null) {
  const canvas = makeCanvas(doc.width, doc.height);
  const g = canvas.getContext('2d');
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, canvas.width, canvas.height);
  drawSource(g, doc, source);
  for (const s of doc.shapes) if (s.id !== skipId) drawShape(g, s);
  return canvas;
}

/** The document with its crop: the image background removal takes. */
export function croppedImage(doc, source, skipId = null) {
  const full = drawDocument(doc, source, skipId);
  if (!doc.crop) return full;
  const { x, y, w, h } = doc.crop;
  const out = makeCanvas(w, h);
  out.getContext('2d').drawImage(full, x, y, w, h, 0, 0, Math.round(w), Math.round(h));
  return out;
}

function outlinePath(g, points, dx = 0, dy = 0) {
  g.beginPath();
  points.forEach((p, i) => (i ? g.lineTo(p.x + dx, p.y + dy) : g.moveTo(p.x + dx, p.y + dy)));
  g.closePath();
}

/**
 * The export image: document, crop, torn edge, canvas, frame and, when a layer is given, the
 * watermark. Also answers where the working image's origin lies in it (for the screen view).
 */
export function composeExport(doc, source, { skipId = null, layer = null } = {}) {
  let result = croppedImage(doc, source, skipId);
  let ox = -(doc.crop?.x ?? 0);
  let oy = -(doc.crop?.y ?? 0);
  const w = result.width;
  const h = result.height;
  if (doc.torn) {
    const torn = makeCanvas(w, h);
    const g = torn.getContext('2d');
    outlinePath(g, tornOutline(doc.torn, w, h));
    g.clip();
    g.drawImage(result, 0, 0);
    result = torn;
  }
  const ex = activeExpand(doc.expand);
  if (ex) {
    const big = makeCanvas(result.width + ex.left + ex.right, result.height + ex.top + ex.bottom);
    const g = big.getContext('2d');
    if (ex.color !== 'transparent') {
      g.fillStyle = ex.color;
      g.fillRect(0, 0, big.width, big.height);
    }
    g.drawImage(result, ex.left, ex.top);
    result = big;
    ox += ex.left;
    oy += ex.top;
  }
  if (doc.frame) {
    const f = frameGeometry(doc.frame, result.width, result.height);
    const framed = makeCanvas(f.width, f.height);
    const g = framed.getContext('2d');
    const [from, to] = FRAME_GRADIENTS[doc.frame.bg] ?? FRAME_GRADIENTS[0];
    const grad = g.createLinearGradient(0, 0, f.width, f.height);
    grad.addColorStop(0, from);
    grad.addColorStop(1, to);
    g.fillStyle = grad;
    g.fillRect(0, 0, f.width, f.height);
    const shadow = () => {
      g.shadowColor = 'rgba(0,0,0,0.35)';
      g.shadowBlur = Math.round(0.45 * f.pad);
      g.shadowOffsetY = Math.round(0.12 * f.pad);
    };
    if (doc.torn && (!ex || ex.color === 'transparent')) {
      g.save();
      if (doc.frame.shadow) shadow();
      g.drawImage(result, f.pad, f.pad);
      g.restore();
    } else {
      if (doc.frame.shadow) {
        g.save();
        shadow();
        g.fillStyle = '#000000';
        roundRectPath(g, f.pad, f.pad, result.width, result.height, f.radius);
        g.fill();
        g.restore();
      }
      g.save();
      roundRectPath(g, f.pad, f.pad, result.width, result.height, f.radius);
      g.clip();
      g.drawImage(result, f.pad, f.pad);
      g.restore();
    }
    result = framed;
    ox += f.pad;
    oy += f.pad;
  }
  if (layer) drawLayer(result.getContext('2d'), layer);
  return { canvas: result, origin: { x: ox, y: oy } };
}

// The watermark layers asked for, by spec and size: the layer, null when its request failed, or
// the request's promise while it runs. Requests run one after the other.
const layers = new Map();
let queue = Promise.resolve();

export const layerKey = (spec, w, h) => `${JSON.stringify(spec)}|${w}x${h}`;

/** The layer of a spec at an output size (a promise); null when there is none. */
export function requestLayer(commands, spec, w, h) {
  if (!spec || isEmptySpec(spec)) return Promise.resolve(null);
  const key = layerKey(spec, w, h);
  if (layers.has(key)) return Promise.resolve(layers.get(key));
  const request = queue
    .then(() => commands.watermarkLayer({ spec, width: w, height: h }))
    .then((bytes) => parseLayer(bytes), (error) => {
      console.error('watermark layer', error);
      return null;
    })
    .then((layer) => {
      layers.set(key, layer);
      return layer;
    });
  queue = request.then(() => null);
  layers.set(key, request);
  return request;
}

/** The layer when it is known (or none); else undefined, and `onReady` runs once it arrives. */
export function knownLayer(commands, spec, w, h, onReady) {
  if (!spec || isEmptySpec(spec)) return null;
  const known = layers.get(layerKey(spec, w, h));
  if (known !== undefined && !(known instanceof Promise)) return known;
  requestLayer(commands, spec, w, h).then(() => onReady?.());
  return undefined;
}

/** The export image as PNG bytes, or null when the encoder gives nothing. */
export async function exportPng(canvas) {
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob || blob.size === 0) return null;
  return new Uint8Array(await blob.arrayBuffer());
}
