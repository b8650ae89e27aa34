// The preview card after a capture: the picture with its actions, the recognised text of a text
// capture, a finished recording with its file actions and trimming, or a failed capture with its
// retry. It never takes the focus away by itself, hides after "previewSeconds" unless the pointer
// rests on it, and takes each new capture through "preview:show" without reloading.

import {
  announce, applyTheme, commands, hasKey, images, initPage, listen, loadLanguage, messageText,
  saveDialog, seamsOf, setLanguage, tr,
} from '../core/index.js';
import { keepFocus } from '../core/dom.js';
import { h, icon, keepWhole, patchChildren, replaceChildren } from './dom.js';
import { installDragOut } from '../main/modules/dragout.js';
import {
  DEFAULT_PREVIEW_SECONDS, anyWords, barShare, captureSaveOptions, captureStatus, chipAction,
  chipsOf, clampTrim, closeDelayMs, cutValue, defaultTextView, dimensions, failureText, isVideo,
  keyAction, parseQuery, recordingHead, recordingSaveOptions, recordingStatus, savesSlowly,
  tableCopy, tableSize, textViews, timerAllowed, trimRequest, viewText,
} from './logic.js';

const texts = { tr, messageText, hasKey };

const card = {
  view: 'loading',  // 'picture' | 'text' | 'recording' | 'error' | 'loading'
  capture: null,
  recording: null,
  error: null,      // { key, mode }
  status: null,     // { kind, text }
  ocr: null,        // { state: 'working' | 'failed' | 'done', result, structure, failure }
  textView: 'text',
  edits: {},        // view -> the user's text
  qrCard: null,     // an action whose content is shown
  codes: null,      // { actions, codes }: the codes the picture holds, once its scan answered
  trim: null,       // { start, end } while the trim editor is open
  trimRunning: false,
  pointerInside: false,
  dragging: false,
  saveDialogOpen: false,
  saveDir: '',  // the save folder, where a save dialog opens
  loads: 0,
  picture: null,    // { id, node }: the picture element of the capture being loaded or shown
  early: null,      // { id, node }: the picture of a capture whose card is still to come
  seconds: DEFAULT_PREVIEW_SECONDS,
  format: 'png',
};

let root = null;
let timer = { id: 0, frame: 0, started: 0, total: 0 };
// The query of the load whose first drawing is still to be reported to the native side, which
// maps the card once it is drawn.
let undrawn = null;

// ---- closing and the timer

function close() {
  stopTimer();
  commands.closePreview().catch(() => null);
}

// Tells the native side that the load of `query` is drawn, once the picture it shows is decoded
// and the frame showing it painted (a task queued from a frame's callback runs after that frame);
// the native side shows the card then. A hidden page paints no frames (its window is shown by
// mapping it): it reports once the picture is decoded, and a frame that does not come in a short
// while is not waited for either.
async function reportDrawn(query) {
  const picture = root?.querySelector('.shot img');
  if (picture?.decode) await picture.decode().catch(() => null);
  if (document.visibilityState !== 'hidden') {
    await new Promise((resolve) => {
      requestAnimationFrame(() => setTimeout(resolve, 0));
      setTimeout(resolve, 100);
    });
  }
  commands.previewReady({ query }).catch(() => null);
}

function stopTimer() {
  clearTimeout(timer.id);
  cancelAnimationFrame(timer.frame);
  timer = { id: 0, frame: 0, started: 0, total: 0 };
}

function fillBar(share) {
  const fill = root?.querySelector('.progress-fill');
  if (fill) fill.style.transform = `scaleX(${share})`;
}

function restartTimer() {
  stopTimer();
  const allowed = timerAllowed({
    seconds: card.seconds, qrOpen: !!card.qrCard, pointerInside: card.pointerInside,
    dragging: card.dragging, trimOpen: !!card.trim, saveDialogOpen: card.saveDialogOpen,
    errorView: card.view === 'error' || card.view === 'loading',
  });
  fillBar(1);
  if (!allowed) return;
  const total = closeDelayMs(card.seconds, card.view === 'text');
  const started = performance.now();
  timer = { id: setTimeout(close, total), frame: 0, started, total };
  const tick = () => {
    fillBar(barShare(performance.now() - started, total));
    timer.frame = requestAnimationFrame(tick);
  };
  timer.frame = requestAnimationFrame(tick);
}

