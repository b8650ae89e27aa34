// The sheet of keyboard shortcuts ("?"): the global hotkeys, the region overlay's keys (read from
// its hint text), the preview's keys and the main window's, with a filter.

import { tr } from '../../core/i18n.js';
import { ROUTES } from '../routes.js';
import { h } from '../dom.js';
import { bindingLabel } from '../../core/keys.js';
import { windowClick } from '../platform.js';

const CAP_WORDS = new Set(['tab', 'esc', 'enter', 'space', 'delete', 'del', 'home', 'end', 'prtsc',
  'print']);
const COMBO_START = /^(ctrl|shift|alt|win|super)\+/i;
const HINT_PARTS = /\s{3,}/;
// The overlay hint's parts that pick a window, by place: the window click and the element key
// (elements are found inside the window under the pointer).
const WINDOW_PARTS = new Set([1, 7]);

/** True when a key text is drawn as key caps; else it is a gesture word ("Drag", "Click"). */
export function isKeyCap(keys) {
  const text = String(keys ?? '').trim();
  if (/^[A-Za-z0-9?,/]$/.test(text)) return true;
  if (/^F([1-9]|1[0-9]|2[0-4])$/i.test(text)) return true;
  if (CAP_WORDS.has(text.toLowerCase())) return true;
  return COMBO_START.test(text);
}

/**
 * The rows of the overlay's hint: split at runs of three or more blanks; each part is keys, a
 * colon (ASCII or full-width) and a label whose first letter is upper-cased.
 */
export function parseOverlayHint(text) {
  const rows = [];
  for (const part of String(text ?? '').split(HINT_PARTS)) {
    const piece = part.trim();
    const colon = piece.search(/[:：]/);
    if (colon <= 0) continue;
    const keys = piece.slice(0, colon).trim();
    const rest = piece.slice(colon + 1).trim();
    if (!keys || !rest) continue;
    const first = String.fromCodePoint(rest.codePointAt(0));
    rows.push({ keys, label: first.toUpperCase() + rest.slice(first.length), caps: isKeyCap(keys) });
  }
  return rows;
}

/**
 * The overlay hint as the overlay shows it on this desktop: where a click picks no window (the
 * payload's "windowClick" false), without the parts that pick one.
 */
export function overlayHint(text, payload) {
  const hint = String(text ?? '');
  if (windowClick(payload)) return hint;
  return hint.split(HINT_PARTS).filter((_, i) => !WINDOW_PARTS.has(i)).join('   ');
}

/** The sheet's groups: [{ id, title, rows: [{ keys, label, caps }] }]. */
export function shortcutGroups(payload) {
  // Combinations are written with the keys' own names ("Strg+C" in German).
  const row = (keys, label) => ({ keys: bindingLabel(keys), label, caps: true });
  return [
    { id: 'global', title: tr('shortcuts.global'),
      rows: (payload?.hotkeys ?? []).filter((k) => k.binding)
        .map((k) => row(k.binding, tr(`hotkeys.${k.action}`))) },
    { id: 'overlay', title: tr('shortcuts.overlay'),
      rows: parseOverlayHint(overlayHint(tr('overlay.hint'), payload)) },
    { id: 'preview', title: tr('shortcuts.preview'), rows: [
      row('Ctrl+C', tr('preview.copy')), row('Ctrl+Shift+C', tr('preview.copyFile')),
      row('Ctrl+S', tr('preview.save')), row('E', tr('preview.edit')), row('P', tr('preview.pin')),
      row('T', tr('ocr.extract')), row('F', tr('preview.openFolder')), row('Esc', tr('preview.close')),
    ] },
    { id: 'main', title: tr('shortcuts.main'), rows: [
      row('Ctrl+K', tr('palette.trigger')), row('Ctrl+M', tr('tray.toolbar')),
      row('Ctrl+,', tr('nav.settings')), row('?', tr('shortcuts.title')),
      ...ROUTES.slice(0, 9).map((r, i) => row(`Ctrl+${i + 1}`, tr(r.label))),
    ] },
  ];
}

/** The groups with only the rows whose label and keys hold the filter text; empty groups go. */
export function filterGroups(groups, text) {
  const needle = String(text ?? '').trim().toLowerCase();
  if (!needle) return groups;
  return groups.map((g) => ({ ...g, rows: g.rows.filter((r) =>
    `${r.label} ${r.keys}`.toLowerCase().includes(needle)) })).filter((g) => g.rows.length > 0);
}

function keysNode(row) {
  if (!row.caps) return h('span', { class: 'gesture' }, row.keys);
  const parts = row.keys.length > 1 ? row.keys.split('+') : [row.keys];
  const out = [];
  parts.forEach((p, i) => {
    if (i) out.push(h('span', { class: 'plus', 'aria-hidden': 'true' }, '+'));
    out.push(h('kbd', {}, p));
  });
  return h('span', { class: 'caps' }, out);
}

let current = null;

export function open(ctx) {
  if (current && !current.closed) return current;
  const groups = shortcutGroups(ctx.store.get());
  const filter = h('input', { class: 'field', type: 'search', placeholder: tr('shortcuts.filter'),
    'aria-label': tr('shortcuts.filter') });
  const body = h('div', { class: 'sheet-groups' });
  const draw = () => {
    body.textContent = '';
    for (const group of filterGroups(groups, filter.value)) {
      body.appendChild(h('section', { class: 'sheet-group', 'data-group': group.id },
        h('h3', {}, group.title),
        h('dl', {}, group.rows.map((r) => h('div', { class: 'sheet-row' },
          h('dt', {}, keysNode(r)), h('dd', {}, r.label))))));
    }
  };
  const change = h('button', { class: 'btn', type: 'button' }, tr('shortcuts.change'));
  const close = h('button', { class: 'btn', type: 'button' }, tr('common.close'));
  const dlg = ctx.dialogs.frame({
    title: tr('shortcuts.title'), className: 'dlg-sheet',
    body: [filter, body, h('p', { class: 'muted' }, tr('shortcuts.editorNote')),
      h('div', { class: 'dlg-buttons' }, change, close)],
  });
  filter.addEventListener('input', draw);
  change.addEventListener('click', () => {
    dlg.close('hotkeys');
    ctx.navigate('hotkeys');
  });
  close.addEventListener('click', () => dlg.close('close'));
  draw();
  filter.focus();
  current = dlg;
  return dlg;
}
