// The watermark module: the rules of a watermark description (normalising, ids, names, editing
// one value, emptiness), the preview layer the native side draws, the logo images, and the editor
// panel that the watermark section and the editor page both show. These operations need no page.

import { h } from './dom.js';

export const MAX_PRESETS = 20;
export const MAX_NAME = 60;
export const MAX_LINES = 4;
export const MAX_TEXT = 200;
const NAME_CUT = 27;
const NAME_LIMIT = 28;
const MIN_LAYER_SIDE = 4;
const PREVIEW_WAIT_MS = 40;

export const DEFAULT_SPEC = Object.freeze({
  kind: 'text', text: '', font: 'sans', bold: true, fontSize: 32, color: '#FFFFFF', shadow: true,
  image: '', scale: 20, opacity: 70, position: 'bottomRight', margin: 24, angle: -30, gap: 100,
});
export const POSITIONS = Object.freeze(['topLeft', 'top', 'topRight', 'left', 'center', 'right',
  'bottomLeft', 'bottom', 'bottomRight', 'tile']);
export const FONTS = Object.freeze(['sans', 'serif', 'mono']);
export const SWATCHES = Object.freeze(['#FFFFFF', '#111827', '#EF4444', '#F59E0B', '#22C55E',
  '#3B82F6', '#A855F7']);
// The editor panel's sliders: [min, max, step, unit].
export const SLIDERS = Object.freeze({
  fontSize: [8, 200, 1, ' px'], scale: [2, 100, 1, ' %'], opacity: [5, 100, 1, ' %'],
  margin: [0, 200, 2, ' px'], angle: [-90, 90, 5, '°'], gap: [0, 300, 10, ' %'],
});
const SLIDER_LABELS = {
  fontSize: 'watermark.size', scale: 'watermark.logoSize', opacity: 'watermark.opacity',
  margin: 'watermark.margin', angle: 'watermark.angle', gap: 'watermark.gap',
};
// What the settings keep: the wider ranges the native normaliser holds to.
const STORED_RANGES = {
  fontSize: [6, 512], scale: [1, 100], opacity: [0, 100], margin: [0, 2000], angle: [-90, 90],
  gap: [0, 300],
};
const LOGO_NAME = /^logo-[a-z0-9]{8,64}\.png$/;
const HEX = /^#[0-9a-fA-F]{6}$/;

const clamp = (n, [min, max]) => Math.min(max, Math.max(min, n));

/** A logo name the program itself made. */
export function isLogoName(name) { return typeof name === 'string' && LOGO_NAME.test(name); }

/** Watermark text: control characters removed, line ends made "\n", 4 lines, 200 characters. */
export function cleanText(text) {
  const unified = String(text ?? '').replace(/\r\n?/g, '\n');
  // eslint-disable-next-line no-control-regex
  const printable = unified.replace(/[\u0000-\u0009\u000B-\u001F\u007F]/g, '');
  return [...printable.split('\n').slice(0, MAX_LINES).join('\n')].slice(0, MAX_TEXT).join('');
}

/** A spec as the settings keep it: every member of the right kind, within its range. */
export function normalizeSpec(value) {
  const v = value && typeof value === 'object' ? value : {};
  const num = (key) => {
    const n = Number(v[key]);
    return Number.isFinite(n) && typeof v[key] === 'number'
      ? clamp(Math.round(n), STORED_RANGES[key]) : DEFAULT_SPEC[key];
  };
  return {
    kind: v.kind === 'image' ? 'image' : 'text',
    text: typeof v.text === 'string' ? cleanText(v.text) : '',
    font: FONTS.includes(v.font) ? v.font : DEFAULT_SPEC.font,
    bold: typeof v.bold === 'boolean' ? v.bold : DEFAULT_SPEC.bold,
    fontSize: num('fontSize'),
    color: typeof v.color === 'string' && HEX.test(v.color) ? v.color.toUpperCase() : DEFAULT_SPEC.color,
    shadow: typeof v.shadow === 'boolean' ? v.shadow : DEFAULT_SPEC.shadow,
    image: isLogoName(v.image) ? v.image : '',
    scale: num('scale'),
    opacity: num('opacity'),
    position: POSITIONS.includes(v.position) ? v.position : DEFAULT_SPEC.position,
    margin: num('margin'),
    angle: num('angle'),
    gap: num('gap'),
  };
}

