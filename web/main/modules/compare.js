// Comparing two captures of the history: the older one over the newer with a slider, the changed
// pixels and areas, or both side by side. The rules (order, difference, areas, texts) run without
// a document; `open` draws the dialog in its own modal frame.

import { h, replaceChildren } from '../../core/dom.js';
import { icon } from '../dom.js';

export const CHANGE_THRESHOLD = 24;
export const CELL = 16;
export const MAX_OUTLINED = 50;
export const STEP_PERCENT = 5;
export const BIG_STEP_PERCENT = 20;
const CHANGED_COLOR = [0xEF, 0x44, 0x44];
const BOX_COLOR = '#F59E0B';
const GREY_OPACITY = 0.35;

/** The two items, older first by createdMs, then id. */
export function orderPair(a, b) {
  const older = (Number(a.createdMs) - Number(b.createdMs)) || (Number(a.id) - Number(b.id));
  return older <= 0 ? [a, b] : [b, a];
}

/** The frame takes the larger width and the larger height of the two. */
export function frameSize(a, b) {
  return { width: Math.max(a.width, b.width), height: Math.max(a.height, b.height) };
}

/**
 * The difference of two RGBA images ({ width, height, data }) over their shared top-left area: a
 * pixel is changed when its red, green or blue differ by more than 24; 16 x 16 cells with a
 * changed pixel join into areas by their eight neighbours, each area boxed by its cells within
 * the shared area, largest (most cells) first.
 */
export function diffImages(before, after) {
  const width = Math.min(before.width, after.width);
  const height = Math.min(before.height, after.height);
  const mask = new Uint8Array(width * height);
  const cols = Math.ceil(width / CELL);
  const rows = Math.ceil(height / CELL);
  const cells = new Uint8Array(cols * rows);
  let changed = 0;
  for (let y = 0; y < height; y += 1) {
    let pa = y * before.width * 4;
    let pb = y * after.width * 4;
    for (let x = 0; x < width; x += 1, pa += 4, pb += 4) {
      const d = Math.max(Math.abs(before.data[pa] - after.data[pb]),
        Math.abs(before.data[pa + 1] - after.data[pb + 1]),
        Math.abs(before.data[pa + 2] - after.data[pb + 2]));
      if (d > CHANGE_THRESHOLD) {
        mask[y * width + x] = 1;
        changed += 1;
        cells[Math.floor(y / CELL) * cols + Math.floor(x / CELL)] = 1;
      }
    }
  }
  const areas = [];
  const seen = new Uint8Array(cells.length);
  for (let start = 0; start < cells.length; start += 1) {
    if (!cells[start] || seen[start]) continue;
    const stack = [start];
    seen[start] = 1;
    let count = 0;
    let minC = cols;
    let minR = rows;
    let maxC = -1;
    let maxR = -1;
    while (stack.length) {
      const at = stack.pop();
      const c = at % cols;
      const r = (at - c) / cols;
      count += 1;
      minC = Math.min(minC, c);
      maxC = Math.max(maxC, c);
      minR = Math.min(minR, r);
      maxR = Math.max(maxR, r);
      for (let dr = -1; dr <= 1; dr += 1) {
        for (let dc = -1; dc <= 1; dc += 1) {
          const nr = r + dr;
          const nc = c + dc;
          if (nr < 0 || nc < 0 || nr >= rows || nc >= cols) continue;
          const next = nr * cols + nc;
          if (cells[next] && !seen[next]) {
            seen[next] = 1;
            stack.push(next);
          }
        }
      }
    }
    const x = minC * CELL;
    const y = minR * CELL;
    areas.push({ x, y, w: Math.min((maxC + 1) * CELL, width) - x,
      h: Math.min((maxR + 1) * CELL, height) - y, cells: count });
  }
  // Stable: areas of the same size keep their reading order.
  areas.sort((p, q) => q.cells - p.cells);
  return { width, height, changed, total: width * height, mask, areas };
}

/** The changed share in per cent: "<0.1" below 0.1, one decimal below 10, whole above. */
export function shareText(changed, total) {
  const p = total > 0 ? (changed * 100) / total : 0;
  if (p < 0.1) return '<0.1';
  if (p < 10) return p.toFixed(1);
  return String(Math.round(p));
}

export function diffLineWidth(width, height) {
  return Math.max(2, Math.round(Math.max(width, height) / 600));
}

/** The status of the diff mode. */
export function diffStatus(diff, tr) {
  if (diff.changed === 0) return tr('compare.same');
  return tr('compare.changed', { p: shareText(diff.changed, diff.total), n: diff.areas.length });
}

