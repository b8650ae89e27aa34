// Updates in the settings: the switches of the general section's card and the about section's
// status row with its notes, download or restart, and check-now buttons.

import { hasKey, tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { formatDateTime, locale } from './common.js';
import { button, card, row, switchControl } from './ui.js';

let checking = false;

/** Reads the update state; null when it cannot be read. */
export async function readUpdateState(ctx) {
  try {
    return await ctx.commands.updateStatus();
  } catch {
    return null;
  }
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth()
    && a.getDate() === b.getDate();
}

/**
 * "Last checked …", or "Last check at … failed …" when `failed`: the time only when it was today,
 * else date and time.
 */
export function lastCheckedText(seconds, now = new Date(), failed = false) {
  if (!seconds) return '';
  const when = new Date(Number(seconds) * 1000);
  if (Number.isNaN(when.getTime())) return '';
  const time = sameDay(when, now)
    ? new Intl.DateTimeFormat(locale(), { timeStyle: 'short' }).format(when)
    : formatDateTime(when);
  return tr(failed ? 'update.lastCheckFailed' : 'update.lastChecked', { time });
}

/** The status lines of an update state. */
export function statusLines(state, checksOn) {
  const lines = [];
  const available = state?.available;
  if (available?.version) {
    let text = tr('update.available', { v: available.version });
    if (available.date) {
      const date = new Date(available.date);
      if (!Number.isNaN(date.getTime())) {
        const day = new Intl.DateTimeFormat(locale(), { dateStyle: 'medium', timeZone: 'UTC' })
          .format(date);
        text += ` ${tr('update.released', { date: day })}`;
      }
    }
    lines.push(text);
  } else if (state?.lastSuccess) {
    lines.push(tr('update.upToDate', { v: state.current ?? '' }));
  } else if (!state?.lastCheck) {
    // "Not checked yet" only while no check ran: a check that did not succeed still shows its
    // time below.
    lines.push(tr('update.never'));
  }
  // The latest check failed (offline, a bad answer) when it is not also the latest success.
  const failed = Boolean(state?.lastCheck) && state.lastCheck !== state?.lastSuccess;
  const checked = lastCheckedText(state?.lastCheck, new Date(), failed);
  if (checked) lines.push(checked);
  if (!checksOn) lines.push(tr('update.off'));
  if (available?.version && state?.ready && state.ready === available.version) {
    lines.push(tr('update.ready'));
  }
  return lines;
}

export const actions = {
  'update-notes': async (_element, ctx) => { await ctx.commands.updateOpen({ target: 'notes' }); },
  'update-download': async (_element, ctx) => {
    await ctx.commands.updateOpen({ target: 'download' });
  },
  'update-install': async (_element, ctx) => {
    try {
      await ctx.commands.updateInstallNow();
    } catch {
      ctx.toast(tr('update.installFailed'), 'error');
    }
  },
  'update-check': async (_element, ctx) => {
    if (checking) return;
    checking = true;
    ctx.redraw();
    try {
      const state = await ctx.commands.updateCheckNow();
      const v = state?.available?.version;
      ctx.toast(v ? tr('update.available', { v }) : tr('update.upToDate', { v: state?.current ?? '' }));
    } catch (error) {
      const key = typeof error === 'string' && error.startsWith('update.') && hasKey(error)
        ? error : 'update.error';
      ctx.toast(tr(key), 'error');
    } finally {
      checking = false;
      await ctx.refresh?.();
      ctx.redraw();
    }
  },
};

/** The about section's row. */
export function updateRow(state, checksOn) {
  const available = state?.available?.version;
  const ready = available && state?.ready === available;
  return row(tr('update.title'), h('span', { class: 'zv-update-lines' },
    statusLines(state, checksOn).map((line) => h('span', { class: 'zv-line' }, line))),
  h('div', { class: 'zv-btn-row' },
    available ? button(tr('update.notes'), 'update-notes') : null,
    available && !ready ? button(tr('update.download'), 'update-download', { primary: true }) : null,
    ready ? button(tr('update.restartNow'), 'update-install', { primary: true }) : null,
    button(checking ? tr('update.checking') : tr('update.checkNow'), 'update-check',
      { disabled: checking })), { key: 'update' });
}

/** The general section's card. */
export function updatesCard(config) {
  const on = config?.general?.checkUpdates === true;
  return card(tr('update.title'), [
    row(tr('general.checkUpdates'), tr('general.checkUpdatesDesc'),
      switchControl('general.checkUpdates', on)),
    // Automatic installs only mean something while checks run: shown off and locked otherwise.
    row(tr('general.autoUpdate'), tr('general.autoUpdateDesc'),
      switchControl('general.autoUpdate', on && config?.general?.autoUpdate === true,
        { disabled: !on })),
  ], { icon: 'external' });
}
