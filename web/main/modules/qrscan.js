// Text results and scanned codes, shared by the main page and the preview card: the views of a
// recognised text (plain, layout, paragraphs, table, Markdown rebuilt from the lines), the table
// copies, what a smart chip does, and the card of one scanned code with its actions. The rules
// run without a document; the card is built with the core's h(), every outside text as text.

import { h } from '../../core/dom.js';

export const TABLE_SHARE = 0.6;
export const VALUE_CHARS = 40;
export const VCF_NAME_CHARS = 40;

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

/** The first `max` actions of a result, as chips. */
export function chipsOf(ocr, max = 6) {
  return (Array.isArray(ocr?.actions) ? ocr.actions : []).slice(0, max);
}

// ---- scanned codes

/** The code of the result that an action stands for, or null. */
export function codeOf(action, codes) {
  if (!['qr', 'barcode', 'url'].includes(action?.kind)) return null;
  return (codes ?? []).find((code) => code?.raw === action.value) ?? null;
}

/** A value cut to 40 characters, "…" after the 39th. */
export function cutValue(text, n = VALUE_CHARS) {
  const chars = Array.from(String(text ?? ''));
  return chars.length <= n ? chars.join('') : `${chars.slice(0, n - 1).join('')}…`;
}

/** A masked Wi-Fi password: 8 to 12 dots by its length. */
export function maskedPassword(password) {
  return '•'.repeat(Math.min(12, Math.max(8, Array.from(String(password ?? '')).length)));
}

// Format characters (bidi controls, zero-width characters) change how a link reads without
// showing; they are drawn as their code points instead.
const FORMAT_CHAR = /\p{Cf}/gu;

/** Parts of a text with every format character as { cf: "U+202E" }, the rest as text. */
export function visibleParts(text) {
  const out = [];
  let last = 0;
  const s = String(text ?? '');
  for (const m of s.matchAll(FORMAT_CHAR)) {
    if (m.index > last) out.push(s.slice(last, m.index));
    out.push({ cf: `U+${m[0].codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}` });
    last = m.index + m[0].length;
  }
  if (last < s.length) out.push(s.slice(last));
  return out;
}

/**
 * Where the host stands in a link: { start, end } of its first case-insensitive occurrence after
 * the scheme and any user information, or null.
 */
export function hostSpan(url, host) {
  const text = String(url ?? '');
  const name = String(host ?? '').toLowerCase();
  if (!name) return null;
  const lower = text.toLowerCase();
  let from = lower.indexOf('://');
  from = from < 0 ? 0 : from + 3;
  const authorityEnd = [...'/?#'].map((c) => lower.indexOf(c, from)).filter((i) => i >= 0);
  const end = authorityEnd.length ? Math.min(...authorityEnd) : lower.length;
  const at = lower.lastIndexOf('@', end - 1);
  if (at >= from) from = at + 1;
  const start = lower.indexOf(name, from);
  return start < 0 ? null : { start, end: start + name.length };
}

/** Only http and https links are ever opened. */
export function openableLink(url) {
  try {
    const parsed = new URL(String(url ?? ''));
    return parsed.protocol === 'http:' || parsed.protocol === 'https:';
  } catch {
    return false;
  }
}

const FILE_NAME_BAD = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;

/** A file-name stem from outside text: unsafe characters out, blanks collapsed, cut. */
export function cleanStem(text, max) {
  const cleaned = String(text ?? '').replace(FILE_NAME_BAD, '').replace(/\s+/g, ' ').trim();
  return Array.from(cleaned).slice(0, max).join('').replace(/[. ]+$/, '');
}

/** The vCard file name of a contact: its name or organisation, "contact" when empty. */
export function vcardName(contact) {
  const name = [contact?.firstName, contact?.lastName].filter(Boolean).join(' ').trim()
    || String(contact?.fullName ?? '').trim() || String(contact?.org ?? '').trim();
  return `${cleanStem(name, VCF_NAME_CHARS) || 'contact'}.vcf`;
}

/** The whole Wi-Fi code as a toast shows it: the network name only. */
export function wifiShown(ssid) { return `WIFI:S:${ssid}…`; }

