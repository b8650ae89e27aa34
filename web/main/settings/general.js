// The general section: language, theme, the setup wizard, start-up and tray behaviour (in the
// background's words where no tray shows the program), then the
// settings backup card and the updates card.

import { LANGUAGES, tr } from '../../core/i18n.js';
import { trayShown } from '../platform.js';
import * as backup from './backup.js';
import * as updates from './updates.js';
import { button, choices, controls, notice, radioGroup, row, section, select, switchControl, card,
  word } from './ui.js';

const THEMES = ['system', 'light', 'dark'];
const TRAY_CLICKS = ['open', 'region'];
const LANGUAGE_CODES = ['system', ...LANGUAGES.map((l) => l.code)];

/** The language choices: "system", then the twelve languages by their own names. */
export function languageChoices() {
  return [{ value: 'system', label: tr('general.language.system') },
    ...LANGUAGES.map((l) => ({ value: l.code, label: l.name }))];
}

const plain = controls({
  'general.language': { parse: word(LANGUAGE_CODES), quiet: true },
  'general.theme': { parse: word(THEMES), quiet: true },
  'general.trayClick': { parse: word(TRAY_CLICKS) },
}, {
  'general.launchAtStartup': {}, 'general.closeToTray': {}, 'general.showInTaskbar': {},
  'general.alwaysOnTop': {}, 'general.checkUpdates': {}, 'general.autoUpdate': {},
});

export const actions = {
  ...plain.actions,
  ...backup.actions,
  'general-wizard': async (_element, ctx) => { await ctx.page?.openWizard?.(); },
};
export const change = plain.change;

export function render(ctx) {
  const config = ctx.store.get()?.config ?? {};
  const g = config.general ?? {};
  const tray = trayShown(ctx.store.get());
  return section('general', tr('general.title'), null,
    card(null, [
      row(tr('general.language'), tr('general.languageDesc'),
        select('general.language', languageChoices(), g.language ?? 'system',
          { label: tr('general.language') }), { key: 'general.language' }),
      row(tr('general.theme'), tr('general.themeDesc'),
        radioGroup('general.theme', choices(THEMES, (t) => tr(`general.theme.${t}`)),
          g.theme ?? 'system', { label: tr('general.theme') })),
      row(tr('setup.open'), tr('setup.openDesc'),
        button(tr('setup.title'), 'general-wizard')),
      row(tr('general.startup'), tr(tray ? 'general.startupDesc' : 'general.startupDescNoTray'),
        switchControl('general.launchAtStartup', g.launchAtStartup === true)),
      row(tr(tray ? 'general.closeToTray' : 'general.closeToBackground'),
        tr(tray ? 'general.closeToTrayDesc' : 'general.closeToBackgroundDesc'),
        switchControl('general.closeToTray', g.closeToTray === true)),
      // The tray icon's click exists only where a tray shows the icon; elsewhere, how to get one.
      tray ? row(tr('general.trayClick'), tr('general.trayClickDesc'),
        radioGroup('general.trayClick', choices(TRAY_CLICKS, (t) => tr(`general.trayClick.${t}`)),
          g.trayClick ?? 'open', { label: tr('general.trayClick') }))
        : notice(tr('general.noTrayHost')),
      row(tr('general.taskbar'), tr('general.taskbarDesc'),
        switchControl('general.showInTaskbar', g.showInTaskbar === true)),
      row(tr('general.alwaysOnTop'), tr('general.alwaysOnTopDesc'),
        switchControl('general.alwaysOnTop', g.alwaysOnTop === true)),
    ]),
    backup.backupCard(),
    updates.updatesCard(config));
}
