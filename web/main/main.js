// The main window's page: the settings store, start-up, navigation by fragment and by "nav", the
// one root click dispatch, the keyboard commands, the frame, toolbar mode and the events. Views are
// modules (see routes.js); the page draws the frame around them.

import {
  commands, currentWindow, drawn, errorText, initPage, listen, openDialog, saveDialog, images, isLoaded,
  loadLanguage, setLanguage, applyTheme, toast, tr, showError,
} from '../core/index.js';
import { keepFocus } from '../core/dom.js';
import { SettingsStore } from './store.js';
import { loadView, routeById, routeForDigit, routeFromHash } from './routes.js';
import { h, icon, isTextField, replaceChildren } from './dom.js';
import { dialogs, modalOpen } from './dialogs.js';
import { drawSidebar, drawTopbar } from './frame.js';
import { reassignHotkeys } from './hotkeys.js';
import * as home from './home.js';

const HISTORY_SEARCH_WAIT_MS = 180;
const EXTERNAL_KEYBOARD_SETTINGS = 'ms-settings:easeofaccess-keyboard';

const store = new SettingsStore({
  commands, loadLanguage, isLoaded, setLanguage, applyTheme, tr, toast,
});

const page = {
  route: 'home',
  modules: new Map([['home', home]]),  // route id -> loaded view module
  views: new Map(),                   // route id -> { view, data }
  toolbar: { menuOpen: false, upward: false, recording: false, module: null },
  interval: null,   // the interval capture's status, or null
  update: null,     // the update state, or null
  clickMods: { ctrl: false, shift: false, meta: false, clicks: 0 },
  started: false,
  els: {},
};

function viewSlot(id) {
  if (!page.views.has(id)) page.views.set(id, { view: {}, data: undefined });
  return page.views.get(id);
}

function toolbarMode() { return store.get()?.config?.general?.toolbarMode === true; }

// ---- the context handed to views and modules

const pageApi = {
  openWizard: () => openWizard(),
  openInterval: () => openInterval(),
  openPalette: () => openPalette(),
  openShortcuts: () => openShortcuts(),
  openQr: () => openQr(),
  reassignHotkeys: () => runReassign(),
  setToolbarMode: (on) => setToolbarMode(on),
  leaveToolbarTo: (route, then) => leaveToolbarTo(route, then),
  toolbarMenu: (open, options) => setToolbarMenu(open, options),
  get toolbar() { return page.toolbar; },
  get interval() { return page.interval; },
  set interval(status) { page.interval = status; },
  get update() { return page.update; },
  set update(state) { page.update = state; },
  get clickMods() { return page.clickMods; },
  openExternal: (target) => openExternal(target),
  historyView: () => viewSlot('history').view,
  closeWindow: () => currentWindow().close(),
  redrawToolbar: () => { if (toolbarMode()) drawToolbar(); },
  openImage: () => openImage(),
};

const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'jfif', 'gif', 'webp', 'avif', 'bmp', 'ico'];

/** Opens an image file in the built-in viewer. */
async function openImage() {
  const chosen = await openDialog({ filters: [{ name: tr('viewer.openImage').replace(/…$/, ''),
    extensions: IMAGE_EXTENSIONS }] });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (path) await commands.viewerLaunch({ path });
}

function makeCtx(id = page.route) {
  const slot = viewSlot(id);
  return {
    route: id,
    store,
    commands,
    tr,
    toast,
    showError,
    errorText,
    navigate: (to) => navigate(to),
    redraw: () => { if (id === page.route) drawView(); },
    refresh: () => refreshRoute(id),
    view: slot.view,
    get data() { return slot.data; },
    set data(value) { slot.data = value; },
    dialogs,
    openDialog,
    saveDialog,
    images,
    h,
    icon,
    page: pageApi,
  };
}

// ---- drawing

// Keeps the scroll of `el` and of every part inside it that scrolls on its own and names itself
// with data-keep-scroll (a redraw makes that part anew; the new one takes the old one's place).
function keepScroll(el, fn) {
  const top = el?.scrollTop ?? 0;
  const inner = new Map([...(el?.querySelectorAll('[data-keep-scroll]') ?? [])]
    .map((part) => [part.dataset.keepScroll, part.scrollTop]));
  const result = keepFocus(fn);
  if (el) el.scrollTop = top;
  for (const part of el?.querySelectorAll('[data-keep-scroll]') ?? []) {
    if (inner.has(part.dataset.keepScroll)) part.scrollTop = inner.get(part.dataset.keepScroll);
  }
  return result;
}

