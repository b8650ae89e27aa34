// The crop tool: a drag marks the part of the picture kept, free or in the chosen aspect (Shift
// makes a free one square); the options bar offers the aspects and the exact size. While it is
// chosen the picture shows as the working image under a darker shade, without frame, canvas or
// watermark.

import { h } from '../../core/dom.js';
import { toast, tr } from '../../core/index.js';
import { clipRect } from '../doc.js';
import { aspectRect, dragBox } from '../tools.js';
import { defineTool } from './tool.js';

export const CROP_KEY = 'zv.editor.crop';
export const ASPECTS = Object.freeze(['free', '1:1', '4:3', '16:9', '9:16', 'custom']);

function ratio(ed, shift) {
  const a = ed.crop.aspect;
  if (a === 'custom') return ed.crop.custom[0] / ed.crop.custom[1];
  if (a === 'free') return shift ? 1 : null;
  const [w, hgt] = a.split(':').map(Number);
  return w / hgt;
}

// The dragged box inside the picture, in the aspect, grown from the press toward the pointer.
function cropRect(ed, start, p, shift) {
  const W = ed.doc.width;
  const H = ed.doc.height;
  const r = ratio(ed, shift);
  const cx = Math.min(W, Math.max(0, p.x));
  const cy = Math.min(H, Math.max(0, p.y));
  if (!r) return dragBox(start, { x: cx, y: cy });
  const sx = Math.sign(p.x - start.x) || 1;
  const sy = Math.sign(p.y - start.y) || 1;
  const roomX = sx > 0 ? W - start.x : start.x;
  const roomY = sy > 0 ? H - start.y : start.y;
  let w = Math.abs(p.x - start.x);
  let hgt = Math.abs(p.y - start.y);
  if (w / r >= hgt) hgt = w / r;
  else w = hgt * r;
  if (w > roomX) { w = roomX; hgt = w / r; }
  if (hgt > roomY) { hgt = roomY; w = hgt * r; }
  return dragBox(start, { x: start.x + sx * w, y: start.y + sy * hgt });
}

export default defineTool({
  name: 'crop', shortcut: 'c', lineIcon: 'crop',
  handles: false, movesSelection: false, presets: false, showsResult: false,
  panel(host) {
    const { ed } = host;
    const parts = [h('span', { class: 'hint' }, tr('editor.crop.aspect'))];
    for (const a of ASPECTS) {
      parts.push(h('button', { type: 'button', 'data-action': 'aspect', 'data-value': a, 'aria-pressed': String(ed.crop.aspect === a) },
        a === 'free' ? tr('editor.crop.free') : a === 'custom' ? tr('editor.crop.custom') : a));
    }
    const area = ed.doc?.crop ?? { w: ed.doc?.width ?? 0, h: ed.doc?.height ?? 0 };
    parts.push(h('input', { type: 'number', min: 1, 'data-field': 'cropW', 'aria-label': tr('editor.crop.width'), value: String(Math.round(area.w)) }));
    parts.push(h('input', { type: 'number', min: 1, 'data-field': 'cropH', 'aria-label': tr('editor.crop.height'), value: String(Math.round(area.h)) }));
    parts.push(host.button('cropReset', tr('editor.cropReset')));
    return parts;
  },
  down(host, p) {
    const { doc } = host.ed;
    return { start: { x: Math.min(doc.width, Math.max(0, p.x)), y: Math.min(doc.height, Math.max(0, p.y)) }, rect: null };
  },
  move(host, drag, p, sp, event) {
    drag.rect = cropRect(host.ed, drag.start, p, event.shiftKey);
  },
  up(host, drag) {
    if (drag.rect && drag.rect.w >= 4 && drag.rect.h >= 4) {
      const crop = clipRect(drag.rect, host.ed.doc.width, host.ed.doc.height);
      host.change((doc) => { doc.crop = crop; });
    }
  },
  draw(host, g, drag) {
    if (drag.rect) host.dashedBox(g, drag.rect, '#FFFFFF', 0);
  },

  /** Chooses an aspect (kept for the next editor) and fits the crop to it. */
  setAspect(host, aspect) {
    const { ed } = host;
    ed.crop.aspect = aspect;
    try { localStorage.setItem(CROP_KEY, JSON.stringify(ed.crop)); } catch { /* skipped */ }
    if (aspect !== 'free') {
      const area = ed.doc.crop ?? { x: 0, y: 0, w: ed.doc.width, h: ed.doc.height };
      const r = aspectRect(area, ratio(ed, false), 1);
      if (r) host.change((doc) => { doc.crop = r; });
    }
    host.refresh();
  },

  /** The crop of the size asked in the options bar's fields, about the current crop's centre. */
  exactCrop(host, fields) {
    const { ed } = host;
    const askW = Math.round(Number(fields.querySelector('[data-field="cropW"]').value));
    const askH = Math.round(Number(fields.querySelector('[data-field="cropH"]').value));
    if (!Number.isFinite(askW) || !Number.isFinite(askH)) return;
    const W = ed.doc.width;
    const H = ed.doc.height;
    const w = Math.min(W, Math.max(1, askW));
    const hgt = Math.min(H, Math.max(1, askH));
    const cur = ed.doc.crop ?? { x: 0, y: 0, w: W, h: H };
    const cx = cur.x + cur.w / 2;
    const cy = cur.y + cur.h / 2;
    const x = Math.min(W - w, Math.max(0, Math.round(cx - w / 2)));
    const y = Math.min(H - hgt, Math.max(0, Math.round(cy - hgt / 2)));
    ed.crop.aspect = 'free';
    host.change((doc) => { doc.crop = w === W && hgt === H ? null : { x, y, w, h: hgt }; });
    if (w !== askW || hgt !== askH) toast(tr('editor.crop.clamped', { w, h: hgt }));
  },
});
