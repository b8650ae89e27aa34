// The preview card's rules without the document: reading its query, the status lines, shortened
// names and sizes, the auto-close timer, the keys, the save names, trimming, and the text views of
// a text capture (with the Markdown rebuilt from the recognised lines). Texts come through the
// `tr` and `messageText` functions handed in, so the rules run under node as well.

export const DEFAULT_PREVIEW_SECONDS = 6;
export const SAVED_NAME_CHARS = 22;
export const VALUE_CHARS = 40;
export const MAX_CHIPS = 6;
export const MIN_TRIM_MS = 200;
export const TABLE_SHARE = 0.6;

const MIB = 1048576;
const KIB = 1024;

// ---- the query

const DECIMAL = /^[0-9]+$/;

/**
 * What a query asks the card to show: { kind: 'error', key, mode } (mode null when absent or not
 * JSON), { kind: 'gif', id }, or { kind: 'capture', id, text }. An id that is not a decimal
 * number is null, which the card treats as a capture that no longer exists.
 */
export function parseQuery(query) {
  const params = new URLSearchParams(String(query ?? '').replace(/^\?/, ''));
  if (params.has('error')) {
    let mode = null;
    if (params.has('mode')) {
      try {
        mode = JSON.parse(params.get('mode'));
      } catch {
        mode = null;
      }
      if (mode === null || typeof mode !== 'object' || Array.isArray(mode)) mode = null;
    }
    return { kind: 'error', key: params.get('error'), mode };
  }
  const number = (text) => (text !== null && DECIMAL.test(text) ? Number(text) : null);
  if (params.has('gif')) return { kind: 'gif', id: number(params.get('gif')) };
  return { kind: 'capture', id: number(params.get('id')), text: params.get('view') === 'text' };
}

// ---- short texts

/**
 * A text longer than n characters as its first n - 1 - c characters, "…" and its last c, with
 * c = ceil((n - 1) × 0.55); shorter texts stay whole. Characters are code points.
 */
export function shorten(text, n) {
  const chars = Array.from(String(text ?? ''));
  if (chars.length <= n) return chars.join('');
  const tail = Math.ceil((n - 1) * 0.55);
  const head = n - 1 - tail;
  return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - tail).join('')}`;
}

/** A value cut to 40 characters, "…" after the 39th. */
export function cutValue(text, n = VALUE_CHARS) {
  const chars = Array.from(String(text ?? ''));
  return chars.length <= n ? chars.join('') : `${chars.slice(0, n - 1).join('')}…`;
}

/** "2.4 MB" from 1,048,576 bytes up, else whole kilobytes, at least 1. */
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n >= MIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / KIB))} KB`;
}

export function dimensions(width, height) { return `${width} × ${height}`; }

// ---- recordings

export function isVideo(recording) { return recording?.kind === 'mp4'; }

export function recordingTitleKey(recording) {
  if (!isVideo(recording)) return 'gif.title';
  return recording.audio ? 'video.titleAudio' : 'video.title';
}

/** The recording view's head: title with seconds, size in pixels and file size. */
export function recordingHead(recording, tr) {
  const seconds = ((Number(recording.durationMs) || 0) / 1000).toFixed(1);
  return [tr(recordingTitleKey(recording), { s: seconds }),
    dimensions(recording.width, recording.height), sizeText(recording.bytes)].join(' · ');
}

// ---- status lines

/**
 * The picture view's status line: { kind: 'ok' | 'warn' | 'info', text, title }, or null when
 * there is nothing to say. `status` is the card's own message { kind, text } or null.
 */
export function captureStatus(capture, status, { tr, messageText }) {
  if (status) return { kind: status.kind, text: status.text, title: null };
  const notice = capture?.notice;
  if (typeof notice === 'string' && notice) {
    const good = notice.startsWith('ocr.copied') || notice.startsWith('workflow.done');
    return { kind: good ? 'ok' : 'warn', text: messageText(notice), title: null };
  }
  if (capture?.duplicateOf !== null && capture?.duplicateOf !== undefined) {
    return { kind: 'info', text: tr('history.duplicate'), title: null };
  }
  const parts = [];
  if (capture?.copied) parts.push(tr('preview.copied'));
  if (capture?.savedName) {
    parts.push(tr('preview.savedTo', { name: shorten(capture.savedName, SAVED_NAME_CHARS) }));
  }
  if (parts.length === 0) return null;
  return { kind: 'ok', text: parts.join(' · '), title: capture.savedPath || null };
}