function placeholder(text) {
  return h('div', { class: 'placeholder' }, h('p', {}, text));
}

function renderView(id) {
  const module = page.modules.get(id);
  if (!page.modules.has(id)) return placeholder('…');
  if (!module) return placeholder(`${tr(routeById(id)?.label ?? id)}: not available yet`);
  try {
    return module.render(makeCtx(id));
  } catch (error) {
    console.error(`view ${id}`, error);
    return placeholder(errorText(error));
  }
}

/** Redraws the view alone, keeping the focus and the content's scroll position. */
function drawView() {
  const content = page.els.content;
  if (!content || toolbarMode()) return;
  keepScroll(content, () => replaceChildren(content, renderView(page.route)));
}

function drawToolbar() {
  const root = page.els.app;
  const module = page.toolbar.module;
  keepFocus(() => {
    if (!module) {
      replaceChildren(root, h('div', { class: 'toolbar-root' }));
      return;
    }
    replaceChildren(root, module.render(makeCtx('toolbar')));
  });
}

/** Draws the whole frame: the sidebar, the top bar and the view (or the toolbar). */
function drawFrame() {
  const root = page.els.app;
  if (toolbarMode()) {
    document.body.classList.add('toolbar-mode');
    page.els.content = null;
    if (!page.toolbar.module) {
      import('./modules/toolbar.js').then((module) => {
        page.toolbar.module = module;
        if (toolbarMode()) drawToolbar();
      }, (error) => console.error('toolbar module', error));
    }
    drawToolbar();
    return;
  }
  document.body.classList.remove('toolbar-mode');
  const ctx = makeCtx();
  if (!page.els.content || !root.contains(page.els.content)) {
    page.els.sidebar = h('nav', { class: 'sidebar', 'aria-label': tr('a11y.navigation') });
    page.els.topbar = h('header', { class: 'topbar' });
    page.els.content = h('main', { class: 'content', id: 'content', tabindex: '-1' });
    replaceChildren(root, h('div', { class: 'shell' }, page.els.sidebar,
      h('div', { class: 'main-col' }, page.els.topbar, page.els.content)));
  }
  keepFocus(() => {
    replaceChildren(page.els.sidebar, drawSidebar(ctx, page.route));
    replaceChildren(page.els.topbar, drawTopbar(ctx, page.route));
  });
  drawView();
}

function showFatal(error) {
  console.error('main page', error);
  const root = page.els.app;
  replaceChildren(root, h('main', { class: 'content fatal', id: 'content', role: 'alert' },
    h('p', {}, errorText(error))));
  page.els.content = null;
}

// ---- navigation and data

async function ensureModule(id) {
  if (page.modules.has(id)) return page.modules.get(id);
  const module = await loadView(id);
  if (module) page.modules.set(id, module);
  else page.modules.set(id, null);
  return module;
}

function leaveRoute(id) {
  const module = page.modules.get(id);
  try {
    module?.leave?.(makeCtx(id));
  } catch (error) {
    console.error(`leave ${id}`, error);
  }
  // The hotkey recorder stops whenever the page moves on.
  if (id !== 'hotkeys') hotkeysLeave();
}

function hotkeysModule() { return page.modules.get('hotkeys') ?? null; }

function hotkeyRecording() {
  try {
    return hotkeysModule()?.isRecording?.() === true;
  } catch {
    return false;
  }
}

function hotkeysLeave() {
  if (hotkeyRecording()) hotkeysModule().leave?.(makeCtx('hotkeys'));
}

/** Shows a route: the fragment follows without a history entry, the view starts at the top. */
async function navigate(id) {
  const to = routeById(id) ? id : 'home';
  if (to !== page.route) leaveRoute(page.route);
  else hotkeysLeave();
  page.route = to;
  if (location.hash !== `#${to}`) history.replaceState(null, '', `#${to}`);
  if (!page.modules.has(to)) {
    drawFrame();
    await ensureModule(to);
    if (page.route !== to) return;
  }
  drawFrame();
  if (page.els.content) page.els.content.scrollTop = 0;
  await refreshRoute(to);
}