const CARD_TYPES = ['url', 'wifi', 'contact', 'email', 'phone', 'sms', 'text'];

/** The content type a card shows ("text" for anything unknown). */
export function cardType(code) {
  const type = code?.content?.type;
  return CARD_TYPES.includes(type) ? type : 'text';
}

function row(label, value, extra = {}) {
  return h('div', { class: 'scan-row', ...extra }, label ? h('span', { class: 'scan-label' }, label)
    : null, h('span', { class: 'scan-value' }, value));
}

function linkParts(url, host) {
  const span = hostSpan(url, host);
  const pieces = span ? [url.slice(0, span.start), { host: url.slice(span.start, span.end) },
    url.slice(span.end)] : [url];
  const out = [];
  for (const piece of pieces) {
    if (typeof piece === 'object') {
      out.push(h('mark', { class: 'scan-host' }, visibleParts(piece.host).map(part)));
    } else {
      out.push(...visibleParts(piece).map(part));
    }
  }
  return out;
}

function part(p) {
  return typeof p === 'string' ? p : h('span', { class: 'scan-cf', title: p.cf }, `[${p.cf}]`);
}

/** A text as nodes, its format characters drawn as their code points. */
export function visibleNodes(text) { return visibleParts(text).map(part); }

function button(act, label, primary = false) {
  return h('button', { type: 'button', class: ['btn', primary && 'primary'], 'data-scan': act },
    label);
}

/** The card of a scanned code; its buttons carry data-scan with the action's name. */
export function renderCard(code, { tr, revealed = false }) {
  const type = cardType(code);
  const c = code?.content ?? {};
  const rows = [];
  const actions = [];
  switch (type) {
    case 'url': {
      const warnings = Array.isArray(c.warnings) ? c.warnings : [];
      rows.push(h('p', { class: 'scan-ask' }, tr('scan.openConfirm')));
      rows.push(h('p', { class: 'scan-link', 'data-scan-link': '' }, linkParts(String(c.url ?? ''),
        c.host)));
      rows.push(row(tr('scan.site'), visibleParts(c.host).map(part)));
      for (const w of warnings) rows.push(h('p', { class: 'scan-warn' }, tr(`scan.warn.${w}`)));
      if (openableLink(c.url)) actions.push(button('open', tr('scan.openLink'), !warnings.length));
      actions.push(button('copyLink', tr('scan.copyLink')));
      break;
    }
    case 'wifi':
      rows.push(row(tr('scan.ssid'), String(c.ssid ?? '')));
      rows.push(row(tr('scan.security'), tr(`qr.auth.${c.auth}`)));
      if (c.auth === 'nopass' || !c.password) {
        rows.push(h('p', { class: 'scan-note' }, tr('scan.noPassword')));
      } else {
        rows.push(row(tr('scan.password'), revealed ? String(c.password) : maskedPassword(c.password),
          { 'data-scan-password': '' }));
        actions.push(button('reveal', revealed ? tr('qr.hide') : tr('qr.show')));
        actions.push(button('copyPassword', tr('scan.copyPassword'), true));
      }
      if (c.hidden) rows.push(h('p', { class: 'scan-note' }, tr('scan.hiddenNet')));
      actions.push(button('copySsid', tr('scan.copySsid')));
      break;
    case 'contact': {
      const p = c.contact ?? {};
      const name = [p.firstName, p.lastName].filter(Boolean).join(' ') || p.fullName || '';
      if (name) rows.push(h('p', { class: 'scan-name' }, name));
      const job = [p.title, p.org].filter(Boolean).join(' · ');
      if (job) rows.push(h('p', { class: 'muted' }, job));
      for (const v of [...(p.phones ?? []), ...(p.emails ?? []), ...(p.urls ?? [])]) {
        rows.push(row('', String(v)));
      }
      if (p.address) rows.push(row('', String(p.address)));
      if (p.note) rows.push(row('', String(p.note)));
      actions.push(button('saveContact', tr('scan.saveContact'), true));
      actions.push(button('copyAll', tr('scan.copyAll')));
      break;
    }
    case 'email':
      rows.push(row(tr('qr.f.to'), String(c.to ?? '')));
      if (c.subject) rows.push(row(tr('qr.f.subject'), String(c.subject)));
      if (c.body) rows.push(row(tr('qr.f.body'), String(c.body)));
      actions.push(button('writeEmail', tr('scan.writeEmail'), true));
      actions.push(button('copyAddress', tr('scan.copyAddress')));
      break;
    case 'phone':
      rows.push(row(tr('qr.f.number'), String(c.number ?? '')));
      actions.push(button('call', tr('scan.call'), true));
      actions.push(button('copyNumber', tr('scan.copyNumber')));
      break;
    case 'sms':
      rows.push(row(tr('qr.f.number'), String(c.number ?? '')));
      if (c.body) rows.push(row(tr('scan.message'), String(c.body)));
      actions.push(button('copyNumber', tr('scan.copyNumber'), true));
      actions.push(button('copyMessage', tr('scan.copyMessage')));
      break;
    default:
      rows.push(h('p', { class: 'scan-text' }, String(c.text ?? code?.raw ?? '')));
      actions.push(button('copyAll', tr('scan.copyAll'), true));
  }
  return h('div', { class: 'scan-card', 'data-scan-type': type },
    h('p', { class: 'scan-kind' }, tr(`scan.kind.${type}`)),
    h('p', { class: 'scan-from muted' }, tr('scan.from', { format: String(code?.format ?? '') })),
    rows, h('div', { class: 'scan-actions' }, actions),
    h('p', { class: 'scan-local muted' }, tr('scan.localNote')));
}