// ---- status

function setStatus(kind, text) {
  card.status = { kind, text };
  render();
  announce(text, kind === 'warn' ? 'assertive' : 'polite');
}

function failed(error) {
  setStatus('warn', failureText(error, texts));
}

// A load or action answered after a newer load started is dropped.
function current(seq) { return seq === card.loads; }

// ---- loading

// `shown` is the query, or what a new card brings along: { query, capture, picture } (the
// capture's record and its picture's address), so that it draws without asking for them.
async function load(shown) {
  const given = shown !== null && typeof shown === 'object' ? shown : { query: shown };
  const query = given.query ?? '';
  const seq = ++card.loads;
  undrawn = String(query).replace(/^\?/, '');
  const q = parseQuery(query);
  card.status = null;
  card.qrCard = null;
  card.trim = null;
  card.trimRunning = false;
  if (q.kind === 'error') {
    card.capture = null;
    card.recording = null;
    card.error = { key: q.key, mode: q.mode };
    card.view = 'error';
    render();
    announce(errorAlert(), 'assertive');
    return;
  }
  card.error = null;
  if (q.kind === 'gif') {
    card.capture = null;
    const info = q.id === null ? null : await commands.gifInfo({ id: q.id }).catch(() => null);
    if (!current(seq)) return;
    if (!info) return close();
    card.recording = info;
    card.view = 'recording';
    render();
    return;
  }
  card.recording = null;
  // The picture is fetched and decoded while the capture's record is asked for.
  if (q.id !== null && !q.text) preparePicture(q.id, given.picture);
  let info = null;
  if (q.id !== null && given.capture?.id === q.id) info = given.capture;
  else if (q.id !== null) info = await commands.getCapture({ id: q.id }).catch(() => null);
  if (!current(seq)) return;
  if (!info) return close();
  card.capture = info;
  card.ocr = null;
  card.codes = null;
  card.edits = {};
  if (q.text) {
    await runOcr(seq);
  } else {
    card.view = 'picture';
    render();
    await scanCodes(seq);
  }
}

// The codes in the card's picture: their actions are offered on the picture view as soon as the
// scan finds them, without asking for its text.
async function scanCodes(seq) {
  const found = await commands.captureCodes({ id: card.capture.id }).catch(() => null);
  if (!current(seq) || !Array.isArray(found?.actions) || found.actions.length === 0) return;
  card.codes = { actions: found.actions, codes: Array.isArray(found.codes) ? found.codes : [] };
  if (card.view === 'picture') render();
}

// The chips the card shows now: the recognised text's actions in text mode, the picture's code
// actions in the picture view.
function shownChips() {
  if (card.view === 'text') {
    return { actions: chipsOf(card.ocr?.result), codes: card.ocr?.result?.codes ?? [] };
  }
  return { actions: chipsOf(card.codes, CODE_CHIPS), codes: card.codes?.codes ?? [] };
}

// The picture view offers this many code actions at most (a capture seldom holds more codes).
const CODE_CHIPS = 3;

function chipRow(actions) {
  if (!actions.length) return null;
  return h('div', { class: 'chips' }, actions.map((a, i) => h('button', {
    type: 'button', class: 'chip', 'data-chip': String(i), title: String(a.value ?? ''),
  }, h('span', { class: 'chip-kind' }, tr(`ocr.kind.${a.kind}`)), cutValue(a.text ?? a.value))));
}

async function runOcr(seq = card.loads) {
  card.view = 'text';
  card.ocr = { state: 'working', result: null, structure: null, failure: null };
  card.edits = {};
  render();
  announce(tr('ocr.working'));
  let result;
  try {
    result = await commands.ocrCapture({ id: card.capture.id });
  } catch (error) {
    if (!current(seq)) return;
    card.ocr = { state: 'failed', result: null, structure: null,
      failure: failureText(error, texts, 'ocr.failed') };
    render();
    return;
  }
  if (!current(seq)) return;
  let structure = null;
  if (anyWords(result)) {
    structure = await commands.ocrStructure({ lines: result.lines }).catch(() => null);
    if (!current(seq)) return;
  }
  card.ocr = { state: 'done', result, structure, failure: null };
  card.textView = defaultTextView(result, structure);
  render();
}

