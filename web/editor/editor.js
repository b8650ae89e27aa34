// The annotation editor page: one image (a recent capture or a history item) with an editor
// document over it. The user draws shapes, cuts bands, crops, adds canvas, a frame, a torn edge
// and a watermark, and copies, saves or pins the result; an edit recorded in the history keeps
// its document, so the shapes stay editable when the item is opened again.

import {
  applyTheme, commands, currentWindow, drawn, hasKey, images, initPage, listen, loadLanguage, openDialog, saveDialog,
  setLanguage, toast, tr,
} from '../core/index.js';
import { captureSaveOptions, inFolder } from '../core/saves.js';
import { keyLabel } from '../core/keys.js';
import { h, iconElement as icon, replaceChildren } from '../core/dom.js';
import {
  DEFAULT_FRAME, FRAME_GRADIENTS, STAMP_GLYPHS, cloneDocument,
  mapBox, newDocument, nextShapeId, outputSize, readDocument, serialise, shapeBounds, sizeText,
} from './doc.js';
import { KIND_KEYS, boxesForFinder, linesForFinder } from './redact.js';
import {
  composeExport, croppedImage, drawDocument, exportPng, knownLayer, requestLayer,
} from './render.js';
import {
  CHOICES, DEFAULT_SETTINGS, UndoHistory, alignShapes, clipboardShapes,
  clipboardText, distributeShapes, dragBox, hitTest, moveShape, nearestWidth,
  pasteShapes, readPresets, snapAngle, styleToSave, unionBounds, validPreset,
} from './tools.js';
import { ASPECTS, CROP_KEY } from './tools/crop.js';
import { TOOLS, toolNamed } from './tools/index.js';

const PRESETS_KEY = 'zv.editor.presets';
const CLIPBOARD_KEY = 'zv.editor.clipboard';
const SELECT_BLUE = '#3B82F6';
const SNAP_PINK = '#EC4899';
const NUDGE_MS = 800;

const ed = {
  boot: null,
  autoRedact: false,
  source: null,
  doc: null,
  request: { capture: null, history: null, base: null, seams: null },
  changes: 0,
  exportedAt: 0,
  recordedAt: null,
  editedId: null,
  generation: 0,
  view: { scale: 1, x: 0, y: 0, fit: true, origin: { x: 0, y: 0 }, content: { w: 1, h: 1 } },
  tool: 'arrow',
  settings: { ...DEFAULT_SETTINGS },
  selection: [],
  undo: new UndoHistory(),
  drag: null,
  typing: null,
  exporting: false,
  redact: { running: false, again: false },
  removingBg: false,
  presets: readPresets(null),
  activePreset: null,
  crop: { aspect: 'free', custom: [3, 2] },
  canvasColor: '#FFFFFF',
  popover: null,
  keysOpen: false,
  space: false,
  nudgeAt: 0,
  guides: [],
  loaded: false,
};

const els = {};

// ---- change steps

const unsaved = () => ed.changes !== ed.exportedAt;

/** Every change: the whole document on the undo history, the change, one change counted. */
function change(mutate) {
  ed.undo.take(ed.doc);
  const next = cloneDocument(ed.doc);
  mutate(next);
  ed.doc = next;
  counted();
}

function counted() {
  ed.changes += 1;
  keepSelection();
  // A frame, canvas or crop changes what the view shows; a fitted view follows it.
  if (ed.view.fit) fit();
  refresh();
}

function keepSelection() {
  const ids = new Set(ed.doc.shapes.map((s) => s.id));
  ed.selection = ed.selection.filter((id) => ids.has(id));
}

const shapeById = (id) => ed.doc?.shapes.find((s) => s.id === id) ?? null;
const primary = () => shapeById(ed.selection[0]);
const selectedShapes = () => ed.selection.map(shapeById).filter(Boolean);

// ---- screen

let frameRequested = false;
function redraw() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(() => {
    frameRequested = false;
    paint();
  });
}

function refresh() {
  renderTop();
  renderOptions();
  // Undo and redo change the mark under an open watermark form: the form shows it again.
  if (ed.popover === 'watermark' && wmForm.panel?.spec() !== ed.doc?.watermark) renderWatermarkForm();
  redraw();
}

// The chosen tool's object (tools/).
const currentTool = () => toolNamed(ed.tool) ?? toolNamed('arrow');

const showsResult = () => currentTool().showsResult
  && !!(ed.doc.frame || ed.doc.expand || ed.doc.torn);

function stageSize() {
  const r = els.stage.getBoundingClientRect();
  return { w: Math.max(1, r.width), h: Math.max(1, r.height) };
}

function contentSize() {
  if (showsResult()) return outputSize(ed.doc);
  return { w: ed.doc.width, h: ed.doc.height };
}

function fit() {
  if (!ed.doc) return;
  const { w, h } = contentSize();
  const stage = stageSize();
  const scale = Math.min(1, Math.max(0.05, Math.min((stage.w - 64) / w, (stage.h - 64) / h)));
  ed.view.scale = scale;
  ed.view.x = (stage.w - w * scale) / 2;
  ed.view.y = (stage.h - h * scale) / 2;
  ed.view.fit = true;
  renderTop();
  redraw();
}

function zoomAt(factor, at) {
  const v = ed.view;
  const next = Math.min(16, Math.max(0.05, v.scale * factor));
  v.x = at.x - (at.x - v.x) * (next / v.scale);
  v.y = at.y - (at.y - v.y) * (next / v.scale);
  v.scale = next;
  v.fit = false;
  renderTop();
  redraw();
}

function zoomCentre(factor) {
  const s = stageSize();
  zoomAt(factor, { x: s.w / 2, y: s.h / 2 });
}

/** A point of the stage (CSS pixels) in working pixels. */
function toWork(sx, sy) {
  const v = ed.view;
  return { x: (sx - v.x) / v.scale - v.origin.x, y: (sy - v.y) / v.scale - v.origin.y };
}

function stagePoint(event) {
  const r = els.canvas.getBoundingClientRect();
  return { x: event.clientX - r.left, y: event.clientY - r.top };
}

const screenTol = (px) => px / ed.view.scale;

function checkerboard(g, w, h) {
  g.save();
  g.fillStyle = '#FFFFFF';
  g.fillRect(0, 0, w, h);
  g.fillStyle = '#D4D4D8';
  for (let y = 0; y < h; y += 8) {
    for (let x = (y / 8) % 2 ? 8 : 0; x < w; x += 16) g.fillRect(x, y, 8, 8);
  }
  g.restore();
}

function paint() {
  const canvas = els.canvas;
  const dpr = window.devicePixelRatio || 1;
  const stage = stageSize();
  canvas.width = Math.round(stage.w * dpr);
  canvas.height = Math.round(stage.h * dpr);
  const g = canvas.getContext('2d');
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!ed.doc || !ed.source) return;
  const v = ed.view;
  const skip = ed.typing?.id ?? null;
  const out = outputSize(ed.doc);
  let picture;
  let origin = { x: 0, y: 0 };
  if (showsResult()) {
    const layer = knownLayer(commands, ed.doc.watermark, out.w, out.h, redraw) ?? null;
    const composed = composeExport(ed.doc, ed.source, { skipId: skip, layer });
    picture = composed.canvas;
    origin = composed.origin;
  } else {
    picture = drawDocument(ed.doc, ed.source, skip);
  }
  v.origin = origin;
  v.content = { w: picture.width, h: picture.height };
  g.setTransform(dpr * v.scale, 0, 0, dpr * v.scale, dpr * v.x, dpr * v.y);
  const transparent = ed.doc.expand?.color === 'transparent' && showsResult() && !ed.doc.frame;
  if (transparent) checkerboard(g, picture.width, picture.height);
  g.save();
  if (!ed.doc.torn || ed.doc.frame) {
    g.shadowColor = 'rgba(0,0,0,0.35)';
    g.shadowBlur = 24 * dpr;
  }
  g.drawImage(picture, 0, 0);
  g.restore();
  // From here on in working pixels.
  g.setTransform(dpr * v.scale, 0, 0, dpr * v.scale, dpr * (v.x + origin.x * v.scale), dpr * (v.y + origin.y * v.scale));
  if (!showsResult()) {
    if (ed.doc.crop) {
      const c = ed.doc.crop;
      g.fillStyle = currentTool().showsResult ? 'rgba(0,0,0,0.35)' : 'rgba(0,0,0,0.55)';
      g.beginPath();
      g.rect(0, 0, ed.doc.width, ed.doc.height);
      g.rect(c.x, c.y, c.w, c.h);
      g.fill('evenodd');
    }
    if (currentTool().showsResult && ed.doc.watermark) {
      const layer = knownLayer(commands, ed.doc.watermark, out.w, out.h, redraw);
      if (layer) {
        g.save();
        g.translate(ed.doc.crop?.x ?? 0, ed.doc.crop?.y ?? 0);
        const tmp = document.createElement('canvas');
        tmp.width = layer.w;
        tmp.height = layer.h;
        tmp.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(layer.pixels), layer.w, layer.h), 0, 0);
        g.drawImage(tmp, layer.x, layer.y);
        g.restore();
      }
    }
  }
  paintOverlay(g);
}