/** Fetches what a route shows and redraws it; only the newest answer is drawn. */
async function refreshRoute(id = page.route) {
  const module = id === page.route ? await ensureModule(id) : page.modules.get(id);
  if (!module?.refresh) {
    if (id === page.route) drawView();
    return;
  }
  // An answer that a newer refresh of the same view overtook is dropped: drawn last, it would
  // show the state from before that refresh (a guide before its latest move, an older page of
  // the history).
  const slot = viewSlot(id);
  const seq = (slot.refreshSeq = (slot.refreshSeq ?? 0) + 1);
  const ctx = makeCtx(id);
  let data;
  try {
    data = await module.refresh(ctx);
  } catch (error) {
    if (seq !== slot.refreshSeq) return;
    if (id === 'history') showError(error);
    else console.warn(`refresh ${id}`, error);
  }
  if (seq !== slot.refreshSeq) return;
  if (data !== undefined) slot.data = data;
  if (id === page.route) drawView();
}

// ---- toolbar mode

async function setToolbarMenu(open, { moveFocus = true } = {}) {
  const state = page.toolbar;
  if (open === state.menuOpen) return;
  if (open) {
    let upward = false;
    try {
      upward = (await commands.toolbarMenu({ open: true })) === true;
    } catch {
      upward = false;
    }
    state.menuOpen = true;
    state.upward = upward;
    drawToolbar();
    if (moveFocus) document.querySelector('.tb-menu [role="menuitem"]')?.focus();
  } else {
    state.menuOpen = false;
    drawToolbar();
    commands.toolbarMenu({ open: false }).catch(() => {});
    if (moveFocus) document.querySelector('[data-action="tb-menu"]')?.focus();
  }
}

async function readRecording() {
  try {
    const state = await commands.stepsState();
    page.toolbar.recording = state?.running === true;
  } catch {
    page.toolbar.recording = false;
  }
}

/** Flips toolbar mode quietly; entering it reads the step recorder's state. */
async function setToolbarMode(on) {
  if (page.toolbar.menuOpen) await setToolbarMenu(false, { moveFocus: false });
  if (on) await readRecording();
  await store.update((config) => { config.general.toolbarMode = on; }, true);
  if (!on) await refreshRoute();
}

/** Leaves toolbar mode for a page: the route is set first, then the setting, then the refresh. */
async function leaveToolbarTo(route, then) {
  if (page.toolbar.menuOpen) await setToolbarMenu(false, { moveFocus: false });
  leaveRoute(page.route);
  page.route = routeById(route) ? route : 'home';
  history.replaceState(null, '', `#${page.route}`);
  await ensureModule(page.route);
  await store.update((config) => { config.general.toolbarMode = false; }, true);
  await refreshRoute();
  then?.();
}

// ---- dialogs and modules of the page

let wizard = null;
async function openWizard() {
  if (wizard?.isOpen()) return;
  const module = await import('./modules/setup.js');
  wizard = module.openWizard(makeCtx());
}

async function openInterval() {
  if (page.route !== 'home') await navigate('home');
  const module = await import('./modules/interval.js');
  module.open(makeCtx('home'), (status) => {
    page.interval = status;
    if (page.route === 'home') drawView();
  });
}

async function openPalette() {
  const module = await import('./modules/palette.js');
  module.open(makeCtx());
}

async function openShortcuts() {
  const module = await import('./modules/shortcuts.js');
  module.open(makeCtx());
}

async function openQr() {
  if (page.route !== 'home') await navigate('home');
  let module = null;
  try {
    module = await import('./modules/qrgen.js');
  } catch (error) {
    console.warn('QR generator not available yet', error);
  }
  if (module?.open) module.open(makeCtx('home'));
  else toast(`${tr('tray.qr')}: not available yet`, 'error');
}

async function runReassign() {
  const { moved, left } = await reassignHotkeys(store);
  if (left > 0) toast(tr('setup.assignedSome', { n: moved, left }), 'error');
  else toast(tr('setup.assigned', { n: moved }));
  return { moved, left };
}

