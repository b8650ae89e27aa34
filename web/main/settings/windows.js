// The desktop section: start-up and window switches, how to pin the program to the taskbar (on
// Windows only), the image viewer's registration, the file manager's edit verb and opening an
// image in the viewer.

import { tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { onWindows, trayShown } from '../platform.js';
import { button, card, controls, row, section, switchControl } from './ui.js';

export const VIEWER_EXTENSIONS = ['png', 'jpg', 'jpeg', 'jfif', 'gif', 'bmp', 'webp', 'ico', 'avif'];

const plain = controls({}, {
  'general.launchAtStartup': {}, 'general.toolbarMode': { quiet: true },
  'general.alwaysOnTop': {}, 'general.showInTaskbar': {},
});

export async function refresh(ctx) {
  try {
    return { integration: await ctx.commands.integrationStatus() };
  } catch {
    return { integration: ctx.data?.integration ?? null };
  }
}

/** The viewer's registration state text. */
export function viewerStateText(state) {
  if (state === 'on') return tr('windows.state.on');
  if (state === 'stale') return tr('windows.state.stale');
  return tr('windows.state.off');
}

/** How many image types open with the program. */
export function defaultTypesText(integration) {
  const n = Number(integration?.defaultTypes ?? 0);
  const total = Number(integration?.totalTypes ?? integration?.types ?? 0);
  if (n > 0) return tr('windows.defaultSome', { n, total: total || n });
  return tr('windows.defaultNone');
}

function stateOf(value) {
  if (typeof value === 'string') return value;
  if (value && typeof value === 'object') return value.state ?? (value.on ? 'on' : 'off');
  return value === true ? 'on' : 'off';
}

export const actions = {
  ...plain.actions,
  'windows-default-apps': async (_element, ctx) => {
    await ctx.commands.openDefaultApps();
    ctx.toast(tr('windows.settingsOpened'));
    await ctx.refresh?.();
  },
  'windows-unregister': async (_element, ctx) => {
    await ctx.commands.integrationSet({ kind: 'viewer', on: false });
    await ctx.refresh?.();
  },
  'windows-edit-verb': async (_element, ctx) => {
    const on = stateOf(ctx.data?.integration?.editVerb) === 'on';
    await ctx.commands.integrationSet({ kind: 'editVerb', on: !on });
    await ctx.refresh?.();
  },
  'windows-open-image': async (_element, ctx) => {
    const path = await ctx.openDialog({
      filters: [{ name: tr('windows.viewer'), extensions: VIEWER_EXTENSIONS }],
    });
    if (typeof path === 'string' && path) await ctx.commands.viewerLaunch({ path });
  },
};
export const change = plain.change;

export function render(ctx) {
  const payload = ctx.store.get();
  const g = payload?.config?.general ?? {};
  const integration = ctx.data?.integration ?? null;
  const viewer = stateOf(integration?.viewer);
  const editVerb = stateOf(integration?.editVerb) === 'on';
  return section('windows', tr('nav.windows'), null,
    card(tr('windows.startTitle'), [
      row(tr('general.startup'),
        tr(trayShown(payload) ? 'windows.startupDesc' : 'general.startupDescNoTray'),
        switchControl('general.launchAtStartup', g.launchAtStartup === true)),
      row(tr('windows.toolbar'), tr('windows.toolbarDesc'),
        switchControl('general.toolbarMode', g.toolbarMode === true)),
      row(tr('general.alwaysOnTop'), tr('general.alwaysOnTopDesc'),
        switchControl('general.alwaysOnTop', g.alwaysOnTop === true)),
      row(tr('general.taskbar'), tr('general.taskbarDesc'),
        switchControl('general.showInTaskbar', g.showInTaskbar === true)),
    ], { icon: onWindows(payload) ? 'winlogo' : 'desktop' }),
    onWindows(payload) ? card(tr('windows.pinTitle'), [
      h('ol', { class: 'zv-steps-list' },
        h('li', {}, tr('windows.pinStep1')), h('li', {}, tr('windows.pinStep2')),
        h('li', {}, tr('windows.pinStep3'))),
      h('p', { class: 'zv-card-desc' }, tr('windows.pinNote')),
    ], { icon: 'pin' }) : null,
    card(tr('windows.viewerTitle'), [
      row(tr('windows.viewer'), h('span', {}, tr('windows.viewerDesc')),
        h('span', { class: ['zv-badge', `zv-viewer-${viewer}`] }, viewerStateText(viewer))),
      row(defaultTypesText(integration), null, h('div', { class: 'zv-btn-row' },
        button(tr('windows.makeDefault'), 'windows-default-apps', { primary: true }),
        viewer === 'on' || viewer === 'stale'
          ? button(tr('windows.unregister'), 'windows-unregister') : null)),
      row(tr('windows.editVerbTitle'), tr('windows.editVerbDesc'),
        switchControl('integration.editVerb', editVerb, { action: 'windows-edit-verb' })),
      row(tr('windows.openImageDesc'), null,
        button(tr('common.browse'), 'windows-open-image', { icon: 'image' })),
    ], { icon: 'image' }));
}
