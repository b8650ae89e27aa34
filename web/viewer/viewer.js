// The built-in viewer: one image of a folder at a time, stepped through with the arrows, zoomed,
// panned and rotated, and handed to the other features (copy, pin, edit, print, drag out, show in
// folder, delete). The native side keeps the folder list and tells the page "viewer:changed";
// the picture comes from "/viewer/<generation>/<index>", so an answer of an older list is never
// shown for a newer one.

import {
  commands, currentWindow, drawn, errorText, hasKey, images, initPage, listen, loadLanguage,
  openDialog, setLanguage, toast, tr,
} from '../core/index.js';
import { h, iconElement, replaceChildren } from '../core/dom.js';
import { bindingLabel } from '../core/keys.js';
import { confirmDialog, modalOpen } from '../main/dialogs.js';
import {
  IMAGE_TYPES, PIXELATED_FROM, ZOOM_IN, ZOOM_OUT, actionEnabled, actualView, firstImage,
  fitView, imageTransform, initialView, keyAction, latest, metaText, positionText, rotateView,
  thenOf, thumbSize, wheelFactor, zoomText, zoomView,
} from './logic.js';

const page = {
  state: null,       // ViewerState or null
  error: null,       // a message key
  img: null,         // the decoded image element
  width: 0,
  height: 0,
  view: initialView(),
  onTop: false,
  dragging: false,
  pending: null,     // a "viewer:changed" payload that came before the page was ready
  ready: false,
};
const renders = latest();
const moves = latest();
const els = {};

const hasImage = () => !!page.img && !page.error;
const stageSize = () => ({ width: els.stage.clientWidth, height: els.stage.clientHeight });
const keyText = (key) => (hasKey(key) ? tr(key) : tr('viewer.notFound'));
const failText = (error) => errorText(error, 'error.unknown');

// ---- drawing

function drawView() {
  if (!page.img) return;
  page.img.style.transform = imageTransform(page.view);
  page.img.classList.toggle('pixelated', page.view.scale >= PIXELATED_FROM);
  els.zoom.textContent = zoomText(page.view, hasImage());
}

function setView(view) {
  page.view = view;
  drawView();
}

function fitNow() {
  if (page.img) setView(fitView(page.view, { width: page.width, height: page.height }, stageSize()));
}

function updateBar() {
  const s = page.state;
  els.name.textContent = s && !page.error ? s.name : 'Zarvelle';
  els.meta.textContent = hasImage() ? metaText(page.width, page.height, s.bytes) : '';
  els.position.textContent = page.error ? '' : positionText(s);
  els.zoom.textContent = zoomText(page.view, hasImage());
  const facts = { count: page.error ? 0 : s?.count ?? 0, hasImage: hasImage(), error: page.error };
  for (const button of els.bar.querySelectorAll('button[data-action]')) {
    button.disabled = !actionEnabled(button.dataset.action, facts);
  }
  els.top.setAttribute('aria-pressed', String(page.onTop));
}

function showEmpty(key) {
  page.img = null;
  page.width = 0;
  page.height = 0;
  replaceChildren(els.stage, h('div', { class: 'empty' },
    iconElement('capture', 40),
    h('p', { class: 'empty-text' }, tr(key)),
    h('button', { type: 'button', class: 'open-button', onclick: () => run('open') }, tr('viewer.openImage')),
    h('p', { class: 'drop-hint' }, tr('viewer.dropHint'))));
  updateBar();
}

async function render() {
  const ticket = renders.next();
  if (page.error) return showEmpty(page.error);
  if (!page.state) return showEmpty('viewer.empty');
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.decoding = 'async';
  img.draggable = false;
  img.className = 'picture';
  img.alt = page.state.name;
  img.src = images.viewer(page.state.gen, page.state.index);
  try {
    await img.decode();
  } catch {
    if (renders.current(ticket)) showEmpty('viewer.cannotDecode');
    return;
  }
  if (!renders.current(ticket)) return;
  page.img = img;
  page.width = img.naturalWidth;
  page.height = img.naturalHeight;
  page.view = initialView();
  replaceChildren(els.stage, img);
  fitNow();
  updateBar();
}

