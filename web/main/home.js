// The home view: banners, the onboarding checklist, the capture tiles, statistics, recent
// captures, the last capture, the monitor map and tips.

import { messageText } from '../core/i18n.js';
import { h, icon } from './dom.js';
import { appName, formatBytes, wholeMs } from './format.js';
import {
  commandList, hasHeldHotkeys, hotkeyProblems, hotkeysUnavailable, refusedByDesktop,
} from './hotkeys.js';
import { MAP_HEIGHT, MAP_WIDTH, monitorLayout } from './monitors.js';
import { progressText } from './modules/interval.js';
import { bindingLabel, bindingParts } from '../core/keys.js';

const FORMAT_EXTENSIONS = {
  png: ['png'], jpeg: ['jpg', 'jpeg'], webp: ['webp'], avif: ['avif'], bmp: ['bmp'],
  tiff: ['tiff', 'tif'],
};
const FORMAT_NAMES = { png: 'PNG', jpeg: 'JPEG', webp: 'WebP', avif: 'AVIF', bmp: 'BMP',
  tiff: 'TIFF' };

function bindingOf(payload, action) {
  return payload?.hotkeys?.find((k) => k.action === action)?.binding ?? null;
}

function stateOf(payload, action) {
  return payload?.hotkeys?.find((k) => k.action === action)?.status?.state ?? 'disabled';
}

/** The save dialog's filters: the configured format first, then the others. */
export function saveFilters(format) {
  const first = FORMAT_EXTENSIONS[format] ? format : 'png';
  const order = [first, ...Object.keys(FORMAT_EXTENSIONS).filter((f) => f !== first)];
  return order.map((f) => ({ name: FORMAT_NAMES[f], extensions: FORMAT_EXTENSIONS[f] }));
}

/** The suggested name of "save as": "Screenshot_" and the id with the format's extension. */
export function saveAsName(id, format) {
  return `Screenshot_${id}.${(FORMAT_EXTENSIONS[format] ?? ['png'])[0]}`;
}

/** What the last capture came from, as one text. */
export function sourceText(source, tr) {
  if (!source) return '';
  if (source.kind === 'window') {
    return [appName(source.process), source.title].filter(Boolean).join(' · ');
  }
  if (source.kind === 'monitor') return tr('home.monitorLabel', { n: Number(source.index) + 1 });
  return tr('home.region');
}

// ---- data

export async function refresh(ctx) {
  const prev = ctx.data ?? {};
  const payload = ctx.store.get();
  const [stats, integration, apps] = await Promise.all([
    ctx.commands.historyStats().catch(() => prev.stats ?? null),
    ctx.commands.integrationStatus().catch(() => prev.integration ?? null),
    hotkeyProblems(payload).length > 0 ? ctx.commands.captureApps().catch(() => []) : [],
  ]);
  return { stats, integration, apps: Array.isArray(apps) ? apps : [] };
}

// ---- banners

function banner(kind, ...children) {
  return h('section', { class: ['banner', kind], role: kind === 'warn' ? 'alert' : 'status' },
    icon(kind === 'warn' ? 'warning' : 'info', 20), h('div', { class: 'banner-body' }, children));
}

