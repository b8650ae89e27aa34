// The capture toolbar the main page draws in toolbar mode: the bar with its button groups and the
// menu, which opens above the bar when the native side moved the bar up to make room for it.

import { h, icon } from '../dom.js';
import { logo } from '../frame.js';
import { bindingLabel } from '../../core/keys.js';

function binding(ctx, action) {
  const stored = ctx.store.get()?.hotkeys?.find((k) => k.action === action)?.binding;
  return stored ? bindingLabel(stored) : null;
}

function tip(ctx, label, action) {
  const key = action ? binding(ctx, action) : null;
  return key ? `${label} (${key})` : label;
}

function button(ctx, { action, label, iconName, hotkey, mode, route, disabled, pressed }) {
  const text = tip(ctx, label, hotkey);
  return h('button', {
    type: 'button', class: ['tb-btn', pressed && 'on'], 'data-action': action,
    'data-mode': mode ?? null, 'data-route': route ?? null, disabled: !!disabled,
    title: text, 'aria-label': text, 'aria-pressed': pressed === undefined ? null : String(!!pressed),
  }, icon(iconName, 18));
}

/** The menu's entries, in order: [action, label key, icon, hotkey action, extra]. */
export const MENU = Object.freeze([
  ['capture', 'tray.fixed', 'fixed', null, { mode: 'fixedSize' }],
  ['capture', 'tray.scrollH', 'scrollH', null, { mode: 'scrollingHorizontal' }],
  ['tb-interval', 'tray.interval', 'interval'],
  ['tb-present', 'tray.present', 'present', 'present'],
  ['tb-pin-last', 'tray.pinLast', 'pin', 'pinLast'],
  ['tb-pin-reopen', 'tray.reopenPin', 'pinReopen'],
  ['tb-pins-release', 'tray.releasePins', 'release', 'releasePins'],
  ['tb-pins-close', 'tray.closePins', 'close'],
  ['tb-hide-icons', 'tray.hideIcons', 'desktop'],
  ['tb-qr', 'tray.qr', 'qr'],
  ['tb-open-image', 'viewer.openImage', 'image'],
  ['tb-save-folder', 'toolbar.saveFolder', 'folder'],
  ['tb-page', 'nav.colors', 'pipette', null, { route: 'colors' }],
  ['tb-page', 'nav.settings', 'settings', null, { route: 'general' }],
]);

function menu(ctx) {
  const { tr } = ctx;
  return h('div', { class: 'tb-menu', role: 'menu', 'data-arrows': '', 'aria-orientation': 'vertical',
    'aria-label': tr('toolbar.more') },
  MENU.map(([action, label, iconName, hotkey, extra = {}]) => {
    const key = hotkey ? binding(ctx, hotkey) : null;
    return h('button', { type: 'button', class: 'tb-menu-item', role: 'menuitem',
      'data-action': action, 'data-mode': extra.mode ?? null, 'data-route': extra.route ?? null },
    icon(iconName, 16), h('span', { class: 'tb-menu-label' }, tr(label)),
    key ? h('kbd', {}, key) : null);
  }));
}

