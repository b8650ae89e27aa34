// The privacy section: what leaves this PC (statements and the update-check switch), what stays
// (the history's privacy switches, clearing recognised text, excluded apps) and the background-
// removal card.

import { tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { confirm } from './common.js';
import { button, card, controls, row, section, splitList, switchControl, textField } from './ui.js';

const MB = 1024 * 1024;

const plain = controls({
  'privacy.excludedApps': { parse: (text) => splitList(text) },
}, {
  'general.checkUpdates': {}, 'privacy.autoRedactInEditor': {}, 'privacy.storeWindowTitles': {},
  'privacy.storeText': {},
});

/** The size of the AI components in whole MB, at least 1. */
export function sizeMb(bytes) {
  return `${Math.max(1, Math.round(Number(bytes ?? 0) / MB))} MB`;
}

/** The background-removal card's line for a matting status. */
export function mattingLine(status) {
  const size = sizeMb(status?.diskBytes);
  if (status?.installed) return tr('matting.settingsInstalled', { size });
  if (Number(status?.diskBytes ?? 0) > 0) return tr('matting.settingsPartial', { size });
  return tr('matting.settingsNone');
}

export async function refresh(ctx) {
  try {
    return { matting: await ctx.commands.mattingStatus() };
  } catch {
    return { matting: null };
  }
}

export const actions = {
  ...plain.actions,
  'privacy-clear-text': async (_element, ctx) => {
    if (!await confirm(ctx, tr('privacy.clearTextConfirm'), { danger: true })) return;
    const n = await ctx.commands.privacyClearText();
    ctx.toast(tr('privacy.clearedText', { n: Number(n) || 0 }));
  },
  'privacy-history': async (_element, ctx) => { ctx.navigate('history'); },
  'privacy-library': async (_element, ctx) => { await ctx.commands.openFolder({ kind: 'library' }); },
  'matting-remove': async (_element, ctx) => {
    await ctx.commands.mattingRemove();
    ctx.toast(tr('matting.deleted'));
    await ctx.refresh?.();
  },
};
export const change = plain.change;

function fact(title, desc, value) {
  return row(title, desc, h('span', { class: 'zv-badge zv-fact' }, value));
}

export function render(ctx) {
  const config = ctx.store.get()?.config ?? {};
  const p = config.privacy ?? {};
  const matting = ctx.data?.matting ?? null;
  return section('privacy', tr('nav.privacy'), null,
    card(tr('privacy.leavesTitle'), [
      fact(tr('privacy.ai'), tr('privacy.aiDesc'), tr('privacy.off')),
      fact(tr('privacy.upload'), tr('privacy.uploadDesc'), tr('privacy.never')),
      fact(tr('privacy.metadata'), tr('privacy.metadataDesc'), tr('privacy.none')),
      row(tr('general.checkUpdates'), tr('general.checkUpdatesDesc'),
        switchControl('general.checkUpdates', config.general?.checkUpdates === true)),
    ], { icon: 'shield' }),
    card(tr('privacy.keptTitle'), [
      row(tr('privacy.autoRedact'), tr('privacy.autoRedactDesc'),
        switchControl('privacy.autoRedactInEditor', p.autoRedactInEditor === true)),
      row(tr('privacy.titles'), tr('privacy.titlesDesc'),
        switchControl('privacy.storeWindowTitles', p.storeWindowTitles === true)),
      row(tr('privacy.text'), tr('privacy.textDesc'),
        switchControl('privacy.storeText', p.storeText === true)),
      row(tr('privacy.clearText'), null,
        button(tr('privacy.clearText'), 'privacy-clear-text', { danger: true })),
      row(tr('privacy.excluded'), tr('privacy.excludedDesc'),
        textField('privacy.excludedApps', (p.excludedApps ?? []).join(', '),
          { placeholder: 'KeePass.exe, 1Password.exe', label: tr('privacy.excluded') })),
      row(tr('privacy.library'), tr('privacy.libraryDesc'), h('div', { class: 'zv-btn-row' },
        button(tr('nav.history'), 'privacy-history', { icon: 'history' }),
        button(tr('privacy.openLibrary'), 'privacy-library', { icon: 'folder' }))),
    ], { icon: 'eye' }),
    card(tr('matting.settingsTitle'), [
      row(tr('matting.settingsTitle'), matting ? mattingLine(matting) : tr('matting.settingsNone'),
        matting && (matting.installed || Number(matting.diskBytes ?? 0) > 0)
          ? button(tr('matting.delete'), 'matting-remove', { danger: true }) : null),
    ], { icon: 'sparkle' }));
}