/** The handle after a key: Left/Right by 5 %, with Shift by 20 %, held within 0..100. */
export function handleAfterKey(percent, key, shift) {
  const step = shift ? BIG_STEP_PERCENT : STEP_PERCENT;
  if (key === 'ArrowLeft') return Math.max(0, percent - step);
  if (key === 'ArrowRight') return Math.min(100, percent + step);
  return percent;
}

/** "YYYY-MM-DD HH:MM" of a history time. */
export function minuteText(localTime) { return String(localTime ?? '').slice(0, 16); }

// ---- the dialog

function loadPixels(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d', { willReadFrequently: true });
      g.drawImage(img, 0, 0);
      resolve({ width: canvas.width, height: canvas.height, img,
        data: g.getImageData(0, 0, canvas.width, canvas.height).data });
    };
    img.onerror = () => reject(new Error(`image not loaded: ${src}`));
    img.src = src;
  });
}

/** The diff picture: white, the newer image in grey, changed pixels in red, the areas boxed. */
export function drawDiff(canvas, after, diff, size) {
  canvas.width = size.width;
  canvas.height = size.height;
  const g = canvas.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, size.width, size.height);
  // The newer image in grey over the white, computed here: WebKitGTK's canvas has no `filter`.
  const w = Math.min(after.width, size.width);
  const h = Math.min(after.height, size.height);
  if (w > 0 && h > 0) {
    const grey = g.getImageData(0, 0, w, h);
    for (let y = 0; y < h; y += 1) {
      for (let x = 0; x < w; x += 1) {
        const i = 4 * (y * after.width + x);
        const o = 4 * (y * w + x);
        const lum = 0.2126 * after.data[i] + 0.7152 * after.data[i + 1] + 0.0722 * after.data[i + 2];
        const a = (GREY_OPACITY * after.data[i + 3]) / 255;
        const v = 255 * (1 - a) + lum * a;
        grey.data[o] = v;
        grey.data[o + 1] = v;
        grey.data[o + 2] = v;
      }
    }
    g.putImageData(grey, 0, 0);
  }
  const layer = g.getImageData(0, 0, diff.width || 1, diff.height || 1);
  for (let i = 0; i < diff.mask.length; i += 1) {
    if (!diff.mask[i]) continue;
    layer.data[i * 4] = CHANGED_COLOR[0];
    layer.data[i * 4 + 1] = CHANGED_COLOR[1];
    layer.data[i * 4 + 2] = CHANGED_COLOR[2];
    layer.data[i * 4 + 3] = 255;
  }
  if (diff.width && diff.height) g.putImageData(layer, 0, 0);
  const lw = diffLineWidth(size.width, size.height);
  g.strokeStyle = BOX_COLOR;
  g.lineWidth = lw;
  g.setLineDash([3 * lw, 2 * lw]);
  for (const a of diff.areas.slice(0, MAX_OUTLINED)) {
    g.strokeRect(a.x - lw, a.y - lw, a.w + 2 * lw, a.h + 2 * lw);
  }
}

let current = null;

/**
 * Opens the comparison of two history items ({ id, createdMs, localTime, width, height }).
 * `ctx` brings tr and the image addresses. Gives { close, ready } where `ready` resolves once the
 * difference is known.
 */