function hotkeyBanner(ctx, payload) {
  const { tr } = ctx;
  if (hotkeysUnavailable(payload)) {
    return banner('info',
      h('p', { class: 'banner-title' }, tr('hotkeys.noGlobal')),
      h('p', {}, tr('hotkeys.noGlobalHint')),
      commandList(payload, tr),
      h('div', { class: 'banner-actions' },
        h('button', { type: 'button', class: 'btn', 'data-action': 'nav', 'data-route': 'hotkeys' },
          tr('home.hotkeyProblemAction'))));
  }
  const problems = hotkeyProblems(payload);
  const snipping = payload?.snippingKey === true && (payload?.hotkeys ?? []).some((k) =>
    k.status?.state === 'inUse' && String(k.binding ?? '').includes('PrintScreen'));
  if (snipping) {
    return banner('warn', h('p', {}, tr('home.snippingWarn')),
      h('div', { class: 'banner-actions' }, h('button', { type: 'button', class: 'btn',
        'data-action': 'snipping-fix' }, tr('home.snippingFix'))));
  }
  if (problems.length === 0) return null;
  const apps = (ctx.data?.apps ?? []).map(appName).filter(Boolean);
  return banner('warn',
    h('p', { class: 'banner-title' }, tr('home.hotkeyProblem')),
    h('ul', { class: 'problem-list' }, problems.map((k) => h('li', {},
      h('span', { class: 'problem-label' }, tr(`hotkeys.${k.action}`)), ' ',
      h('kbd', {}, k.binding ? bindingLabel(k.binding) : tr('hotkeys.none')), ' ',
      h('span', { class: 'badge warn' }, refusedByDesktop(k.status)
        ? tr(k.status.detail) : tr(`hotkeys.status.${k.status?.state}`))))),
    apps.length ? h('p', {}, tr('home.hotkeyApps', { apps: apps.join(', ') })) : null,
    problems.every((k) => refusedByDesktop(k.status)) ? null
      : h('p', { class: 'muted' }, tr('home.hotkeyProblemHint')),
    h('div', { class: 'banner-actions' },
      hasHeldHotkeys(payload) ? h('button', { type: 'button', class: 'btn primary',
        'data-action': 'reassign' }, tr('setup.assign')) : null,
      h('button', { type: 'button', class: 'btn', 'data-action': 'nav', 'data-route': 'hotkeys' },
        tr('home.hotkeyProblemAction'))));
}

function updateBanner(ctx) {
  const { tr } = ctx;
  const state = ctx.page.update;
  if (!state) return null;
  const buttons = (version, offer) => h('div', { class: 'banner-actions' },
    h('button', { type: 'button', class: 'btn', 'data-action': 'update-notes' }, tr('update.notes')),
    offer ? (state.ready && state.ready === version
      ? h('button', { type: 'button', class: 'btn primary', 'data-action': 'update-restart' },
        tr('update.restartNow'))
      : h('button', { type: 'button', class: 'btn primary', 'data-action': 'update-download' },
        tr('update.download'))) : null,
    h('button', { type: 'button', class: 'btn', 'data-action': 'update-dismiss',
      'data-version': version }, tr('common.close')));
  if (state.updatedFrom) {
    return banner('info', h('p', { class: 'banner-title' }, tr('update.updated', { v: state.current })),
      h('p', { class: 'muted' }, tr('update.updatedFrom', { v: state.updatedFrom })),
      buttons(state.current, false));
  }
  if (state.banner && state.available?.version) {
    return banner('info',
      h('p', { class: 'banner-title' }, tr('update.available', { v: state.available.version })),
      buttons(state.available.version, true));
  }
  return null;
}

// ---- onboarding

export function onboardingItems(payload, integration, tr) {
  const flags = payload?.config?.state?.onboarding ?? {};
  const region = bindingOf(payload, 'region');
  const regionState = stateOf(payload, 'region');
  let regionAction;
  if (payload?.snippingKey === true) regionAction = { action: 'snipping-fix', label: 'onboard.fix' };
  else if (regionState === 'inUse') regionAction = { action: 'reassign', label: 'onboard.assign' };
  else regionAction = { action: 'nav', route: 'hotkeys', label: 'onboard.open' };
  return [
    { id: 'region', done: regionState === 'registered',
      text: region === 'PrintScreen' || !region ? tr('onboard.printScreen')
        : tr('onboard.regionKey', { key: bindingLabel(region) }), ...regionAction },
    { id: 'viewer', done: Number(integration?.defaultTypes) > 0, text: tr('onboard.viewer'),
      action: 'onboard-default-apps', label: 'onboard.setDefault' },
    { id: 'captured', done: flags.captured === true, text: tr('onboard.capture'),
      action: 'capture', mode: 'region', label: 'home.region' },
    { id: 'pinned', done: flags.pinned === true, text: tr('onboard.pin') },
    { id: 'openedHistory', done: flags.openedHistory === true, text: tr('onboard.history'),
      action: 'nav', route: 'history', label: 'onboard.open' },
    { id: 'autostart', done: payload?.autostart === true, text: tr('onboard.startup'),
      action: 'onboard-autostart', label: 'onboard.enable' },
  ];
}