// ---- actions

function busy(seq, promise) {
  return promise.then((answer) => (current(seq) ? { answer } : null),
    (error) => (current(seq) ? { error } : null));
}

async function captureAction(name, options = {}) {
  const capture = card.capture;
  if (!capture) return;
  const seq = card.loads;
  const id = capture.id;
  const run = async (promise, then) => {
    const done = await busy(seq, promise);
    if (!done) return;
    if ('error' in done) return failed(done.error);
    then(done.answer);
  };
  switch (name) {
    case 'copy':
      if (options.shift) return captureAction('copyFile');
      return run(commands.captureCopy({ id }), (info) => {
        if (info) card.capture = info;
        setStatus('ok', tr('preview.copied'));
      });
    case 'save':
      if (savesSlowly(capture, card.format)) setStatus('info', tr('fmt.saving'));
      return run(commands.captureSave({ id }), (info) => {
        if (info) card.capture = info;
        setStatus('ok', tr('preview.savedTo', { name: info?.savedName ?? '' }));
      });
    case 'copyFile':
      if (savesSlowly(capture, card.format)) setStatus('info', tr('fmt.saving'));
      return run(commands.captureCopyFile({ id }), (info) => {
        if (info) card.capture = info;
        setStatus('ok', tr('preview.copiedFile', { name: info?.savedName ?? '' }));
      });
    case 'saveAs': {
      card.saveDialogOpen = true;
      restartTimer();
      let path = null;
      try {
        const suggestion = await commands.captureSaveName({ id }).catch(() => null);
        path = await saveDialog(captureSaveOptions(id, card.format, suggestion,
          tr('preview.saveTitle')));
      } catch {
        path = null;
      }
      card.saveDialogOpen = false;
      if (!current(seq)) return;
      if (!path) return render();
      return run(commands.captureSaveAs({ id, path }), (info) => {
        if (info) card.capture = info;
        setStatus('ok', tr('preview.savedTo', { name: info?.savedName ?? '' }));
      });
    }
    case 'reveal':
      return run(commands.captureReveal({ id }), () => null);
    case 'edit':
    case 'fixSeams': {
      const seams = name === 'fixSeams' ? seamsOf(capture.notice)?.text ?? null : null;
      return run(commands.editorOpen({ capture: id, seams }), () => null);
    }
    case 'pin':
      return run(commands.capturePin({ id }), () => close());
    case 'delete':
      return run(commands.captureDeleteFile({ id }), (info) => {
        if (info) card.capture = info;
        setStatus('ok', tr('preview.deleted'));
      });
    case 'collection':
      return run(commands.captureToCollection({ id, collection: null }), (answer) => {
        const nameOf = typeof answer === 'string' ? answer : answer?.name ?? '';
        setStatus('ok', tr('collections.quickAdded', { name: nameOf }));
      });
    case 'extractText':
      return runOcr(seq);
    case 'showImage':
      card.view = 'picture';
      return render();
    default:
  }
}

async function recordingAction(name) {
  const recording = card.recording;
  if (!recording) return;
  const seq = card.loads;
  const id = recording.id;
  const run = async (promise, then) => {
    const done = await busy(seq, promise);
    if (!done) return;
    if ('error' in done) return failed(done.error);
    then(done.answer);
  };
  switch (name) {
    case 'copyFile':
      return run(commands.gifCopy({ id }), () => setStatus('ok', tr('gif.copied')));
    case 'reveal':
      return run(commands.gifReveal({ id }), () => null);
    case 'saveAs': {
      card.saveDialogOpen = true;
      restartTimer();
      let path = null;
      try {
        path = await saveDialog(recordingSaveOptions(recording, card.saveDir,
          tr('preview.saveRecordingTitle')));
      } catch {
        path = null;
      }
      card.saveDialogOpen = false;
      if (!current(seq)) return;
      if (!path) return render();
      return run(commands.gifSaveAs({ id, path }), (info) => {
        if (info && typeof info === 'object') card.recording = info;
        const saved = typeof info === 'string' ? info : info?.savedName ?? '';
        setStatus('ok', tr('preview.savedTo', { name: saved }));
      });
    }
    case 'delete':
      return run(commands.gifDelete({ id }), (info) => {
        if (info && typeof info === 'object') card.recording = info;
        else card.recording = { ...recording, savedPath: null, savedName: null };
        setStatus('ok', tr('preview.deleted'));
      });
    case 'trim': {
      const duration = (Number(recording.durationMs) || 0) / 1000;
      card.trim = { start: 0, end: clampTrim(duration, duration) };
      return render();
    }
    case 'trimCancel':
      card.trim = null;
      return render();
    case 'trimApply': {
      if (!card.trim || card.trimRunning) return;
      const request = trimRequest(card.trim.start, card.trim.end, Number(recording.durationMs) || 0);
      if (request.error) return setStatus('warn', tr(request.error));
      card.trimRunning = true;
      setStatus('info', tr('trim.working'));
      const done = await busy(seq, commands.gifTrim({ id, ...request }));
      if (!done) return;
      card.trimRunning = false;
      if ('error' in done) return failed(done.error);
      if (done.answer && typeof done.answer === 'object') card.recording = done.answer;
      card.trim = null;
      return setStatus('ok', tr('trim.done', { name: card.recording?.savedName ?? '' }));
    }
    default:
  }
}

