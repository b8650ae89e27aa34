// The command palette (Ctrl+K): every capture, pin, colour, step and clean-desktop command and
// every page, found by a typed query.

import { tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { bindingLabel } from '../../core/keys.js';

const FUZZY_BASE = 100;

/**
 * How well a label matches a query: null when it does not. An empty query scores 0; a label that
 * contains the query scores the position of its first occurrence; otherwise the query's
 * characters other than blanks must appear in order, scoring 100 plus the gaps skipped between
 * them.
 */
export function paletteScore(query, label) {
  const q = String(query ?? '').trim().toLowerCase();
  if (q === '') return 0;
  const l = String(label ?? '').toLowerCase();
  const at = l.indexOf(q);
  if (at >= 0) return at;
  let pos = -1;
  let gaps = 0;
  for (const c of q) {
    if (/\s/.test(c)) continue;
    const next = l.indexOf(c, pos + 1);
    if (next < 0) return null;
    if (pos >= 0) gaps += next - pos - 1;
    pos = next + c.length - 1;
  }
  return FUZZY_BASE + gaps;
}

/** The entries that match, best first; equal scores keep their order. */
export function filterEntries(entries, query) {
  return entries
    .map((entry, index) => ({ entry, index, score: paletteScore(query, entry.label) }))
    .filter((m) => m.score !== null)
    .sort((a, b) => a.score - b.score || a.index - b.index)
    .map((m) => m.entry);
}

const SETTINGS = ['general', 'capture', 'hotkeys', 'output', 'workflows', 'watermark', 'privacy',
  'windows', 'phone', 'about'];

/** The palette's entries in their order: { id, label, hint, run() }. */
export function paletteEntries(ctx) {
  const payload = ctx.store.get();
  const key = (action) => {
    const binding = payload?.hotkeys?.find((k) => k.action === action)?.binding;
    return binding ? bindingLabel(binding) : null;
  };
  const capture = (kind) => () => ctx.commands.capture({ mode: { kind } });
  const entry = (id, label, run, hint = null) => ({ id, label, run, hint });
  const delay = payload?.config?.capture?.delaySeconds ?? 3;
  return [
    entry('region', tr('hotkeys.region'), capture('region'), key('region')),
    entry('activeWindow', tr('hotkeys.activeWindow'), capture('activeWindow'), key('activeWindow')),
    entry('fullscreen', tr('hotkeys.fullscreen'), capture('fullscreen'), key('fullscreen')),
    entry('allMonitors', tr('hotkeys.allMonitors'), capture('allMonitors'), key('allMonitors')),
    entry('lastRegion', tr('hotkeys.lastRegion'), capture('lastRegion'), key('lastRegion')),
    entry('delayed', tr('tray.delay', { n: delay }),
      () => ctx.commands.captureDelayed({ mode: { kind: 'region' } })),
    entry('fixedSize', tr('tray.fixed'), capture('fixedSize')),
    entry('scrolling', tr('tray.scroll'), capture('scrolling')),
    entry('text', tr('tray.text'), capture('text')),
    entry('gif', tr('tray.gif'), capture('gif')),
    entry('steps', tr('tray.steps'), () => ctx.commands.stepsStart()),
    entry('scrollingHorizontal', tr('tray.scrollH'), capture('scrollingHorizontal')),
    entry('interval', tr('tray.interval'), () => ctx.page.openInterval()),
    entry('qr', tr('tray.qr'), () => ctx.page.openQr()),
    entry('shortcuts', tr('shortcuts.title'), () => ctx.page.openShortcuts(), '?'),
    entry('history', tr('nav.history'), () => ctx.navigate('history')),
    entry('pinClipboard', tr('tray.pinClipboard'), () => ctx.commands.pinClipboard()),
    entry('video', tr('tray.video'), capture('video')),
    entry('colorPicker', tr('tray.colorPicker'), capture('color')),
    entry('colors', tr('nav.colors'), () => ctx.navigate('colors')),
    entry('present', tr('tray.present'), () => ctx.commands.present()),
    entry('pinLast', tr('tray.pinLast'), () => ctx.commands.pinLast()),
    entry('releasePins', tr('tray.releasePins'), () => ctx.commands.pinsRelease()),
    entry('reopenPin', tr('tray.reopenPin'), () => ctx.commands.pinReopen()),
    entry('closePins', tr('tray.closePins'), () => ctx.commands.pinsCloseAll()),
    entry('hideIcons', tr('tray.hideIcons'), async () => {
      const hidden = await ctx.commands.cleanSetIcons({});
      ctx.toast(tr(hidden ? 'clean.iconsHidden' : 'clean.iconsShown'));
    }),
    entry('alwaysOnTop', tr('tray.alwaysOnTop'), () => ctx.store.update((config) => {
      config.general.alwaysOnTop = !config.general.alwaysOnTop;
    }, true)),
    entry('toolbar', tr('tray.toolbar'), () => ctx.page.setToolbarMode(true), 'Ctrl+M'),
    entry('openImage', tr('viewer.openImage'), () => ctx.page.openImage()),
    entry('home', tr('nav.home'), () => ctx.navigate('home')),
    ...SETTINGS.map((id) => entry(`settings.${id}`, `${tr('nav.settings')} › ${tr(`nav.${id}`)}`,
      () => ctx.navigate(id))),
  ];
}

let current = null;

/** Opens the palette (one at a time). */
export function open(ctx) {
  if (current && !current.closed) return current;
  const entries = paletteEntries(ctx);
  let shown = entries;
  let active = 0;
  const input = h('input', { class: 'field palette-input', type: 'text', role: 'combobox',
    'aria-expanded': 'true', 'aria-controls': 'palette-list', 'aria-autocomplete': 'list',
    placeholder: tr('palette.placeholder'), 'aria-label': tr('palette.placeholder') });
  const list = h('ul', { class: 'palette-list', id: 'palette-list', role: 'listbox' });
  const draw = () => {
    list.textContent = '';
    if (shown.length === 0) {
      list.appendChild(h('li', { class: 'palette-empty', role: 'presentation' }, tr('palette.empty')));
      input.removeAttribute('aria-activedescendant');
      return;
    }
    shown.forEach((entry, i) => {
      const item = h('li', { class: ['palette-item', i === active && 'active'], role: 'option',
        id: `palette-${i}`, 'aria-selected': String(i === active), 'data-id': entry.id },
      h('span', { class: 'palette-label' }, entry.label),
      entry.hint ? h('kbd', {}, entry.hint === '?' ? '?' : bindingLabel(entry.hint)) : null);
      item.addEventListener('mousedown', (event) => event.preventDefault());
      item.addEventListener('click', () => run(i));
      list.appendChild(item);
    });
    input.setAttribute('aria-activedescendant', `palette-${active}`);
    list.children[active]?.scrollIntoView?.({ block: 'nearest' });
  };
  const run = (i) => {
    const entry = shown[i];
    if (!entry) return;
    dlg.close('run');
    Promise.resolve().then(() => entry.run()).catch((error) => ctx.showError(error));
  };
  const dlg = ctx.dialogs.frame({
    label: tr('palette.trigger'), className: 'dlg-palette', body: [input, list],
    onKey: (event) => {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        if (shown.length) {
          active = (active + (event.key === 'ArrowDown' ? 1 : -1) + shown.length) % shown.length;
          draw();
        }
        return true;
      }
      if (event.key === 'Enter') {
        event.preventDefault();
        run(active);
        return true;
      }
      return false;
    },
  });
  input.addEventListener('input', () => {
    shown = filterEntries(entries, input.value);
    active = 0;
    draw();
  });
  draw();
  input.focus();
  current = dlg;
  return dlg;
}
