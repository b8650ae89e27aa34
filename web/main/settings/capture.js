// The capture options section: the overlay and capture switches, preview and delay, fixed sizes,
// GIF and video options, the input-overlay card, the text-recognition language and the
// clean-desktop card.

import { tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { button, card, choices, controls, getPath, oneOf, paint, radioGroup, row, section, select,
  splitList, switchControl, textField } from './ui.js';

const PREVIEW_SECONDS = [0, 3, 6, 10, 20];
const DELAYS = [1, 2, 3, 5, 10];
const GIF_FPS = [10, 15, 20, 30];
const GIF_MAX = [10, 30, 60];
const VIDEO_FPS = [15, 30, 60];
const VIDEO_MAX = [60, 300, 600, 1800, 3600];

// The input overlay.
export const OVERLAY_DEFAULTS = Object.freeze({
  clicks: false, keys: false, keysMode: 'shortcuts', position: 'bottomCenter', size: 'medium',
});
const KEYS_MODES = ['shortcuts', 'all'];
const POSITIONS = ['bottomCenter', 'bottomLeft', 'bottomRight', 'topCenter'];
const SIZES = ['small', 'medium', 'large'];
const POSITION_KEYS = {
  bottomCenter: 'capture.inputPosBottomCenter', bottomLeft: 'capture.inputPosBottomLeft',
  bottomRight: 'capture.inputPosBottomRight', topCenter: 'capture.inputPosTopCenter',
};

/** The input overlay's options with the defaults for what is missing or not allowed. */
export function overlayOptions(value) {
  const v = value && typeof value === 'object' ? value : {};
  return {
    clicks: v.clicks === true,
    keys: v.keys === true,
    keysMode: v.keysMode === 'all' ? 'all' : 'shortcuts',
    position: POSITIONS.includes(v.position) ? v.position : OVERLAY_DEFAULTS.position,
    size: SIZES.includes(v.size) ? v.size : OVERLAY_DEFAULTS.size,
  };
}

// The clean desktop.
export const CLEAN_DEFAULTS = Object.freeze({
  hideIcons: false, solidWallpaper: false, wallpaperColor: '#2B2F36', includeScreenshots: false,
  dndHint: false,
});
export const WALLPAPER_SWATCHES = Object.freeze([
  ['#2B2F36', 'clean.colorGraphite'], ['#1E1E1E', 'clean.colorBlack'],
  ['#F3F4F6', 'clean.colorLight'], ['#3B82F6', 'clean.colorBlue'], ['#0F766E', 'clean.colorTeal'],
]);
const CLEAN_SWITCHES = ['hideIcons', 'solidWallpaper', 'includeScreenshots', 'dndHint'];

/** The clean-desktop options: a colour that is not "#" and six hex digits becomes the default. */
export function cleanOptions(value) {
  const v = value && typeof value === 'object' ? value : {};
  const color = typeof v.wallpaperColor === 'string' && /^#[0-9a-fA-F]{6}$/.test(v.wallpaperColor)
    ? v.wallpaperColor.toUpperCase() : CLEAN_DEFAULTS.wallpaperColor;
  return {
    hideIcons: v.hideIcons === true, solidWallpaper: v.solidWallpaper === true,
    wallpaperColor: color, includeScreenshots: v.includeScreenshots === true,
    dndHint: v.dndHint === true,
  };
}

/** A recognition language's label: its name in the payload's language and the code. */
export function ocrLanguageLabel(code, lang) {
  let name = null;
  try {
    name = new Intl.DisplayNames([lang || 'en'], { type: 'language' }).of(code);
  } catch {
    name = null;
  }
  return name && name !== code ? `${name} (${code})` : String(code);
}

const plain = controls({
  'capture.previewSeconds': { parse: oneOf(PREVIEW_SECONDS) },
  'capture.delaySeconds': { parse: oneOf(DELAYS) },
  'capture.fixedSizes': { parse: (text) => splitList(text) },
  'capture.gifFps': { parse: oneOf(GIF_FPS) },
  'capture.gifMaxSecs': { parse: oneOf(GIF_MAX) },
  'capture.videoFps': { parse: oneOf(VIDEO_FPS) },
  'capture.videoMaxSecs': { parse: oneOf(VIDEO_MAX) },
  'capture.ocrLanguage': { parse: (text) => String(text) },
}, Object.fromEntries(['capture.detectWindows', 'capture.detectElements', 'capture.windowCorners',
  'capture.windowShadow', 'capture.showMagnifier', 'capture.showCrosshair',
  'capture.confirmRegion', 'capture.includeCursor', 'capture.openEditor', 'pins.restore',
  'capture.showPreview', 'capture.videoAudio', 'capture.videoMic', 'capture.videoWebcam',
  'capture.ocrKeepLines'].map((key) => [key, {}])));

function saveOverlay(ctx, edit) {
  return ctx.store.update((config) => {
    const next = overlayOptions(getPath(config, 'capture.inputOverlay'));
    edit(next);
    config.capture = { ...(config.capture ?? {}), inputOverlay: overlayOptions(next) };
  });
}

function saveClean(ctx, edit) {
  return ctx.store.update((config) => {
    const next = cleanOptions(config.clean);
    edit(next);
    config.clean = cleanOptions(next);
  });
}

export const actions = {
  ...plain.actions,
  'overlay-toggle': async (element, ctx) => {
    const name = element.dataset.field;
    if (name !== 'clicks' && name !== 'keys') return;
    await saveOverlay(ctx, (o) => { o[name] = !o[name]; });
  },
  'overlay-set': async (element, ctx) => {
    const { field, value } = element.dataset;
    const allowed = { keysMode: KEYS_MODES, position: POSITIONS, size: SIZES }[field];
    if (!allowed || element.getAttribute('aria-checked') === 'true') return;
    // A keys mode other than the two is saved as "shortcuts".
    const next = field === 'keysMode' && !allowed.includes(value) ? 'shortcuts' : value;
    if (!allowed.includes(next)) return;
    await saveOverlay(ctx, (o) => { o[field] = next; });
  },
  'clean-toggle': async (element, ctx) => {
    const name = element.dataset.field;
    if (!CLEAN_SWITCHES.includes(name)) return;
    await saveClean(ctx, (c) => { c[name] = !c[name]; });
  },
  'clean-color': async (element, ctx) => {
    const color = element.dataset.hex;
    if (!WALLPAPER_SWATCHES.some(([hex]) => hex === color)) return;
    await saveClean(ctx, (c) => { c.wallpaperColor = color; });
  },
  'clean-icons': async (_element, ctx) => {
    const hidden = ctx.data?.clean?.iconsHidden === true;
    const now = await ctx.commands.cleanSetIcons({ hidden: !hidden });
    const hiddenNow = typeof now === 'boolean' ? now : !hidden;
    ctx.toast(tr(hiddenNow ? 'clean.iconsHidden' : 'clean.iconsShown'));
    await ctx.refresh?.();
  },
  'clean-notifications': async (_element, ctx) => { await ctx.commands.cleanOpenNotifications(); },
};
export const change = plain.change;

export async function refresh(ctx) {
  const data = { ...(ctx.data ?? {}) };
  if (!data.ocrRead) {
    try {
      const answer = await ctx.commands.ocrLanguages();
      data.ocr = Array.isArray(answer?.available) ? answer.available : [];
    } catch {
      data.ocr = [];
    }
    data.ocrRead = true;
  }
  try {
    data.clean = await ctx.commands.cleanStatus();
  } catch {
    data.clean = null;
  }
  return data;
}

function toggleRow(titleKey, descKey, key, config) {
  return row(tr(titleKey), descKey ? tr(descKey) : null,
    switchControl(key, getPath(config, key) === true), { key });
}

function selectRow(titleKey, descKey, key, values, label, config) {
  return row(tr(titleKey), tr(descKey),
    select(key, choices(values, label), getPath(config, key), { label: tr(titleKey) }), { key });
}

function overlayCard(config) {
  const o = overlayOptions(config.capture?.inputOverlay);
  const sw = (name, on) => switchControl(`capture.inputOverlay.${name}`, on,
    { action: 'overlay-toggle' });
  const attach = (el, name) => { el.querySelectorAll('button').forEach((b) => { b.dataset.field = name; }); return el; };
  const seg = (name, values, label) => attach(radioGroup(`capture.inputOverlay.${name}`,
    choices(values, label), o[name], { action: 'overlay-set' }), name);
  const clicks = sw('clicks', o.clicks);
  clicks.dataset.field = 'clicks';
  const keys = sw('keys', o.keys);
  keys.dataset.field = 'keys';
  return card(tr('capture.inputKeys'), [
    row(tr('capture.inputClicks'), tr('capture.inputClicksDesc'), clicks),
    row(tr('capture.inputKeys'), tr('capture.inputKeysDesc'), keys),
    o.keys ? [
      row(tr('capture.inputKeysMode'),
        tr(o.keysMode === 'all' ? 'capture.inputKeysAllDesc' : 'capture.inputKeysModeDesc'),
        seg('keysMode', KEYS_MODES, (m) => tr(m === 'all' ? 'capture.inputKeysAll'
          : 'capture.inputKeysShortcuts'))),
      row(tr('capture.inputPosition'), null, seg('position', POSITIONS, (p) => tr(POSITION_KEYS[p]))),
      row(tr('capture.inputSize'), null, seg('size', SIZES,
        (s) => tr(`capture.inputSize${s[0].toUpperCase()}${s.slice(1)}`))),
    ] : null,
  ], { icon: 'keyboard' });
}

function notificationText(state) {
  if (state === 'quiet') return tr('clean.notificationsQuiet');
  if (state === 'shown') return tr('clean.notificationsShown');
  return tr('clean.notificationsUnknown');
}

function cleanCard(config, status) {
  const c = cleanOptions(config.clean);
  const sw = (name) => {
    const el = switchControl(`clean.${name}`, c[name], { action: 'clean-toggle' });
    el.dataset.field = name;
    return el;
  };
  const unsupported = status && status.wallpaperSupported === false;
  const preview = h('div', { class: 'zv-clean-preview', 'aria-hidden': 'true' },
    paint(h('div', { class: ['zv-clean-desktop', c.hideIcons && 'zv-clean-noicons'] },
      h('span', { class: 'zv-clean-icon' }), h('span', { class: 'zv-clean-icon' }),
      h('span', { class: 'zv-clean-icon' })), c.solidWallpaper ? c.wallpaperColor : null));
  return card(tr('clean.title'), [
    preview,
    row(tr('clean.hideNow'), tr('clean.hideNowDesc'), button(
      tr(status?.iconsHidden ? 'clean.iconsShown' : 'clean.hideNow'), 'clean-icons')),
    row(tr('clean.hideIcons'), tr('clean.hideIconsDesc'), sw('hideIcons')),
    row(tr('clean.wallpaper'), unsupported ? tr('clean.wallpaperUnsupported') : tr('clean.wallpaperDesc'),
      sw('solidWallpaper')),
    row(tr('clean.wallpaperColor'), null, h('div', { class: 'zv-swatches', role: 'group',
      'aria-label': tr('clean.wallpaperColor') },
    WALLPAPER_SWATCHES.map(([hex, key]) => paint(h('button', {
      type: 'button', class: 'zv-swatch', 'data-action': 'clean-color', 'data-hex': hex,
      'aria-pressed': c.wallpaperColor === hex ? 'true' : 'false', title: tr(key),
      'aria-label': tr(key), disabled: !c.solidWallpaper || unsupported,
    }), hex)))),
    row(tr('clean.screenshots'), tr('clean.screenshotsDesc'), sw('includeScreenshots')),
    row(tr('clean.dnd'), tr('clean.dndDesc'), sw('dndHint')),
    row(tr('clean.notifications'), notificationText(status?.notifications),
      button(tr('clean.openNotifications'), 'clean-notifications')),
    h('p', { class: 'zv-card-desc' }, tr('clean.restoreNote')),
  ], { icon: 'desktop' });
}

export function render(ctx) {
  const payload = ctx.store.get() ?? {};
  const config = payload.config ?? {};
  const cap = config.capture ?? {};
  const installed = ctx.data?.ocr ?? [];
  const ocrChoices = [{ value: '', label: tr('ocr.languageAuto') },
    ...installed.map((code) => ({ value: code, label: ocrLanguageLabel(code, payload.lang) }))];
  if (cap.ocrLanguage && !installed.includes(cap.ocrLanguage)) {
    ocrChoices.push({ value: cap.ocrLanguage, label: String(cap.ocrLanguage) });
  }
  const seconds = (n) => tr('capture.seconds', { n });
  return section('capture', tr('capture.title'), null,
    card(null, [
      toggleRow('capture.detectWindows', 'capture.detectWindowsDesc', 'capture.detectWindows', config),
      toggleRow('capture.detectElements', 'capture.detectElementsDesc', 'capture.detectElements', config),
      toggleRow('capture.windowCorners', 'capture.windowCornersDesc', 'capture.windowCorners', config),
      toggleRow('capture.windowShadow', 'capture.windowShadowDesc', 'capture.windowShadow', config),
      toggleRow('capture.magnifier', 'capture.magnifierDesc', 'capture.showMagnifier', config),
      toggleRow('capture.crosshair', 'capture.crosshairDesc', 'capture.showCrosshair', config),
      toggleRow('capture.confirmRegion', 'capture.confirmRegionDesc', 'capture.confirmRegion', config),
      toggleRow('capture.cursor', 'capture.cursorDesc', 'capture.includeCursor', config),
      toggleRow('capture.openEditor', 'capture.openEditorDesc', 'capture.openEditor', config),
      toggleRow('pins.restore', 'pins.restoreDesc', 'pins.restore', config),
      row(tr('pins.tipsTitle'), tr('pins.tips'), null),
    ], { icon: 'crosshair' }),
    card(null, [
      toggleRow('capture.preview', 'capture.previewDesc', 'capture.showPreview', config),
      selectRow('capture.previewSeconds', 'capture.previewSecondsDesc', 'capture.previewSeconds',
        PREVIEW_SECONDS, (n) => (n === 0 ? tr('capture.previewKeep') : seconds(n)), config),
      selectRow('capture.delay', 'capture.delayDesc', 'capture.delaySeconds', DELAYS, seconds, config),
      row(tr('capture.fixedSizes'), tr('capture.fixedSizesDesc'),
        textField('capture.fixedSizes', (cap.fixedSizes ?? []).join(', '),
          { label: tr('capture.fixedSizes') }), { key: 'capture.fixedSizes' }),
    ]),
    card(null, [
      selectRow('capture.gifFps', 'capture.gifFpsDesc', 'capture.gifFps', GIF_FPS, (n) => `${n} fps`, config),
      selectRow('capture.gifMax', 'capture.gifMaxDesc', 'capture.gifMaxSecs', GIF_MAX, seconds, config),
      selectRow('capture.videoFps', 'capture.videoFpsDesc', 'capture.videoFps', VIDEO_FPS, (n) => `${n} fps`, config),
      toggleRow('capture.videoAudio', 'capture.videoAudioDesc', 'capture.videoAudio', config),
      toggleRow('capture.videoMic', 'capture.videoMicDesc', 'capture.videoMic', config),
      toggleRow('capture.videoWebcam', 'capture.videoWebcamDesc', 'capture.videoWebcam', config),
      selectRow('capture.videoMax', 'capture.videoMaxDesc', 'capture.videoMaxSecs', VIDEO_MAX,
        (n) => (n < 60 ? seconds(n) : `${n / 60} min`), config),
    ], { icon: 'video' }),
    overlayCard(config),
    card(tr('ocr.title'), [
      row(tr('ocr.language'), installed.length ? tr('ocr.languageDesc') : tr('ocr.noLanguage'),
        select('capture.ocrLanguage', ocrChoices, cap.ocrLanguage ?? '', { label: tr('ocr.language') }),
        { key: 'capture.ocrLanguage' }),
      toggleRow('ocr.keepLines', 'ocr.keepLinesDesc', 'capture.ocrKeepLines', config),
    ], { icon: 'text' }),
    cleanCard(config, ctx.data?.clean ?? null));
}

