// The colours view: the saved colours with their copy formats, the picker, and the contrast
// checker. Parsing, formats, the saved-list rules and the contrast maths need no page.

import { tr } from '../../core/i18n.js';
import { h, icon } from '../dom.js';

export const MAX_SAVED = 20;
export const FORMATS = Object.freeze(['hex', 'hexBare', 'rgb', 'hsl', 'css']);
const EXAMPLE = '#3B82F6';
const DEFAULT_FG = '#18181B';
const DEFAULT_BG = '#FFFFFF';

const NUMBER = String.raw`[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?(?:%|deg)?`;
const FUNCTIONAL = new RegExp(String.raw`^(rgba?|hsla?)\(\s*(${NUMBER})\s*[,/\s]\s*(${NUMBER})\s*[,/\s]\s*(${NUMBER})(?:\s*[,/\s]\s*(${NUMBER}))?\s*\)$`);

function num(text) { return Number(String(text).replace(/(%|deg)$/, '')); }

/** HSL (hue in degrees, saturation and lightness 0..100) to whole RGB channels. */
export function hslToRgb(hue, sat, light) {
  const hh = (((hue % 360) + 360) % 360) / 360;
  const s = sat / 100;
  const l = light / 100;
  if (s === 0) {
    const v = Math.round(l * 255);
    return { r: v, g: v, b: v };
  }
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const channel = (t0) => {
    let t = t0;
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1 / 6) return p + (q - p) * 6 * t;
    if (t < 1 / 2) return q;
    if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
    return p;
  };
  return {
    r: Math.round(channel(hh + 1 / 3) * 255),
    g: Math.round(channel(hh) * 255),
    b: Math.round(channel(hh - 1 / 3) * 255),
  };
}

/** RGB to hue (degrees), saturation and lightness (percent), unrounded. */
export function rgbToHsl({ r, g, b }) {
  const rn = r / 255;
  const gn = g / 255;
  const bn = b / 255;
  const max = Math.max(rn, gn, bn);
  const min = Math.min(rn, gn, bn);
  const l = (max + min) / 2;
  let hue = 0;
  let s = 0;
  if (max !== min) {
    const d = max - min;
    s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
    if (max === rn) hue = (gn - bn) / d + (gn < bn ? 6 : 0);
    else if (max === gn) hue = (bn - rn) / d + 2;
    else hue = (rn - gn) / d + 4;
    hue *= 60;
  }
  return { h: hue, s: s * 100, l: l * 100 };
}

/**
 * A colour text as RGB, or null. Accepts hex (with "#", "0x" or nothing; six or three digits),
 * rgb()/rgba() and hsl()/hsla() with three or four numbers, a "color:" or custom-property prefix
 * and a trailing ";".
 */
export function parseColor(input) {
  let text = String(input ?? '').trim().replace(/;+\s*$/, '').trim();
  const colon = text.indexOf(':');
  if (colon >= 0) {
    const before = text.slice(0, colon).trim().toLowerCase();
    if (before.startsWith('--') || before === 'color') text = text.slice(colon + 1).trim();
  }
  text = text.toLowerCase();
  const fn = FUNCTIONAL.exec(text);
  if (fn) {
    const [, name, a, b, c] = fn;
    const values = [num(a), num(b), num(c)];
    if (!values.every(Number.isFinite)) return null;
    if (name.startsWith('rgb')) {
      if (values.some((v) => v < 0 || v > 255)) return null;
      const [r, g, bl] = values.map(Math.round);
      return { r, g, b: bl };
    }
    const [hue, s, l] = values;
    if (s < 0 || s > 100 || l < 0 || l > 100) return null;
    return hslToRgb(hue, s, l);
  }
  const hex = /^(?:#|0x)?([0-9a-f]{6}|[0-9a-f]{3})$/.exec(text);
  if (!hex) return null;
  const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d).join('') : hex[1];
  return {
    r: parseInt(digits.slice(0, 2), 16), g: parseInt(digits.slice(2, 4), 16),
    b: parseInt(digits.slice(4, 6), 16),
  };
}

const hex2 = (n) => n.toString(16).padStart(2, '0').toUpperCase();