function onboarding(ctx, payload) {
  const { tr } = ctx;
  if (payload?.config?.state?.onboarding?.dismissed === true) return null;
  const items = onboardingItems(payload, ctx.data?.integration, tr);
  const done = items.filter((i) => i.done).length;
  const all = done === items.length;
  return h('section', { class: 'card onboarding', 'aria-labelledby': 'onboard-title' },
    h('div', { class: 'card-head' }, h('h2', { id: 'onboard-title' }, tr('onboard.title')),
      h('span', { class: 'muted' }, tr('onboard.progress', { done, total: items.length }))),
    h('progress', { class: 'progress', max: items.length, value: done,
      'aria-label': tr('onboard.progress', { done, total: items.length }) }),
    all ? h('p', { class: 'onboard-done' }, tr('onboard.done'))
      : h('ul', { class: 'checklist' }, items.map((item) => h('li', { class: item.done && 'done' },
        h('span', { class: 'check', 'aria-hidden': 'true' }, item.done ? icon('check', 16) : null),
        h('span', { class: 'check-text' }, item.text),
        !item.done && item.action ? h('button', { type: 'button', class: 'btn small',
          'data-action': item.action, 'data-route': item.route ?? null,
          'data-mode': item.mode ?? null }, tr(item.label)) : null))),
    h('div', { class: 'card-actions' },
      h('button', { type: 'button', class: 'btn', 'data-action': 'wizard' }, tr('setup.open')),
      h('button', { type: 'button', class: 'btn ghost', 'data-action': 'onboard-dismiss' },
        tr('onboard.dismiss'))));
}

// ---- capture tiles

const TILES = [
  { mode: 'region', label: 'home.region', desc: 'home.regionDesc', icon: 'region', key: 'region',
    primary: true },
  { mode: 'activeWindow', label: 'home.window', desc: 'home.windowDesc', icon: 'window',
    key: 'activeWindow' },
  { mode: 'fullscreen', label: 'home.fullscreen', desc: 'home.fullscreenDesc', icon: 'monitor',
    key: 'fullscreen' },
  { mode: 'allMonitors', label: 'home.all', desc: 'home.allDesc', icon: 'monitors',
    key: 'allMonitors' },
  { mode: 'lastRegion', label: 'home.lastRegion', desc: 'home.lastRegionDesc', icon: 'repeat',
    key: 'lastRegion' },
  { action: 'capture-delayed', label: 'home.delay', desc: 'home.delayDesc', icon: 'timer' },
  { mode: 'scrolling', label: 'home.scroll', desc: 'home.scrollDesc', icon: 'scroll',
    key: 'scrolling' },
  { mode: 'text', label: 'home.text', desc: 'home.textDesc', icon: 'text', key: 'text' },
  { mode: 'gif', label: 'home.gif', desc: 'home.gifDesc', icon: 'gif', key: 'gif' },
  { mode: 'video', label: 'home.video', desc: 'home.videoDesc', icon: 'video', key: 'video' },
  { action: 'steps-start', label: 'home.steps', desc: 'home.stepsDesc', icon: 'step',
    key: 'steps' },
  { mode: 'fixedSize', label: 'home.fixed', desc: 'home.fixedDesc', icon: 'fixed' },
];

/** A binding that may wrap after each "+", so a long one in a narrow tile is never cut off. */
function keyParts(binding) {
  return bindingParts(binding)
    .flatMap((part, i, all) => (i < all.length - 1 ? [`${part}+`, h('wbr')] : [part]));
}