function ocrText() {
  const { result, structure } = card.ocr ?? {};
  const view = card.textView;
  return card.edits[view] ?? viewText(view, result, structure);
}

async function textAction(name, form) {
  const seq = card.loads;
  const { result, structure } = card.ocr ?? {};
  const run = async (promise, message) => {
    const done = await busy(seq, promise);
    if (!done) return;
    if ('error' in done) return failed(done.error);
    setStatus('ok', message);
  };
  switch (name) {
    case 'copyText': {
      const text = ocrText();
      return run(commands.copyTextRich({ text }), tr('ocr.copied', { n: Array.from(text).length }));
    }
    case 'copyMarkdown': {
      const text = card.edits.markdown ?? viewText('markdown', result, structure);
      return run(commands.copyTextRich({ text }), tr('ocr.markdownCopied'));
    }
    case 'copyTable': {
      const copy = tableCopy(form, structure, tr);
      return run(commands.copyTextRich({ text: copy.text, html: copy.html }), copy.message);
    }
    default:
  }
}

async function chip(index) {
  const shown = shownChips();
  const action = shown.actions[index];
  if (!action) return;
  const seq = card.loads;
  const what = chipAction(action, shown.codes);
  if (what === 'card') {
    card.qrCard = action;
    restartTimer();
    return render();
  }
  if (what === 'open') {
    const done = await busy(seq, commands.openTextAction({ kind: action.kind, value: action.value }));
    if (!done) return;
    if ('error' in done) return failed(done.error);
    return close();
  }
  const done = await busy(seq, commands.copyText({ text: action.value }));
  if (!done) return;
  if ('error' in done) return failed(done.error);
  setStatus('ok', tr('ocr.valueCopied', { value: cutValue(action.value) }));
}

async function qrCardAction(name) {
  const action = card.qrCard;
  if (!action) return;
  const seq = card.loads;
  if (name === 'close') {
    card.qrCard = null;
    render();
    return;
  }
  if (name === 'open') {
    const done = await busy(seq, commands.openTextAction({ kind: 'url', value: action.value }));
    if (!done) return;
    if ('error' in done) return failed(done.error);
    return close();
  }
  const done = await busy(seq, commands.copyText({ text: action.value }));
  if (!done) return;
  if ('error' in done) return failed(done.error);
  card.qrCard = null;
  setStatus('ok', tr('ocr.valueCopied', { value: cutValue(action.value) }));
}

function retry() {
  const mode = card.error?.mode;
  close();
  if (mode) commands.capture({ mode }).catch(() => null);
}

// ---- drawing

function button(action, label, options = {}) {
  return h('button', {
    type: 'button',
    class: ['btn', options.primary && 'primary', options.className],
    'data-action': action,
    title: options.title ?? null,
    'aria-label': options.ariaLabel ?? null,
  }, options.icon ? icon(options.icon) : null, label === null ? null : h('span', {}, label));
}

function head(title) {
  return h('header', { class: 'head', 'data-drag-region': '' },
    h('span', { class: 'head-title', title }, title),
    button('close', null, { icon: 'close', title: tr('preview.close'),
      ariaLabel: tr('preview.close'), className: 'icon-only' }));
}