/**
 * The watermark options as the settings keep them: at most 20 presets, each with a non-empty id
 * and a valid spec; the automatic preset only when a preset has it; onSave and onCopy only when
 * exactly true.
 */
export function normalizeOptions(value) {
  const v = value && typeof value === 'object' ? value : {};
  const presets = (Array.isArray(v.presets) ? v.presets : [])
    .filter((p) => p && typeof p === 'object' && typeof p.id === 'string' && p.id.trim() !== ''
      && p.spec && typeof p.spec === 'object')
    .slice(0, MAX_PRESETS)
    .map((p) => ({ id: p.id, name: typeof p.name === 'string' ? p.name : '', spec: normalizeSpec(p.spec) }));
  const autoPreset = typeof v.autoPreset === 'string' && presets.some((p) => p.id === v.autoPreset)
    ? v.autoPreset : '';
  return { presets, autoPreset, onSave: v.onSave === true, onCopy: v.onCopy === true };
}

/** A new preset id: "wm-" and a number, from the count + 1 upward until free. */
export function newPresetId(presets) {
  const taken = new Set((presets ?? []).map((p) => p.id));
  let n = (presets ?? []).length + 1;
  while (taken.has(`wm-${n}`)) n += 1;
  return `wm-${n}`;
}

/** The name shown for a spec: "Logo", else its first text line (cut), else "Watermark". */
export function displayName(spec, tr) {
  if (spec?.kind === 'image') return tr('watermark.logo');
  const first = String(spec?.text ?? '').split('\n')[0].trim();
  if (!first) return tr('watermark.title');
  const chars = [...first];
  return chars.length > NAME_LIMIT ? `${chars.slice(0, NAME_CUT).join('')}…` : first;
}

/** A preset's name cut to 60 characters (trimmed). */
export function presetName(name) {
  return [...String(name ?? '').trim()].slice(0, MAX_NAME).join('').trim();
}

/** True when a spec would draw nothing: no opacity, blank text, or no logo. */
export function isEmptySpec(spec) {
  if (!spec || !(Number(spec.opacity) > 0)) return true;
  if (spec.kind === 'image') return !spec.image;
  return String(spec.text ?? '').trim() === '';
}

/**
 * A spec with one value changed; unknown fields and values that are not allowed leave it as it
 * was. Slider values are clamped to their ranges and rounded.
 */
export function editSpec(spec, field, value) {
  const next = { ...spec };
  switch (field) {
    case 'kind':
      if (value !== 'text' && value !== 'image') return spec;
      next.kind = value;
      break;
    case 'text':
      next.text = cleanText(value);
      break;
    case 'font':
      if (!FONTS.includes(value)) return spec;
      next.font = value;
      break;
    case 'bold':
    case 'shadow':
      next[field] = typeof value === 'boolean' ? value : !spec[field];
      break;
    case 'color':
      if (typeof value !== 'string' || !HEX.test(value)) return spec;
      next.color = value.toUpperCase();
      break;
    case 'position':
      if (!POSITIONS.includes(value)) return spec;
      next.position = value;
      break;
    default: {
      const range = SLIDERS[field];
      const n = Number(value);
      if (!range || value === '' || value === null || !Number.isFinite(n)) return spec;
      next[field] = Math.round(clamp(n, range));
    }
  }
  return next;
}

/**
 * A preview layer answered as bytes: x, y, w, h as little-endian unsigned 32-bit numbers, then
 * w × h RGBA pixels. Anything shorter than 16 bytes, with w or h 0, or of another length is none.
 */