async function readState() {
  try {
    page.state = await commands.viewerState();
    page.error = null;
  } catch (error) {
    page.state = null;
    page.error = typeof error === 'string' && hasKey(error) ? error : 'viewer.notFound';
  }
  await render();
}

// ---- the shown view as PNG

function viewCanvas(scale = 1) {
  const { w, h: height } = page.view.rot === 90 || page.view.rot === 270
    ? { w: page.height, h: page.width } : { w: page.width, h: page.height };
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(w * scale));
  canvas.height = Math.max(1, Math.round(height * scale));
  const g = canvas.getContext('2d');
  g.translate(canvas.width / 2, canvas.height / 2);
  g.rotate((page.view.rot * Math.PI) / 180);
  g.scale(scale, scale);
  g.drawImage(page.img, -page.width / 2, -page.height / 2);
  return canvas;
}

const pngOf = (canvas) => new Promise((resolve, reject) => {
  canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('no PNG'))), 'image/png');
});

async function viewPng() { return pngOf(viewCanvas()); }

// ---- actions

async function go(delta) {
  if (!page.state || page.state.count < 2) return;
  const ticket = moves.next();
  try {
    const state = await commands.viewerGo({ delta });
    if (!moves.current(ticket)) return;
    page.state = state;
    page.error = null;
    await render();
  } catch (error) {
    if (moves.current(ticket)) toast(failText(error), 'error');
  }
}

async function edit(closeAfter) {
  if (!hasImage()) return;
  try {
    await commands.viewerEdit(await viewPng());
    if (closeAfter) await currentWindow().close();
  } catch (error) {
    toast(failText(error), 'error');
  }
}

async function exportAs(action) {
  try {
    await commands.editorExport(await viewPng(), { 'x-zv-action': action });
    toast(tr(action === 'copy' ? 'preview.copied' : 'history.pinned'));
  } catch (error) {
    toast(failText(error), 'error');
  }
}

async function print() {
  const url = viewCanvas().toDataURL('image/png');
  const frame = h('iframe', { title: tr('common.print'), class: 'print-frame' });
  document.body.appendChild(frame);
  const img = frame.contentDocument.createElement('img');
  img.style.maxWidth = '100%';
  img.onload = () => {
    frame.contentWindow.print();
    setTimeout(() => frame.remove(), 1000);
  };
  img.src = url;
  frame.contentDocument.body.appendChild(img);
}

async function removeShown() {
  const shown = page.state;
  if (!shown) return;
  // The program's own question, never the browser's dialog (titled with the page's address).
  if (!await confirmDialog(tr('viewer.deleteConfirm', { name: shown.name }), { danger: true })) return;
  try {
    page.state = await commands.viewerDelete({ expect: shown.path });
    page.error = null;
    toast(tr('viewer.deleted'));
    await render();
  } catch (error) {
    toast(failText(error), 'error');
  }
}

async function openPath(path) {
  try {
    page.state = await commands.viewerOpen({ path });
    page.error = null;
    await render();
  } catch (error) {
    toast(failText(error), 'error');
  }
}

async function openChosen() {
  const chosen = await openDialog({
    multiple: false, directory: false,
    filters: [{ name: tr('viewer.images'), extensions: IMAGE_TYPES }],
  }).catch(() => null);
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (path) await openPath(path);
}

async function dragOut() {
  if (!hasImage() || page.dragging) return;
  page.dragging = true;
  try {
    const size = thumbSize(page.width, page.height);
    const scale = size.width / Math.max(1, page.view.rot % 180 ? page.height : page.width);
    await commands.dragViewer(await pngOf(viewCanvas(scale)));
  } catch (error) {
    toast(failText(error), 'error');
  } finally {
    page.dragging = false;
  }
}

async function fullscreen(on = !document.fullscreenElement) {
  try {
    if (on) await document.documentElement.requestFullscreen();
    else if (document.fullscreenElement) await document.exitFullscreen();
  } catch { /* the window engine may refuse */ }
}

async function toggleOnTop() {
  page.onTop = !page.onTop;
  await currentWindow().setAlwaysOnTop(page.onTop).catch(() => null);
  updateBar();
}