export function recordingStatus(recording, status, { tr, messageText }) {
  if (status) return { kind: status.kind, text: status.text, title: null };
  if (typeof recording?.notice === 'string' && recording.notice) {
    return { kind: 'warn', text: messageText(recording.notice), title: null };
  }
  if (recording?.copied) return { kind: 'ok', text: tr('gif.copied'), title: null };
  return null;
}

/** The text of a failure: its key's text when the catalogue has it, else the fallback's. */
export function failureText(error, { tr, hasKey }, fallback = 'error.unknown') {
  if (typeof error === 'string') {
    if (hasKey(error)) return tr(error);
    const key = error.split(':')[0];
    if (key !== error && hasKey(key)) return tr(key, { n: error.slice(key.length + 1) });
  }
  return tr(fallback);
}

// ---- auto-close

/** How long the card stays, in milliseconds: 0 for no timer; twice as long in text mode. */
export function closeDelayMs(seconds, textMode) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s <= 0) return 0;
  return s * 1000 * (textMode ? 2 : 1);
}

/** Whether the timer runs now. */
export function timerAllowed(flags) {
  return closeDelayMs(flags.seconds, false) > 0 && !flags.qrOpen && !flags.pointerInside
    && !flags.dragging && !flags.trimOpen && !flags.saveDialogOpen && !flags.errorView;
}

/** The progress bar's remaining share, 1 at the start and 0 when the time is up. */
export function barShare(elapsedMs, totalMs) {
  if (totalMs <= 0) return 0;
  return Math.min(1, Math.max(0, 1 - elapsedMs / totalMs));
}

// ---- keys

/**
 * The action of a key press, or null. `ctx`: { view: 'picture' | 'text' | 'recording' | 'error' |
 * 'none', inTextArea, inField, hasSelection, hasSavedPath }.
 */
export function keyAction(event, ctx) {
  if (event.key === 'Escape') return 'close';
  const key = String(event.key || '').toLowerCase();
  const command = event.ctrlKey || event.metaKey;
  const content = ctx.view === 'picture' || ctx.view === 'text' || ctx.view === 'recording';
  if (command && !event.altKey && key === 'c') {
    if (!content || ctx.inTextArea || ctx.hasSelection) return null;
    if (ctx.view === 'recording') return 'copyFile';
    if (ctx.view === 'text') return 'copyText';
    return event.shiftKey ? 'copyFile' : 'copy';
  }
  if (command && !event.altKey && key === 's') {
    if (!content || event.repeat) return null;
    return ctx.view === 'recording' ? 'saveAs' : 'save';
  }
  if (command || event.altKey || event.shiftKey || ctx.view !== 'picture' || ctx.inField) {
    return null;
  }
  if (key === 'e') return 'edit';
  if (key === 'p') return 'pin';
  if (key === 't') return 'extractText';
  if (key === 'f' && ctx.hasSavedPath) return 'reveal';
  return null;
}

// ---- save names and filters

export const FORMATS = [
  ['png', 'PNG', ['png']], ['jpeg', 'JPEG', ['jpg', 'jpeg']], ['webp', 'WebP', ['webp']],
  ['avif', 'AVIF', ['avif']], ['bmp', 'BMP', ['bmp']], ['tiff', 'TIFF', ['tif', 'tiff']],
];

function formatEntry(format) {
  return FORMATS.find(([id]) => id === format) || FORMATS[0];
}

/** The save dialog's options for a capture: "Screenshot_<id>.<ext>", its format's filter first. */
export function captureSaveOptions(id, format) {
  const [first, name, extensions] = formatEntry(format);
  const filters = [{ name, extensions }, ...FORMATS.filter(([f]) => f !== first)
    .map(([, n, e]) => ({ name: n, extensions: e }))];
  return { defaultPath: `Screenshot_${id}.${extensions[0]}`, filters };
}

export function recordingSaveOptions(recording) {
  const video = isVideo(recording);
  const name = recording.savedName || `Recording_${recording.id}.${video ? 'mp4' : 'gif'}`;
  return {
    defaultPath: name,
    filters: [video ? { name: 'MP4', extensions: ['mp4'] } : { name: 'GIF', extensions: ['gif'] }],
  };
}