export function parseLayer(bytes) {
  if (!bytes) return null;
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (data.byteLength < 16) return null;
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const x = view.getUint32(0, true);
  const y = view.getUint32(4, true);
  const w = view.getUint32(8, true);
  const h = view.getUint32(12, true);
  if (w === 0 || h === 0) return null;
  if (data.byteLength - 16 !== w * h * 4) return null;
  return { x, y, w, h, pixels: data.subarray(16) };
}

let lastLayer = { key: null, layer: null };

/** The preview layer for a spec and a target size; the last request is cached. */
export async function previewLayer(commands, spec, width, height) {
  const w = Math.round(width);
  const h = Math.round(height);
  if (isEmptySpec(spec) || !(w >= MIN_LAYER_SIDE && h >= MIN_LAYER_SIDE)) return null;
  const key = JSON.stringify([spec, w, h]);
  if (lastLayer.key === key) return lastLayer.layer;
  let layer = null;
  try {
    layer = parseLayer(await commands.watermarkLayer({ spec, width: w, height: h }));
  } catch {
    layer = null;
  }
  lastLayer = { key, layer };
  return layer;
}

const logoUrls = new Map();  // logo name -> Promise of an object address, or null

/** An object address of a logo's PNG, cached per name; null when it cannot be read. */
export function logoUrl(commands, name) {
  if (!isLogoName(name)) return Promise.resolve(null);
  if (!logoUrls.has(name)) {
    logoUrls.set(name, Promise.resolve().then(() => commands.watermarkLogo({ image: name }))
      .then((bytes) => (bytes && bytes.byteLength
        ? URL.createObjectURL(new Blob([bytes], { type: 'image/png' })) : null), () => null)
      .then((url) => {
        if (!url) logoUrls.delete(name);
        return url;
      }));
  }
  return logoUrls.get(name);
}

/** Imports a PNG as a logo: the new logo name. Rejects with the command's message key. */
export async function importLogo(commands, path) {
  const answer = await commands.watermarkImportLogo({ path });
  const name = typeof answer === 'string' ? answer : answer?.image;
  if (!isLogoName(name)) throw new Error('watermark.logoInvalid');
  return name;
}

// ---- the sample picture and the preview

const SAMPLE_W = 1280;
const SAMPLE_H = 720;

/** Draws the sample picture: a diagonal gradient with a white rounded window and grey bars. */
export function drawSample(g, width = SAMPLE_W, height = SAMPLE_H) {
  const sx = width / SAMPLE_W;
  const sy = height / SAMPLE_H;
  const gradient = g.createLinearGradient(0, 0, width, height);
  gradient.addColorStop(0, '#6366F1');
  gradient.addColorStop(1, '#EC4899');
  g.fillStyle = gradient;
  g.fillRect(0, 0, width, height);
  const rounded = (x, y, w, h, r) => {
    g.beginPath();
    g.moveTo(x + r, y);
    g.arcTo(x + w, y, x + w, y + h, r);
    g.arcTo(x + w, y + h, x, y + h, r);
    g.arcTo(x, y + h, x, y, r);
    g.arcTo(x, y, x + w, y, r);
    g.closePath();
    g.fill();
  };
  g.fillStyle = '#FFFFFF';
  rounded(200 * sx, 110 * sy, 880 * sx, 500 * sy, 24 * Math.min(sx, sy));
  g.fillStyle = '#D1D5DB';
  for (let i = 0; i < 5; i += 1) {
    rounded(260 * sx, (190 + i * 70) * sy, (i % 2 ? 560 : 740) * sx, 28 * sy, 8 * Math.min(sx, sy));
  }
}

/** Draws a layer onto a canvas context at the scale of the canvas to the target size. */
export function drawLayer(g, layer, scale = 1) {
  if (!layer) return;
  const image = new ImageData(new Uint8ClampedArray(layer.pixels), layer.w, layer.h);
  if (scale === 1) {
    g.putImageData(image, layer.x, layer.y);
    return;
  }
  const tmp = document.createElement('canvas');
  tmp.width = layer.w;
  tmp.height = layer.h;
  tmp.getContext('2d').putImageData(image, 0, 0);
  g.drawImage(tmp, layer.x * scale, layer.y * scale, layer.w * scale, layer.h * scale);
}