function openExternal(target) {
  const text = String(target ?? '');
  if (text.startsWith('mailto:') || text.startsWith('ms-settings:')) {
    return commands.openExternal({ target: text });
  }
  return commands.openTextAction({ kind: 'url', value: text });
}

// ---- the page's own actions (views' actions come first)

const PAGE_ACTIONS = {
  nav: async (el) => navigate(el.dataset.route),
  capture: async (el) => {
    const mode = { kind: el.dataset.mode };
    if (el.dataset.index !== undefined) mode.index = Number(el.dataset.index);
    await commands.capture({ mode });
  },
  'capture-delayed': async () => commands.captureDelayed({ mode: { kind: 'region' } }),
  'toolbar-mode': async () => setToolbarMode(!toolbarMode()),
  'always-on-top': async () => {
    await store.update((config) => {
      config.general.alwaysOnTop = !config.general.alwaysOnTop;
    }, true);
  },
  quit: async () => commands.appQuit(),
  palette: async () => openPalette(),
  shortcuts: async () => openShortcuts(),
  wizard: async () => openWizard(),
  interval: async () => openInterval(),
  'interval-stop': async () => {
    await commands.intervalStop();
    page.interval = page.interval ? { ...page.interval, running: false } : null;
    drawView();
  },
  qr: async () => openQr(),
  reassign: async () => { await runReassign(); },
  'copy-command': async (el) => {
    await commands.copyText({ text: el.dataset.command });
    toast(tr('preview.copied'));
  },
  'snipping-fix': async () => commands.openExternal({ target: EXTERNAL_KEYBOARD_SETTINGS }),
  website: async (el) => openExternal(el.dataset.target),
};

function actionHandler(name) {
  if (toolbarMode()) {
    const own = page.toolbar.module?.actions?.[name];
    if (own) return own;
  } else {
    const module = page.modules.get(page.route);
    if (module?.actions && Object.prototype.hasOwnProperty.call(module.actions, name)) {
      return module.actions[name];
    }
  }
  return PAGE_ACTIONS[name] ?? null;
}

async function onClick(event) {
  page.clickMods = { ctrl: event.ctrlKey, shift: event.shiftKey, meta: event.metaKey,
    clicks: event.detail };
  const link = event.target.closest?.('a');
  if (link?.classList.contains('external')) {
    event.preventDefault();
    const href = link.getAttribute('href') ?? '';
    openExternal(href).catch((error) => showError(error));
    return;
  }
  if (link?.hasAttribute('data-skip')) {
    event.preventDefault();
    page.els.content?.focus();
    return;
  }
  const el = event.target.closest?.('[data-action]');
  if (!el || el.tagName === 'SELECT' || el.tagName === 'INPUT') return;
  if (el.disabled || el.getAttribute('aria-disabled') === 'true' || el.dataset.busy) return;
  const name = el.dataset.action;
  const handler = actionHandler(name);
  if (!handler) return;
  event.preventDefault();
  if (toolbarMode() && page.toolbar.menuOpen && name !== 'tb-menu') {
    await setToolbarMenu(false, { moveFocus: false });
  }
  el.dataset.busy = '1';
  el.setAttribute('aria-busy', 'true');
  try {
    await handler(el, makeCtx());
  } catch (error) {
    const message = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
    commands.clientError({ context: name, message });
    showError(error);
  } finally {
    delete el.dataset.busy;
    el.removeAttribute('aria-busy');
  }
}

// An element's double-click action ("data-dblaction"), beside what its clicks do.
async function onDoubleClick(event) {
  const el = event.target.closest?.('[data-dblaction]');
  if (!el || modalOpen()) return;
  const name = el.dataset.dblaction;
  const handler = actionHandler(name);
  if (!handler) return;
  event.preventDefault();
  try {
    await handler(el, makeCtx());
  } catch (error) {
    const message = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
    commands.clientError({ context: name, message });
    showError(error);
  }
}

// ---- keys