function dashedBox(g, b, color, grow) {
  const k = 1 / ed.view.scale;
  g.save();
  g.strokeStyle = color;
  g.lineWidth = 1.5 * k;
  g.setLineDash([5 * k, 4 * k]);
  g.strokeRect(b.x - grow * k, b.y - grow * k, b.w + 2 * grow * k, b.h + 2 * grow * k);
  g.restore();
}

function handlesOf(s) {
  if (s.a && s.b) return [['a', s.a], ['b', s.b]];
  const out = [];
  if (s.box) {
    const { x, y, w, h } = s.box;
    out.push(['tl', { x, y }], ['tr', { x: x + w, y }], ['bl', { x, y: y + h }], ['br', { x: x + w, y: y + h }]);
  }
  if (s.tail) out.push(['tail', s.tail]);
  return out;
}

function paintOverlay(g) {
  const k = 1 / ed.view.scale;
  const d = ed.drag;
  const shapes = selectedShapes();
  for (const s of shapes) dashedBox(g, shapeBounds(s), SELECT_BLUE, 4);
  if (shapes.length > 1) dashedBox(g, unionBounds(shapes), SELECT_BLUE, 8);
  if (shapes.length === 1) {
    for (const [, p] of handlesOf(shapes[0])) {
      g.beginPath();
      g.arc(p.x, p.y, 5 * k, 0, Math.PI * 2);
      g.fillStyle = '#FFFFFF';
      g.fill();
      g.lineWidth = 1.5 * k;
      g.strokeStyle = SELECT_BLUE;
      g.stroke();
    }
  }
  if (d?.tool) d.tool.draw(host, g, d);
  if (ed.request.seams && !ed.doc.cuts?.length) {
    g.save();
    g.strokeStyle = '#F97316';
    g.lineWidth = 2 * k;
    g.setLineDash([8 * k, 6 * k]);
    for (const pos of ed.request.seams.positions) {
      g.beginPath();
      if (ed.request.seams.axis === 'v') {
        g.moveTo(0, pos);
        g.lineTo(ed.doc.width, pos);
      } else {
        g.moveTo(pos, 0);
        g.lineTo(pos, ed.doc.height);
      }
      g.stroke();
    }
    g.restore();
  }
  for (const guide of ed.guides) {
    g.save();
    g.strokeStyle = SNAP_PINK;
    g.lineWidth = k;
    g.beginPath();
    if (guide.axis === 'x') {
      g.moveTo(guide.at, -1e5);
      g.lineTo(guide.at, 1e5);
    } else {
      g.moveTo(-1e5, guide.at);
      g.lineTo(1e5, guide.at);
    }
    g.stroke();
    g.restore();
  }
}

// ---- the page's parts

// A tool's glyph, or the line icon drawn where no font here has a glyph for it.
const toolIcon = (tool) => (tool.lineIcon ? icon(tool.lineIcon, 14) : tool.icon);

function button(action, label, options = {}) {
  return h('button', { type: 'button', 'data-action': action, title: options.title ?? label,
    'aria-label': label, 'aria-pressed': options.pressed === undefined ? null : String(!!options.pressed),
    disabled: options.disabled, class: options.class, ...(options.attrs ?? {}) }, options.content ?? label);
}

// The actions at the right of the top bar.
function topActions() {
  return [
    button('beautify', tr('editor.beautify'), { title: tr('editor.beautifyTip') }),
    button('watermark', tr('nav.watermark')),
    button('expand', tr('editor.expand.button'), { title: tr('editor.expand.tip') }),
    button('torn', tr('editor.torn')),
    button('removeBg', tr('matting.button'), { title: tr('matting.tip') }),
    button('redact', tr('redact.button'), { title: tr('redact.tip') }),
    button('pin', tr('editor.pin')),
    button('print', tr('common.print')),
    button('saveAs', tr('preview.saveAs')),
    button('save', tr('preview.save')),
    button('copy', tr('preview.copy'), { class: 'primary' }),
  ];
}

function buildPage(root) {
  els.title = h('span', { class: 'title' }, tr('editor.title'));
  els.badge = h('span', { class: 'badge', hidden: true }, tr('editor.unsavedBadge'));
  els.size = h('span', { class: 'size' });
  els.zoom = button('fit', '100%', { title: tr('editor.zoomFit') });
  // Undo, redo and delete are drawn as symbols (their names stay as labels and tooltips), so
  // the whole bar fits on one row in a window of 1180 px; in a narrower window, or with longer
  // words, the actions go on to a row of their own, right-aligned, and wrap there.
  els.top = h('header', { class: 'top', 'data-arrows': '' },
    els.title, els.badge, els.size,
    button('undo', tr('editor.undo'), { content: '↶', class: 'sym' }),
    button('redo', tr('editor.redo'), { content: '↷', class: 'sym' }),
    button('delete', tr('editor.delete'), { content: icon('trash', 16), class: 'sym' }),
    button('zoomOut', '−'), els.zoom, button('zoomIn', '+'),
    button('keys', '?', { title: tr('editor.keys.title') }),
    h('div', { class: 'top-actions' }, ...topActions()));
  els.canvas = h('canvas', { class: 'view' });
  els.typingField = h('textarea', { class: 'typing', hidden: true, spellcheck: false, rows: 1 });
  els.empty = h('p', { class: 'empty' });
  els.stage = h('div', { class: 'stage' }, els.canvas, els.typingField, els.empty);
  els.tools = h('div', { class: 'tools', role: 'toolbar', 'data-arrows': '' },
    TOOLS.map((t) => button('tool', tr(`editor.tool.${t.name}`), { content: toolIcon(t),
      title: `${tr(`editor.tool.${t.name}`)} (${t.shortcut.toUpperCase()})`, attrs: { 'data-tool': t.name } })));
  els.options = h('div', { class: 'options' });
  els.bottom = h('footer', { class: 'bottom' }, els.tools, els.options);
  els.keys = h('div', { class: 'keys', hidden: true, role: 'dialog', 'aria-label': tr('editor.keys.title') });
  els.pop = h('div', { class: 'popover', hidden: true });
  // The popovers open below the top bar, however many rows it has.
  new ResizeObserver(() => document.documentElement.style.setProperty('--top-bar', `${els.top.offsetHeight}px`))
    .observe(els.top);
  replaceChildren(root, els.top, els.stage, els.bottom, els.keys, els.pop);
}

function renderTop() {
  if (!els.top) return;
  els.badge.hidden = !unsaved();
  els.size.textContent = ed.doc ? sizeText(outputSize(ed.doc)) : '';
  els.zoom.textContent = `${Math.round(ed.view.scale * 100)}%`;
  const q = (a) => els.top.querySelector(`[data-action="${a}"]`);
  q('undo').disabled = ed.undo.past.length === 0;
  q('redo').disabled = ed.undo.future.length === 0;
  q('delete').disabled = ed.selection.length === 0;
  q('redact').disabled = ed.redact.running || !ed.source;
  for (const a of ['copy', 'save', 'saveAs', 'pin', 'print']) q(a).disabled = !ed.source;
  q('removeBg').disabled = ed.removingBg || !ed.source;
  q('beautify').setAttribute('aria-pressed', String(!!ed.doc?.frame));
  q('expand').setAttribute('aria-pressed', String(!!ed.doc?.expand));
  q('torn').setAttribute('aria-pressed', String(!!ed.doc?.torn));
  for (const b of els.tools.querySelectorAll('button')) b.setAttribute('aria-pressed', String(b.dataset.tool === ed.tool));
  els.canvas.style.cursor = cursorFor(null);
}

function swatches(current) {
  return CHOICES.colors.map((c) => h('button', { type: 'button', class: 'swatch', 'data-action': 'set',
    'data-opt': 'color', 'data-value': c, 'aria-label': c, title: c, 'aria-pressed': String(current === c) },
  h('span', { class: 'dot' })));
}

function choiceRow(opt, values, current, label = (v) => String(v)) {
  return values.map((v) => {
    const [value, key] = Array.isArray(v) ? v : [v, null];
    return h('button', { type: 'button', 'data-action': 'set', 'data-opt': opt, 'data-value': String(value),
      'aria-pressed': String(current === value) }, key ? tr(key) : label(value));
  });
}

function toolOfShape(s) {
  return s.type === 'text' && s.tail ? 'callout' : s.type;
}