/** A colour in one of the five copy formats. */
export function formatColor(rgb, format = 'hex') {
  const hex = `#${hex2(rgb.r)}${hex2(rgb.g)}${hex2(rgb.b)}`;
  switch (format) {
    case 'hexBare': return hex.slice(1);
    case 'rgb': return `rgb(${rgb.r}, ${rgb.g}, ${rgb.b})`;
    case 'hsl': {
      const { h: hue, s, l } = rgbToHsl(rgb);
      const hr = Math.round(hue) % 360;
      return `hsl(${hr}, ${Math.round(s)}%, ${Math.round(l)}%)`;
    }
    case 'css': return `--color: ${hex};`;
    default: return hex;
  }
}

/** The hex form of a colour text, or null. */
export function toHex(text) {
  const rgb = parseColor(text);
  return rgb ? formatColor(rgb, 'hex') : null;
}

/** The saved list: hex forms, invalid entries dropped, no duplicates, at most 20. */
export function normalizeSaved(list) {
  const out = [];
  for (const entry of Array.isArray(list) ? list : []) {
    const hex = toHex(entry);
    if (hex && !out.includes(hex)) out.push(hex);
    if (out.length >= MAX_SAVED) break;
  }
  return out;
}

/** The list with a colour put first (moved when it is there already); the oldest fall out. */
export function addSaved(list, color) {
  const hex = toHex(color);
  const saved = normalizeSaved(list);
  if (!hex) return saved;
  return [hex, ...saved.filter((c) => c !== hex)].slice(0, MAX_SAVED);
}

