// The output section: what goes on the clipboard, saving and its folder, the file-name pattern
// with its example, name conflicts, the history card and the image-format card with its size
// estimate.

import { tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { confirm, formatSize } from './common.js';
import { button, card, choices, controls, oneOf, radioGroup, row, section, select, switchControl,
  textField, word } from './ui.js';

const CLIPBOARD = ['image', 'file', 'both', 'none'];
const CONFLICT = ['increment', 'timestamp'];
const KEEP = [100, 500, 1000, 0];
export const MAX_SIDE = 16384;
const ESTIMATE_FIRST_MS = 200;
const ESTIMATE_SLIDER_MS = 350;

export const IMAGE_DEFAULTS = Object.freeze({
  format: 'png', jpegQuality: 90, jpegChroma: '444', jpegProgressive: false, webpLossless: true,
  webpQuality: 90, avifQuality: 80, avifSpeed: 8, optimizePng: true, maxWidth: 0, maxHeight: 0,
  stripMetadata: false,
});
export const OFFERED_FORMATS = Object.freeze(['png', 'jpeg', 'webp', 'bmp', 'tiff']);
const FORMAT_NAMES = { png: 'PNG', jpeg: 'JPEG', webp: 'WebP', bmp: 'BMP', tiff: 'TIFF', avif: 'AVIF' };
const SLIDERS = {
  jpegQuality: [1, 100], webpQuality: [1, 100], avifQuality: [1, 100], avifSpeed: [1, 10],
};
const SWITCHES = ['optimizePng', 'jpegProgressive', 'stripMetadata'];

/** The image options with the defaults for every missing member. */
export function imageOptions(value) {
  const v = value && typeof value === 'object' ? value : {};
  const out = { ...IMAGE_DEFAULTS };
  for (const key of Object.keys(IMAGE_DEFAULTS)) {
    if (v[key] !== undefined && v[key] !== null && typeof v[key] === typeof IMAGE_DEFAULTS[key]) {
      out[key] = v[key];
    }
  }
  return out;
}

/** A maximum side typed in: floored; not a positive finite number is 0; above 16384 is 16384. */
export function clampSide(text) {
  const n = Math.floor(Number(String(text ?? '').trim() === '' ? NaN : text));
  if (!Number.isFinite(n) || n <= 0) return 0;
  return Math.min(n, MAX_SIDE);
}

/** "Lossless" for png, bmp, tiff and lossless WebP, else "Lossy". */
export function isLossless(options) {
  const o = imageOptions(options);
  return ['png', 'bmp', 'tiff'].includes(o.format) || (o.format === 'webp' && o.webpLossless);
}

/** The formats to offer: the native list when it differs, and the current one always. */
export function offeredFormats(nativeList, current) {
  const list = Array.isArray(nativeList) && nativeList.length ? [...nativeList] : [...OFFERED_FORMATS];
  if (current && !list.includes(current)) list.push(current);
  return list;
}

/** The estimate line. */
export function estimateText(answer) {
  if (!answer || !Number.isFinite(Number(answer.bytes))) return '—';
  const source = answer.source === 'last'
    ? tr('fmt.estimateLast', { w: answer.sourceWidth, h: answer.sourceHeight })
    : tr('fmt.estimateSample', { w: answer.sourceWidth, h: answer.sourceHeight });
  const scaled = answer.width && answer.height
    && (answer.width !== answer.sourceWidth || answer.height !== answer.sourceHeight)
    ? ` → ${answer.width}×${answer.height}` : '';
  return `≈ ${formatSize(answer.bytes)} · ${source}${scaled}`;
}

let nativeFormats = null;
let formatsAsked = false;

function saveImage(ctx, edit) {
  return ctx.store.update((config) => {
    const next = imageOptions(config.output?.image);
    edit(next);
    config.output = { ...(config.output ?? {}), image: next };
  });
}

function showEstimate(ctx, text) {
  ctx.view.estimateText = text;
  const el = document.querySelector('[data-estimate]');
  if (el) el.textContent = text;
}

function scheduleEstimate(ctx, options, wait) {
  clearTimeout(ctx.view.estimateTimer);
  ctx.view.estimateTimer = setTimeout(async () => {
    const seq = (ctx.view.estimateSeq ?? 0) + 1;
    ctx.view.estimateSeq = seq;
    ctx.view.estimateFor = JSON.stringify(options);
    let text;
    try {
      text = estimateText(await ctx.commands.exportEstimate({ options }));
    } catch {
      text = '—';
    }
    if (ctx.view.estimateSeq === seq) showEstimate(ctx, text);
  }, wait);
}

function readSliders(options) {
  const next = { ...options };
  for (const input of document.querySelectorAll('input[data-img]')) {
    const key = input.dataset.img;
    if (SLIDERS[key]) next[key] = Math.round(Number(input.value));
  }
  return next;
}

const plain = controls({
  'output.clipboard': { parse: word(CLIPBOARD) },
  'output.conflict': { parse: word(CONFLICT) },
  'output.filePattern': { parse: (text) => String(text) },
  'history.keep': { parse: oneOf(KEEP) },
}, {
  'output.copyPathAfterSave': {}, 'output.autoSave': {}, 'history.enabled': {},
});

export const actions = {
  ...plain.actions,
  'output-browse': async (_element, ctx) => {
    const dir = await ctx.openDialog({ directory: true, defaultPath: ctx.store.get()?.saveDir });
    if (typeof dir !== 'string' || !dir) return;
    await ctx.store.update((config) => { config.output.saveDir = dir; });
  },
  'output-default-dir': async (_element, ctx) => {
    await ctx.store.update((config) => { config.output.saveDir = null; });
  },
  'output-open-dir': async (_element, ctx) => { await ctx.commands.openFolder({ kind: 'save' }); },
  'history-folder': async (_element, ctx) => { await ctx.commands.openFolder({ kind: 'library' }); },
  'history-clear': async (_element, ctx) => {
    if (!await confirm(ctx, tr('history.clearConfirm'), { danger: true })) return;
    await ctx.commands.historyClear({ includeFavorites: false });
    ctx.toast(tr('history.cleared'));
  },
  'img-set': async (element, ctx) => {
    const { field, value } = element.dataset;
    if (element.getAttribute('aria-checked') === 'true') return;
    if (field === 'format' && /^[a-z]+$/.test(value)) await saveImage(ctx, (o) => { o.format = value; });
    else if (field === 'jpegChroma' && ['444', '420'].includes(value)) {
      await saveImage(ctx, (o) => { o.jpegChroma = value; });
    } else if (field === 'webpLossless') {
      await saveImage(ctx, (o) => { o.webpLossless = value === 'true'; });
    }
  },
  'img-toggle': async (element, ctx) => {
    const name = element.dataset.field;
    if (!SWITCHES.includes(name)) return;
    await saveImage(ctx, (o) => { o[name] = !o[name]; });
  },
};

export async function change(event, ctx) {
  const el = event.target;
  const img = el?.dataset?.img;
  if (img) {
    if (SLIDERS[img]) {
      const [min, max] = SLIDERS[img];
      const n = Math.min(max, Math.max(min, Math.round(Number(el.value))));
      await saveImage(ctx, (o) => { o[img] = n; });
    } else if (img === 'maxWidth' || img === 'maxHeight') {
      const n = clampSide(el.value);
      el.value = String(n || '');
      await saveImage(ctx, (o) => { o[img] = n; });
    }
    return;
  }
  plain.change(event, ctx);
}

export async function input(event, ctx) {
  const el = event.target;
  if (el?.dataset?.field === 'output.filePattern') {
    const seq = (ctx.view.patternSeq ?? 0) + 1;
    ctx.view.patternSeq = seq;
    try {
      const name = await ctx.commands.previewFileName({ pattern: el.value });
      if (ctx.view.patternSeq !== seq) return;
      ctx.view.patternExample = String(name ?? '');
      const line = document.querySelector('[data-pattern-example]');
      if (line) line.textContent = tr('output.patternPreview', { name: ctx.view.patternExample });
    } catch { /* the example stays as it was */ }
    return;
  }
  const img = el?.dataset?.img;
  if (img && SLIDERS[img]) {
    const out = document.querySelector(`[data-img-out="${img}"]`);
    if (out) out.textContent = String(Math.round(Number(el.value)));
    const current = imageOptions(ctx.store.get()?.config?.output?.image);
    scheduleEstimate(ctx, readSliders(current), ESTIMATE_SLIDER_MS);
  }
}

function slider(key, value, label) {
  const [min, max] = SLIDERS[key];
  return h('div', { class: 'zv-slider' },
    h('input', { type: 'range', min, max, step: 1, value: String(value), 'data-img': key,
      'aria-label': label }),
    h('output', { class: 'zv-slider-out', 'data-img-out': key }, String(value)));
}

function imgRadio(field, values, current, label) {
  const group = radioGroup(`output.image.${field}`, values, current, { action: 'img-set', label });
  group.querySelectorAll('button').forEach((b) => { b.dataset.field = field; });
  return group;
}

function imgSwitch(field, on) {
  const el = switchControl(`output.image.${field}`, on, { action: 'img-toggle' });
  el.dataset.field = field;
  return el;
}

function formatCard(ctx, options) {
  if (!formatsAsked) {
    formatsAsked = true;
    ctx.commands.exportFormats().then((list) => {
      if (Array.isArray(list) && list.length
        && JSON.stringify(list) !== JSON.stringify(OFFERED_FORMATS)) {
        nativeFormats = list.filter((f) => typeof f === 'string');
        ctx.redraw();
      }
    }, () => {});
  }
  const o = options;
  const formats = offeredFormats(nativeFormats, o.format);
  const rows = [
    row(tr('fmt.format'), tr(`fmt.about.${o.format}`), h('div', { class: 'zv-format' },
      imgRadio('format', formats.map((f) => ({ value: f, label: FORMAT_NAMES[f] ?? f.toUpperCase() })),
        o.format, tr('fmt.format')),
      h('span', { class: ['zv-badge', isLossless(o) ? 'zv-lossless' : 'zv-lossy'] },
        tr(isLossless(o) ? 'fmt.lossless' : 'fmt.lossy')))),
  ];
  if (o.format === 'png') {
    rows.push(row(tr('fmt.optimizePng'), tr('fmt.optimizePngDesc'), imgSwitch('optimizePng', o.optimizePng)));
  } else if (o.format === 'jpeg') {
    rows.push(row(tr('fmt.quality'), tr('fmt.qualityDesc'), slider('jpegQuality', o.jpegQuality, tr('fmt.quality'))));
    rows.push(row(tr('fmt.chroma'), tr('fmt.chromaDesc'), imgRadio('jpegChroma',
      ['444', '420'].map((v) => ({ value: v, label: tr(`fmt.chroma.${v}`) })), o.jpegChroma, tr('fmt.chroma'))));
    rows.push(row(tr('fmt.progressive'), tr('fmt.progressiveDesc'), imgSwitch('jpegProgressive', o.jpegProgressive)));
  } else if (o.format === 'webp') {
    rows.push(row(tr('fmt.webpMode'), tr('fmt.webpModeDesc'), imgRadio('webpLossless',
      [{ value: 'true', label: tr('fmt.lossless') }, { value: 'false', label: tr('fmt.lossy') }],
      String(o.webpLossless), tr('fmt.webpMode'))));
    if (!o.webpLossless) {
      rows.push(row(tr('fmt.quality'), tr('fmt.qualityDesc'), slider('webpQuality', o.webpQuality, tr('fmt.quality'))));
    }
  } else if (o.format === 'avif') {
    rows.push(row(tr('fmt.quality'), tr('fmt.qualityDesc'), slider('avifQuality', o.avifQuality, tr('fmt.quality'))));
    rows.push(row(tr('fmt.speed'), tr('fmt.speedDesc'), slider('avifSpeed', o.avifSpeed, tr('fmt.speed'))));
  }
  const side = (key, label) => h('label', { class: 'zv-side' }, h('span', {}, label),
    h('input', { class: 'zv-input zv-number', type: 'number', min: 0, max: MAX_SIDE, step: 1,
      'data-img': key, value: o[key] ? String(o[key]) : '', placeholder: tr('fmt.noLimit') }));
  rows.push(row(tr('fmt.maxSize'), tr('fmt.maxSizeDesc'), h('div', { class: 'zv-sides' },
    side('maxWidth', tr('fmt.maxWidth')), side('maxHeight', tr('fmt.maxHeight')))));
  rows.push(row(tr('fmt.strip'), tr('fmt.stripDesc'), imgSwitch('stripMetadata', o.stripMetadata)));
  rows.push(row(tr('fmt.estimate'), null,
    h('span', { class: 'zv-estimate', 'data-estimate': '', 'aria-live': 'polite' },
      ctx.view.estimateText ?? '…')));
  if (ctx.view.estimateFor !== JSON.stringify(o)) scheduleEstimate(ctx, o, ESTIMATE_FIRST_MS);
  return card(tr('fmt.title'), rows, { icon: 'image' });
}

export function render(ctx) {
  const payload = ctx.store.get() ?? {};
  const config = payload.config ?? {};
  const out = config.output ?? {};
  const hist = config.history ?? {};
  const example = ctx.view.patternExample;
  return section('output', tr('output.title'), null,
    card(tr('output.afterCapture'), [
      row(tr('output.clipboard'), tr('output.clipboardDesc'), radioGroup('output.clipboard',
        choices(CLIPBOARD, (c) => tr(`output.clipboard.${c}`)), out.clipboard ?? 'image',
        { label: tr('output.clipboard') })),
      row(tr('output.copyPath'), tr('output.copyPathDesc'),
        switchControl('output.copyPathAfterSave', out.copyPathAfterSave === true)),
      row(tr('output.autoSave'), tr('output.autoSaveDesc'),
        switchControl('output.autoSave', out.autoSave === true)),
      row(tr('output.folder'), h('span', { class: 'zv-path', title: payload.saveDir ?? '' },
        payload.saveDir ?? ''), h('div', { class: 'zv-btn-row' },
        button(tr('common.browse'), 'output-browse'),
        out.saveDir ? button(tr('common.default'), 'output-default-dir') : null,
        button(tr('output.openFolder'), 'output-open-dir', { icon: 'folder' }))),
      row(tr('output.pattern'), h('span', {},
        h('span', { class: 'zv-line' }, tr('output.patternDesc')),
        h('span', { class: 'zv-line zv-example', 'data-pattern-example': '' },
          example ? tr('output.patternPreview', { name: example }) : '')),
      textField('output.filePattern', out.filePattern ?? '', { label: tr('output.pattern') }),
      { key: 'output.filePattern' }),
      row(tr('output.conflict'), tr('output.conflictDesc'), radioGroup('output.conflict',
        choices(CONFLICT, (c) => tr(`output.conflict.${c}`)), out.conflict ?? 'increment',
        { label: tr('output.conflict') })),
    ], { icon: 'folder' }),
    card(tr('history.settingsTitle'), [
      row(tr('history.enabled'), tr('history.enabledDesc'),
        switchControl('history.enabled', hist.enabled === true)),
      row(tr('history.keep'), tr('history.keepDesc'), select('history.keep',
        choices(KEEP, (n) => (n === 0 ? tr('history.unlimited') : String(n))), hist.keep ?? 500,
        { label: tr('history.keep') }), { key: 'history.keep' }),
      row(tr('history.openFolder'), null, h('div', { class: 'zv-btn-row' },
        button(tr('history.openFolder'), 'history-folder', { icon: 'folder' }),
        button(tr('history.clear'), 'history-clear', { danger: true }))),
    ], { icon: 'history' }),
    formatCard(ctx, imageOptions(out.image)));
}