/**
 * Runs a card action. `deps`: { commands, tr, toast, saveDialog }. Resolves to 'close' when the
 * dialog should close (a link opened, a mail written, a call started), 'reveal' to toggle the
 * password, else null. Failures reject with the command's key.
 */
export async function cardAction(name, code, { commands, tr, toast, saveDialog }) {
  const c = code?.content ?? {};
  const copy = async (value) => {
    await commands.copyText({ text: String(value) });
    toast(tr('ocr.valueCopied', { value: cutValue(value) }));
    return null;
  };
  switch (name) {
    case 'open':
      if (!openableLink(c.url)) return null;
      await commands.openTextAction({ kind: 'url', value: String(c.url) });
      return 'close';
    case 'copyLink': return copy(c.url ?? '');
    case 'reveal': return 'reveal';
    case 'copyPassword':
      await commands.copySecret({ text: String(c.password ?? '') });
      toast(tr('scan.passwordCopied'));
      return null;
    case 'copySsid': return copy(c.ssid ?? '');
    case 'copyWifi':
      await commands.copySecret({ text: String(code.raw ?? '') });
      toast(tr('ocr.valueCopied', { value: cutValue(wifiShown(c.ssid ?? '')) }));
      return null;
    case 'saveContact': {
      const name = vcardName(c.contact);
      const path = await saveDialog({ defaultPath: name,
        filters: [{ name: 'vCard', extensions: ['vcf'] }] });
      if (!path) return null;
      const written = await commands.qrSaveVcf({ vcf: String(c.vcf ?? ''), path });
      const shown = String(written ?? path).split(/[\\/]/).pop();
      toast(tr('scan.contactSaved', { name: shown }));
      return null;
    }
    case 'copyAll':
      if (cardType(code) === 'wifi' && c.password) return cardAction('copyWifi', code, { commands, tr, toast, saveDialog });
      return copy(cardType(code) === 'contact' ? String(c.vcf ?? code.raw ?? '') : (c.text ?? code.raw ?? ''));
    case 'writeEmail':
      await commands.openTextAction({ kind: 'email', value: String(c.to ?? '') });
      return 'close';
    case 'copyAddress': return copy(c.to ?? '');
    case 'call':
      await commands.openTextAction({ kind: 'phone', value: String(c.number ?? '') });
      return 'close';
    case 'copyNumber': return copy(c.number ?? '');
    case 'copyMessage': return copy(c.body ?? '');
    default: return null;
  }
}