function renderOptions() {
  if (!els.options) return;
  const p = primary();
  const several = ed.selection.length > 1;
  const kind = p ? toolOfShape(p) : ed.tool;
  const st = ed.settings;
  const cur = {
    color: p?.color ?? st.color, width: p?.width ?? st.width, textSize: p?.size ?? st.textSize,
    fill: p?.fill ?? st.fill, rounded: p?.rounded ?? st.rounded, textBg: p?.bg ?? st.textBg,
    strength: p?.strength ?? st.strength, cell: p?.cell ?? st.cell, zoom: p?.zoom ?? st.zoom,
    glyph: p?.glyph ?? st.glyph, stampSize: p?.type === 'stamp' ? p.size : st.stampSize,
  };
  const tool = currentTool();
  const parts = [];
  if (tool.presets) {
    parts.push(...ed.presets.map((preset, i) => h('button', { type: 'button', 'data-action': 'preset',
      'data-index': String(i), title: tr('editor.preset.tip'), 'aria-pressed': String(ed.activePreset === i) },
    `${i + 1}`)));
    parts.push(h('span', { class: 'sep' }));
  }
  const list = several ? ['colors', 'widths'] : toolNamed(kind)?.options ?? [];
  for (const item of list) {
    if (item === 'colors') parts.push(...swatches(cur.color));
    if (item === 'widths') parts.push(...choiceRow('width', CHOICES.widths, cur.width, (v) => `${v}px`));
    if (item === 'textSizes') parts.push(...choiceRow('textSize', CHOICES.textSizes, cur.textSize));
    if (item === 'stepSizes') parts.push(...choiceRow('textSize', CHOICES.textSizes.slice(0, 4), cur.textSize));
    if (item === 'fill') parts.push(h('button', { type: 'button', 'data-action': 'toggle', 'data-opt': 'fill', 'aria-pressed': String(cur.fill) }, tr('editor.fill')));
    if (item === 'rounded') parts.push(h('button', { type: 'button', 'data-action': 'toggle', 'data-opt': 'rounded', 'aria-pressed': String(cur.rounded) }, tr('editor.rounded')));
    if (item === 'textBg') parts.push(h('button', { type: 'button', 'data-action': 'toggle', 'data-opt': 'textBg', 'aria-pressed': String(cur.textBg) }, tr('editor.textBg')));
    if (item === 'strengths') parts.push(...choiceRow('strength', CHOICES.strengths, cur.strength));
    if (item === 'cells') parts.push(...choiceRow('cell', CHOICES.cells, cur.cell, (v) => `${v} px`));
    if (item === 'zooms') parts.push(...choiceRow('zoom', CHOICES.zooms, cur.zoom, (v) => `${v}×`));
    if (item === 'glyphs') parts.push(...STAMP_GLYPHS.map((gl) => h('button', { type: 'button', 'data-action': 'set', 'data-opt': 'glyph', 'data-value': gl, 'aria-pressed': String(cur.glyph === gl) }, gl)));
    if (item === 'stampSizes') parts.push(...choiceRow('stampSize', CHOICES.stampSizes, cur.stampSize));
    parts.push(h('span', { class: 'sep' }));
  }
  if (tool.panel) parts.push(...tool.panel(host));
  if (several || (p && tool.selects)) {
    parts.push(h('span', { class: 'hint' }, several ? tr('editor.align.count', { n: ed.selection.length }) : tr('editor.align.toCanvas')));
    for (const a of ['left', 'hcenter', 'right', 'top', 'vcenter', 'bottom']) {
      parts.push(h('button', { type: 'button', 'data-action': 'align', 'data-value': a, title: tr(`editor.align.${a}`) }, tr(`editor.align.${a}`)));
    }
    if (ed.selection.length >= 3) {
      parts.push(h('button', { type: 'button', 'data-action': 'distribute', 'data-value': 'h' }, tr('editor.align.distH')));
      parts.push(h('button', { type: 'button', 'data-action': 'distribute', 'data-value': 'v' }, tr('editor.align.distV')));
    }
  }
  replaceChildren(els.options, parts);
  for (const sw of els.options.querySelectorAll('.swatch')) sw.style.background = sw.dataset.value;
}

// ---- settings and presets

const SHAPE_FIELD = { color: 'color', width: 'width', textSize: 'size', fill: 'fill', rounded: 'rounded',
  textBg: 'bg', strength: 'strength', cell: 'cell', zoom: 'zoom', glyph: 'glyph', stampSize: 'size' };

function setSetting(opt, value) {
  ed.settings[opt] = value;
  if (['color', 'width', 'textSize'].includes(opt)) ed.activePreset = null;
  const field = SHAPE_FIELD[opt];
  const targets = selectedShapes().filter((s) => {
    if (opt === 'stampSize') return primary()?.type === 'stamp' && s.type === 'stamp';
    if (opt === 'textSize') return s.type !== 'stamp' && s.size !== undefined;
    return s[field] !== undefined;
  });
  if (targets.length) {
    const ids = new Set(targets.map((s) => s.id));
    change((doc) => {
      doc.shapes = doc.shapes.map((s) => (ids.has(s.id) ? { ...s, [field]: value } : s));
    });
  } else {
    refresh();
  }
}

function storePresets() {
  try { localStorage.setItem(PRESETS_KEY, JSON.stringify(ed.presets)); } catch { /* skipped */ }
}

function applyPreset(i) {
  const p = ed.presets[i];
  ed.settings.color = p.color;
  ed.settings.width = nearestWidth(p.width);
  ed.settings.textSize = p.textSize;
  const sel = selectedShapes();
  if (sel.length) {
    const ids = new Set(sel.map((s) => s.id));
    change((doc) => {
      doc.shapes = doc.shapes.map((s) => {
        if (!ids.has(s.id)) return s;
        const n = { ...s, color: p.color, width: ed.settings.width };
        if (n.size !== undefined && n.type !== 'stamp') n.size = p.textSize;
        return n;
      });
    });
  } else {
    chooseTool(p.tool);
  }
  ed.activePreset = i;
  toast(tr('editor.preset.applied', { n: i + 1, tool: tr(`editor.tool.${p.tool}`) }));
  refresh();
}

function savePreset(i) {
  const style = styleToSave(primary(), ed.tool, ed.settings);
  if (!validPreset(style)) {
    toast(tr('editor.preset.notTool'), 'error');
    return;
  }
  ed.presets[i] = style;
  storePresets();
  ed.activePreset = i;
  toast(tr('editor.preset.saved', { n: i + 1, tool: tr(`editor.tool.${style.tool}`) }));
  refresh();
}

function chooseTool(name) {
  if (!toolNamed(name)?.selects) {
    finishTyping();
    ed.selection = [];
  }
  ed.tool = name;
  if (ed.view.fit) fit();
  refresh();
}

// ---- pointer

function cursorFor(point) {
  if (ed.space || ed.drag?.kind === 'pan') return 'grabbing';
  const sel = primary();
  const overHandle = !!(point && ed.doc && sel && ed.selection.length === 1 && handleAt(sel, point));
  return currentTool().cursor(host, point, overHandle);
}

function handleAt(s, p) {
  for (const [name, q] of handlesOf(s)) if (Math.hypot(q.x - p.x, q.y - p.y) <= screenTol(8)) return name;
  return null;
}

function newShape(type, extra) {
  const st = ed.settings;
  return { id: nextShapeId(ed.doc), type, color: st.color, width: st.width, ...extra };
}

function addShapes(shapes) {
  change((doc) => { doc.shapes.push(...shapes); });
  ed.selection = shapes.map((s) => s.id);
  refresh();
}

function onPointerDown(event) {
  if (!ed.doc || !ed.source) return;
  const tool = currentTool();
  if (ed.typing) {
    finishTyping();
    if (!tool.afterTyping) return;
  }
  closePopover();
  els.canvas.setPointerCapture?.(event.pointerId);
  const sp = stagePoint(event);
  const p = toWork(sp.x, sp.y);
  if (event.button === 1 || ed.space) {
    ed.drag = { kind: 'pan', sx: sp.x, sy: sp.y, vx: ed.view.x, vy: ed.view.y };
    return;
  }
  if (event.button !== 0) return;
  const sel = primary();
  // A handle of the one selected shape.
  if (sel && ed.selection.length === 1 && tool.handles) {
    const handle = handleAt(sel, p);
    if (handle) {
      ed.drag = { kind: 'handle', handle, id: sel.id, start: p, before: cloneDocument(ed.doc), moved: false };
      return;
    }
  }
  if (!tool.selects) {
    if (tool.movesSelection) {
      const hit = hitTest(ed.doc.shapes, p, screenTol(6));
      if (hit && ed.selection.includes(hit.id)) {
        startMove(p, sp, event.altKey);
        return;
      }
    }
    ed.selection = [];
  }
  const drag = tool.down(host, p, sp, event);
  if (drag) ed.drag = Object.assign(drag, { tool });
}

function startMove(p, sp, alt) {
  ed.drag = { kind: 'move', start: p, ss: sp, before: cloneDocument(ed.doc), moved: false, alt };
}

