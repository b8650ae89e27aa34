// The history view: the search bar with its filters, the captures grouped by day, the detail
// panel of one selected capture (its recognised text, collections, facts, tags and actions), the
// multi-selection with its bulk actions, and the collections. Every list it draws comes from
// `history_list`; outside texts (titles, application and file names, tags, recognised text,
// collection names) always go in as text.

import { currentLanguage } from '../core/i18n.js';
import { h, icon } from './dom.js';
import { appName, formatBytes } from './format.js';
import { installDragOut } from './modules/dragout.js';
import { formatExtension, formatFilters, imageOptions } from './modules/formats.js';
import {
  chipAction, chipsOf, codeOf, cutValue, defaultTextView, tableCopy, tableSize, textViews,
  viewText, visibleNodes, visibleParts,
} from './modules/qrscan.js';
import { CardWindow } from './modules/cardwindow.js';
import { thumbSource, unwatch, watchMore, watchThumbs } from './modules/thumbs.js';

export const PAGE_SIZE = 500;
export const LIMIT_STEP = 120;
export const MAX_CHIPS = 8;
export const COLLECTION_NAME_CHARS = 60;

// ---- rules without the document

/**
 * The paged fetch of one query: pages of at most 500 until `limit` items have arrived, the last
 * page came back short of a multiple of 500, or came back empty. Gives the last answer with all
 * the items.
 */
export async function fetchPages(list, query, limit) {
  let answer = await list({ ...query, limit: Math.min(limit, PAGE_SIZE), offset: 0 });
  const items = [...(answer?.items ?? [])];
  let last = items.length;
  while (items.length < limit && items.length > 0 && items.length % PAGE_SIZE === 0 && last > 0) {
    answer = await list({ ...query, limit: Math.min(limit - items.length, PAGE_SIZE),
      offset: items.length });
    last = answer?.items?.length ?? 0;
    items.push(...(answer?.items ?? []));
  }
  return { ...answer, items };
}

/** Ids in chunks of 500, the most one command takes. */
export function chunks(ids, size = PAGE_SIZE) {
  const out = [];
  for (let i = 0; i < ids.length; i += size) out.push(ids.slice(i, i + size));
  return out;
}

/** Runs `fn` on every chunk of ids in turn and sums the counts it answers. */
export async function inChunks(ids, fn) {
  let total = 0;
  for (const part of chunks(ids)) {
    const n = await fn(part);
    total += Number.isFinite(Number(n)) ? Number(n) : part.length;
  }
  return total;
}