const ACTIONS = {
  prev: () => go(-1),
  next: () => go(1),
  zoomOut: () => setView(zoomView(page.view, ZOOM_OUT, stageSize())),
  zoomIn: () => setView(zoomView(page.view, ZOOM_IN, stageSize())),
  actual: () => setView(actualView(page.view)),
  fit: () => fitNow(),
  rotate: () => setView(rotateView(page.view, { width: page.width, height: page.height }, stageSize())),
  copy: () => exportAs('copy'),
  pin: () => exportAs('pin'),
  edit: () => edit(false),
  print: () => print(),
  reveal: () => commands.viewerReveal({ expect: page.state?.path }).catch((e) => toast(failText(e), 'error')),
  dragout: () => toast(tr('dragout.hint')),
  delete: () => removeShown(),
  open: () => openChosen(),
  top: () => toggleOnTop(),
  fullscreen: () => fullscreen(),
  escape: () => (document.fullscreenElement ? fullscreen(false) : currentWindow().close()),
};

function run(action) {
  const facts = { count: page.error ? 0 : page.state?.count ?? 0, hasImage: hasImage(), error: page.error };
  if (!actionEnabled(action, facts)) return;
  ACTIONS[action]?.();
}

// ---- layout and input

const TOOLS = [
  ['prev', 'viewer.prev', '←', '‹'], ['position'], ['next', 'viewer.next', '→', '›'], ['|'],
  ['zoomOut', 'viewer.zoomOut', '−', '−'], ['zoom'], ['zoomIn', 'viewer.zoomIn', '+', '+'],
  ['fit', 'viewer.fit', '0', '⤢'], ['rotate', 'viewer.rotate', 'R', '⟳'], ['|'],
  ['copy', 'viewer.copy', 'Ctrl+C', 'copy'], ['pin', 'viewer.pin', 'P', 'pin'],
  ['edit', 'viewer.edit', 'Ctrl+E', 'edit'], ['print', 'common.print', 'Ctrl+P', '⎙'],
  ['reveal', 'viewer.reveal', null, 'folder'], ['dragout', 'dragout.button', null, '⇱'],
  ['delete', 'viewer.delete', 'Del', 'trash'], ['|'],
  ['open', 'viewer.openImage', 'Ctrl+O', '…'], ['top', 'general.alwaysOnTop', null, '⊤'],
  ['fullscreen', 'viewer.fullscreen', 'F11', 'fullscreen'],
];
const ICONS = new Set(['copy', 'pin', 'edit', 'folder', 'trash', 'fullscreen']);

function toolButton([action, key, shortcut, glyph]) {
  const text = tr(key);
  // The keys with the desktop's names ("Strg+C", "Entf"); arrows and signs as they are.
  const keys = shortcut && /^[A-Za-z][A-Za-z0-9]*(\+[A-Za-z0-9]+)*$/.test(shortcut)
    ? bindingLabel(shortcut) : shortcut;
  const title = keys ? `${text} (${keys})` : text;
  const button = h('button', { type: 'button', class: 'tool', 'data-action': action, title, 'aria-label': text },
    ICONS.has(glyph) ? iconElement(glyph, 16) : glyph);
  button.addEventListener('click', () => run(action));
  return button;
}

function build() {
  els.name = h('span', { class: 'name' }, 'Zarvelle');
  els.meta = h('span', { class: 'meta' });
  els.position = h('span', { class: 'position' });
  els.zoom = h('button', { type: 'button', class: 'zoom', title: `${tr('viewer.actual')} (1)`, 'data-zoom': '' }, '—');
  els.zoom.addEventListener('click', () => run('actual'));
  els.bar = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': tr('viewer.tools') });
  for (const tool of TOOLS) {
    if (tool[0] === '|') els.bar.append(h('span', { class: 'sep' }));
    else if (tool[0] === 'position') els.bar.append(els.position);
    else if (tool[0] === 'zoom') els.bar.append(els.zoom);
    else els.bar.append(toolButton(tool));
  }
  els.top = els.bar.querySelector('[data-action="top"]');
  els.stage = h('main', { class: 'stage' });
  replaceChildren(document.body,
    h('header', { class: 'head' }, h('div', { class: 'title' }, els.name, els.meta), els.bar),
    els.stage);
}