function onKey(event) {
  if (hotkeyRecording()) {
    event.stopImmediatePropagation();
    hotkeysModule().onKey?.(event, makeCtx('hotkeys'));
    return;
  }
  if (modalOpen()) return;
  if (event.key === 'Escape' && toolbarMode() && page.toolbar.menuOpen) {
    event.preventDefault();
    setToolbarMenu(false);
    return;
  }
  if (!toolbarMode()) {
    const module = page.modules.get(page.route);
    try {
      if (module?.onKey?.(event, makeCtx()) === true) return;
    } catch (error) {
      console.error(`keys of ${page.route}`, error);
    }
  }
  const ctrl = event.ctrlKey && !event.altKey && !event.metaKey;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (ctrl && (key === 'm' || event.code === 'KeyM')) {
    event.preventDefault();
    setToolbarMode(!toolbarMode()).catch(showError);
    return;
  }
  if (!toolbarMode() && ctrl) {
    if (key === 'k' || event.code === 'KeyK') {
      event.preventDefault();
      openPalette();
      return;
    }
    const digit = /^Digit([1-9])$/.exec(event.code)?.[1] ?? (/^[1-9]$/.test(key) ? key : null);
    if (digit) {
      event.preventDefault();
      navigate(routeForDigit(digit));
      return;
    }
    if (key === ',' || event.code === 'Comma') {
      event.preventDefault();
      navigate('general');
      return;
    }
  }
  if (event.key === '?' && !event.ctrlKey && !event.altKey && !event.metaKey
    && !isTextField(event.target)) {
    event.preventDefault();
    openShortcuts();
  }
}

// ---- settings controls and the history search

let searchTimer = 0;
// The page's own dialogs handle their controls themselves.
const OWN_DIALOGS = '.dlg-wizard, .dlg-palette, .dlg-sheet, .dlg-interval';

function onControl(kind, event) {
  if (toolbarMode() || event.target?.closest?.(OWN_DIALOGS)) return;
  const module = page.modules.get(page.route);
  const handler = module?.[kind];
  if (!handler) return;
  const run = () => {
    try {
      const result = handler(event, makeCtx());
      if (result?.catch) result.catch(showError);
    } catch (error) {
      showError(error);
    }
  };
  if (page.route === 'history' && kind === 'input' && event.target?.type === 'search') {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(run, HISTORY_SEARCH_WAIT_MS);
  } else {
    run();
  }
}

// ---- window dragging (the toolbar's grip)