/**
 * A preview canvas of a spec on the sample picture. The layer is asked for the full sample size
 * and scaled to the canvas.
 */
export function previewCanvas(commands, spec, width = 320, label = '') {
  const height = Math.round(width * SAMPLE_H / SAMPLE_W);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  canvas.className = 'zv-wm-preview';
  canvas.setAttribute('role', 'img');
  if (label) canvas.setAttribute('aria-label', label);
  const g = canvas.getContext('2d');
  drawSample(g, width, height);
  previewLayer(commands, spec, SAMPLE_W, SAMPLE_H).then((layer) => {
    if (layer) drawLayer(g, layer, width / SAMPLE_W);
  });
  return canvas;
}

// ---- the editor panel

/**
 * The editor panel over a working copy of a spec. options: { spec, commands, tr, openDialog,
 * toast, onChange(spec) }. Gives { root, spec() }. Every input updates the copy, calls onChange
 * and redraws the preview 40 ms after the last change; choosing a colour or a logo redraws the
 * whole panel. The panel handles its own events, so any page can host it.
 */
export function createPanel(options) {
  const { commands, tr } = options;
  let spec = normalizeSpec(options.spec ?? DEFAULT_SPEC);
  let previewTimer = 0;
  const root = h('div', { class: 'zv-wm-panel' });
  let preview = null;

  const changed = (redrawAll) => {
    options.onChange?.(spec);
    if (redrawAll) {
      draw();
      return;
    }
    clearTimeout(previewTimer);
    previewTimer = setTimeout(() => {
      const next = previewCanvas(commands, spec, 480, tr('watermark.previewLabel'));
      preview?.replaceWith(next);
      preview = next;
    }, PREVIEW_WAIT_MS);
  };

  const set = (field, value, redrawAll = false) => {
    const next = editSpec(spec, field, value);
    if (next === spec) return;
    spec = next;
    changed(redrawAll);
  };

  const slider = (field) => {
    const [min, max, step, unit] = SLIDERS[field];
    const value = clamp(spec[field], [min, max]);
    const label = tr(SLIDER_LABELS[field]);
    const out = h('output', { class: 'zv-slider-out' }, `${value}${unit}`);
    const input = h('input', { type: 'range', min: String(min), max: String(max),
      step: String(step), value: String(value), 'data-wm': field, 'aria-label': label });
    input.addEventListener('input', () => {
      set(field, input.value);
      out.textContent = `${spec[field]}${unit}`;
    });
    return h('label', { class: 'zv-wm-slider' }, h('span', {}, label), input, out);
  };

  const toggle = (field, label) => {
    const b = h('button', { type: 'button', class: 'zv-chip', 'aria-pressed': spec[field] ? 'true' : 'false',
      'data-wm': field }, label);
    b.addEventListener('click', () => {
      set(field, !spec[field]);
      b.setAttribute('aria-pressed', spec[field] ? 'true' : 'false');
    });
    return b;
  };

  function draw() {
    const kinds = h('div', { class: 'zv-segmented', role: 'radiogroup', 'aria-label': tr('watermark.type') },
      ['text', 'image'].map((k) => {
        const b = h('button', { type: 'button', class: 'zv-seg', role: 'radio',
          'aria-checked': spec.kind === k ? 'true' : 'false', 'data-wm': `kind-${k}` },
        tr(k === 'text' ? 'watermark.text' : 'watermark.logo'));
        b.addEventListener('click', () => set('kind', k, true));
        return b;
      }));
    const parts = [kinds];
    if (spec.kind === 'text') {
      const text = h('textarea', { class: 'zv-input zv-wm-text', rows: '2', 'data-wm': 'text',
        placeholder: tr('watermark.placeholder'), 'aria-label': tr('watermark.text') });
      text.value = spec.text;
      text.addEventListener('input', () => {
        const lines = text.value.split(/\r\n?|\n/);
        if (lines.length > MAX_LINES) text.value = lines.slice(0, MAX_LINES).join('\n');
        set('text', text.value);
      });
      const font = h('select', { class: 'zv-select', 'data-wm': 'font', 'aria-label': tr('watermark.font.sans') },
        FONTS.map((f) => h('option', { value: f, selected: spec.font === f }, tr(`watermark.font.${f}`))));
      font.addEventListener('change', () => set('font', font.value));
      const custom = h('input', { type: 'color', class: 'zv-color-input', value: spec.color.toLowerCase(),
        'aria-label': tr('watermark.customColor'), 'data-wm': 'color' });
      custom.addEventListener('change', () => set('color', custom.value, true));
      parts.push(text, h('p', { class: 'zv-hint' }, tr('watermark.tokens')),
        h('div', { class: 'zv-wm-line' }, font, toggle('bold', tr('watermark.bold')),
          toggle('shadow', tr('watermark.shadow'))),
        slider('fontSize'),
        h('div', { class: 'zv-swatches', role: 'group', 'aria-label': tr('watermark.color') },
          SWATCHES.map((hex) => {
            const b = h('button', { type: 'button', class: 'zv-swatch', 'data-hex': hex,
              'aria-pressed': spec.color === hex ? 'true' : 'false', 'aria-label': hex, title: hex });
            b.style.background = hex;
            b.addEventListener('click', () => set('color', hex, true));
            return b;
          }), custom));
    } else {
      const thumb = h('div', { class: 'zv-wm-logo' });
      const hint = h('p', { class: 'zv-hint' }, tr('watermark.logoHint'));
      if (spec.image) {
        logoUrl(commands, spec.image).then((url) => {
          if (url) thumb.append(h('img', { src: url, alt: tr('watermark.logo') }));
          else hint.textContent = tr('watermark.logoMissing');
        });
      }
      const choose = h('button', { type: 'button', class: 'zv-btn', 'data-wm': 'logo' },
        tr(spec.image ? 'watermark.changeLogo' : 'watermark.chooseLogo'));
      choose.addEventListener('click', async () => {
        const path = await options.openDialog?.({ filters: [{ name: 'PNG', extensions: ['png'] }] });
        if (typeof path !== 'string' || !path) return;
        try {
          const name = await importLogo(commands, path);
          spec = { ...spec, image: name, kind: 'image' };
          changed(true);
        } catch (error) {
          const key = typeof error === 'string' ? error : error?.message;
          const known = typeof key === 'string' && tr(key) !== key;
          options.toast?.(tr(known ? key : 'watermark.logoInvalid'), 'error');
        }
      });
      parts.push(h('div', { class: 'zv-wm-line' }, thumb, choose), hint, slider('scale'));
    }
    const grid = h('div', { class: 'zv-wm-grid', role: 'radiogroup', 'aria-label': tr('watermark.position') },
      POSITIONS.map((p) => {
        const b = h('button', { type: 'button', class: ['zv-wm-pos', p === 'tile' ? 'zv-wm-tile' : ''].join(' '),
          role: 'radio', 'aria-checked': spec.position === p ? 'true' : 'false', 'data-wm': `pos-${p}`,
          title: p === 'tile' ? tr('watermark.tileTip') : tr(`watermark.pos.${p}`),
          'aria-label': tr(`watermark.pos.${p}`) }, p === 'tile' ? tr('watermark.tile') : '');
        b.addEventListener('click', () => set('position', p, true));
        return b;
      }));
    parts.push(h('div', { class: 'zv-wm-label' }, tr('watermark.position')), grid, slider('opacity'));
    if (spec.position === 'tile') parts.push(slider('angle'), slider('gap'));
    else parts.push(slider('margin'));
    preview = previewCanvas(commands, spec, 480, tr('watermark.previewLabel'));
    root.replaceChildren(h('div', { class: 'zv-wm-controls' }, parts),
      h('div', { class: 'zv-wm-side' }, h('div', { class: 'zv-wm-label' }, tr('watermark.previewLabel')),
        preview, h('p', { class: 'zv-hint' }, tr('watermark.previewNote'))));
  }

  draw();
  return { root, spec: () => spec };
}