/** Whether saving first shows "fmt.saving": no saved file yet and a slow format. */
export function savesSlowly(capture, format) {
  return !capture?.savedPath && (format === 'webp' || format === 'avif');
}

// ---- trimming

/** A typed value held within 0..duration, to one decimal. */
export function clampTrim(value, durationS) {
  const n = Number(value);
  const v = Number.isFinite(n) ? Math.min(Math.max(n, 0), durationS) : 0;
  return Math.round(v * 10) / 10;
}

/**
 * The trim request in milliseconds, held within the recording (the fields' one decimal may round
 * past its end), or the message key of a range too short to keep.
 */
export function trimRequest(startS, endS, durationMs = Number.POSITIVE_INFINITY) {
  const startMs = Math.min(Math.round(startS * 1000), durationMs);
  const endMs = Math.min(Math.round(endS * 1000), durationMs);
  if (endMs - startMs < MIN_TRIM_MS) return { error: 'trim.tooShort' };
  return { startMs, endMs };
}

// ---- text views

const TEXT_VIEWS_ALL = ['text', 'layout', 'paragraphs', 'table', 'markdown'];

export function hasTables(structure) {
  return Array.isArray(structure?.tables) && structure.tables.length > 0;
}

/** The text views offered: "text" alone without a structure. */
export function textViews(structure) {
  if (!structure) return ['text'];
  return TEXT_VIEWS_ALL.filter((v) => v !== 'table' || hasTables(structure));
}

const nonBlank = (text) => String(text ?? '').replace(/\s+/g, '').length;

function cellTextLength(structure) {
  let n = 0;
  for (const table of structure?.tables ?? []) {
    for (const row of table.cells ?? []) {
      for (const cell of row ?? []) {
        if (!cell?.covered) n += nonBlank(cell?.text);
      }
    }
  }
  return n;
}

/** "table" when the tables hold at least 60 % of the text's non-blank characters, else "text". */
export function defaultTextView(ocr, structure) {
  if (!hasTables(structure)) return 'text';
  const total = nonBlank(ocr?.text);
  if (total === 0) return 'text';
  return cellTextLength(structure) >= TABLE_SHARE * total ? 'table' : 'text';
}

/** The rows and columns of the first table (columns counted with their spans, covered cells
 * skipped). */
export function tableSize(structure) {
  const cells = structure?.tables?.[0]?.cells ?? [];
  let cols = 0;
  for (const row of cells) {
    const width = (row ?? []).filter((cell) => !cell?.covered)
      .reduce((sum, cell) => sum + Math.max(1, Number(cell?.colspan) || 1), 0);
    cols = Math.max(cols, width);
  }
  return { rows: cells.length, cols };
}

function hasWordBoxes(lines) {
  return Array.isArray(lines) && lines.some((line) => Array.isArray(line?.words)
    && line.words.some((w) => Number.isFinite(w?.h) && Number.isFinite(w?.y)));
}

export function anyWords(ocr) {
  return Array.isArray(ocr?.lines) && ocr.lines.some((l) => Array.isArray(l?.words) && l.words.length);
}