function statusLine(status) {
  const line = h('p', { class: 'status', 'data-kind': status?.kind ?? 'none' });
  if (status) {
    line.textContent = status.text;
    if (status.title) line.title = status.title;
  }
  return line;
}

function progress() {
  if (closeDelayMs(card.seconds, false) <= 0) return null;
  return h('div', { class: 'progress', 'aria-hidden': 'true' }, h('div', { class: 'progress-fill' }));
}

function withLetter(text, letter) { return `${text} (${letter})`; }

// The card's parts that most cards show alike (the picture view's head and action row), each
// built once for what it shows and placed again as it is while that stays the same, so that the
// next card builds, lays out and paints only what differs.
const parts = new Map();  // slot -> { key, node }

function part(slot, key, build) {
  const kept = parts.get(slot);
  if (kept?.key === key) return kept.node;
  const node = keepWhole(build());
  parts.set(slot, { key, node });
  return node;
}

function pictureView() {
  const c = card.capture;
  const seams = seamsOf(c.notice);
  const saved = !!c.savedPath;
  const collection = c.historyId !== null && c.historyId !== undefined
    || c.duplicateOf !== null && c.duplicateOf !== undefined;
  const title = dimensions(c.width, c.height);
  return [
    part('picture.head', title, () => head(title)),
    h('figure', { class: 'shot' },
      preparePicture(c.id)),
    chipRow(shownChips().actions),
    statusLine(captureStatus(c, card.status, texts)),
    seams ? button('fixSeams', tr('scroll.fixSeams'), { className: 'seams' }) : null,
    part('picture.actions', `${saved} ${collection}`,
      () => h('div', { class: 'actions', 'data-arrows': '' }, pictureActions(saved, collection))),
    card.qrCard ? qrCardView(card.qrCard) : null,
  ];
}

function pictureActions(saved, collection) {
  return [
    button('copy', tr('preview.copy'), { primary: true, icon: 'copy', title: tr('preview.copyHint') }),
    saved
      ? button('reveal', tr('preview.openFolder'), { icon: 'folder',
        title: withLetter(tr('preview.openFolder'), 'F') })
      : button('save', tr('preview.save'), { icon: 'save' }),
    button('extractText', tr('ocr.extract'), { title: withLetter(tr('ocr.extract'), 'T') }),
    collection ? button('collection', tr('collections.quickAdd')) : null,
    button('edit', tr('preview.edit'), { icon: 'edit', title: withLetter(tr('preview.edit'), 'E') }),
    button('pin', tr('preview.pin'), { icon: 'pin', title: withLetter(tr('preview.pin'), 'P') }),
    button('saveAs', tr('preview.saveAs')),
    saved ? button('delete', tr('preview.delete'), { icon: 'trash', className: 'danger' }) : null,
  ];
}

// The card's picture element of capture `id`, made once per capture, from `source` when the show
// brought the picture along; its decoding starts at once.
function preparePicture(id, source) {
  if (card.picture?.id === id) return card.picture.node;
  if (card.early?.id === id) {
    card.picture = card.early;
    card.early = null;
    return card.picture.node;
  }
  card.picture = { id, node: pictureNode(id, source) };
  return card.picture.node;
}

function pictureNode(id, source) {
  const src = typeof source === 'string' && source.startsWith('data:image/') ? source
    : images.captureCard(id);
  const node = h('img', { class: 'draggable', src, alt: '',
    draggable: false, 'data-action': 'copyImage', title: tr('dragout.hint') });
  node.decode?.().catch(() => null);
  return node;
}

// The picture of a capture whose card comes next ("preview:picture", sent while the capture is
// still being encoded): decoded now, so that the card's show finds it ready. The card shown now
// keeps its own.
function prepareEarly(given) {
  const id = given?.id;
  if (!Number.isSafeInteger(id) || card.picture?.id === id) return;
  if (typeof given.picture !== 'string' || !given.picture.startsWith('data:image/')) return;
  card.early = { id, node: pictureNode(id, given.picture) };
}

