// The interval capture dialog: how often, how many shots and which area, remembered under
// "zv.interval" each time a run starts; and the texts of a run's progress.

import { hasKey, tr } from '../../core/i18n.js';
import { readPref, writePref } from '../../core/prefs.js';
import { h } from '../dom.js';

export const EVERY_CHOICES = Object.freeze([1, 2, 3, 5, 10, 15, 30, 60, 120, 300, 600]);
export const COUNT_CHOICES = Object.freeze([5, 10, 20, 30, 60, 100, 300, 0]);
export const AREA_CHOICES = Object.freeze(['screen', 'window', 'last', 'all']);
export const INTERVAL_DEFAULTS = Object.freeze({ every: 5, count: 20, area: 'screen' });
const PREF_KEY = 'zv.interval';

/** The areas offered: "last" only when a last region is stored. */
export function offeredAreas(hasLastRegion) {
  return AREA_CHOICES.filter((a) => a !== 'last' || hasLastRegion);
}

/** The remembered choices, each only when it is one of those offered, else its default. */
export function readIntervalChoice(stored, hasLastRegion) {
  const s = stored && typeof stored === 'object' ? stored : {};
  return {
    every: EVERY_CHOICES.includes(s.every) ? s.every : INTERVAL_DEFAULTS.every,
    count: COUNT_CHOICES.includes(s.count) ? s.count : INTERVAL_DEFAULTS.count,
    area: offeredAreas(hasLastRegion).includes(s.area) ? s.area : INTERVAL_DEFAULTS.area,
  };
}

/** "{n} s" below a minute, "{n} min" from a minute. */
export function everyText(seconds) {
  return seconds < 60 ? tr('interval.seconds', { n: seconds })
    : tr('interval.minutes', { n: Math.round(seconds / 60) });
}

export function countText(count) {
  return count === 0 ? tr('interval.untilStopped') : tr('interval.shots', { n: count });
}

/** "taken/total" (or the number taken alone) and the unchanged shots skipped. */
export function progressText(status) {
  const taken = Number(status?.taken) || 0;
  const total = Number(status?.total) || 0;
  let text = total > 0 ? `${taken}/${total}` : String(taken);
  const skipped = Number(status?.skipped) || 0;
  if (skipped > 0) text += ` · ${tr('interval.skipped', { n: skipped })}`;
  return text;
}

function select(name, values, current, label) {
  return h('label', { class: 'field-row' }, h('span', { class: 'field-label' }, tr(label)),
    h('select', { class: 'field', 'data-field': name },
      values.map(([value, text]) => h('option', { value: String(value),
        selected: value === current }, text))));
}

let openDialog = null;

/**
 * Opens the dialog (once). ctx: the page context; onStarted(status) receives the status of a
 * started run.
 */
export function open(ctx, onStarted) {
  if (openDialog && !openDialog.closed) return openDialog;
  const payload = ctx.store.get();
  const hasLast = payload?.config?.state?.lastRegion != null;
  const choice = readIntervalChoice(readPref(PREF_KEY, null), hasLast);
  const start = h('button', { class: 'btn primary', type: 'button', 'data-act': 'start' },
    tr('interval.start'));
  const cancel = h('button', { class: 'btn', type: 'button', 'data-act': 'cancel' },
    tr('common.cancel'));
  const form = h('div', { class: 'interval-form' },
    h('p', { class: 'muted' }, tr('interval.desc')),
    select('every', EVERY_CHOICES.map((v) => [v, everyText(v)]), choice.every, 'interval.every'),
    select('count', COUNT_CHOICES.map((v) => [v, countText(v)]), choice.count, 'interval.count'),
    select('area', offeredAreas(hasLast).map((a) => [a, tr(`interval.area.${a}`)]), choice.area,
      'interval.area'),
    h('div', { class: 'dlg-buttons' }, cancel, start));
  let running = false;
  const read = (name) => form.querySelector(`[data-field="${name}"]`).value;
  const run = async () => {
    if (running) return;
    running = true;
    start.disabled = true;
    const chosen = { every: Number(read('every')), count: Number(read('count')), area: read('area') };
    try {
      const status = await ctx.commands.intervalStart(chosen);
      writePref(PREF_KEY, chosen);
      ctx.toast(tr('interval.started', { every: everyText(chosen.every) }));
      dlg.close('started');
      onStarted?.(status);
    } catch (error) {
      const key = typeof error === 'string' ? error.split(':')[0] : '';
      ctx.toast(hasKey(key) ? tr(key) : tr('error.unknown'), 'error');
    } finally {
      running = false;
      start.disabled = false;
    }
  };
  const dlg = ctx.dialogs.frame({
    title: tr('interval.title'), className: 'dlg-interval', body: form,
    onKey: (event) => {
      if (event.key === 'Enter' && !(event.target instanceof HTMLSelectElement)
        && !(event.target instanceof HTMLButtonElement)) {
        event.preventDefault();
        run();
        return true;
      }
      return false;
    },
    onClose: () => { openDialog = null; },
  });
  start.addEventListener('click', run);
  cancel.addEventListener('click', () => dlg.close('cancel'));
  openDialog = dlg;
  form.querySelector('select')?.focus();
  return dlg;
}