/** The sRGB relative luminance. */
export function luminance({ r, g, b }) {
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** The contrast ratio of two colours (1..21). */
export function contrastRatio(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/** The ratio floored to two decimals, followed by ":1". */
export function ratioText(ratio) {
  return `${(Math.floor(ratio * 100 + 1e-9) / 100).toFixed(2)}:1`;
}

/** The pass marks of a ratio. */
export function passes(ratio) {
  return {
    normalAA: ratio >= 4.5, normalAAA: ratio >= 7, largeAA: ratio >= 3, largeAAA: ratio >= 4.5,
    uiComponents: ratio >= 3,
  };
}

/** Black or white, whichever contrasts more with the colour. */
export function textOn(rgb) {
  const black = { r: 0, g: 0, b: 0 };
  const white = { r: 255, g: 255, b: 255 };
  return contrastRatio(rgb, black) >= contrastRatio(rgb, white) ? '#000000' : '#FFFFFF';
}

/** The palette as a ":root" block of custom properties --color-1 … */
export function paletteCss(list) {
  const lines = normalizeSaved(list).map((hex, i) => `  --color-${i + 1}: ${hex};`);
  return `:root {\n${lines.join('\n')}\n}`;
}

// ---- the view

function saved(ctx) { return normalizeSaved(ctx.store.get()?.config?.state?.colors); }

async function setColors(ctx, list) {
  let stored = list;
  try {
    const answer = await ctx.commands.colorsSet({ colors: list });
    if (Array.isArray(answer)) stored = answer;
  } catch (error) {
    ctx.showError?.(error);
    return;
  }
  const payload = ctx.store.get();
  if (payload && typeof ctx.store.set === 'function') {
    const config = { ...payload.config, state: { ...payload.config?.state, colors: stored } };
    ctx.store.set({ ...payload, config });
  } else {
    ctx.redraw();
  }
}

async function copy(ctx, text) {
  await ctx.commands.copyText({ text });
  ctx.toast(tr('colors.copied', { value: text }));
}

function colorsOf(ctx) {
  const list = saved(ctx);
  const fg = ctx.view.fg ?? list[0] ?? DEFAULT_FG;
  const bg = ctx.view.bg ?? list[1] ?? DEFAULT_BG;
  return { list, fg, bg };
}

async function addFromInput(ctx) {
  const input = document.querySelector('[data-field="colors-add"]');
  const hex = toHex(input?.value);
  if (!hex) {
    ctx.toast(tr('colors.invalid'), 'error');
    return;
  }
  ctx.view.selected = hex;
  ctx.view.draft = '';
  if (input) input.value = '';
  await setColors(ctx, addSaved(saved(ctx), hex));
}

export const actions = {
  'colors-pick': async (_element, ctx) => { await ctx.commands.colorPick(); },
  'colors-add': async (_element, ctx) => { await addFromInput(ctx); },
  'colors-select': async (element, ctx) => {
    ctx.view.selected = element.dataset.hex;
    ctx.redraw();
  },
  'colors-copy': async (element, ctx) => {
    const rgb = parseColor(element.dataset.hex);
    if (rgb) await copy(ctx, formatColor(rgb, element.dataset.value));
  },
  'colors-fg': async (element, ctx) => { ctx.view.fg = toHex(element.dataset.hex); ctx.redraw(); },
  'colors-bg': async (element, ctx) => { ctx.view.bg = toHex(element.dataset.hex); ctx.redraw(); },
  'colors-swap': async (_element, ctx) => {
    const { fg, bg } = colorsOf(ctx);
    ctx.view.fg = bg;
    ctx.view.bg = fg;
    ctx.redraw();
  },
  'colors-remove': async (element, ctx) => {
    await setColors(ctx, saved(ctx).filter((c) => c !== element.dataset.hex));
  },
  'colors-palette': async (_element, ctx) => {
    const text = paletteCss(saved(ctx));
    await ctx.commands.copyText({ text });
    ctx.toast(tr('colors.copied', { value: ':root' }));
  },
  'colors-clear': async (_element, ctx) => {
    const n = saved(ctx).length;
    const ok = await ctx.dialogs.confirm(tr('colors.clearConfirm', { n }),
      { title: tr('colors.clearTitle'), danger: true });
    if (ok === true) await setColors(ctx, []);
  },
};

export function change(event, ctx) {
  const el = event.target;
  const field = el?.dataset?.field;
  if (field === 'colors.format') {
    if (FORMATS.includes(el.value)) {
      ctx.store.update((config) => { config.colors = { ...(config.colors ?? {}), format: el.value }; });
    }
    return true;
  }
  if (field === 'contrast-fg' || field === 'contrast-bg') {
    const hex = toHex(el.value);
    if (!hex) {
      ctx.toast(tr('colors.invalid'), 'error');
      return true;
    }
    ctx.view[field === 'contrast-fg' ? 'fg' : 'bg'] = hex;
    ctx.redraw();
    return true;
  }
  return false;
}

// The colour being typed lives in the view, so a redraw (another window's change, the answer to
// the last add) leaves what the user types in place.
export function input(event, ctx) {
  if (event.target?.dataset?.field !== 'colors-add') return false;
  ctx.view.draft = event.target.value;
  return true;
}

export function onKey(event, ctx) {
  if (event.key === 'Enter' && event.target?.dataset?.field === 'colors-add') {
    event.preventDefault();
    addFromInput(ctx);
    return true;
  }
  return false;
}

function swatch(hex, props = {}) {
  const el = h('span', { class: 'zv-color-swatch', 'aria-hidden': 'true', ...props });
  el.style.background = hex;
  return el;
}

function mark(label, ok) {
  return h('li', { class: ['zv-mark', ok ? 'zv-pass' : 'zv-fail'] },
    h('span', {}, label), h('span', { class: 'zv-mark-result' }, tr(ok ? 'colors.pass' : 'colors.fail')));
}

export function render(ctx) {
  const { list, fg, bg } = colorsOf(ctx);
  const format = FORMATS.includes(ctx.store.get()?.config?.colors?.format)
    ? ctx.store.get().config.colors.format : 'hex';
  const example = parseColor(list[0] ?? EXAMPLE);
  const selected = list.includes(ctx.view.selected) ? ctx.view.selected : list[0];
  const fgRgb = parseColor(fg);
  const bgRgb = parseColor(bg);
  const ratio = contrastRatio(fgRgb, bgRgb);
  const marks = passes(ratio);
  const big = selected ? parseColor(selected) : null;
  const bigSwatch = big ? h('div', { class: 'zv-color-big' },
    h('span', { class: 'zv-color-big-hex' }, selected)) : null;
  if (bigSwatch) {
    bigSwatch.style.background = selected;
    bigSwatch.style.color = textOn(big);
  }
  const sample = h('div', { class: 'zv-contrast-sample' },
    h('div', { class: 'zv-sample-large' }, tr('colors.sampleLarge')),
    h('div', { class: 'zv-sample-normal' }, tr('colors.sampleNormal')));
  sample.style.color = fg;
  sample.style.background = bg;
  return h('div', { class: 'zv-settings zv-colors', 'data-section': 'colors' },
    h('h1', { class: 'zv-settings-title' }, tr('nav.colors')),
    h('p', { class: 'zv-settings-lead' }, tr('colors.desc')),
    h('section', { class: 'zv-card' },
      h('div', { class: 'zv-row' },
        h('div', { class: 'zv-row-text' }, h('div', { class: 'zv-row-title' }, tr('colors.pickTitle')),
          h('div', { class: 'zv-row-desc' }, tr('colors.pickDesc'))),
        h('div', { class: 'zv-row-control' }, h('button', { type: 'button', class: 'zv-btn zv-btn-primary',
          'data-action': 'colors-pick' }, icon('pipette', 16), tr('colors.pick')))),
      h('div', { class: 'zv-row' },
        h('div', { class: 'zv-row-text' }, h('div', { class: 'zv-row-title' }, tr('colors.format')),
          h('div', { class: 'zv-row-desc' }, tr(`colors.format.${format}`))),
        h('div', { class: 'zv-row-control' }, h('select', { class: 'zv-select', 'data-field': 'colors.format',
          'aria-label': tr('colors.format') }, FORMATS.map((f) => h('option', { value: f, selected: f === format },
          formatColor(example, f))))))),
    h('section', { class: 'zv-card' },
      h('h2', { class: 'zv-card-title' }, tr('colors.history'), h('span', { class: 'zv-count' }, ` ${list.length}/${MAX_SAVED}`)),
      h('div', { class: 'zv-color-add' },
        h('input', { class: 'zv-input', 'data-field': 'colors-add', placeholder: '#3B82F6',
          value: ctx.view.draft ?? '',
          'aria-label': tr('colors.addLabel'), spellcheck: 'false' }),
        h('button', { type: 'button', class: 'zv-btn', 'data-action': 'colors-add' }, tr('colors.add')),
        h('button', { type: 'button', class: 'zv-btn', 'data-action': 'colors-palette', disabled: !list.length },
          tr('colors.copyPalette')),
        h('button', { type: 'button', class: 'zv-btn zv-btn-danger', 'data-action': 'colors-clear', disabled: !list.length },
          tr('colors.clear'))),
      list.length === 0 ? h('p', { class: 'zv-hint' }, tr('colors.empty'))
        : h('div', { class: 'zv-colors-grid' },
          h('ul', { class: 'zv-color-list' }, list.map((hex) => h('li', {},
            h('button', { type: 'button', class: 'zv-color-item', 'data-action': 'colors-select',
              'data-hex': hex, 'aria-pressed': hex === selected ? 'true' : 'false' }, swatch(hex), hex)))),
          selected ? h('div', { class: 'zv-color-detail' }, bigSwatch,
            h('div', { class: 'zv-wm-label' }, tr('colors.copyAs')),
            h('div', { class: 'zv-btn-row' }, ['hex', 'rgb', 'hsl', 'css'].map((f) =>
              h('button', { type: 'button', class: 'zv-btn', 'data-action': 'colors-copy', 'data-hex': selected,
                'data-value': f }, formatColor(big, f)))),
            h('div', { class: 'zv-btn-row' },
              h('button', { type: 'button', class: 'zv-btn', 'data-action': 'colors-fg', 'data-hex': selected },
                tr('colors.useText')),
              h('button', { type: 'button', class: 'zv-btn', 'data-action': 'colors-bg', 'data-hex': selected },
                tr('colors.useBackground')),
              h('button', { type: 'button', class: 'zv-btn zv-btn-danger', 'data-action': 'colors-remove',
                'data-hex': selected }, tr('colors.remove')))) : null)),
    h('section', { class: 'zv-card' },
      h('h2', { class: 'zv-card-title' }, tr('colors.contrast')),
      h('div', { class: 'zv-contrast' },
        h('label', { class: 'zv-field' }, h('span', {}, tr('colors.foreground')),
          h('span', { class: 'zv-color-field' }, swatch(fg),
            h('input', { class: 'zv-input', 'data-field': 'contrast-fg', value: fg, spellcheck: 'false' }))),
        h('button', { type: 'button', class: 'zv-btn', 'data-action': 'colors-swap' }, tr('colors.swap')),
        h('label', { class: 'zv-field' }, h('span', {}, tr('colors.background')),
          h('span', { class: 'zv-color-field' }, swatch(bg),
            h('input', { class: 'zv-input', 'data-field': 'contrast-bg', value: bg, spellcheck: 'false' })))),
      sample,
      h('div', { class: 'zv-ratio' }, h('span', {}, tr('colors.ratio')),
        h('strong', { 'data-ratio': '' }, ratioText(ratio))),
      h('ul', { class: 'zv-marks' },
        mark(tr('colors.normalAA'), marks.normalAA), mark(tr('colors.normalAAA'), marks.normalAAA),
        mark(tr('colors.largeAA'), marks.largeAA), mark(tr('colors.largeAAA'), marks.largeAAA),
        mark(tr('colors.uiComponents'), marks.uiComponents))));
}