function tiles(ctx, payload) {
  const { tr } = ctx;
  const delay = payload?.config?.capture?.delaySeconds ?? 3;
  const hasLast = payload?.config?.state?.lastRegion != null;
  const list = TILES.map((t) => {
    const binding = t.key ? bindingOf(payload, t.key) : null;
    const label = t.label === 'home.delay' ? tr('home.delay', { n: delay }) : tr(t.label);
    return h('button', {
      type: 'button', class: ['tile', t.primary && 'primary'],
      'data-action': t.action ?? 'capture', 'data-mode': t.mode ?? null,
      disabled: t.mode === 'lastRegion' && !hasLast,
      title: binding ? `${label} (${bindingLabel(binding)})` : label,
    }, icon(t.icon, 22), h('span', { class: 'tile-label' }, label),
    h('span', { class: 'tile-desc' }, tr(t.desc)),
    binding ? h('kbd', { class: 'tile-key' }, keyParts(binding)) : null);
  });
  const interval = ctx.page.interval;
  if (interval?.running) {
    list.push(h('button', { type: 'button', class: 'tile running', 'data-action': 'interval-stop' },
      icon('stop', 22), h('span', { class: 'tile-label' }, tr('interval.stop')),
      h('span', { class: 'tile-desc' }, progressText(interval))));
  } else {
    list.push(h('button', { type: 'button', class: 'tile', 'data-action': 'interval' },
      icon('interval', 22), h('span', { class: 'tile-label' }, tr('interval.title')),
      h('span', { class: 'tile-desc' }, tr('interval.desc'))));
  }
  return h('section', { class: 'tiles', 'aria-label': tr('home.title') }, list);
}

// ---- statistics and recent captures

function statistics(ctx) {
  const { tr } = ctx;
  const s = ctx.data?.stats?.stats;
  if (!s || !(Number(s.total) > 0)) return null;
  const cell = (label, value) => h('div', { class: 'stat' },
    h('span', { class: 'stat-value' }, String(value ?? 0)), h('span', { class: 'stat-label' }, tr(label)));
  return h('section', { class: 'card stats', 'aria-labelledby': 'stats-title' },
    h('h2', { id: 'stats-title' }, tr('home.statsTitle')),
    h('div', { class: 'stat-row' }, cell('home.stats.today', s.today), cell('home.stats.week', s.week),
      cell('home.stats.streak', s.streakDays), cell('home.stats.pins', s.pins),
      cell('home.stats.total', s.total)));
}

function recent(ctx) {
  const { tr } = ctx;
  const items = ctx.data?.stats?.recent ?? [];
  if (items.length === 0) return null;
  return h('section', { class: 'card recent', 'aria-labelledby': 'recent-title' },
    h('div', { class: 'card-head' }, h('h2', { id: 'recent-title' }, tr('home.recent')),
      h('button', { type: 'button', class: 'btn ghost small', 'data-action': 'nav',
        'data-route': 'history' }, tr('home.viewAll'))),
    h('div', { class: 'thumbs' }, items.map((item) => {
      const name = [appName(item.app), item.title].filter(Boolean).join(' · ') || item.localTime;
      return h('button', { type: 'button', class: 'thumb', 'data-action': 'recent-open',
        'data-id': String(item.id), title: name },
      h('img', { src: ctx.images.historyThumb(item.id), alt: name, loading: 'lazy' }));
    })));
}

// ---- the last capture