export function render(ctx) {
  const { tr } = ctx;
  const payload = ctx.store.get();
  const state = ctx.page.toolbar;
  const hasLast = payload?.config?.state?.lastRegion != null;
  const delay = payload?.config?.capture?.delaySeconds ?? 3;
  const onTop = payload?.config?.general?.alwaysOnTop === true;
  const sep = () => h('span', { class: 'tb-sep', role: 'separator', 'aria-orientation': 'vertical' });
  const group = (label, ...buttons) => h('div', { class: 'tb-group', role: 'group',
    'aria-label': tr(label) }, buttons);
  const bar = h('div', { class: 'toolbar', role: 'toolbar', 'data-arrows': '',
    'aria-label': tr('toolbar.label') },
  h('div', { class: 'tb-grip', 'data-drag': '', title: tr('toolbar.drag') }, icon('grip', 16), logo(22)),
  group('toolbar.groupCapture',
    button(ctx, { action: 'capture', mode: 'region', label: tr('hotkeys.region'), iconName: 'region',
      hotkey: 'region' }),
    button(ctx, { action: 'capture', mode: 'activeWindow', label: tr('hotkeys.activeWindow'),
      iconName: 'window', hotkey: 'activeWindow' }),
    button(ctx, { action: 'capture', mode: 'fullscreen', label: tr('hotkeys.fullscreen'),
      iconName: 'monitor', hotkey: 'fullscreen' }),
    button(ctx, { action: 'capture', mode: 'allMonitors', label: tr('hotkeys.allMonitors'),
      iconName: 'monitors', hotkey: 'allMonitors' }),
    button(ctx, { action: 'capture', mode: 'lastRegion', label: tr('hotkeys.lastRegion'),
      iconName: 'repeat', hotkey: 'lastRegion', disabled: !hasLast }),
    button(ctx, { action: 'capture', mode: 'scrolling', label: tr('hotkeys.scrolling'),
      iconName: 'scroll', hotkey: 'scrolling' }),
    button(ctx, { action: 'capture', mode: 'text', label: tr('hotkeys.text'), iconName: 'text',
      hotkey: 'text' })),
  sep(),
  group('toolbar.groupRecord',
    button(ctx, { action: 'capture', mode: 'video', label: tr('tray.video'), iconName: 'video',
      hotkey: 'video' }),
    button(ctx, { action: 'capture', mode: 'gif', label: tr('tray.gif'), iconName: 'gif',
      hotkey: 'gif' }),
    state.recording
      ? button(ctx, { action: 'tb-steps', label: tr('steps.stop'), iconName: 'stop', hotkey: 'steps',
        pressed: true })
      : button(ctx, { action: 'tb-steps', label: tr('steps.start'), iconName: 'step',
        hotkey: 'steps', pressed: false })),
  sep(),
  group('toolbar.groupTools',
    button(ctx, { action: 'capture-delayed', label: tr('home.delay', { n: delay }),
      iconName: 'timer' }),
    button(ctx, { action: 'capture', mode: 'color', label: tr('tray.colorPicker'),
      iconName: 'pipette', hotkey: 'colorPicker' }),
    button(ctx, { action: 'tb-pin-clipboard', label: tr('tray.pinClipboard'),
      iconName: 'pinClipboard', hotkey: 'pinClipboard' }),
    h('button', { type: 'button', class: ['tb-btn', state.menuOpen && 'on'], 'data-action': 'tb-menu',
      title: tr('toolbar.more'), 'aria-label': tr('toolbar.more'), 'aria-haspopup': 'menu',
      'aria-expanded': String(state.menuOpen) }, icon('more', 18))),
  sep(),
  button(ctx, { action: 'tb-page', route: 'history', label: tr('nav.history'), iconName: 'history' }),
  button(ctx, { action: 'always-on-top', label: tr('general.alwaysOnTop'), iconName: 'top',
    pressed: onTop }),
  button(ctx, { action: 'tb-full', label: tr('toolbar.expand'), iconName: 'expand' }),
  button(ctx, { action: 'tb-close', label: tr('toolbar.close'), iconName: 'close' }));
  return h('div', { class: ['toolbar-root', state.menuOpen && 'menu-open', state.upward && 'upward'] },
    bar, state.menuOpen ? menu(ctx) : null);
}

async function readRecording(ctx) {
  try {
    ctx.page.toolbar.recording = (await ctx.commands.stepsState())?.running === true;
  } catch { /* the bar keeps what it showed */ }
}

export const actions = {
  'tb-menu': async (el, ctx) => ctx.page.toolbarMenu(!ctx.page.toolbar.menuOpen),
  'tb-full': async (el, ctx) => ctx.page.setToolbarMode(false),
  'tb-close': async (el, ctx) => ctx.page.closeWindow(),
  'tb-page': async (el, ctx) => ctx.page.leaveToolbarTo(el.dataset.route),
  'tb-interval': async (el, ctx) => ctx.page.leaveToolbarTo('home', () => ctx.page.openInterval()),
  'tb-qr': async (el, ctx) => ctx.page.leaveToolbarTo('home', () => ctx.page.openQr()),
  'tb-steps': async (el, ctx) => {
    if (ctx.page.toolbar.recording) await ctx.commands.stepsStop();
    else await ctx.commands.stepsStart();
    await readRecording(ctx);
    ctx.page.redrawToolbar();
  },
  'tb-pin-clipboard': async (el, ctx) => ctx.commands.pinClipboard(),
  'tb-present': async (el, ctx) => ctx.commands.present(),
  'tb-pin-last': async (el, ctx) => ctx.commands.pinLast(),
  'tb-pin-reopen': async (el, ctx) => ctx.commands.pinReopen(),
  'tb-pins-release': async (el, ctx) => ctx.commands.pinsRelease(),
  'tb-pins-close': async (el, ctx) => ctx.commands.pinsCloseAll(),
  'tb-hide-icons': async (el, ctx) => {
    const hidden = await ctx.commands.cleanSetIcons({});
    ctx.toast(ctx.tr(hidden ? 'clean.iconsHidden' : 'clean.iconsShown'));
  },
  'tb-open-image': async (el, ctx) => ctx.page.openImage(),
  'tb-save-folder': async (el, ctx) => ctx.commands.openFolder({ kind: 'save' }),
};