function onMouseDown(event) {
  if (event.button !== 0) return;
  const grip = event.target.closest?.('[data-drag]');
  if (!grip) return;
  event.preventDefault();
  const win = currentWindow();
  const from = { x: event.screenX, y: event.screenY };
  const ratio = window.devicePixelRatio || 1;
  let origin = null;
  let pending = null;
  let moving = false;
  win.info().then((info) => { origin = info?.position ?? null; }, () => {});
  const move = (e) => {
    if (!origin) return;
    pending = { x: Math.round(origin.x + (e.screenX - from.x) * ratio),
      y: Math.round(origin.y + (e.screenY - from.y) * ratio) };
    if (moving) return;
    moving = true;
    requestAnimationFrame(() => {
      const to = pending;
      win.setPosition(to.x, to.y, 'physical').catch(() => {}).finally(() => { moving = false; });
    });
  };
  const up = () => {
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', up);
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', up);
}

// ---- drag-out of history images

/** A history image marked with data-drag-history (ids joined by commas) leaves as files. */
function onDragStart(event) {
  const el = event.target.closest?.('[data-drag-history]');
  if (!el) return;
  const ids = el.dataset.dragHistory.split(',').map(Number).filter(Number.isSafeInteger);
  if (ids.length === 0) return;
  event.preventDefault();
  commands.dragHistory({ ids }).catch((error) => showError(error, 'dragout.failed'));
}

// ---- events

function contentHasTextFocus() {
  const el = document.activeElement;
  return !!(el && page.els.content?.contains(el) && isTextField(el));
}

async function reload() {
  try {
    await store.load();
  } catch (error) {
    console.warn('reload', error);
  }
}

function redrawIf(...routes) {
  if (routes.includes(page.route) && !toolbarMode()) drawView();
}

async function subscribeEvents() {
  const on = (name, fn) => listen(name, (message) => {
    Promise.resolve(fn(message.payload)).catch((error) => console.error(name, error));
  });
  await Promise.all([
    on('capture:done', async () => {
      await reload();
      if (!contentHasTextFocus()) await refreshRoute();
    }),
    on('capture:failed', (payload) => toast(errorText(payload?.key), 'error')),
    on('config:changed', reload),
    on('colors:changed', reload),
    on('phone:received', () => (page.route === 'phone' ? refreshRoute('phone') : null)),
    on('clean:changed', () => (page.route === 'capture' ? refreshRoute('capture') : null)),
    on('nav', (payload) => {
      if (payload === 'interval') return openInterval();
      if (payload === 'qr') return openQr();
      return navigate(payload);
    }),
    on('interval:tick', (payload) => {
      page.interval = payload;
      redrawIf('home');
    }),
    on('interval:done', async (payload) => {
      const { progressText } = await import('./modules/interval.js');
      page.interval = { ...(payload ?? {}), running: false };
      toast(tr('interval.done', { n: progressText(page.interval) }));
      redrawIf('home');
    }),
    on('update:available', (payload) => {
      page.update = payload;
      redrawIf('home', 'about');
    }),
    on('steps:changed', async () => {
      if (toolbarMode()) {
        await readRecording();
        drawToolbar();
      } else if (page.route === 'steps') {
        const el = document.activeElement;
        if (!(el && page.els.content?.contains(el) && isTextField(el))) await refreshRoute('steps');
      }
    }),
  ]);
}

// ---- start-up

async function start() {
  page.els.app = document.getElementById('app');
  initPage({
    textScale: true,
    onTextScale: (percent) => toast(tr('a11y.textSize', { n: percent })),
  });
  const skip = document.querySelector('[data-skip]');
  await store.load();
  // A page that went away while recording a hotkey left them suspended: nothing records now.
  if (store.get()?.hotkeysSuspended === true) {
    commands.suspendHotkeys({ suspend: false }).catch(() => {});
  }
  window.addEventListener('pagehide', () => {
    if (hotkeyRecording()) commands.suspendHotkeys({ suspend: false }).catch(() => {});
  });
  if (skip) skip.textContent = tr('a11y.skipToContent');
  store.subscribe(() => {
    if (skip) skip.textContent = tr('a11y.skipToContent');
    drawFrame();
  });
  page.route = routeFromHash(location.hash);
  if (page.route !== 'home') await ensureModule(page.route);
  drawFrame();
  // The window shows once its view has drawn what it read, not its frame around an empty view.
  const firstRefresh = refreshRoute().finally(drawn);
  if (toolbarMode()) readRecording().then(() => { if (toolbarMode()) drawToolbar(); });
  const fragment = location.hash;
  if (store.get()?.config?.state?.setupDone === false && !toolbarMode()
    && fragment !== '#interval' && fragment !== '#qr') {
    openWizard();
  }
  document.addEventListener('click', (event) => { onClick(event); });
  document.addEventListener('dblclick', (event) => { onDoubleClick(event); });
  document.addEventListener('mousedown', onMouseDown);
  document.addEventListener('dragstart', onDragStart);
  document.addEventListener('change', (event) => onControl('change', event));
  document.addEventListener('input', (event) => onControl('input', event));
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('blur', () => {
    if (page.toolbar.menuOpen) setToolbarMenu(false, { moveFocus: false });
    hotkeysLeave();
  });
  window.addEventListener('hashchange', () => {
    const to = routeFromHash(location.hash);
    if (location.hash === '#interval') openInterval();
    else if (location.hash === '#qr') openQr();
    else if (to !== page.route) navigate(to);
  });
  await subscribeEvents();
  const [interval, update] = await Promise.all([
    commands.intervalStatus().catch(() => null),
    commands.updateStatus().catch(() => page.update),
  ]);
  page.interval = interval ?? null;
  page.update = update ?? null;
  redrawIf('home', 'about');
  if (fragment === '#interval') openInterval();
  else if (fragment === '#qr') openQr();
  window.addEventListener('focus', async () => {
    if (hotkeyRecording()) return;
    await reload();
    if (page.route === 'windows' || page.route === 'home') await refreshRoute();
  });
  await firstRefresh;
  page.started = true;
  document.documentElement.dataset.ready = 'true';
}

start().catch((error) => {
  showFatal(error);
  drawn();
});

// For page tests and the self-test: the page's state, read only.
globalThis.zvMain = Object.freeze({
  get route() { return page.route; },
  get payload() { return store.get(); },
  get toolbar() { return { ...page.toolbar, module: undefined }; },
  navigate,
});