function lastCapture(ctx, payload) {
  const { tr } = ctx;
  const last = payload?.lastCapture;
  const title = h('h2', { id: 'last-title' }, tr('home.lastCapture'));
  if (!last) {
    // Captures of an earlier run are in the history (and its figures beside this card): then
    // there is no "nothing captured yet" to say.
    if (Number(ctx.data?.stats?.stats?.total) > 0) return null;
    const key = bindingLabel(bindingOf(payload, 'region') ?? 'PrintScreen');
    return h('section', { class: 'card last', 'aria-labelledby': 'last-title' }, title,
      h('p', { class: 'muted' }, tr('home.noCapture', { key })));
  }
  const perf = last.perf ?? {};
  const overlay = Number(perf.overlayMs) > 0 ? wholeMs(perf.overlayMs) : '—';
  const total = wholeMs((Number(perf.totalMs) || 0) + (Number(last.encodeMs) || 0));
  const button = (action, label, iconName) => h('button', { type: 'button', class: 'btn small',
    'data-action': action }, icon(iconName, 16), h('span', {}, tr(label)));
  return h('section', { class: 'card last', 'aria-labelledby': 'last-title' }, title,
    h('div', { class: 'last-body' },
      h('img', { class: 'last-thumb', src: ctx.images.capture(last.id), alt: last.savedName ?? '' }),
      h('div', { class: 'last-facts' },
        h('p', { class: 'last-name' }, last.savedName ?? '—'),
        h('p', {}, `${last.width}×${last.height} · ${formatBytes(last.bytes)}`),
        h('p', { class: 'muted' }, [sourceText(last.source, tr), last.time].filter(Boolean).join(' · ')),
        h('p', { class: 'muted perf' }, tr('home.perf', { overlay,
          capture: wholeMs(perf.grabMs ?? 0), total })),
        last.notice ? h('p', { class: 'notice warn', role: 'note' }, messageText(last.notice)) : null,
        h('div', { class: 'card-actions' },
          button('last-copy', 'preview.copy', 'copy'),
          last.savedPath ? button('last-reveal', 'preview.openFolder', 'folder')
            : button('last-save', 'preview.save', 'save'),
          button('last-save-as', 'preview.saveAs', 'save'),
          button('last-edit', 'preview.edit', 'edit'),
          button('last-pin', 'preview.pin', 'pin')))));
}

// ---- the monitor map

function monitorMap(ctx, payload) {
  const { tr } = ctx;
  const { boxes } = monitorLayout(payload?.monitors);
  if (boxes.length === 0) return null;
  const map = h('div', { class: 'monitor-map' });
  for (const box of boxes) {
    const label = tr('home.monitorLabel', { n: box.index + 1 });
    const el = h('button', { type: 'button', class: ['monitor', box.primary && 'primary'],
      'data-action': 'capture', 'data-mode': 'monitor', 'data-index': String(box.index),
      title: label },
    h('span', { class: 'monitor-name' }, label),
    h('span', { class: 'monitor-size' }, `${box.rect.w}×${box.rect.h} · ${box.percent}%`),
    box.primary ? h('span', { class: 'monitor-primary' }, tr('home.primary')) : null);
    // Positions go through the style object: the page allows no style attributes.
    el.style.left = `${(box.x / MAP_WIDTH) * 100}%`;
    el.style.top = `${(box.y / MAP_HEIGHT) * 100}%`;
    el.style.width = `${(box.w / MAP_WIDTH) * 100}%`;
    el.style.height = `${(box.h / MAP_HEIGHT) * 100}%`;
    map.appendChild(el);
  }
  return h('section', { class: 'card monitors', 'aria-labelledby': 'monitors-title' },
    h('div', { class: 'card-head' }, h('h2', { id: 'monitors-title' }, tr('home.monitors')),
      h('span', { class: 'muted' }, tr('home.captureMonitor'))), map);
}

function tips(ctx) {
  const { tr } = ctx;
  return h('section', { class: 'card tips', 'aria-labelledby': 'tips-title' },
    h('h2', { id: 'tips-title' }, tr('home.tipsTitle')),
    h('ul', {}, tr('home.tips').split(' · ').map((tip) => h('li', {}, icon('lightbulb', 16), tip))));
}