export function open(ctx, first, second) {
  current?.close();
  const { tr } = ctx;
  const [older, newer] = orderPair(first, second);
  const size = frameSize(older, newer);
  const state = { mode: 'slider', handle: 50, diff: null };
  const srcOld = ctx.images.historyImage(older.id);
  const srcNew = ctx.images.historyImage(newer.id);
  const body = h('div', { class: 'cmp-body' });
  const status = h('p', { class: 'cmp-status', role: 'status' });
  const tabs = h('div', { class: 'cmp-modes', role: 'tablist' }, ['slider', 'diff', 'side']
    .map((mode) => h('button', { type: 'button', role: 'tab', 'data-cmp-mode': mode,
      class: 'seg' }, tr(`compare.mode.${mode}`))));
  const closeBtn = h('button', { type: 'button', class: 'icon-btn', 'data-cmp': 'close',
    'aria-label': tr('common.close'), title: tr('common.close') }, icon('close', 18));
  const sizeNote = older.width !== newer.width || older.height !== newer.height
    ? h('p', { class: 'cmp-note muted' }, tr('compare.sizeDiffers', {
      a: `${older.width}×${older.height}`, b: `${newer.width}×${newer.height}` }))
    : null;
  const panel = h('div', { class: 'dlg-panel dlg-compare', role: 'dialog', 'aria-modal': 'true',
    'aria-label': tr('compare.title') },
  h('div', { class: 'cmp-head' }, h('h2', { class: 'dlg-title' }, tr('compare.title')), tabs,
    closeBtn), sizeNote, body, status);
  const root = h('div', { class: 'dlg-backdrop' }, panel);
  const aspect = `${size.width} / ${size.height}`;

  const draw = () => {
    for (const tab of tabs.children) {
      tab.setAttribute('aria-selected', tab.dataset.cmpMode === state.mode ? 'true' : 'false');
      tab.classList.toggle('on', tab.dataset.cmpMode === state.mode);
    }
    if (state.mode === 'slider') {
      const top = h('img', { src: srcOld, alt: tr('compare.before'), class: 'cmp-top',
        draggable: false });
      top.style.clipPath = `inset(0 ${100 - state.handle}% 0 0)`;
      top.style.width = `${(older.width / size.width) * 100}%`;
      const under = h('img', { src: srcNew, alt: tr('compare.after'), class: 'cmp-under',
        draggable: false });
      under.style.width = `${(newer.width / size.width) * 100}%`;
      const handle = h('div', { class: 'cmp-handle', role: 'slider', tabindex: '0',
        'aria-label': tr('compare.slider'), 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-valuenow': String(state.handle) });
      handle.style.left = `${state.handle}%`;
      const frameEl = h('div', { class: 'cmp-frame', 'data-cmp': 'frame' }, under, top, handle);
      frameEl.style.aspectRatio = aspect;
      frameEl.addEventListener('pointermove', (event) => {
        const box = frameEl.getBoundingClientRect();
        if (box.width <= 0) return;
        state.handle = Math.min(100, Math.max(0, ((event.clientX - box.left) / box.width) * 100));
        top.style.clipPath = `inset(0 ${100 - state.handle}% 0 0)`;
        handle.style.left = `${state.handle}%`;
        handle.setAttribute('aria-valuenow', String(Math.round(state.handle)));
      });
      replaceChildren(body, frameEl);
      status.textContent = `${tr('compare.before')} ${minuteText(older.localTime)} · `
        + `${tr('compare.after')} ${minuteText(newer.localTime)}`;
    } else if (state.mode === 'diff') {
      const canvas = h('canvas', { class: 'cmp-diff', 'data-cmp': 'diff' });
      canvas.style.aspectRatio = aspect;
      replaceChildren(body, canvas);
      if (state.diff) {
        drawDiff(canvas, state.diff.after, state.diff.result, size);
        canvas.dataset.areas = JSON.stringify(state.diff.result.areas
          .map(({ x, y, w, h: ht }) => [x, y, w, ht]));
        status.textContent = diffStatus(state.diff.result, tr);
      } else {
        status.textContent = tr('compare.working');
      }
    } else {
      const side = (item, src, label) => h('figure', { class: 'cmp-side' },
        h('img', { src, alt: label, draggable: false }),
        h('figcaption', {}, `${label} · ${minuteText(item.localTime)}`));
      replaceChildren(body, h('div', { class: 'cmp-sides' },
        side(older, srcOld, tr('compare.before')), side(newer, srcNew, tr('compare.after'))));
      status.textContent = `${tr('compare.before')} ${minuteText(older.localTime)} · `
        + `${tr('compare.after')} ${minuteText(newer.localTime)}`;
    }
  };

  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    root.remove();
    if (current?.root === root) current = null;
  };
  root.addEventListener('mousedown', (event) => { if (event.target === root) close(); });
  closeBtn.addEventListener('click', close);
  tabs.addEventListener('click', (event) => {
    const mode = event.target.closest('[data-cmp-mode]')?.dataset.cmpMode;
    if (!mode) return;
    state.mode = mode;
    draw();
  });
  panel.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
      return;
    }
    if (state.mode === 'slider' && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')
      && !event.target.closest('[role="tablist"]')) {
      event.preventDefault();
      state.handle = handleAfterKey(state.handle, event.key, event.shiftKey);
      draw();
      panel.querySelector('.cmp-handle')?.focus();
    }
  });
  document.body.appendChild(root);
  draw();
  const ready = Promise.all([loadPixels(srcOld), loadPixels(srcNew)]).then(([a, b]) => {
    state.diff = { after: b, result: diffImages(a, b) };
    if (!closed && state.mode === 'diff') draw();
    return state.diff.result;
  });
  ready.catch((error) => console.warn('compare', error));
  current = { root, close, ready };
  return current;
}