/** The text a view shows before the user edits it. */
export function viewText(view, ocr, structure) {
  const plain = String(ocr?.text ?? '');
  switch (view) {
    case 'layout': return structure?.layout ?? plain;
    case 'paragraphs': return structure?.paragraphs ?? plain;
    case 'table': return structure?.tsv ?? plain;
    case 'markdown':
      return hasWordBoxes(ocr?.lines) && typeof structure?.markdown === 'string'
        ? structure.markdown : markdownFromLines(ocr?.lines ?? []);
    default: return plain;
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return 0;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const escapeMarkdown = (text) => text.replace(/[\\`*_[\]<>#|]/g, (c) => `\\${c}`);
const BULLET = /^[•·●▪◦‣\-–*]\s+(\S.*)$/u;
const NUMBERED = /^([0-9]{1,2})[.)]\s+(\S.*)$/;

/**
 * Markdown rebuilt from recognised lines: tall lines become headings, bullets and numbers become
 * list items, wide gaps start paragraphs, and the remaining lines are joined with blanks.
 */
export function markdownFromLines(lines) {
  const rows = (lines ?? []).map((line) => {
    const words = Array.isArray(line?.words) ? line.words : [];
    const text = words.length ? words.map((w) => String(w?.text ?? '')).join(' ')
      : String(line?.text ?? '');
    const boxed = words.filter((w) => [w?.x, w?.y, w?.w, w?.h].every(Number.isFinite));
    if (boxed.length === 0) return { text: text.trim(), box: null };
    return {
      text: text.trim(),
      box: {
        top: Math.min(...boxed.map((w) => w.y)),
        bottom: Math.max(...boxed.map((w) => w.y + w.h)),
        left: Math.min(...boxed.map((w) => w.x)),
        height: median(boxed.map((w) => w.h)),
      },
    };
  }).filter((row) => row.text !== '');
  if (rows.length === 0) return '';
  if (rows.some((row) => !row.box)) {
    return `${rows.map((row) => escapeMarkdown(row.text)).join('\n\n')}\n`;
  }
  const H = median(rows.map((row) => row.box.height));
  const leftmost = Math.min(...rows.map((row) => row.box.left));
  let out = '';
  let previous = null;  // { kind, bottom }
  for (const row of rows) {
    let kind = 'text';
    let body;
    const chars = Array.from(row.text).length;
    const bullet = BULLET.exec(row.text);
    const numbered = NUMBERED.exec(row.text);
    if (H > 0 && row.box.height >= 1.6 * H && chars <= 80) {
      kind = 'heading';
      body = `# ${escapeMarkdown(row.text)}`;
    } else if (H > 0 && row.box.height >= 1.25 * H && chars <= 100) {
      kind = 'heading';
      body = `## ${escapeMarkdown(row.text)}`;
    } else if (bullet) {
      kind = 'list';
      const indent = row.box.left - leftmost > 1.5 * H ? '  ' : '';
      body = `${indent}- ${escapeMarkdown(bullet[1])}`;
    } else if (numbered) {
      kind = 'list';
      body = `${numbered[1]}. ${escapeMarkdown(numbered[2])}`;
    } else {
      body = escapeMarkdown(row.text);
    }
    if (previous === null) {
      out = body;
    } else {
      const gap = row.box.top - previous.bottom;
      const blank = kind === 'heading' || previous.kind === 'heading'
        || (kind === 'list') !== (previous.kind === 'list') || gap > 0.9 * H;
      if (blank) out += `\n\n${body}`;
      else if (kind === 'text' && previous.kind === 'text') out += ` ${body}`;
      else out += `\n${body}`;
    }
    previous = { kind, bottom: row.box.bottom };
  }
  return `${out.replace(/\n{3,}/g, '\n\n').replace(/\n+$/, '')}\n`;
}

// ---- table copies and chips

/** What a table copy puts on the clipboard: { text, html } and its message. */
export function tableCopy(form, structure, tr) {
  switch (form) {
    case 'csv':
      return { text: structure.csv ?? '', html: null,
        message: tr('ocr.formatCopied', { format: tr('ocr.table.csvName') }) };
    case 'markdown':
      return { text: structure.tableMarkdown ?? '', html: null,
        message: tr('ocr.formatCopied', { format: tr('ocr.table.markdownName') }) };
    case 'html':
      return { text: structure.html ?? '', html: structure.html ?? '',
        message: tr('ocr.formatCopied', { format: tr('ocr.table.htmlName') }) };
    default: {
      const { rows, cols } = tableSize(structure);
      return { text: structure.tsv ?? '', html: structure.html ?? null,
        message: tr('ocr.table.copied', { rows, cols }) };
    }
  }
}

/** Whether an action stands for one of the result's codes (its content opens as a card). */
export function refersToCode(action, codes) {
  if (!['qr', 'barcode', 'url'].includes(action?.kind)) return false;
  return (codes ?? []).some((code) => code?.raw === action.value);
}

/** What a chip does: 'card', 'open' or 'copy'. */
export function chipAction(action, codes) {
  if (refersToCode(action, codes)) return 'card';
  if (['url', 'email', 'phone'].includes(action?.kind)) return 'open';
  return 'copy';
}

export function chipsOf(ocr) {
  return (Array.isArray(ocr?.actions) ? ocr.actions : []).slice(0, MAX_CHIPS);
}