function snapMove(shapes, dx, dy) {
  ed.guides = [];
  const b = unionBounds(shapes);
  const moved = { x: b.x + dx, y: b.y + dy, w: b.w, h: b.h };
  const others = ed.drag.before.shapes.filter((s) => !ed.selection.includes(s.id)).map(shapeBounds);
  const ex = ed.doc.expand ?? { top: 0, left: 0, right: 0, bottom: 0 };
  const area = ed.doc.crop ?? { x: 0, y: 0, w: ed.doc.width, h: ed.doc.height };
  const canvasArea = { x: area.x - (ex.left | 0), y: area.y - (ex.top | 0), w: area.w + (ex.left | 0) + (ex.right | 0), h: area.h + (ex.top | 0) + (ex.bottom | 0) };
  const targets = [canvasArea, ...others];
  const tol = screenTol(6);
  let best = { x: null, y: null };
  for (const [axis, pos, size] of [['x', 'x', 'w'], ['y', 'y', 'h']]) {
    const mine = [moved[pos], moved[pos] + moved[size] / 2, moved[pos] + moved[size]];
    for (const t of targets) {
      for (const line of [t[pos], t[pos] + t[size] / 2, t[pos] + t[size]]) {
        for (const m of mine) {
          const d = line - m;
          if (Math.abs(d) <= tol && (best[axis] === null || Math.abs(d) < Math.abs(best[axis].d))) best[axis] = { d, at: line };
        }
      }
    }
  }
  if (best.x) ed.guides.push({ axis: 'x', at: best.x.at });
  if (best.y) ed.guides.push({ axis: 'y', at: best.y.at });
  return { dx: dx + (best.x?.d ?? 0), dy: dy + (best.y?.d ?? 0) };
}

function onPointerMove(event) {
  const sp = stagePoint(event);
  const p = ed.doc ? toWork(sp.x, sp.y) : null;
  const d = ed.drag;
  if (!d) {
    if (p) els.canvas.style.cursor = cursorFor(p);
    return;
  }
  if (d.kind === 'pan') {
    ed.view.x = d.vx + sp.x - d.sx;
    ed.view.y = d.vy + sp.y - d.sy;
    ed.view.fit = false;
  } else if (d.kind === 'move') {
    if (!d.moved && Math.hypot(sp.x - d.ss.x, sp.y - d.ss.y) < 2) return;
    d.moved = true;
    let dx = p.x - d.start.x;
    let dy = p.y - d.start.y;
    const ids = new Set(ed.selection);
    const originals = d.before.shapes.filter((s) => ids.has(s.id));
    if (!event.altKey) ({ dx, dy } = snapMove(originals, dx, dy));
    else ed.guides = [];
    ed.doc.shapes = d.before.shapes.map((s) => (ids.has(s.id) ? moveShape(s, dx, dy) : s));
  } else if (d.kind === 'handle') {
    d.moved = true;
    ed.doc.shapes = d.before.shapes.map((s) => (s.id === d.id ? dragHandle(s, d.handle, p, event.shiftKey) : s));
  } else if (d.tool) {
    d.tool.move(host, d, p, sp, event);
  }
  redraw();
}

function dragHandle(s, handle, p, shift) {
  if (handle === 'a' || handle === 'b') {
    const other = handle === 'a' ? s.b : s.a;
    return { ...s, [handle]: shift ? snapAngle(other, p) : p };
  }
  if (handle === 'tail') return { ...s, tail: p };
  const { x, y, w, h } = s.box;
  const fixed = { tl: { x: x + w, y: y + h }, tr: { x, y: y + h }, bl: { x: x + w, y }, br: { x, y } }[handle];
  const box = dragBox(fixed, p, s.type === 'magnify');
  return { ...s, box: { ...box, w: Math.max(1, box.w), h: Math.max(1, box.h) } };
}

function onPointerUp() {
  const d = ed.drag;
  if (!d) return;
  ed.drag = null;
  ed.guides = [];
  if (d.kind === 'move' || d.kind === 'handle') {
    if (d.moved) {
      const moved = ed.doc;
      ed.doc = d.before;
      ed.undo.take(ed.doc);
      ed.doc = moved;
      counted();
    }
  } else if (d.tool) {
    d.tool.up(host, d);
  }
  refresh();
}

function onWheel(event) {
  if (!ed.doc) return;
  event.preventDefault();
  if (event.ctrlKey || event.metaKey) {
    zoomAt(Math.exp(-0.0015 * event.deltaY), stagePoint(event));
    return;
  }
  if (event.shiftKey) ed.view.x -= event.deltaY;
  else {
    ed.view.x -= event.deltaX;
    ed.view.y -= event.deltaY;
  }
  ed.view.fit = false;
  redraw();
}

// ---- text

function startTyping(shape, at = null, callout = false, tail = null) {
  const st = ed.settings;
  const t = shape ?? { id: null, type: 'text', color: st.color, width: 2, at, text: '', size: st.textSize,
    bg: callout ? true : st.textBg, ...(callout ? { tail } : {}) };
  ed.typing = { id: shape?.id ?? null, shape: t, original: shape?.text ?? '' };
  const field = els.typingField;
  field.value = t.text;
  field.hidden = false;
  placeTyping();
  field.focus();
  redraw();
}

/** Whether a point of the working image lies on the picture shown (canvas and frame included). */
function onPicture(p) {
  const { origin, content } = ed.view;
  return p.x >= -origin.x && p.y >= -origin.y
    && p.x < content.w - origin.x && p.y < content.h - origin.y;
}

// A new text is kept inside the picture as it grows: typed near the bottom or the right edge, it
// moves up or left rather than running off the picture and out of the window.
function keepNewTextInside(t, lines) {
  const { origin, content } = ed.view;
  const width = Math.max(2, ...lines.map((l) => l.length + 1)) * t.size * 0.62;
  const height = lines.length * 1.25 * t.size;
  const x = Math.max(-origin.x, Math.min(t.at.x, content.w - origin.x - width));
  const y = Math.max(-origin.y, Math.min(t.at.y, content.h - origin.y - height));
  if (x !== t.at.x || y !== t.at.y) t.at = { x, y };
}

function placeTyping() {
  if (!ed.typing) return;
  const t = ed.typing.shape;
  const v = ed.view;
  const field = els.typingField;
  if (ed.typing.id === null) keepNewTextInside(t, field.value.split('\n'));
  const size = t.size * v.scale;
  field.style.left = `${v.x + (t.at.x + v.origin.x) * v.scale}px`;
  field.style.top = `${v.y + (t.at.y + v.origin.y) * v.scale}px`;
  field.style.fontSize = `${size}px`;
  field.style.color = t.color;
  const lines = field.value.split('\n');
  field.style.width = `${Math.max(2, ...lines.map((l) => l.length + 1)) * size * 0.62}px`;
  field.style.height = `${lines.length * 1.25 * size + 4}px`;
}

function finishTyping() {
  const typing = ed.typing;
  if (!typing) return;
  ed.typing = null;
  const field = els.typingField;
  const text = field.value.replace(/\s+$/, '');
  field.hidden = true;
  field.blur();
  if (typing.id !== null) {
    if (text === typing.original) {
      redraw();
      return;
    }
    if (text === '') change((doc) => { doc.shapes = doc.shapes.filter((s) => s.id !== typing.id); });
    else change((doc) => { doc.shapes = doc.shapes.map((s) => (s.id === typing.id ? { ...s, text } : s)); });
    return;
  }
  if (text === '') {
    redraw();
    return;
  }
  addShapes([{ ...typing.shape, id: nextShapeId(ed.doc), text }]);
}

// ---- actions

function undo() {
  if (ed.drag) return;
  const prev = ed.undo.undo(ed.doc);
  if (!prev) return;
  ed.doc = prev;
  counted();
}

function redo() {
  if (ed.drag) return;
  const next = ed.undo.redo(ed.doc);
  if (!next) return;
  ed.doc = next;
  counted();
}

function deleteSelection() {
  if (!ed.selection.length) return;
  const ids = new Set(ed.selection);
  change((doc) => { doc.shapes = doc.shapes.filter((s) => !ids.has(s.id)); });
  ed.selection = [];
  refresh();
}

function copyShapes() {
  const shapes = selectedShapes().slice(0, 200);
  try { localStorage.setItem(CLIPBOARD_KEY, clipboardText(shapes)); } catch { /* skipped */ }
  toast(tr('editor.clip.copied', { n: shapes.length }));
}

function pasteFrom(shapes) {
  const area = ed.doc.crop ?? { x: 0, y: 0, w: ed.doc.width, h: ed.doc.height };
  const pasted = pasteShapes(ed.doc, shapes, area);
  if (!pasted) {
    toast(tr('editor.clip.empty'), 'error');
    return;
  }
  ed.undo.take(ed.doc);
  ed.doc = pasted.doc;
  ed.tool = 'select';
  ed.selection = pasted.ids;
  counted();
  toast(tr('editor.clip.pasted', { n: pasted.ids.length }));
}

function paste() {
  let text = null;
  try { text = localStorage.getItem(CLIPBOARD_KEY); } catch { text = null; }
  pasteFrom(clipboardShapes(text));
}

function duplicate() {
  if (ed.selection.length) pasteFrom(selectedShapes());
}

function selectAll() {
  ed.tool = 'select';
  ed.selection = ed.doc.shapes.map((s) => s.id);
  refresh();
}