function recordingView() {
  const r = card.recording;
  const draggable = !!r.savedPath || !isVideo(r);
  const actions = card.trim ? null : h('div', { class: 'actions', 'data-arrows': '' },
    button('rec.copyFile', tr('preview.copyFile'), { primary: true, icon: 'copy' }),
    isVideo(r) && r.savedPath ? button('rec.trim', tr('trim.button')) : null,
    r.savedPath ? button('rec.reveal', tr('preview.openFolder'), { icon: 'folder' }) : null,
    button('rec.saveAs', tr('preview.saveAs'), { icon: 'save' }),
    r.savedPath ? button('rec.delete', tr('preview.delete'), { icon: 'trash', className: 'danger' })
      : null);
  return [
    head(recordingHead(r, tr)),
    h('figure', { class: 'shot' },
      h('img', { class: draggable ? 'draggable' : null, src: images.recording(r.id), alt: '',
        draggable: false, title: draggable ? tr('dragout.hint') : null })),
    statusLine(recordingStatus(r, card.status, texts)),
    card.trim ? trimEditor(r) : null,
    actions,
  ];
}

function trimEditor(r) {
  const duration = (Number(r.durationMs) || 0) / 1000;
  const field = (name, label, value) => h('label', { class: 'trim-field' },
    h('span', {}, label),
    h('input', { type: 'number', min: 0, max: Math.ceil(duration * 10) / 10, step: 0.1, value: value.toFixed(1),
      'data-field': name }));
  const kept = Math.max(0, card.trim.end - card.trim.start);
  return h('div', { class: 'trim' },
    field('start', tr('trim.start'), card.trim.start),
    field('end', tr('trim.end'), card.trim.end),
    h('span', { class: 'trim-length' }, tr('trim.length', { s: kept.toFixed(1) })),
    h('div', { class: 'actions' },
      button('rec.trimApply', tr('trim.apply'), { primary: true }),
      button('rec.trimCancel', tr('common.cancel'))));
}

function errorAlert() {
  const key = card.error?.key;
  return hasKey(key) ? tr(key) : tr('error.unknown');
}

function errorView() {
  return [
    h('header', { class: 'head', 'data-drag-region': '' },
      h('span', { class: 'head-title' }, tr('error.title')),
      button('close', null, { icon: 'close', title: tr('preview.close'),
        ariaLabel: tr('preview.close'), className: 'icon-only' })),
    h('div', { class: 'alert', role: 'alert' }, errorAlert()),
    h('div', { class: 'actions' },
      card.error?.mode ? button('retry', tr('preview.retry'), { primary: true }) : null,
      button('close', tr('preview.close'))),
  ];
}

function textView() {
  const ocr = card.ocr;
  const language = ocr?.result?.language;
  const title = language ? `${tr('ocr.title')} · ${language}` : tr('ocr.title');
  const parts = [head(title)];
  if (!ocr || ocr.state === 'working') {
    parts.push(h('p', { class: 'status', 'data-kind': 'info' }, tr('ocr.working')));
    return parts;
  }
  if (ocr.state === 'failed') {
    parts.push(h('p', { class: 'status', 'data-kind': 'warn' }, ocr.failure));
    parts.push(h('div', { class: 'actions' }, button('showImage', tr('ocr.showImage'))));
    return parts;
  }
  const { result, structure } = ocr;
  const views = textViews(structure);
  if (views.length >= 2) {
    const size = tableSize(structure);
    parts.push(h('div', { class: 'tabs', role: 'tablist', 'aria-label': tr('ocr.views') },
      views.map((v) => h('button', {
        type: 'button', role: 'tab', class: 'tab', 'data-view': v,
        'aria-selected': String(v === card.textView), tabIndex: v === card.textView ? 0 : -1,
        title: tr(`ocr.view.${v}Hint`, size),
      }, tr(`ocr.view.${v}`)))));
  }
  const text = ocrText();
  parts.push(h('textarea', { class: 'ocr-text', spellcheck: false, 'data-field': 'ocr',
    'aria-label': tr('ocr.title'), placeholder: tr('ocr.empty'), value: text }));
  parts.push(chipRow(chipsOf(result)));
  parts.push(statusLine(card.status));
  if (card.textView === 'table') {
    parts.push(h('div', { class: 'actions', 'data-arrows': '' },
      button('table.sheet', tr('ocr.table.copy'), { primary: true, icon: 'copy' }),
      button('table.csv', tr('ocr.table.csv')),
      button('table.markdown', tr('ocr.table.markdown')),
      button('table.html', tr('ocr.table.html')),
      button('showImage', tr('ocr.showImage'))));
  } else {
    parts.push(h('div', { class: 'actions', 'data-arrows': '' },
      button('copyText', tr('ocr.copy'), { primary: true, icon: 'copy' }),
      card.textView !== 'markdown' ? button('copyMarkdown', tr('ocr.copyMarkdown')) : null,
      button('showImage', tr('ocr.showImage')),
      button('copy', tr('preview.copy')),
      button('pin', tr('preview.pin'), { icon: 'pin' })));
  }
  if (card.qrCard) parts.push(qrCardView(card.qrCard));
  return parts;
}