export function render(ctx) {
  const payload = ctx.store.get();
  return h('div', { class: 'view home' },
    h('p', { class: 'subtitle muted' }, ctx.tr('home.subtitle')),
    hotkeyBanner(ctx, payload),
    updateBanner(ctx),
    onboarding(ctx, payload),
    tiles(ctx, payload),
    h('div', { class: 'home-grid' }, lastCapture(ctx, payload), statistics(ctx)),
    recent(ctx),
    monitorMap(ctx, payload),
    tips(ctx));
}

// ---- actions

async function reloadPayload(ctx) {
  ctx.store.set(await ctx.commands.getBootstrap());
}

function lastId(ctx) {
  const last = ctx.store.get()?.lastCapture;
  if (!last) throw new Error('no capture');
  return last.id;
}

async function refreshUpdate(ctx) {
  try {
    ctx.page.update = await ctx.commands.updateStatus();
  } catch { /* the previous state stays */ }
  ctx.redraw();
}

export const actions = {
  'steps-start': async (el, ctx) => { await ctx.commands.stepsStart(); },
  'recent-open': async (el, ctx) => {
    const history = ctx.page.historyView?.();
    if (history) history.select = Number(el.dataset.id);
    ctx.navigate('history');
  },
  'onboard-dismiss': async (el, ctx) => {
    await ctx.commands.onboarding({ step: 'dismiss' });
    await reloadPayload(ctx);
  },
  'onboard-default-apps': async (el, ctx) => {
    await ctx.commands.openDefaultApps();
    ctx.toast(ctx.tr('windows.settingsOpened'));
    // The default is set by now: the checklist reads it again rather than showing the old state.
    await ctx.refresh?.();
  },
  'onboard-autostart': async (el, ctx) => {
    await ctx.store.update((config) => { config.general.launchAtStartup = true; });
  },
  'last-copy': async (el, ctx) => {
    await ctx.commands.captureCopy({ id: lastId(ctx) });
    ctx.toast(ctx.tr('preview.copied'));
  },
  'last-reveal': async (el, ctx) => { await ctx.commands.captureReveal({ id: lastId(ctx) }); },
  'last-save': async (el, ctx) => {
    const info = await ctx.commands.captureSave({ id: lastId(ctx) });
    ctx.toast(ctx.tr('preview.savedTo', { name: info?.savedName ?? '' }));
    await reloadPayload(ctx);
  },
  'last-save-as': async (el, ctx) => {
    const id = lastId(ctx);
    const format = ctx.store.get()?.config?.output?.image?.format ?? 'png';
    // The pattern's name in the save folder; the plain name when the capture is gone.
    const suggestion = await ctx.commands.captureSaveName({ id }).catch(() => null);
    const name = suggestion?.name ? String(suggestion.name) : saveAsName(id, format);
    const folder = suggestion?.folder ?? ctx.store.get()?.saveDir ?? '';
    const path = await ctx.saveDialog({ title: ctx.tr('preview.saveTitle'),
      defaultPath: folder ? `${String(folder).replace(/\/$/, '')}/${name}` : name,
      filters: saveFilters(format) });
    if (!path) return;
    await ctx.commands.captureSaveAs({ id, path });
    ctx.toast(ctx.tr('common.saved'));
    await reloadPayload(ctx);
  },
  'last-edit': async (el, ctx) => { await ctx.commands.editorOpen({ capture: lastId(ctx) }); },
  'last-pin': async (el, ctx) => { await ctx.commands.capturePin({ id: lastId(ctx) }); },
  'update-notes': async (el, ctx) => { await ctx.commands.updateOpen({ target: 'notes' }); },
  'update-download': async (el, ctx) => { await ctx.commands.updateOpen({ target: 'download' }); },
  'update-restart': async (el, ctx) => {
    try {
      await ctx.commands.updateInstallNow();
    } catch {
      ctx.toast(ctx.tr('update.installFailed'), 'error');
    }
  },
  'update-dismiss': async (el, ctx) => {
    await ctx.commands.updateDismiss({ version: el.dataset.version });
    await refreshUpdate(ctx);
  },
};
