// The preview card's rules without the document: reading its query, the status lines, shortened
// names and sizes, the auto-close timer, the keys, the save names, trimming, and the text views of
// a text capture (with the Markdown rebuilt from the recognised lines). Texts come through the
// `tr` and `messageText` functions handed in, so the rules run under node as well.

import { folderOf, inFolder } from '../core/saves.js';

export const DEFAULT_PREVIEW_SECONDS = 6;
export const SAVED_NAME_CHARS = 22;
export const VALUE_CHARS = 40;
export const MAX_CHIPS = 6;
export const MIN_TRIM_MS = 200;
export { TABLE_SHARE } from '../main/modules/qrscan.js';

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

// ---- save names and filters (shared with the editor)

export { FORMATS, captureSaveOptions, folderOf, inFolder } from '../core/saves.js';

/** The save dialog of a recording: in its own folder when saved, else in `folder`. */
export function recordingSaveOptions(recording, folder = '', title = '') {
  const video = isVideo(recording);
  const name = recording.savedName || `Recording_${recording.id}.${video ? 'mp4' : 'gif'}`;
  const dir = recording.savedPath ? folderOf(recording.savedPath) : folder;
  return {
    ...(title ? { title } : {}),
    defaultPath: inFolder(dir, name),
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

// ---- text views, table copies and chips: the shared text-result rules

export {
  anyWords, chipAction, defaultTextView, hasTables, markdownFromLines, refersToCode, tableCopy,
  tableSize, textViews, viewText,
} from '../main/modules/qrscan.js';
export { chipsOf } from '../main/modules/qrscan.js';