function qrCardView(action) {
  const isLink = /^https?:\/\//i.test(String(action.value ?? ''));
  return h('div', { class: 'qr-card', role: 'dialog', 'aria-modal': 'true',
    'aria-label': tr(`ocr.kind.${action.kind}`) },
  h('p', { class: 'qr-kind' }, tr(`ocr.kind.${action.kind}`)),
  h('p', { class: 'qr-value' }, String(action.value ?? '')),
  h('div', { class: 'actions' },
    isLink ? button('qr.open', tr('ocr.open'), { primary: true }) : null,
    button('qr.copy', tr('ocr.copyValue')),
    button('qr.close', tr('preview.close'))));
}

function render() {
  if (!root) return;
  keepFocus(() => {
    let body;
    if (card.view === 'picture' && card.capture) body = pictureView();
    else if (card.view === 'text' && card.capture) body = textView();
    else if (card.view === 'recording' && card.recording) body = recordingView();
    else if (card.view === 'error') body = errorView();
    else body = [];
    root.dataset.card = card.view;
    patchChildren(root, body, progress());
  });
  restartTimer();
  if (undrawn !== null) reportDrawn(undrawn);
  undrawn = null;
}

// ---- input

const ACTIONS = {
  close: () => close(),
  retry: () => retry(),
  copyImage: () => captureAction('copy'),
  'rec.copyFile': () => recordingAction('copyFile'),
  'rec.trim': () => recordingAction('trim'),
  'rec.reveal': () => recordingAction('reveal'),
  'rec.saveAs': () => recordingAction('saveAs'),
  'rec.delete': () => recordingAction('delete'),
  'rec.trimApply': () => recordingAction('trimApply'),
  'rec.trimCancel': () => recordingAction('trimCancel'),
  copyText: () => textAction('copyText'),
  copyMarkdown: () => textAction('copyMarkdown'),
  'table.sheet': () => textAction('copyTable', 'sheet'),
  'table.csv': () => textAction('copyTable', 'csv'),
  'table.markdown': () => textAction('copyTable', 'markdown'),
  'table.html': () => textAction('copyTable', 'html'),
  'qr.open': () => qrCardAction('open'),
  'qr.copy': () => qrCardAction('copy'),
  'qr.close': () => qrCardAction('close'),
};

function onClick(event) {
  const tab = event.target.closest('[role="tab"][data-view]');
  if (tab && card.ocr) {
    card.textView = tab.dataset.view;
    render();
    return;
  }
  const chipEl = event.target.closest('[data-chip]');
  if (chipEl) {
    chip(Number(chipEl.dataset.chip));
    return;
  }
  const el = event.target.closest('[data-action]');
  if (!el) return;
  const action = el.dataset.action;
  if (ACTIONS[action]) return ACTIONS[action]();
  return captureAction(action, { shift: event.shiftKey });
}

function showKept() {
  const length = root.querySelector('.trim-length');
  if (length && card.trim) {
    const kept = Math.max(0, card.trim.end - card.trim.start);
    length.textContent = tr('trim.length', { s: kept.toFixed(1) });
  }
}

function onInput(event) {
  const field = event.target.dataset?.field;
  if (field === 'ocr') {
    card.edits[card.textView] = event.target.value;
  } else if ((field === 'start' || field === 'end') && card.trim && card.recording) {
    const duration = (Number(card.recording.durationMs) || 0) / 1000;
    card.trim[field] = clampTrim(event.target.value, duration);
    showKept();
  }
}