function attach() {
  document.addEventListener('keydown', (e) => {
    // An open question takes the keys: Delete or the arrows act on the picture behind it only
    // once it is answered.
    if (modalOpen()) return;
    const onControl = !!document.activeElement?.closest?.('button, a');
    const action = keyAction(e, onControl);
    if (!action) return;
    e.preventDefault();
    run(action);
  });
  els.stage.addEventListener('wheel', (e) => {
    if (!hasImage()) return;
    e.preventDefault();
    const r = els.stage.getBoundingClientRect();
    setView(zoomView(page.view, wheelFactor(e.deltaY), stageSize(), { x: e.clientX - r.left, y: e.clientY - r.top }));
  }, { passive: false });
  els.stage.addEventListener('dblclick', (e) => {
    if (!hasImage()) return;
    if (!page.view.fit) return fitNow();
    const r = els.stage.getBoundingClientRect();
    const factor = 1 / page.view.scale;
    return setView(zoomView(page.view, factor, stageSize(), { x: e.clientX - r.left, y: e.clientY - r.top }));
  });
  let pan = null;
  els.stage.addEventListener('pointerdown', (e) => {
    if (!hasImage() || e.button !== 0 || e.target.closest('.empty')) return;
    const modified = e.ctrlKey || e.shiftKey || e.altKey || e.metaKey;
    if (page.view.fit && !modified) {
      dragOut();
      return;
    }
    pan = { x: e.clientX, y: e.clientY };
    els.stage.setPointerCapture(e.pointerId);
  });
  els.stage.addEventListener('pointermove', (e) => {
    if (!pan) return;
    const view = { ...page.view, x: page.view.x + e.clientX - pan.x, y: page.view.y + e.clientY - pan.y, fit: false };
    pan = { x: e.clientX, y: e.clientY };
    setView(view);
  });
  const endPan = () => { pan = null; };
  els.stage.addEventListener('pointerup', endPan);
  els.stage.addEventListener('pointercancel', endPan);
  new ResizeObserver(() => { if (page.view.fit) fitNow(); }).observe(els.stage);
  document.addEventListener('fullscreenchange', () => { if (page.view.fit) fitNow(); });
  // Files dropped on the window: the first of an image type is opened.
  document.addEventListener('dragover', (e) => {
    if (page.dragging) return;
    e.preventDefault();
    document.body.classList.add('drop-target');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('drop-target'));
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    document.body.classList.remove('drop-target');
    if (page.dragging) return;
    const paths = droppedPaths(e.dataTransfer);
    if (!paths.length) return;
    const path = firstImage(paths);
    if (path) openPath(path);
    else toast(tr('viewer.unsupported'), 'error');
  });
}

function droppedPaths(transfer) {
  const list = (transfer?.getData('text/uri-list') || '').split(/\r?\n/)
    .filter((line) => line && !line.startsWith('#'));
  const paths = list.map((uri) => {
    try {
      const url = new URL(uri);
      return url.protocol === 'file:' ? decodeURIComponent(url.pathname) : null;
    } catch { return null; }
  }).filter(Boolean);
  if (!paths.length) for (const file of transfer?.files ?? []) paths.push(file.name);
  return paths;
}

// ---- start

async function changed(payload) {
  await readState();
  if (payload === 'edit') await edit(false);
}

async function start() {
  await listen('viewer:changed', ({ payload }) => {
    if (!page.ready) page.pending = payload;
    else changed(payload);
  });
  const boot = await commands.getBootstrap();
  await loadLanguage(boot.lang);
  setLanguage(boot.lang);
  document.title = tr('viewer.tools') ? 'Zarvelle' : 'Zarvelle';
  initPage();
  build();
  attach();
  await readState();
  drawn();
  page.ready = true;
  const fromAddress = thenOf(location.search) === 'edit';
  if (fromAddress || page.pending === 'edit') await edit(fromAddress);
  page.pending = null;
}

start().catch((error) => {
  replaceChildren(document.body, h('p', { class: 'fatal' }, failText(error)));
  drawn();
});

// For the page tests: the current view and state.
globalThis.zvViewer = Object.freeze({
  view: () => ({ ...page.view }),
  state: () => (page.state ? { ...page.state } : null),
  error: () => page.error,
  image: () => ({ width: page.width, height: page.height }),
});