/** A collection's export file name: unsafe runs as "_", cut to 60, with its suffix. */
export function collectionFileName(name, format) {
  const stem = Array.from(String(name ?? '').replace(/[\\/:*?"<>|]+/g, '_'))
    .slice(0, COLLECTION_NAME_CHARS).join('') || 'collection';
  const suffix = format === 'md' ? '_markdown' : format === 'html' ? '_web' : '';
  return `${stem}${suffix}.${format === 'pdf' ? 'pdf' : 'zip'}`;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

/** "bug-report_yyyyMMdd_HHmmss.zip" of a local time. */
export function bugReportName(date = new Date()) {
  return `bug-report_${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}_`
    + `${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}.zip`;
}

function localDay(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/**
 * The heading of a day ("YYYY-MM-DD"): today, yesterday, else the date, with the year only when
 * it is not the current one.
 */
export function dayHeading(day, tr, now = new Date(), lang = 'en') {
  if (day === localDay(now)) return tr('history.today');
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (day === localDay(yesterday)) return tr('history.yesterday');
  const [y, m, d] = day.split('-').map(Number);
  if (!y || !m || !d) return day;
  const date = new Date(y, m - 1, d);
  const options = { weekday: 'short', month: 'long', day: 'numeric' };
  if (y !== now.getFullYear()) options.year = 'numeric';
  try {
    return new Intl.DateTimeFormat(lang, options).format(date);
  } catch {
    return day;
  }
}

/** Items grouped by their day, in list order: [{ day, items }]. */
export function groupByDay(items) {
  const groups = [];
  for (const item of items) {
    const day = String(item.localTime ?? '').slice(0, 10);
    if (groups.at(-1)?.day !== day) groups.push({ day, items: [] });
    groups.at(-1).items.push(item);
  }
  return groups;
}

/**
 * Words of the recognised lines laid over the image: left, top, width and height as percentages
 * of the image with three decimals.
 */
export function wordBoxes(lines, width, height) {
  if (!(width > 0 && height > 0)) return [];
  const pct = (v, of) => `${((v / of) * 100).toFixed(3)}%`;
  return (lines ?? []).map((line) => (line?.words ?? [])
    .filter((w) => [w?.x, w?.y, w?.w, w?.h].every(Number.isFinite))
    .map((w) => ({ text: String(w.text ?? ''), left: pct(w.x, width), top: pct(w.y, height),
      width: pct(w.w, width), height: pct(w.h, height), hPct: w.h / height })))
    .filter((words) => words.length);
}

const hasBoxes = (lines) => (lines ?? []).some((l) => (l?.words ?? [])
  .some((w) => Number.isFinite(w?.h)));

// ---- state

function state(ctx) {
  const v = ctx.view;
  if (!v.init) {
    Object.assign(v, { init: true, text: v.text ?? '', favoritesOnly: false, app: '',
      limit: LIMIT_STEP, selected: null, picked: new Set(), ocr: null, collection: null,
      memberOf: null, seq: 0 });
  }
  if (v.select !== undefined && v.select !== null) {
    v.selected = Number(v.select);
    v.select = null;
  }
  return v;
}

const itemsOf = (ctx) => ctx.data?.items ?? [];
const itemById = (ctx, id) => itemsOf(ctx).find((item) => item.id === id) ?? null;
const SOURCE_LABELS = {
  region: 'history.label.region', window: 'history.label.window',
  monitor: 'history.label.monitor', all: 'history.label.all', phone: 'history.label.phone',
  fixed: 'tray.fixed', interval: 'interval.title',
};
/**
 * What a capture is called: its application, else its window title, else what kind of capture
 * it is, with its time when `withTime` ("Region capture · 2026-12-16 14:05").
 */
export function captureLabel(item, tr, withTime = false) {
  const named = appName(item?.app) || item?.title;
  if (named) return named;
  const kind = tr(SOURCE_LABELS[item?.source] ?? 'history.label.capture');
  const time = String(item?.localTime ?? '').slice(0, 16);
  return withTime && time ? `${kind} · ${time}` : kind;
}
const display = (item, tr) => captureLabel(item, tr, true);
const fileNameOf = (path) => String(path ?? '').split(/[\\/]/).pop();

// ---- querying

export async function refresh(ctx) {
  const v = state(ctx);
  const seq = ++v.seq;
  const query = { text: v.text, app: v.app || null, favoritesOnly: v.favoritesOnly };
  if (v.collection !== null) query.collection = v.collection;
  const page = await fetchPages((q) => ctx.commands.historyList({ query: q }), query, v.limit);
  if (seq !== v.seq) return undefined;
  if (v.collection !== null && !(page.collections ?? []).some((c) => c.id === v.collection)) {
    v.collection = null;
    return refresh(ctx);
  }
  const listed = new Set(page.items.map((item) => item.id));
  if (v.selected !== null && !listed.has(v.selected)) {
    v.selected = null;
    v.ocr = null;
    v.memberOf = null;
  }
  for (const id of [...v.picked]) if (!listed.has(id)) v.picked.delete(id);
  if (v.selected !== null && v.memberOf?.id !== v.selected) readMembership(ctx, v.selected);
  return page;
}

async function readMembership(ctx, id) {
  const v = ctx.view;
  v.memberOf = { id, ids: null };
  try {
    const ids = await ctx.commands.collectionsOf({ id });
    if (v.selected === id) v.memberOf = { id, ids: Array.isArray(ids) ? ids : [] };
  } catch {
    if (v.selected === id) v.memberOf = null;
  }
  ctx.redraw();
}

/** Queries again after a change; a failure shows the error toast. */
async function requery(ctx) {
  await ctx.refresh();
}

// ---- recognised text

async function loadText(ctx, id, force) {
  const v = ctx.view;
  v.ocr = { id, busy: true };
  ctx.redraw();
  let result;
  try {
    result = await ctx.commands.ocrHistory({ id, force });
  } catch (error) {
    if (v.selected === id) {
      v.ocr = { id, busy: false, error };
      ctx.redraw();
    }
    return;
  }
  if (typeof result === 'string') {
    try { result = JSON.parse(result); } catch { result = { text: result, lines: [] }; }
  }
  let structure = null;
  if (hasBoxes(result?.lines)) {
    try {
      structure = await ctx.commands.ocrStructure({ lines: result.lines });
    } catch {
      structure = null;
    }
  }
  // A text that arrives after another item was selected is dropped.
  if (v.selected !== id) return;
  const item = itemById(ctx, id);
  if (item) item.hasText = true;
  v.ocr = { id, busy: false, result, structure, view: defaultTextView(result, structure) };
  ctx.redraw();
}

// ---- selection

// The narrowest card the list keeps its columns for while the detail panel stands beside it.
const NARROWEST_CARD = 96;
// What the panel takes of the list's width beside it: its width and the gap.
const PANEL_SHARE = 340 + 14;
// Below this width the panel goes under the list (history.css) and takes none of its width.
const SIDE_BY_SIDE = 980;

// The columns the list keeps while the panel is open: those it shows now, as long as each card
// stays at least NARROWEST_CARD wide beside the panel.
function keptColumns() {
  const grid = document.querySelector('.history-grid');
  const list = document.querySelector('.history-list');
  if (!grid || !list) return null;
  const now = getComputedStyle(grid).gridTemplateColumns.trim().split(/\s+/).length;
  const gap = parseFloat(getComputedStyle(grid).columnGap) || 0;
  const beside = window.innerWidth > SIDE_BY_SIDE ? list.clientWidth - PANEL_SHARE : list.clientWidth;
  const fit = Math.max(1, Math.floor((beside + gap) / (NARROWEST_CARD + gap)));
  return Math.min(now, fit);
}

// Runs `change` (which redraws) with card `id` kept at its place on the screen: the content is
// scrolled by as much as the redraw moved the card, so the card stays under the pointer when the
// panel opens or closes beside it.
function keepCardInPlace(id, change) {
  const find = () => document.querySelector(`.history-card-body[data-id="${id}"]`);
  const before = find()?.getBoundingClientRect().top;
  change();
  const card = find();
  const content = card?.closest('.content');
  if (before === undefined || !content) return;
  content.scrollTop += card.getBoundingClientRect().top - before;
}

function unselect(ctx) {
  const v = ctx.view;
  const id = v.selected;
  keepCardInPlace(id, () => {
    v.selected = null;
    v.ocr = null;
    v.memberOf = null;
    v.columns = null;
    ctx.redraw();
  });
}

function select(ctx, id) {
  const v = ctx.view;
  if (v.selected === id) {
    unselect(ctx);
    return;
  }
  keepCardInPlace(id, () => {
    if (v.selected === null || !v.columns) v.columns = keptColumns();
    v.selected = id;
    v.ocr = null;
    ctx.redraw();
  });
  readMembership(ctx, id);
  const item = itemById(ctx, id);
  if (item?.hasText) loadText(ctx, id, false);
}

function togglePick(ctx, id) {
  const v = ctx.view;
  if (v.picked.has(id)) v.picked.delete(id);
  else v.picked.add(id);
  ctx.redraw();
}

const pickedIds = (ctx) => itemsOf(ctx).map((item) => item.id)
  .filter((id) => ctx.view.picked.has(id));

// ---- collections

async function askName(ctx, title, value = '') {
  return ctx.dialogs.name({ title, value, placeholder: ctx.tr('collections.namePlaceholder') });
}

async function addTo(ctx, target, ids) {
  const { tr } = ctx;
  const collections = ctx.data?.collections ?? [];
  try {
    let name;
    let added;
    if (target === 'new') {
      name = await askName(ctx, tr('collections.newTitle'));
      if (!name) return false;
      const [first, ...rest] = chunks(ids);
      const id = await ctx.commands.collectionCreate({ name, ids: first ?? [] });
      added = (first ?? []).length;
      for (const part of rest) {
        added += Number(await ctx.commands.collectionAdd({ id, ids: part })) || 0;
      }
    } else {
      const id = Number(target);
      name = collections.find((c) => c.id === id)?.name ?? '';
      added = await inChunks(ids, (part) => ctx.commands.collectionAdd({ id, ids: part }));
    }
    ctx.toast(tr('collections.added', { n: added, name }));
    return true;
  } finally {
    await requery(ctx);
  }
}

// ---- actions

function selectedItem(ctx) {
  return itemById(ctx, ctx.view.selected);
}

async function afterChange(ctx, fn) {
  try {
    return await fn();
  } finally {
    await requery(ctx);
  }
}

async function bugReport(ctx, ids) {
  const { tr } = ctx;
  const path = await ctx.saveDialog({ defaultPath: bugReportName(),
    filters: [{ name: 'ZIP', extensions: ['zip'] }] });
  if (!path) return;
  ctx.toast(tr('history.bugReportWorking'));
  const written = await ctx.commands.historyBugReport({ ids, path });
  ctx.toast(tr('history.bugReportSaved', { name: fileNameOf(written ?? path) }));
}

async function copyText(ctx, text, html, message) {
  await ctx.commands.copyTextRich({ text, html: html ?? null });
  ctx.toast(message);
}

// The longest pause between the two clicks of a double-click on a card.
const DOUBLE_CLICK_MS = 500;
let lastCardClick = { id: 0, at: 0 };

export const actions = {
  'hist-card': async (el, ctx) => {
    const id = Number(el.dataset.id);
    const mods = ctx.page.clickMods ?? {};
    // A second click on the same card soon after the first is a double-click, which shows the
    // capture in the viewer (the first click's redraw made the card a new element, so the
    // browser's own double-click never comes). The card stays selected. The desktop's count of
    // the clicks says so too, however late a busy page handles the second one.
    const now = performance.now();
    const again = lastCardClick.id === id
      && (mods.clicks >= 2 || now - lastCardClick.at < DOUBLE_CLICK_MS)
      && ctx.view.picked.size === 0 && !(mods.ctrl || mods.shift || mods.meta);
    lastCardClick = again ? { id: 0, at: 0 } : { id, at: now };
    if (again) {
      if (ctx.view.selected !== id) select(ctx, id);
      await ctx.commands.historyView({ id });
      return;
    }
    if (mods.ctrl || mods.shift || mods.meta || ctx.view.picked.size > 0) {
      ctx.view.selected = null;
      ctx.view.ocr = null;
      togglePick(ctx, id);
    } else {
      select(ctx, id);
    }
  },
  'hist-filter': async (el, ctx) => {
    ctx.view.favoritesOnly = el.dataset.value === 'favorites';
    await ctx.refresh();
  },
  'hist-more': async (el, ctx) => {
    ctx.view.limit += LIMIT_STEP;
    await ctx.refresh();
  },
  'hist-enable': async (el, ctx) => {
    await ctx.store.update((config) => { config.history.enabled = true; });
    await ctx.refresh();
  },
  'hist-close': async (el, ctx) => unselect(ctx),
  'hist-select-all': async (el, ctx) => {
    for (const item of itemsOf(ctx)) ctx.view.picked.add(item.id);
    ctx.redraw();
  },
  'hist-clear-pick': async (el, ctx) => {
    ctx.view.picked.clear();
    ctx.redraw();
  },
  'hist-copy': async (el, ctx) => {
    // Selecting recognised words over the image is not a click on it.
    if (el.classList.contains('detail-image-box') && String(window.getSelection?.() ?? '')) return;
    await ctx.commands.historyCopy({ id: ctx.view.selected });
    ctx.toast(ctx.tr('preview.copied'));
  },
  'hist-edit': async (el, ctx) => ctx.commands.editorOpen({ history: ctx.view.selected }),
  // A double-click on a card or the panel's picture shows the capture in the viewer.
  'hist-view': async (el, ctx) => ctx.commands.historyView({ id: Number(el.dataset.id) }),
  'hist-pin': async (el, ctx) => {
    await ctx.commands.historyPin({ id: ctx.view.selected });
    ctx.toast(ctx.tr('history.pinned'));
  },
  'hist-favorite': async (el, ctx) => {
    const item = selectedItem(ctx);
    if (!item) return;
    await afterChange(ctx, () => ctx.commands.historyFavorite({ id: item.id,
      favorite: !item.favorite }));
  },
  'hist-save-as': async (el, ctx) => {
    const format = imageOptions(ctx.store.get()?.config).format;
    const id = ctx.view.selected;
    // The file-name template in the save folder, as the capture's card proposes it.
    const proposed = await ctx.commands.historySaveName({ id }).catch(() => null);
    const name = proposed?.name || `Zarvelle_${id}.${formatExtension(format)}`;
    const folder = String(proposed?.folder || ctx.store.get()?.saveDir || '').replace(/\/$/, '');
    const path = await ctx.saveDialog({ title: ctx.tr('preview.saveTitle'),
      defaultPath: folder ? `${folder}/${name}` : name, filters: formatFilters(format) });
    if (!path) return;
    await ctx.commands.historySaveAs({ id, path });
    ctx.toast(ctx.tr('common.saved'));
  },
  'hist-reveal': async (el, ctx) => ctx.commands.historyReveal({ id: ctx.view.selected }),
  'hist-report': async (el, ctx) => bugReport(ctx, [ctx.view.selected]),
  'hist-delete': async (el, ctx) => {
    const id = ctx.view.selected;
    await afterChange(ctx, async () => {
      await ctx.commands.historyDelete({ id });
      ctx.view.selected = null;
      ctx.view.ocr = null;
      ctx.toast(ctx.tr('history.deleted'));
    });
  },
  'hist-uncollect': async (el, ctx) => {
    const id = Number(el.dataset.collection);
    await afterChange(ctx, async () => {
      await ctx.commands.collectionRemove({ id, ids: [ctx.view.selected] });
      ctx.view.memberOf = null;
      ctx.toast(ctx.tr('collections.removed'));
    });
  },
  'ocr-extract': async (el, ctx) => loadText(ctx, ctx.view.selected, el.dataset.force === '1'),
  'ocr-view': async (el, ctx) => {
    if (ctx.view.ocr) ctx.view.ocr.view = el.dataset.view;
    ctx.redraw();
  },
  'ocr-copy': async (el, ctx) => {
    const o = ctx.view.ocr;
    const text = viewText(o.view, o.result, o.structure);
    await copyText(ctx, text, null, ctx.tr('ocr.copied', { n: Array.from(text).length }));
  },
  'ocr-copy-md': async (el, ctx) => {
    const o = ctx.view.ocr;
    await copyText(ctx, viewText('markdown', o.result, o.structure), null,
      ctx.tr('ocr.markdownCopied'));
  },
  'ocr-table': async (el, ctx) => {
    const copy = tableCopy(el.dataset.form, ctx.view.ocr.structure, ctx.tr);
    await copyText(ctx, copy.text, copy.html, copy.message);
  },
  'ocr-chip': async (el, ctx) => {
    const result = ctx.view.ocr?.result;
    const action = chipsOf(result, MAX_CHIPS)[Number(el.dataset.index)];
    if (!action) return;
    const code = codeOf(action, result.codes);
    const what = chipAction(action, result.codes);
    if (what === 'card' && code && code.content?.type !== 'text') {
      const dlg = await import('./modules/qrscandlg.js');
      dlg.open(ctx, code);
    } else if (what === 'open' || (what === 'card' && ['url', 'email', 'phone']
      .includes(action.kind))) {
      await ctx.commands.openTextAction({ kind: action.kind, value: String(action.value) });
    } else {
      await ctx.commands.copyText({ text: String(action.value) });
      ctx.toast(ctx.tr('ocr.valueCopied', { value: cutValue(action.value) }));
    }
  },
  'bulk-copy-files': async (el, ctx) => {
    const n = await ctx.commands.historyCopyFiles({ ids: pickedIds(ctx) });
    ctx.toast(ctx.tr('history.copiedFiles', { n }));
  },
  'bulk-pdf': async (el, ctx) => {
    const ids = pickedIds(ctx);
    const path = await ctx.saveDialog({ defaultPath: `Zarvelle_${ids.length}.pdf`,
      filters: [{ name: 'PDF', extensions: ['pdf'] }] });
    if (!path) return;
    await ctx.commands.historyExportPdf({ ids, path });
    ctx.toast(ctx.tr('history.pdfSaved'));
  },
  'bulk-folder': async (el, ctx) => {
    const chosen = await ctx.openDialog({ directory: true });
    const dir = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!dir) return;
    const n = await ctx.commands.historyExportFolder({ ids: pickedIds(ctx), dir });
    ctx.toast(ctx.tr('history.exported', { n }));
  },
  'bulk-compare': async (el, ctx) => {
    const ids = pickedIds(ctx);
    if (ids.length !== 2) return;
    const compare = await import('./modules/compare.js');
    compare.open(ctx, itemById(ctx, ids[0]), itemById(ctx, ids[1]));
  },
  'bulk-uncollect': async (el, ctx) => {
    const id = ctx.view.collection;
    await afterChange(ctx, async () => {
      const n = await inChunks(pickedIds(ctx), (ids) => ctx.commands.collectionRemove({ id, ids }));
      ctx.view.picked.clear();
      ctx.toast(ctx.tr('collections.removed'));
      return n;
    });
  },
  'bulk-report': async (el, ctx) => bugReport(ctx, pickedIds(ctx)),
  'bulk-favorite': async (el, ctx) => {
    await afterChange(ctx, () => inChunks(pickedIds(ctx),
      (ids) => ctx.commands.historyBulk({ ids, action: 'favorite' })));
  },
  'bulk-delete': async (el, ctx) => {
    const ids = pickedIds(ctx);
    const yes = await ctx.dialogs.confirm(ctx.tr('history.deleteConfirm', { n: ids.length }),
      { danger: true, confirmLabel: ctx.tr('history.delete') });
    if (!yes) return;
    await afterChange(ctx, async () => {
      const n = await inChunks(ids, (part) => ctx.commands.historyBulk({ ids: part,
        action: 'delete' }));
      ctx.view.picked.clear();
      ctx.view.selected = null;
      ctx.view.ocr = null;
      ctx.toast(ctx.tr('history.deleted'));
      return n;
    });
  },
  'coll-new': async (el, ctx) => {
    const name = await askName(ctx, ctx.tr('collections.newTitle'));
    if (!name) return;
    const ids = pickedIds(ctx);
    await afterChange(ctx, async () => {
      const [first, ...rest] = chunks(ids);
      const id = await ctx.commands.collectionCreate({ name, ids: first ?? [] });
      for (const part of rest) await ctx.commands.collectionAdd({ id, ids: part });
      ctx.view.collection = Number(id);
      ctx.view.picked.clear();
      ctx.view.selected = null;
      ctx.view.ocr = null;
    });
  },
  'coll-rename': async (el, ctx) => {
    const c = (ctx.data?.collections ?? []).find((x) => x.id === ctx.view.collection);
    if (!c) return;
    const name = await askName(ctx, ctx.tr('collections.renameTitle'), c.name);
    if (!name || name === c.name) return;
    await afterChange(ctx, () => ctx.commands.collectionRename({ id: c.id, name }));
  },
  'coll-delete': async (el, ctx) => {
    const c = (ctx.data?.collections ?? []).find((x) => x.id === ctx.view.collection);
    if (!c) return;
    const yes = await ctx.dialogs.confirm(ctx.tr('collections.deleteConfirm', { name: c.name }),
      { danger: true, confirmLabel: ctx.tr('collections.delete') });
    if (!yes) return;
    await afterChange(ctx, async () => {
      await ctx.commands.collectionDelete({ id: c.id });
      ctx.view.collection = null;
      ctx.toast(ctx.tr('collections.deleted'));
    });
  },
  'coll-export': async (el, ctx) => {
    const { tr } = ctx;
    const c = (ctx.data?.collections ?? []).find((x) => x.id === ctx.view.collection);
    if (!c) return;
    const format = await ctx.dialogs.choice({ title: tr('collections.exportTitle'), options: [
      { value: 'pdf', icon: 'save', label: tr('collections.exportPdf'),
        description: tr('collections.exportPdfDesc') },
      { value: 'md', icon: 'text', label: tr('collections.exportMd'),
        description: tr('collections.exportMdDesc') },
      { value: 'html', icon: 'external', label: tr('collections.exportHtml'),
        description: tr('collections.exportHtmlDesc') }] });
    if (!format) return;
    const path = await ctx.saveDialog({ defaultPath: collectionFileName(c.name, format),
      filters: [format === 'pdf' ? { name: 'PDF', extensions: ['pdf'] }
        : { name: 'ZIP', extensions: ['zip'] }] });
    if (!path) return;
    const written = await ctx.commands.collectionExport({ id: c.id, format, path });
    ctx.toast(tr('collections.exported', { name: fileNameOf(written ?? path) }));
  },
};

// ---- controls

export async function input(event, ctx) {
  if (event.target?.dataset?.field !== 'history-search') return;
  state(ctx).text = event.target.value;
  await ctx.refresh();
}

export async function change(event, ctx) {
  const t = event.target;
  const v = state(ctx);
  switch (t?.dataset?.field) {
    case 'hist-pick':
      togglePick(ctx, Number(t.dataset.id));
      break;
    case 'hist-collection':
      v.collection = t.value === '' ? null : Number(t.value);
      v.picked.clear();
      await ctx.refresh();
      break;
    case 'hist-app':
      v.app = t.value;
      await ctx.refresh();
      break;
    case 'hist-tags': {
      const id = Number(t.dataset.id);
      await afterChange(ctx, async () => {
        await ctx.commands.historyTags({ id, tags: t.value });
        ctx.toast(ctx.tr('common.saved'));
      });
      break;
    }
    case 'hist-add-to': {
      const target = t.value;
      t.value = '';
      if (!target) return;
      await addTo(ctx, target, [v.selected]);
      v.memberOf = null;
      readMembership(ctx, v.selected);
      break;
    }
    case 'bulk-add-to': {
      const target = t.value;
      t.value = '';
      if (!target) return;
      if (await addTo(ctx, target, pickedIds(ctx))) {
        v.picked.clear();
        ctx.redraw();
      }
      break;
    }
    default:
  }
}

export function onKey(event, ctx) {
  // Tab goes on to the next card (Shift+Tab to the one before) though it is not drawn in full yet.
  if (event.key === 'Tab' && !event.ctrlKey && !event.altKey && !event.metaKey) {
    const i = cards.indexOf(document.activeElement);
    if (i >= 0) cards.reach(event.shiftKey ? i - 1 : i + 1);
  }
  if (event.key === 'Escape' && ctx.view.selected !== null && ctx.view.selected !== undefined
    && !event.target.closest?.('input, textarea, select')) {
    unselect(ctx);
    return true;
  }
  return false;
}

// ---- drawing

let dragInstalled = false;

function installDrag(ctx) {
  if (dragInstalled) return;
  dragInstalled = true;
  installDragOut(document, {
    selector: '.history [data-drag-ids]',
    start: (el) => ctx.commands.dragHistory({ ids: el.dataset.dragIds.split(',').map(Number) }),
    onEnd: (answer, error) => {
      if (error !== null && error !== undefined) ctx.showError(error, 'dragout.failed');
    },
  });
}

function dragIds(ctx, id) {
  const v = ctx.view;
  return v.picked.has(id) ? pickedIds(ctx).join(',') : String(id);
}

// A field's hint: the long one where the field has room for it, else the short one.
function fitPlaceholder(input, long, short) {
  const measure = document.createElement('canvas').getContext('2d');
  new ResizeObserver(() => {
    const s = getComputedStyle(input);
    measure.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const room = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    input.placeholder = measure.measureText(long).width <= room ? long : short;
  }).observe(input);
  return input;
}

function toolbar(ctx) {
  const { tr } = ctx;
  const v = ctx.view;
  const page = ctx.data;
  const collections = page?.collections ?? [];
  return h('div', { class: 'history-bar' },
    fitPlaceholder(h('input', { class: 'field history-search', type: 'search', 'data-field': 'history-search',
      placeholder: tr('history.search'), 'aria-label': tr('history.search'), title: tr('history.search'),
      value: v.text }), tr('history.search'), tr('history.searchShort')),
    h('div', { class: 'seg-group', role: 'radiogroup', 'aria-label': tr('history.title') },
      ['all', 'favorites'].map((value) => {
        const on = (value === 'favorites') === v.favoritesOnly;
        return h('button', { type: 'button', role: 'radio', class: ['seg', on && 'on'],
          'aria-checked': on ? 'true' : 'false', 'data-action': 'hist-filter', 'data-value': value,
          tabindex: on ? '0' : '-1' }, tr(`history.${value}`));
      })),
    h('select', { class: 'field', 'data-field': 'hist-collection',
      'aria-label': tr('collections.title') },
    h('option', { value: '', selected: v.collection === null }, tr('collections.all')),
    collections.map((c) => h('option', { value: String(c.id), selected: v.collection === c.id },
      `${c.name} (${c.count})`))),
    h('button', { type: 'button', class: 'btn', 'data-action': 'coll-new',
      title: tr('collections.new') }, icon('folder', 16), tr('collections.new')),
    h('select', { class: 'field', 'data-field': 'hist-app', 'aria-label': tr('history.app') },
      h('option', { value: '', selected: v.app === '' }, tr('history.allApps')),
      (page?.apps ?? []).map((a) => h('option', { value: a.app, selected: v.app === a.app },
        `${appName(a.app) || a.app} (${a.count})`))));
}

function collectionBar(ctx) {
  const { tr } = ctx;
  const c = (ctx.data?.collections ?? []).find((x) => x.id === ctx.view.collection);
  if (!c) return null;
  return h('div', { class: 'collection-bar' },
    h('strong', { class: 'collection-name' }, c.name),
    h('span', { class: 'muted' }, tr('collections.count', { n: c.count })),
    h('button', { type: 'button', class: 'btn', 'data-action': 'coll-export' },
      tr('collections.export')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'coll-rename' },
      tr('collections.rename')),
    h('button', { type: 'button', class: 'btn danger', 'data-action': 'coll-delete' },
      tr('collections.delete')));
}

function card(ctx, item, row) {
  const v = ctx.view;
  const picked = v.picked.has(item.id);
  return h('li', { class: ['history-card', v.selected === item.id && 'selected',
    picked && 'picked'], 'data-row': String(row) },
  h('button', { type: 'button', class: 'history-card-body', 'data-action': 'hist-card',
    'data-id': String(item.id), 'aria-pressed': v.selected === item.id ? 'true' : 'false',
    title: item.title || null },
  // Its picture only while near the view (modules/thumbs.js).
  h('img', { class: 'history-thumb', src: thumbSource(ctx.images.historyThumb(item.id)),
    'data-thumb': ctx.images.historyThumb(item.id), alt: '', draggable: false,
    'data-drag-ids': dragIds(ctx, item.id) }),
  h('span', { class: 'history-card-facts' },
    // The time stands beside the label on a card.
    h('span', { class: 'history-app' }, captureLabel(item, ctx.tr)),
    h('span', { class: 'muted' }, String(item.localTime ?? '').slice(11, 16)),
    item.favorite ? h('span', { class: 'fav', 'aria-label': ctx.tr('history.favorite') },
      icon('star', 14)) : null)),
  h('input', { type: 'checkbox', class: 'history-pick', 'data-field': 'hist-pick',
    'data-id': String(item.id), checked: picked,
    'aria-label': ctx.tr('history.select') }));
}

// A card far from the view: its outline, its picture's box and its title, the size of a card
// whose facts take one line. A click on it (before the list has followed a fast scroll) is a
// click on its card; the keys reach the cards drawn in full only.
function shell(ctx, item, row, height) {
  const li = h('li', { class: ['history-card', 'history-shell', ctx.view.picked.has(item.id)
    && 'picked'], 'data-row': String(row), 'aria-hidden': 'true' },
  h('span', { class: 'history-card-body', 'data-action': 'hist-card', 'data-id': String(item.id),
    title: item.title || null }, h('img', { class: 'history-thumb', alt: '' })));
  if (height) li.style.minHeight = `${height}px`;
  return li;
}

// The list's cards: in full near the view, shells further (modules/cardwindow.js). The selected
// card and the focused one stay in full wherever they are.
const cards = new CardWindow();
cards.onSwap = (old, row) => {
  unwatch(old.querySelectorAll('img[data-thumb]'));
  watchMore(row.querySelectorAll('img[data-thumb]'));
};

function cardRows(ctx, items) {
  const v = ctx.view;
  return cards.build(items.map((item) => item.id),
    (i, full, height) => (full ? card(ctx, itemsOf(ctx)[i], i)
      : shell(ctx, itemsOf(ctx)[i], i, height)),
    () => {
      const focused = document.activeElement?.closest?.('.history-card [data-id]');
      return [v.selected, focused ? Number(focused.dataset.id) : null];
    });
}

// While the panel is open the list keeps the columns it had (keptColumns), its cards narrower.
function keptGrid(ctx, grid) {
  const n = ctx.view.columns;
  if (ctx.view.selected !== null && Number.isInteger(n) && n >= 1) {
    grid.style.gridTemplateColumns = `repeat(${n}, minmax(0, 1fr))`;
  }
  return grid;
}

function listView(ctx) {
  const { tr } = ctx;
  const v = ctx.view;
  const page = ctx.data;
  const items = itemsOf(ctx);
  if (!page) return h('p', { class: 'muted' }, '…');
  if (items.length === 0) {
    let key = 'history.empty';
    if (v.collection !== null) key = 'collections.emptyHint';
    else if (v.text || v.favoritesOnly || v.app) key = 'history.noResults';
    return h('p', { class: 'muted history-empty' }, tr(key));
  }
  const lang = currentLanguage();
  const now = new Date();
  const rows = cardRows(ctx, items);
  let next = 0;
  return [
    groupByDay(items).map((group) => h('section', { class: 'history-day', 'data-day': group.day },
      h('h2', { class: 'history-day-title' }, dayHeading(group.day, tr, now, lang)),
      keptGrid(ctx, h('ul', { class: 'history-grid' }, group.items.map(() => rows[next++]))))),
    items.length >= v.limit ? h('button', { type: 'button', class: 'btn history-more',
      'data-action': 'hist-more' }, tr('history.loadMore')) : null,
  ];
}

function collectionSelect(ctx, field, exclude = []) {
  const { tr } = ctx;
  return h('select', { class: 'field', 'data-field': field, 'aria-label': tr('collections.addTo') },
    h('option', { value: '', selected: true }, tr('collections.addTo')),
    (ctx.data?.collections ?? []).filter((c) => !exclude.includes(c.id))
      .map((c) => h('option', { value: String(c.id) }, c.name)),
    h('option', { value: 'new' }, tr('collections.new')));
}

function tableElement(table) {
  const rows = table.cells ?? [];
  return h('table', { class: 'ocr-table' }, rows.map((row, r) => h('tr', {},
    (row ?? []).map((cell, c) => {
      if (cell?.covered) return null;
      const el = h(r === 0 && table.header ? 'th' : 'td', {
        class: table.numeric?.[c] ? 'num' : null,
      }, String(cell?.text ?? ''));
      if ((cell?.colspan ?? 1) > 1) el.colSpan = cell.colspan;
      return el;
    }))));
}

function textPanel(ctx, item) {
  const { tr } = ctx;
  const o = ctx.view.ocr;
  if (!o || o.id !== item.id) {
    return h('div', { class: 'ocr-panel' },
      h('button', { type: 'button', class: 'btn', 'data-action': 'ocr-extract', 'data-force': '0' },
        icon('text', 16), tr('ocr.extract')),
      h('p', { class: 'muted' }, tr('ocr.localNote')));
  }
  if (o.busy) return h('div', { class: 'ocr-panel', role: 'status' }, tr('ocr.working'));
  if (o.error !== undefined) {
    return h('div', { class: 'ocr-panel' },
      h('p', { class: 'ocr-error', role: 'alert' }, ctx.errorText(o.error, 'ocr.failed')),
      h('button', { type: 'button', class: 'btn', 'data-action': 'ocr-extract', 'data-force': '1' },
        tr('ocr.extract')));
  }
  const text = String(o.result?.text ?? '');
  if (text.trim() === '') return h('div', { class: 'ocr-panel' }, h('p', { class: 'muted' },
    tr('ocr.empty')));
  const views = textViews(o.structure);
  const current = views.includes(o.view) ? o.view : views[0];
  const hint = current === 'table'
    ? tr('ocr.view.tableHint', tableSize(o.structure))
    : tr(`ocr.view.${current}Hint`);
  const parts = [];
  if (views.length > 1) {
    parts.push(h('div', { class: 'ocr-views', role: 'tablist', 'aria-label': tr('ocr.views') },
      views.map((view) => h('button', { type: 'button', role: 'tab', class: ['seg',
        view === current && 'on'], 'aria-selected': view === current ? 'true' : 'false',
      'data-action': 'ocr-view', 'data-view': view }, tr(`ocr.view.${view}`)))));
  }
  parts.push(h('p', { class: 'muted ocr-hint' }, hint));
  if (current === 'table') {
    parts.push(h('div', { class: 'ocr-tables' }, (o.structure.tables ?? []).map(tableElement)));
    parts.push(h('div', { class: 'ocr-actions' }, [['sheet', 'ocr.table.copy'],
      ['csv', 'ocr.table.csv'], ['markdown', 'ocr.table.markdown'], ['html', 'ocr.table.html']]
      .map(([form, key]) => h('button', { type: 'button', class: 'btn', 'data-action': 'ocr-table',
        'data-value': form, 'data-form': form }, tr(key)))));
  } else {
    parts.push(h('textarea', { class: 'field ocr-text', readOnly: true, rows: 6,
      'aria-label': tr('ocr.title') }, viewText(current, o.result, o.structure)));
    parts.push(h('div', { class: 'ocr-actions' },
      h('button', { type: 'button', class: 'btn', 'data-action': 'ocr-copy' }, icon('copy', 16),
        tr('ocr.copy')),
      current !== 'markdown' ? h('button', { type: 'button', class: 'btn',
        'data-action': 'ocr-copy-md' }, tr('ocr.copyMarkdown')) : null));
  }
  const chips = chipsOf(o.result, MAX_CHIPS);
  if (chips.length) {
    parts.push(h('div', { class: 'chips' }, chips.map((a, i) => h('button', { type: 'button',
      class: 'chip', 'data-action': 'ocr-chip', 'data-index': String(i),
      title: visibleParts(a.value).map((p) => (typeof p === 'string' ? p : `[${p.cf}]`)).join('') },
    h('span', { class: 'chip-kind' }, tr(`ocr.kind.${a.kind}`)), ' ',
    visibleNodes(cutValue(a.text ?? a.value))))));
  }
  return h('div', { class: 'ocr-panel' }, parts);
}

function imageWithWords(ctx, item) {
  const o = ctx.view.ocr;
  const img = h('img', { class: 'detail-image', src: ctx.images.historyImage(item.id), alt: '',
    draggable: false, 'data-drag-ids': dragIds(ctx, item.id) });
  // The picture's place is kept before it loads, so a redraw does not move what is below it.
  if (item.width > 0 && item.height > 0) img.style.aspectRatio = `${item.width} / ${item.height}`;
  const layer = [];
  if (o && o.id === item.id && !o.busy && o.result && item.width > 0 && item.height > 0) {
    for (const words of wordBoxes(o.result.lines, item.width, item.height)) {
      words.forEach((w, i) => {
        const span = h('span', { class: 'word' }, w.text + (i < words.length - 1 ? ' ' : '\n'));
        Object.assign(span.style, { left: w.left, top: w.top, width: w.width, height: w.height,
          fontSize: `calc(var(--img-h, 1px) * ${w.hPct.toFixed(5)})` });
        layer.push(span);
      });
    }
  }
  const box = h('div', { class: 'detail-image-box', 'data-action': 'hist-copy',
    'data-dblaction': 'hist-view', 'data-id': String(item.id),
    title: ctx.tr('preview.copied') }, img,
  layer.length ? h('div', { class: 'word-layer', 'data-words': String(layer.length) }, layer)
    : null);
  const fit = () => box.style.setProperty('--img-h', `${img.clientHeight}px`);
  img.addEventListener('load', fit);
  requestAnimationFrame(fit);
  return box;
}

function detail(ctx, item) {
  const { tr } = ctx;
  const v = ctx.view;
  const member = v.memberOf?.id === item.id ? v.memberOf.ids : null;
  const collections = ctx.data?.collections ?? [];
  const facts = [
    [tr('history.size'), `${item.width} × ${item.height} · ${formatBytes(item.bytes)}`],
    [tr('history.capturedAt'), (() => {
      const d = new Date(Number(item.createdMs));
      try {
        return new Intl.DateTimeFormat(currentLanguage(), { dateStyle: 'medium',
          timeStyle: 'short' }).format(d);
      } catch {
        return item.localTime;
      }
    })()],
    item.app ? [tr('history.app'), appName(item.app)] : null,
    item.title ? [tr('history.windowTitle'), item.title] : null,
    item.savedPath ? [tr('history.savedFile'), item.savedPath] : null,
  ].filter(Boolean);
  return h('aside', { class: 'history-detail', 'aria-label': display(item, tr),
    'data-id': String(item.id), 'data-keep-scroll': `history-detail-${item.id}` },
  h('div', { class: 'detail-head' }, h('h2', {}, display(item, tr)),
    h('button', { type: 'button', class: 'icon-btn', 'data-action': 'hist-close',
      'aria-label': tr('common.close'), title: tr('common.close') }, icon('close', 18))),
  imageWithWords(ctx, item),
  h('div', { class: 'detail-actions' },
    h('button', { type: 'button', class: 'btn', 'data-action': 'hist-copy' }, icon('copy', 16),
      tr('preview.copy')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'hist-edit' }, icon('edit', 16),
      tr(item.editable ? 'history.editAgain' : 'history.edit')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'hist-pin' }, icon('pin', 16),
      tr('history.pin')),
    h('button', { type: 'button', class: ['btn', item.favorite && 'on'],
      'data-action': 'hist-favorite', 'aria-pressed': item.favorite ? 'true' : 'false' },
    icon('star', 16), tr(item.favorite ? 'history.unfavorite' : 'history.favorite'))),
  h('div', { class: 'detail-collections' },
    (member ?? []).map((cid) => {
      const c = collections.find((x) => x.id === cid);
      if (!c) return null;
      return h('span', { class: 'chip coll-chip' }, c.name,
        h('button', { type: 'button', class: 'chip-x', 'data-action': 'hist-uncollect',
          'data-collection': String(c.id), 'aria-label': `${tr('collections.removeFrom')} ${c.name}`,
          title: tr('collections.removeFrom') }, icon('close', 12)));
    }),
    collectionSelect(ctx, 'hist-add-to', member ?? [])),
  textPanel(ctx, item),
  h('dl', { class: 'detail-facts' }, facts.map(([k, value]) => [h('dt', {}, k), h('dd', {}, value)])),
  h('label', { class: 'field-row' }, h('span', {}, tr('history.tags')),
    // The hint shows where the field has room for it; the label names the field anyway.
    fitPlaceholder(h('input', { class: 'field', type: 'text', 'data-field': 'hist-tags', 'data-id': String(item.id),
      value: item.tags ?? '', placeholder: tr('history.tagsPlaceholder') }), tr('history.tagsPlaceholder'), '')),
  h('div', { class: 'detail-actions' },
    h('button', { type: 'button', class: 'btn', 'data-action': 'hist-save-as' }, icon('save', 16),
      tr('preview.saveAs')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'hist-reveal' }, icon('folder', 16),
      tr('history.openFolder')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'hist-report',
      title: tr('history.bugReportTip') }, tr('history.bugReport')),
    h('button', { type: 'button', class: 'btn danger', 'data-action': 'hist-delete' },
      icon('trash', 16), tr('history.delete'))));
}