function nudge(dx, dy) {
  if (!ed.selection.length) return;
  const now = performance.now();
  const ids = new Set(ed.selection);
  if (now - ed.nudgeAt >= NUDGE_MS) ed.undo.take(ed.doc);
  ed.nudgeAt = now;
  ed.doc = cloneDocument(ed.doc);
  ed.doc.shapes = ed.doc.shapes.map((s) => (ids.has(s.id) ? moveShape(s, dx, dy) : s));
  counted();
}

function align(how) {
  const sel = selectedShapes();
  if (!sel.length) return;
  const to = sel.length === 1 ? (ed.doc.crop ?? { x: 0, y: 0, w: ed.doc.width, h: ed.doc.height }) : unionBounds(sel);
  const moved = new Map(alignShapes(sel, to, how).map((s) => [s.id, s]));
  change((doc) => { doc.shapes = doc.shapes.map((s) => moved.get(s.id) ?? s); });
}

function distribute(horizontal) {
  const sel = selectedShapes();
  if (sel.length < 3) return;
  const moved = new Map(distributeShapes(sel, horizontal).map((s) => [s.id, s]));
  change((doc) => { doc.shapes = doc.shapes.map((s) => moved.get(s.id) ?? s); });
}

function toggleTorn() {
  const next = { undefined: 'bottom', bottom: 'all', all: undefined }[String(ed.doc.torn)];
  change((doc) => {
    if (next) doc.torn = next;
    else delete doc.torn;
  });
  const state = next === 'bottom' ? tr('editor.tornBottom') : next === 'all' ? tr('editor.tornAll') : tr('common.off');
  toast(`${tr('editor.torn')}: ${state}`);
}

// ---- popovers: frame and canvas

function closePopover() {
  ed.popover = null;
  els.pop.hidden = true;
  replaceChildren(els.pop);
}

function openPopover(kind) {
  if (ed.popover === kind) {
    closePopover();
    return;
  }
  ed.popover = kind;
  if (kind === 'beautify' && !ed.doc.frame) change((doc) => { doc.frame = { ...DEFAULT_FRAME }; });
  renderPopover();
}