// A finished entry shows the value it was held to, in place, so the focus stays where it is.
function onChange(event) {
  const field = event.target.dataset?.field;
  if ((field === 'start' || field === 'end') && card.trim) {
    event.target.value = card.trim[field].toFixed(1);
    showKept();
  }
}

function onKey(event) {
  const target = event.target;
  const inTextArea = target instanceof HTMLTextAreaElement;
  const inField = inTextArea || target instanceof HTMLInputElement
    || target instanceof HTMLSelectElement || !!target?.isContentEditable;
  const selection = window.getSelection?.();
  const view = card.qrCard ? 'none' : card.view;
  const action = keyAction(event, {
    view, inTextArea, inField, hasSelection: !!selection && !selection.isCollapsed,
    hasSavedPath: !!card.capture?.savedPath,
  });
  if (!action) return;
  event.preventDefault();
  if (action === 'close') {
    if (card.qrCard) return qrCardAction('close');
    return close();
  }
  if (card.view === 'recording') {
    return recordingAction(action === 'copyFile' ? 'copyFile' : 'saveAs');
  }
  if (action === 'copyText') return textAction('copyText');
  captureAction(action);
}

function dragAnswer(answer, error) {
  card.dragging = false;
  if (error) return setStatus('warn', failureText(error, texts, 'dragout.failed'));
  if (answer === 'copied') return setStatus('ok', tr('dragout.copied'));
  restartTimer();
}

// ---- start

async function start() {
  root = document.getElementById('card');
  let pending = null;
  let started = false;
  initPage();
  // Both before either is waited for: the native side sends a card's picture as soon as the page
  // takes events, and its show right after.
  await Promise.all([
    listen('preview:show', ({ payload }) => {
      if (started) load(payload);
      else pending = payload;
    }),
    listen('preview:picture', ({ payload }) => prepareEarly(payload)),
  ]);
  root.addEventListener('click', onClick);
  root.addEventListener('input', onInput);
  root.addEventListener('change', onChange);
  document.addEventListener('keydown', onKey);
  root.addEventListener('pointerenter', () => {
    card.pointerInside = true;
    restartTimer();
  });
  root.addEventListener('pointerleave', () => {
    card.pointerInside = false;
    if (!card.dragging) restartTimer();
  });
  installDragOut(root, {
    selector: '.draggable',
    start: () => (card.view === 'recording'
      ? commands.dragRecording({ id: card.recording.id })
      : commands.dragCapture({ id: card.capture.id })),
    onStart: () => {
      card.dragging = true;
      stopTimer();
    },
    onEnd: dragAnswer,
  });

  const boot = await commands.getBootstrap();
  await loadLanguage(boot?.lang);
  setLanguage(boot?.lang);
  applyTheme(boot?.config?.general?.theme);
  const seconds = Number(boot?.config?.capture?.previewSeconds);
  if (Number.isFinite(seconds)) card.seconds = seconds;
  card.format = boot?.config?.output?.image?.format || 'png';
  card.saveDir = typeof boot?.saveDir === 'string' ? boot.saveDir : '';
  // A card window built ahead of its first capture has no query: it waits for "preview:show".
  const first = pending ?? window.location.search;
  if (!first) await warmUp();
  started = true;
  const next = pending ?? first;
  if (next) await load(next);
}

// A small PNG (2 x 2) for the sample card.
const SAMPLE_PICTURE = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4'
  + 'nGMwSDjwH4QZYAwATZQJPQJHG84AAAAASUVORK5CYII=';

// A card window built ahead of its first capture draws a sample card once while it is hidden and
// then clears it, so that the first real card finds its layout, fonts and picture decoding
// already warm and draws as fast as any later one. Nothing of it is reported or timed.
async function warmUp() {
  card.capture = { id: -1, width: 2, height: 2, copied: true, savedPath: null, historyId: 0 };
  preparePicture(-1, SAMPLE_PICTURE);
  replaceChildren(root, pictureView(), progress());
  await card.picture.node.decode?.().catch(() => null);
  await new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, 100);
  });
  card.capture = null;
  card.picture = null;
  replaceChildren(root, []);
}

start().catch((error) => {
  console.error('preview', error);
  close();
});