function bulkBar(ctx) {
  const { tr } = ctx;
  const n = ctx.view.picked.size;
  if (n === 0) return null;
  return h('div', { class: 'bulk-bar', role: 'toolbar', 'aria-label': tr('history.selected', { n }) },
    h('strong', { class: 'bulk-count' }, tr('history.selected', { n })),
    h('button', { type: 'button', class: 'btn', 'data-action': 'hist-select-all' },
      tr('history.selectAll')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'bulk-copy-files' },
      tr('history.copyFiles')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'bulk-pdf' }, tr('history.exportPdf')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'bulk-folder' },
      tr('history.exportFolder')),
    n === 2 ? h('button', { type: 'button', class: 'btn', 'data-action': 'bulk-compare' },
      tr('compare.title')) : null,
    collectionSelect(ctx, 'bulk-add-to'),
    ctx.view.collection !== null ? h('button', { type: 'button', class: 'btn',
      'data-action': 'bulk-uncollect' }, tr('collections.removeHere')) : null,
    h('button', { type: 'button', class: 'btn', 'data-action': 'bulk-report' },
      tr('history.bugReport')),
    h('button', { type: 'button', class: 'btn', 'data-action': 'bulk-favorite' },
      icon('star', 16), tr('history.favorite')),
    h('button', { type: 'button', class: 'btn danger', 'data-action': 'bulk-delete' },
      icon('trash', 16), tr('history.delete')),
    h('button', { type: 'button', class: 'icon-btn', 'data-action': 'hist-clear-pick',
      'aria-label': tr('history.clearSelection'), title: tr('history.clearSelection') },
    icon('close', 16)));
}

export function render(ctx) {
  const v = state(ctx);
  installDrag(ctx);
  const page = ctx.data;
  const selected = v.selected !== null ? itemById(ctx, v.selected) : null;
  const view = h('div', { class: ['view', 'history', selected && 'with-detail'] },
    toolbar(ctx),
    collectionBar(ctx),
    page && page.enabled === false ? h('div', { class: 'banner history-paused', role: 'status' },
      h('p', {}, ctx.tr('history.paused')),
      h('button', { type: 'button', class: 'btn primary', 'data-action': 'hist-enable' },
        ctx.tr('history.enabled'))) : null,
    bulkBar(ctx),
    h('div', { class: 'history-main' },
      h('div', { class: 'history-list' }, listView(ctx)),
      selected ? detail(ctx, selected) : null));
  // Once the view is in the page, its thumbnails are watched inside the part that scrolls.
  queueMicrotask(() => {
    if (!view.isConnected) return;
    const content = view.closest('.content');
    watchThumbs(content, view.querySelectorAll('img[data-thumb]'));
    cards.attach(content);
  });
  return view;
}