function renderPopover() {
  const kind = ed.popover;
  if (!kind) return;
  const parts = [];
  if (kind === 'beautify') {
    const f = ed.doc.frame;
    parts.push(h('div', { class: 'row' }, h('span', {}, tr('editor.background')),
      h('button', { type: 'button', 'data-action': 'frameBg', 'data-value': 'none', 'aria-pressed': String(!f) }, tr('editor.bgNone')),
      FRAME_GRADIENTS.map((_, i) => h('button', { type: 'button', class: 'swatch', 'data-action': 'frameBg',
        'data-value': String(i), 'aria-pressed': String(f?.bg === i), 'aria-label': `${tr('editor.background')} ${i + 1}` }))));
    parts.push(h('div', { class: 'row' }, h('span', {}, tr('editor.padding')),
      ['S', 'M', 'L'].map((n, i) => h('button', { type: 'button', 'data-action': 'framePad', 'data-value': String(i),
        'aria-pressed': String(f?.pad === i), disabled: !f }, tr(`editor.pad${n}`)))));
    parts.push(h('div', { class: 'row' },
      h('button', { type: 'button', 'data-action': 'frameFlag', 'data-value': 'rounded', 'aria-pressed': String(!!f?.rounded), disabled: !f }, tr('editor.corners')),
      h('button', { type: 'button', 'data-action': 'frameFlag', 'data-value': 'shadow', 'aria-pressed': String(!!f?.shadow), disabled: !f }, tr('editor.shadow'))));
  } else if (kind === 'expand') {
    const e = ed.doc.expand ?? { top: 0, right: 0, bottom: 0, left: 0, color: ed.canvasColor };
    parts.push(h('div', { class: 'row' }, h('span', {}, tr('editor.expand.all')),
      [0, 16, 32, 64, 128].map((n) => h('button', { type: 'button', 'data-action': 'expandAll', 'data-value': String(n) },
        n === 0 ? tr('common.off') : String(n)))));
    parts.push(h('div', { class: 'row' }, ['top', 'right', 'bottom', 'left'].map((side) => h('label', {},
      `${tr(`editor.expand.${side}`)} `, h('input', { type: 'number', min: 0, max: 4096, 'data-field': `expand-${side}`, value: String(e[side]) })))));
    const colors = ['transparent', '#FFFFFF', '#000000', '#F4F4F5', '#EF4444', '#F59E0B', '#22C55E', '#3B82F6', '#A855F7', '#111827'];
    parts.push(h('div', { class: 'row' }, h('span', {}, tr('editor.expand.color')),
      colors.map((c) => h('button', { type: 'button', class: 'swatch', 'data-action': 'expandColor', 'data-value': c,
        'aria-label': c === 'transparent' ? tr('editor.expand.transparent') : c, 'aria-pressed': String(e.color === c) })),
      h('input', { type: 'color', 'data-field': 'expand-color', 'aria-label': tr('editor.expand.custom'), value: /^#/.test(e.color) ? e.color.toLowerCase() : '#ffffff' })));
  }
  replaceChildren(els.pop, parts);
  els.pop.hidden = false;
  for (const sw of els.pop.querySelectorAll('.swatch')) {
    const v = sw.dataset.value;
    if (sw.dataset.action === 'frameBg') {
      const [a, b] = FRAME_GRADIENTS[Number(v)];
      sw.style.background = `linear-gradient(135deg, ${a}, ${b})`;
    } else if (v === 'transparent') {
      sw.style.background = 'repeating-conic-gradient(#D4D4D8 0 25%, #FFFFFF 0 50%) 0 0 / 8px 8px';
    } else {
      sw.style.background = v;
    }
  }
}

function setExpand(patch) {
  const cur = ed.doc.expand ?? { top: 0, right: 0, bottom: 0, left: 0, color: ed.canvasColor };
  const next = { ...cur, ...patch };
  if (patch.color) {
    ed.canvasColor = patch.color;
    if (next.top + next.right + next.bottom + next.left === 0) Object.assign(next, { top: 32, right: 32, bottom: 32, left: 32 });
  }
  change((doc) => {
    if (next.top + next.right + next.bottom + next.left === 0) delete doc.expand;
    else doc.expand = next;
  });
  renderPopover();
  if (ed.view.fit) fit();
}

function setFrame(mutate) {
  change((doc) => { mutate(doc); });
  renderPopover();
  if (ed.view.fit) fit();
}

// ---- watermark

// The watermark module, loaded on first use.
let wmModule = null;
const watermarkModule = async () => {
  wmModule ??= await import('../core/watermark.js');
  return wmModule;
};

// The form over the document's watermark: its module panel and the open undo step of the field
// being edited (typing or dragging a slider amends one step until the field's value is committed).
const wmForm = { panel: null, step: null };

function watermarkOptions() {
  return wmModule ? wmModule.normalizeOptions(ed.boot?.config?.watermark) : { presets: [], autoPreset: '' };
}

let wmOpening = false;
async function openWatermark() {
  if (ed.popover === 'watermark') {
    closePopover();
    return;
  }
  if (wmOpening) return;
  wmOpening = true;
  let wm;
  try {
    wm = await watermarkModule();
    // The presets may have changed in the main window meanwhile.
    const boot = await commands.getBootstrap().catch(() => null);
    if (boot?.config) ed.boot = boot;
  } finally {
    wmOpening = false;
  }
  if (!ed.doc) return;
  if (!ed.doc.watermark) {
    const { presets, autoPreset } = watermarkOptions();
    const chosen = presets.find((p) => p.id === autoPreset) ?? presets[0];
    const spec = wm.normalizeSpec(chosen?.spec ?? { ...wm.DEFAULT_SPEC, text: tr('watermark.defaultText') });
    change((doc) => { doc.watermark = spec; });
  }
  ed.popover = 'watermark';
  renderWatermarkForm();
}

function renderWatermarkForm() {
  const wm = wmModule;
  if (!wm || ed.popover !== 'watermark' || !ed.doc?.watermark) {
    if (ed.popover === 'watermark') closePopover();
    return;
  }
  const { presets } = watermarkOptions();
  wmForm.step = null;
  wmForm.panel = wm.createPanel({
    spec: ed.doc.watermark, commands, tr, toast,
    openDialog: (options) => openDialog(options),
    onChange: watermarkInput,
  });
  // The panel gives its own normalised copy; the document takes it without a step of its own.
  if (JSON.stringify(wmForm.panel.spec()) !== JSON.stringify(ed.doc.watermark)) watermarkInput(wmForm.panel.spec());
  else ed.doc.watermark = wmForm.panel.spec();
  wmForm.panel.root.addEventListener('change', () => { wmForm.step = null; });
  const choose = h('select', { 'data-field': 'wm-preset', 'aria-label': tr('watermark.applyPreset'),
    disabled: presets.length === 0 },
  h('option', { value: '', selected: true }, tr('watermark.choosePreset')),
  presets.map((p) => h('option', { value: p.id }, p.name || wm.displayName(p.spec, tr))));
  replaceChildren(els.pop, h('div', { class: 'wm-form' },
    h('div', { class: 'row' }, h('strong', {}, tr('watermark.title')), choose,
      button('wmSave', tr('watermark.savePreset')), button('wmRemove', tr('watermark.remove'))),
    wmForm.panel.root,
    h('p', { class: 'note' }, tr('watermark.editorNote'))));
  els.pop.hidden = false;
}

/** Every value the form changes: one undo step per field edit, redrawn at once. */
function watermarkInput(spec) {
  if (!ed.doc) return;
  const field = document.activeElement;
  const amend = wmForm.step && wmForm.step === field && isField(field);
  if (amend) {
    ed.doc = { ...ed.doc, watermark: spec };
    renderTop();
    redraw();
    return;
  }
  change((doc) => { doc.watermark = spec; });
  wmForm.step = isField(field) && els.pop.contains(field) ? field : null;
}

function applyWatermarkPreset(id) {
  const preset = watermarkOptions().presets.find((p) => p.id === id);
  if (!preset) {
    toast(tr('watermark.presetMissing'), 'error');
    return;
  }
  change((doc) => { doc.watermark = wmModule.normalizeSpec(preset.spec); });
  renderWatermarkForm();
}

function removeWatermark() {
  if (ed.doc?.watermark) change((doc) => { delete doc.watermark; });
  closePopover();
}

// A preset of the current mark, written into the settings as they are now.
async function saveWatermarkPreset() {
  const wm = await watermarkModule();
  const spec = ed.doc?.watermark;
  if (!spec) return;
  try {
    const boot = await commands.getBootstrap();
    const config = structuredClone(boot?.config ?? {});
    const options = wm.normalizeOptions(config.watermark);
    if (options.presets.length >= wm.MAX_PRESETS) {
      toast(tr('watermark.presetLimit'), 'error');
      return;
    }
    options.presets.push({ id: wm.newPresetId(options.presets), name: wm.presetName(wm.displayName(spec, tr)),
      spec: wm.normalizeSpec(spec) });
    config.watermark = { ...config.watermark, ...options };
    const payload = await commands.saveConfig({ config });
    ed.boot = payload?.config ? payload : { ...boot, config };
    toast(tr('watermark.presetSaved'));
    renderWatermarkForm();
  } catch (error) {
    toast(typeof error === 'string' && hasKey(error) ? tr(error) : tr('error.config'), 'error');
  }
}

// ---- export

async function renderExport() {
  const out = outputSize(ed.doc);
  const layer = ed.doc.watermark ? await requestLayer(commands, ed.doc.watermark, out.w, out.h) : null;
  return composeExport(ed.doc, ed.source, { layer }).canvas;
}

async function exportAs(action) {
  if (ed.exporting || !ed.source) return;
  ed.exporting = true;
  try {
    finishTyping();
    const headers = { 'x-zv-action': action };
    if (action === 'saveAs') {
      const options = captureSaveOptions(0, ed.boot?.config?.output?.image?.format ?? 'png');
      const ext = options.filters[0].extensions[0];
      const path = await saveDialog({ ...options, title: tr('editor.saveTitle'),
        defaultPath: inFolder(ed.boot?.saveDir, `Zarvelle_edited.${ext}`) });
      if (!path) return;
      headers['x-zv-path'] = path;
    }
    const png = await exportPng(await renderExport());
    if (!png) {
      toast(tr('error.encode'), 'error');
      return;
    }
    const record = ed.changes > 0 && ed.recordedAt !== ed.changes;
    if (record) headers['x-zv-history'] = '1';
    else if (ed.editedId !== null) headers['x-zv-history-id'] = String(ed.editedId);
    const at = ed.changes;
    const answer = await commands.editorExport(png, headers);
    if (record) {
      ed.recordedAt = at;
      if (answer?.historyId !== null && answer?.historyId !== undefined) ed.editedId = answer.historyId;
      if (answer?.historyId != null && ed.request.base != null) {
        await commands.historySetEdit({ id: answer.historyId, base: ed.request.base, doc: serialise(ed.doc) })
          .catch(() => null);
      }
    }
    ed.exportedAt = at;
    renderTop();
    if (action === 'copy') toast(tr('preview.copied'));
    else if (action === 'pin') toast(tr('history.pinned'));
    else toast(tr('preview.savedTo', { name: answer?.savedName ?? '' }));
  } catch (error) {
    toast(typeof error === 'string' && hasKey(error) ? tr(error) : tr('error.unknown'), 'error');
  } finally {
    ed.exporting = false;
  }
}

// ---- background removal

// The image of the document and its crop alone (no torn edge, canvas, frame or watermark) goes to
// the background-removal module, which asks, downloads, cuts out and shows the result.
async function removeBackgroundOfImage() {
  if (ed.removingBg || !ed.source) return;
  ed.removingBg = true;
  renderTop();
  try {
    finishTyping();
    const canvas = croppedImage(ed.doc, ed.source);
    const png = await exportPng(canvas);
    if (!png) {
      toast(tr('matting.failed'), 'error');
      return;
    }
    const { removeBackground } = await import('../main/modules/matting.js');
    await removeBackground(png, canvas.width, canvas.height, { commands, listen, tr, toast, images });
  } catch {
    toast(tr('matting.failed'), 'error');
  } finally {
    ed.removingBg = false;
    renderTop();
  }
}

async function print() {
  finishTyping();
  const canvas = await renderExport();
  const url = canvas.toDataURL('image/png');
  const frame = h('iframe', { title: tr('common.print') });
  frame.style.position = 'fixed';
  frame.style.width = '0';
  frame.style.height = '0';
  frame.style.border = '0';
  document.body.appendChild(frame);
  const doc = frame.contentDocument;
  const img = doc.createElement('img');
  img.src = url;
  img.style.maxWidth = '100%';
  doc.body.appendChild(img);
  img.onload = () => {
    frame.contentWindow.print();
    setTimeout(() => frame.remove(), 1000);
  };
}

// ---- automatic redaction

const COVER_TYPES = ['blur', 'pixelate'];

function covered(box) {
  return ed.doc.shapes.some((s) => COVER_TYPES.includes(s.type) && s.box.x <= box.x && s.box.y <= box.y
    && s.box.x + s.box.w >= box.x + box.w && s.box.y + s.box.h >= box.y + box.h);
}

async function autoRedact() {
  if (ed.redact.running) {
    ed.redact.again = true;
    return;
  }
  ed.redact.running = true;
  renderTop();
  const generation = ed.generation;
  toast(tr('redact.working'));
  try {
    const { capture, base } = ed.request;
    const textRequest = capture !== null ? commands.ocrCapture({ id: capture })
      : base !== null ? commands.ocrHistory({ id: base, force: true }) : Promise.resolve(null);
    const faceRequest = capture !== null || base !== null
      ? commands.facesDetect(capture !== null ? { capture } : { history: base }) : Promise.resolve([]);
    const [text, faces] = await Promise.allSettled([textRequest, faceRequest]);
    const textFailed = text.status === 'rejected' || !!text.value?.textFailed;
    const facesFailed = faces.status === 'rejected';
    if (textFailed && facesFailed) {
      const key = text.status === 'rejected' ? text.reason : null;
      toast(typeof key === 'string' && hasKey(key) ? tr(key) : tr('ocr.failed'), 'error');
      return;
    }
    if (generation !== ed.generation) return;
    // The program finds the personal data in the lines and gives each face its cover.
    const lines = textFailed ? [] : linesForFinder(text.value?.lines);
    const faceBoxes = facesFailed ? [] : boxesForFinder(Array.isArray(faces.value) ? faces.value : faces.value?.faces);
    let finds = [];
    try {
      if (lines.length > 0 || faceBoxes.length > 0) finds = await commands.redactFind({ lines, faces: faceBoxes });
    } catch (key) {
      toast(typeof key === 'string' && hasKey(key) ? tr(key) : tr('ocr.failed'), 'error');
      return;
    }
    if (generation !== ed.generation) return;
    const found = finds.map(({ kind, x, y, w, h }) => ({ kind, box: { x, y, w, h } }));
    const note = textFailed ? 'redact.textUnchecked' : facesFailed ? 'redact.facesUnchecked' : null;
    const boxes = found.map((f) => ({ kind: f.kind, box: mapBox(f.box, ed.doc.cuts) }))
      .filter((f) => f.box && !covered(f.box));
    if (boxes.length === 0) {
      if (note) toast(tr(note), 'error');
      else toast(tr(found.length ? 'redact.already' : 'redact.none'));
      return;
    }
    let id = nextShapeId(ed.doc);
    const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
    const shapes = boxes.map(({ kind, box }) => ({ id: id++, type: 'pixelate', color: '#000000', width: 2, box,
      cell: kind === 'face' ? clamp(Math.round(box.w / 6), 10, 40) : clamp(Math.round(box.h / 2.5), 6, 24) }));
    change((doc) => { doc.shapes.push(...shapes); });
    const counts = new Map();
    for (const b of boxes) counts.set(b.kind, (counts.get(b.kind) ?? 0) + 1);
    const detail = [...counts].map(([k, n]) => `${tr(KIND_KEYS[k])} ${n}`).join(', ');
    const message = tr('redact.done', { n: boxes.length, detail });
    toast(note ? `${message} · ${tr(note)}` : message, note ? 'error' : 'ok');
  } finally {
    ed.redact.running = false;
    renderTop();
    if (ed.redact.again) {
      ed.redact.again = false;
      if (ed.autoRedact) autoRedact();
    }
  }
}

// ---- loading

function parseQuery(text) {
  const q = new URLSearchParams(String(text ?? '').replace(/^\?/, ''));
  const num = (v) => (v !== null && /^-?\d+$/.test(v) ? Number(v) : null);
  let seams = null;
  const m = /^([vh]):(\d+(?:,\d+)*)$/.exec(q.get('seams') ?? '');
  if (m) seams = { axis: m[1], positions: m[2].split(',').map(Number).slice(0, 20) };
  return { capture: num(q.get('capture')), history: num(q.get('history')), seams };
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image'));
    img.src = src;
  });
}

async function load(query) {
  ed.generation += 1;
  const generation = ed.generation;
  const { capture, history, seams } = parseQuery(query);
  let base = null;
  let stored = null;
  if (history !== null) {
    const state = await commands.historyEditState({ id: history }).catch(() => null);
    if (state && state.base !== undefined && state.base !== null) {
      base = state.base;
      stored = state.doc ?? null;
    } else {
      base = history;
    }
  } else if (capture !== null) {
    const info = await commands.getCapture({ id: capture }).catch(() => null);
    base = info?.historyId ?? info?.duplicateOf ?? null;
  }
  const src = capture !== null ? images.capture(capture) : base !== null ? images.historyImage(base) : null;
  let img = null;
  if (src) img = await loadImage(src).catch(() => null);
  if (generation !== ed.generation) return;
  finishTyping();
  ed.request = { capture, history, base, seams };
  if (!img) {
    ed.source = null;
    ed.doc = null;
    els.empty.hidden = false;
    els.empty.textContent = tr('editor.loadFailed');
    toast(tr('editor.loadFailed'), 'error');
    ed.loadedGeneration = generation;
    refresh();
    return;
  }
  ed.source = img;
  els.empty.hidden = true;
  ed.doc = newDocument(img.naturalWidth, img.naturalHeight);
  const read = stored ? readDocument(stored, img.naturalWidth, img.naturalHeight) : null;
  if (read) {
    ed.doc = read;
    toast(tr('editor.resumed'));
  }
  ed.undo.clear();
  ed.selection = [];
  ed.changes = 0;
  ed.exportedAt = 0;
  ed.recordedAt = null;
  ed.editedId = null;
  ed.loaded = true;
  ed.loadedGeneration = generation;
  fit();
  refresh();
  if (ed.autoRedact && !read) autoRedact();
  if (seams) {
    ed.tool = 'cut';
    ed.view.scale = 1;
    ed.view.fit = false;
    const stage = stageSize();
    const first = seams.positions[0] ?? 0;
    if (seams.axis === 'v') {
      ed.view.x = (stage.w - ed.doc.width) / 2;
      ed.view.y = stage.h / 2 - first;
    } else {
      ed.view.x = stage.w / 2 - first;
      ed.view.y = (stage.h - ed.doc.height) / 2;
    }
    refresh();
    toast(tr('scroll.fixSeamsHint'));
  }
}

// The question about unsaved changes, as a modal panel of the page: true when the user discards.
let asking = null;
function confirmDiscard() {
  if (!unsaved()) return Promise.resolve(true);
  if (asking) return asking;
  asking = new Promise((resolve) => {
    const done = (answer) => {
      panel.remove();
      document.removeEventListener('keydown', onKey, true);
      asking = null;
      resolve(answer);
    };
    const onKey = (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      done(false);
    };
    const cancel = h('button', { type: 'button', 'data-answer': 'keep' }, tr('common.cancel'));
    const discard = h('button', { type: 'button', class: 'primary', 'data-answer': 'discard' }, tr('common.ok'));
    cancel.addEventListener('click', () => done(false));
    discard.addEventListener('click', () => done(true));
    const panel = h('div', { class: 'ask-backdrop' }, h('div', { class: 'ask', role: 'alertdialog',
      'aria-modal': 'true', 'aria-label': tr('editor.title') }, h('p', {}, tr('editor.unsaved')),
    h('div', { class: 'row' }, cancel, discard)));
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(panel);
  });
  return asking;
}

// The user asked to close the window: it closes once nothing unsaved is lost or they agree.
async function closeAsked() {
  if (await confirmDiscard()) currentWindow().destroy().catch(() => null);
}

async function onOpenEvent(payload) {
  if (!(await confirmDiscard())) return;
  const boot = await commands.getBootstrap().catch(() => null);
  if (boot) {
    ed.boot = boot;
    ed.autoRedact = !!boot?.config?.privacy?.autoRedactInEditor;
  }
  await load(payload);
}

// ---- keyboard

const isField = (el) => el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement;

function onKeyDown(event) {
  if (asking) return;
  if (ed.typing) {
    if (event.key === 'Escape' || (event.key === 'Enter' && (event.ctrlKey || event.metaKey))) {
      event.preventDefault();
      finishTyping();
    } else {
      requestAnimationFrame(placeTyping);
    }
    return;
  }
  // What is typed in the watermark form stays there.
  if (event.target?.closest?.('.wm-form')) return;
  if (event.target?.closest?.('.popover') && isField(event.target)) {
    if (event.key === 'Enter') event.target.blur();
    return;
  }
  if (isField(event.target)) {
    if (event.key === 'Enter') event.target.blur();
    return;
  }
  if (!ed.doc) return;
  if (currentTool().key(host, event)) {
    event.preventDefault();
    return;
  }
  const ctrl = event.ctrlKey || event.metaKey;
  const key = event.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;
  const digit = /^Digit([1-5])$/.exec(event.code) ?? /^Numpad([1-5])$/.exec(event.code);
  let handled = true;
  if (ctrl && lower === 'z' && !event.shiftKey) undo();
  else if (ctrl && ((lower === 'z' && event.shiftKey) || lower === 'y')) redo();
  else if (ctrl && lower === 'c') exportAs('copy');
  else if (ctrl && lower === 'v') paste();
  else if (ctrl && lower === 'd') duplicate();
  else if (ctrl && lower === 'a') selectAll();
  else if (ctrl && lower === 's') {
    if (!event.repeat) exportAs(event.shiftKey ? 'saveAs' : 'save');
  } else if (ctrl && lower === 'p') print();
  else if (ctrl) handled = false;
  else if (digit && !event.altKey) {
    const i = Number(digit[1]) - 1;
    if (event.shiftKey) savePreset(i);
    else applyPreset(i);
  } else if (key === 'Delete' || key === 'Backspace') deleteSelection();
  else if (key === 'Escape') {
    if (ed.keysOpen) toggleKeys();
    else if (ed.drag) {
      if (ed.drag.before?.shapes) ed.doc = ed.drag.before;
      ed.drag = null;
      ed.guides = [];
      redraw();
    } else {
      ed.selection = [];
      closePopover();
      refresh();
    }
  } else if (key === '?') toggleKeys();
  else if (event.code === 'Digit0' || key === '0' || key === ')') {
    if (event.shiftKey) {
      const s = stageSize();
      zoomAt(1 / ed.view.scale, { x: s.w / 2, y: s.h / 2 });
    } else fit();
  } else if (key === '+' || key === '=') zoomCentre(1.25);
  else if (key === '-') zoomCentre(0.8);
  else if (key.startsWith('Arrow')) {
    const step = event.shiftKey ? 10 : 1;
    nudge(key === 'ArrowLeft' ? -step : key === 'ArrowRight' ? step : 0, key === 'ArrowUp' ? -step : key === 'ArrowDown' ? step : 0);
  } else if (key === ' ') {
    ed.space = true;
    els.canvas.style.cursor = 'grabbing';
  } else {
    const tool = TOOLS.find((t) => t.shortcut === lower && !event.altKey);
    if (tool) chooseTool(tool.name);
    else handled = false;
  }
  if (handled) event.preventDefault();
}

function onKeyUp(event) {
  if (event.key === ' ') {
    ed.space = false;
    els.canvas.style.cursor = cursorFor(null);
  }
}

const KEY_GROUPS = [
  ['editor.keys.groupTools', [['V', 'editor.tool.select'], ['A · L · R · O', 'editor.keys.shapes'],
    ['P · H · G', 'editor.keys.draw'], ['T · K', 'editor.keys.textCallout'], ['B · X', 'editor.keys.redact'],
    ['N · J', 'editor.keys.stepStamp'], ['S · M', 'editor.keys.spotMagnify'], ['C · U', 'editor.keys.cropCut']]],
  ['editor.keys.groupPresets', [['1 – 5', 'editor.keys.presetApply'], ['Shift + 1 – 5', 'editor.keys.presetSave']]],
  ['editor.keys.groupObjects', [['Shift + click', 'editor.keys.multiSelect'], ['Ctrl + A', 'editor.keys.selectAll'],
    ['arrows', 'editor.keys.nudge'], ['Shift + arrows', 'editor.keys.nudge10'], ['Alt + drag', 'editor.keys.noSnap'],
    ['Ctrl + C / Ctrl + V', 'editor.keys.copyPaste'], ['Ctrl + D', 'editor.keys.duplicate'], ['Delete', 'editor.keys.delete']]],
  ['editor.keys.groupView', [['0', 'editor.keys.fit'], ['Shift + 0', 'editor.keys.actual'], ['+ / −', 'editor.keys.zoom'],
    ['Space + drag', 'editor.keys.pan'], ['Ctrl + Z / Ctrl + Y', 'editor.keys.undoRedo'], ['Ctrl + C', 'editor.keys.copyImage'],
    ['Ctrl + S', 'preview.save'], ['?', 'editor.keys.toggle']]],
];

// The sheet's key names as the desktop writes them ("Strg + A" in German).
const namedKeys = (keys) => keys.replace(/\b(Ctrl|Shift|Alt|Space|Delete)\b/g, (k) => keyLabel(k));

function toggleKeys() {
  ed.keysOpen = !ed.keysOpen;
  if (ed.keysOpen) {
    replaceChildren(els.keys, KEY_GROUPS.map(([title, rows]) => h('section', {}, h('h2', {}, tr(title)),
      h('dl', {}, rows.map(([keys, label]) => [h('dt', {}, namedKeys(keys)), h('dd', {}, tr(label))])))),
    h('p', { class: 'footer' }, tr('editor.keys.footer')));
  }
  els.keys.hidden = !ed.keysOpen;
}

// ---- clicks

function onClick(event) {
  const el = event.target.closest('[data-action]');
  if (!el || el.disabled) return;
  const v = el.dataset.value;
  switch (el.dataset.action) {
    case 'undo': undo(); break;
    case 'redo': redo(); break;
    case 'delete': deleteSelection(); break;
    case 'zoomIn': zoomCentre(1.25); break;
    case 'zoomOut': zoomCentre(0.8); break;
    case 'fit': fit(); break;
    case 'keys': toggleKeys(); break;
    case 'tool': chooseTool(el.dataset.tool); break;
    case 'set': {
      const numeric = ['width', 'textSize', 'strength', 'cell', 'zoom', 'stampSize'].includes(el.dataset.opt);
      setSetting(el.dataset.opt, numeric ? Number(v) : v);
      break;
    }
    case 'toggle': setSetting(el.dataset.opt, el.getAttribute('aria-pressed') !== 'true'); break;
    case 'preset': {
      const i = Number(el.dataset.index);
      if (event.shiftKey) savePreset(i);
      else applyPreset(i);
      break;
    }
    case 'aspect': toolNamed('crop').setAspect(host, v); break;
    case 'cropReset': change((doc) => { doc.crop = null; }); break;
    case 'align': align(v); break;
    case 'distribute': distribute(v === 'h'); break;
    case 'beautify': openPopover('beautify'); break;
    case 'expand': openPopover('expand'); break;
    case 'torn': toggleTorn(); break;
    case 'watermark': openWatermark(); break;
    case 'wmSave': saveWatermarkPreset(); break;
    case 'wmRemove': removeWatermark(); break;
    case 'redact': autoRedact(); break;
    case 'removeBg': removeBackgroundOfImage(); break;
    case 'copy': exportAs('copy'); break;
    case 'save': exportAs('save'); break;
    case 'saveAs': exportAs('saveAs'); break;
    case 'pin': exportAs('pin'); break;
    case 'print': print(); break;
    case 'frameBg': setFrame((doc) => {
      if (v === 'none') doc.frame = null;
      else doc.frame = { ...(doc.frame ?? DEFAULT_FRAME), bg: Number(v) };
    }); break;
    case 'framePad': setFrame((doc) => { doc.frame = { ...doc.frame, pad: Number(v) }; }); break;
    case 'frameFlag': setFrame((doc) => { doc.frame = { ...doc.frame, [v]: !doc.frame[v] }; }); break;
    case 'expandAll': {
      const n = Number(v);
      setExpand({ top: n, right: n, bottom: n, left: n });
      break;
    }
    case 'expandColor': setExpand({ color: v }); break;
    case 'close': currentWindow().close().catch(() => null); break;
    default: break;
  }
}

function onChange(event) {
  const field = event.target.dataset?.field;
  if (!field) return;
  if (field === 'wm-preset') {
    if (event.target.value) applyWatermarkPreset(event.target.value);
  } else if (field === 'cropW' || field === 'cropH') toolNamed('crop').exactCrop(host, els.options);
  else if (field.startsWith('expand-') && field !== 'expand-color') {
    const n = Math.min(4096, Math.max(0, Math.round(Number(event.target.value) || 0)));
    setExpand({ [field.slice(7)]: n });
  } else if (field === 'expand-color') setExpand({ color: String(event.target.value).toUpperCase() });
}

// ---- the host of the tools

// What a tool of tools/ is given: the editor's state and its services (see tools/tool.js).
const host = {
  ed, newShape, addShapes, change, counted, refresh, redraw, startMove, startTyping, onPicture, copyShapes,
  dashedBox, button,
  hitAt: (shapes, p) => hitTest(shapes, p, screenTol(6)),
};

// ---- start

function bootFailed(error) {
  console.error('editor boot', error);
  const root = document.getElementById('editor');
  const unknown = hasKey('error.unknown') ? tr('error.unknown') : 'Something went wrong.';
  replaceChildren(root, h('div', { class: 'failure' }, h('p', {}, unknown), h('p', {}, String(error?.message ?? error)),
    h('button', { type: 'button', 'data-action': 'close' }, hasKey('preview.close') ? tr('preview.close') : 'Close')));
  root.addEventListener('click', onClick);
}

async function start() {
  initPage();
  // First of all, so that even a page whose start fails lets its window close.
  await currentWindow().onCloseRequested(() => closeAsked());
  let pending = null;
  let started = false;
  await listen('editor:open', ({ payload }) => {
    if (started) onOpenEvent(payload);
    else pending = payload;
  });
  const boot = await commands.getBootstrap();
  ed.boot = boot;
  ed.autoRedact = !!boot?.config?.privacy?.autoRedactInEditor;
  await loadLanguage(boot?.lang);
  setLanguage(boot?.lang);
  applyTheme(boot?.config?.general?.theme);
  document.title = tr('editor.title');
  currentWindow().setTitle(tr('editor.title')).catch(() => null);
  ed.presets = readPresets((() => { try { return localStorage.getItem(PRESETS_KEY); } catch { return null; } })());
  try {
    const crop = JSON.parse(localStorage.getItem(CROP_KEY));
    if (ASPECTS.includes(crop?.aspect)) ed.crop.aspect = crop.aspect;
    if (Array.isArray(crop?.custom) && crop.custom.every((n) => Number.isInteger(n) && n >= 1 && n <= 100)) ed.crop.custom = crop.custom.slice(0, 2);
  } catch { /* defaults */ }
  const root = document.getElementById('editor');
  buildPage(root);
  root.addEventListener('click', onClick);
  root.addEventListener('change', onChange);
  els.canvas.addEventListener('pointerdown', onPointerDown);
  els.canvas.addEventListener('pointermove', onPointerMove);
  els.canvas.addEventListener('pointerup', onPointerUp);
  els.canvas.addEventListener('pointercancel', onPointerUp);
  els.canvas.addEventListener('dblclick', (event) => {
    if (!ed.doc) return;
    const sp = stagePoint(event);
    const hit = hitTest(ed.doc.shapes.filter((s) => s.type === 'text'), toWork(sp.x, sp.y), screenTol(6));
    if (hit) startTyping(hit);
  });
  els.canvas.addEventListener('wheel', onWheel, { passive: false });
  els.typingField.addEventListener('blur', () => finishTyping());
  els.typingField.addEventListener('input', placeTyping);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keyup', onKeyUp);
  window.addEventListener('resize', () => {
    if (ed.view.fit) fit();
    else redraw();
  });
  started = true;
  await load(pending ?? window.location.search);
  drawn();
  ed.pageReady = true;
}

// What the window asks before it closes: whether the user agrees to lose unsaved changes.
globalThis.zvEditor = {
  unsaved,
  confirmClose: confirmDiscard,
  state: () => ({ doc: ed.doc, changes: ed.changes, exportedAt: ed.exportedAt, selection: [...ed.selection],
    tool: ed.tool, view: { ...ed.view }, undo: ed.undo.past.length, ready: !!ed.pageReady, request: { ...ed.request },
    generation: ed.generation, loadedGeneration: ed.loadedGeneration ?? 0 }),
};

start().catch((error) => {
  bootFailed(error);
  drawn();
});
