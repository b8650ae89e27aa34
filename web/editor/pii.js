// The editor's personal-data finder: e-mail addresses, phone numbers, national identity numbers,
// payment cards, bank accounts and IP addresses in recognised text, each candidate checked by its
// check-digit rule, mapped back to the boxes of the words that hold it; and the grown face boxes.

export const KIND_KEYS = Object.freeze({
  rrn: 'redact.kind.rrn', account: 'redact.kind.account', card: 'redact.kind.card',
  email: 'redact.kind.email', phone: 'redact.kind.phone', ip: 'redact.kind.ip',
  face: 'redact.kind.face',
});

export const WORD_MARGIN = 3;

const digitsOf = (text) => text.replace(/\D/g, '');
const always = () => true;

function luhn(text) {
  const d = digitsOf(text);
  if (d.length !== 15 && d.length !== 16) return false;
  let sum = 0;
  for (let i = 0; i < d.length; i += 1) {
    let n = Number(d[d.length - 1 - i]);
    if (i % 2 === 1) {
      n *= 2;
      if (n > 9) n -= 9;
    }
    sum += n;
  }
  return sum % 10 === 0;
}

function chinaId(text) {
  const weights = [7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2];
  let sum = 0;
  for (let i = 0; i < 17; i += 1) sum += Number(text[i]) * weights[i];
  return '10X98765432'[sum % 11] === text[17].toUpperCase();
}

function taiwanId(text) {
  const v = 'ABCDEFGHJKLMNPQRSTUVXYWZIO'.indexOf(text[0]) + 10;
  const weights = [8, 7, 6, 5, 4, 3, 2, 1, 1];
  let sum = Math.floor(v / 10) + (v % 10) * 9;
  for (let i = 0; i < 9; i += 1) sum += Number(text[i + 1]) * weights[i];
  return sum % 10 === 0;
}

function franceSsn(text) {
  const t = text.replace(/\s/g, '');
  const head = t.slice(0, 13).replace('2A', '19').replace('2B', '18');
  if (!/^\d{13}$/.test(head)) return false;
  const key = Number(t.slice(13));
  return 97 - Number(BigInt(head) % 97n) === key;
}

function brazilCpf(text) {
  const d = digitsOf(text).split('').map(Number);
  if (d.every((n) => n === d[0])) return false;
  for (const m of [9, 10]) {
    let sum = 0;
    for (let i = 0; i < m; i += 1) sum += d[i] * (m + 1 - i);
    if (((sum * 10) % 11) % 10 !== d[m]) return false;
  }
  return true;
}

function russiaSnils(text) {
  const d = digitsOf(text).split('').map(Number);
  let s = 0;
  for (let i = 0; i < 9; i += 1) s += d[i] * (9 - i);
  const check = s < 100 ? s : s === 100 || s === 101 ? 0 : (s % 101) % 100;
  return check === d[9] * 10 + d[10];
}

function spainDni(text) {
  const t = text.replace(/-/g, '');
  const body = t.slice(0, -1).replace(/^[XYZ]/, (c) => String('XYZ'.indexOf(c)));
  return 'TRWAGMYFPDXBNJZSQVHLCKE'[Number(body) % 23] === t.at(-1);
}

function germanyId(text) {
  const weights = [7, 3, 1];
  let sum = 0;
  for (let i = 0; i < 9; i += 1) sum += parseInt(text[i], 36) * weights[i % 3];
  return sum % 10 === Number(text[9]);
}

function indonesiaNik(text) {
  const day = Number(text.slice(6, 8));
  return (day >= 1 && day <= 31) || (day >= 41 && day <= 71);
}

function japanNumber(text) {
  const d = digitsOf(text).split('').map(Number);
  let s = 0;
  for (let a = 1; a <= 11; a += 1) s += d[11 - a] * (a <= 6 ? a + 1 : a - 5);
  const r = s % 11;
  return (r <= 1 ? 0 : 11 - r) === d[11];
}

function usSsn(text) {
  const [area, group, serial] = text.split('-');
  return area !== '000' && area !== '666' && area[0] !== '9' && group !== '00' && serial !== '0000';
}

function iban(text) {
  const t = text.replace(/\s/g, '');
  if (t.length < 15 || t.length > 34) return false;
  const moved = t.slice(4) + t.slice(0, 4);
  let rest = 0;
  for (const c of moved) {
    const v = /\d/.test(c) ? c : String(c.charCodeAt(0) - 55);
    for (const ch of v) rest = (rest * 10 + Number(ch)) % 97;
  }
  return rest === 1;
}

const digitCount = (lo, hi) => (text) => {
  const n = digitsOf(text).length;
  return n >= lo && n <= hi;
};

// Tried in this order; a match overlapping an earlier accepted one is dropped.
export const PATTERNS = Object.freeze([
  ['rrn', /\b\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])(?:\s?-\s?)?[1-8]\d{6}\b/g, always],
  ['rrn', /\b[1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b/g, chinaId],
  ['rrn', /\b[A-Z][12]\d{8}\b/g, taiwanId],
  ['rrn', /\b[12] ?\d{2} ?(?:0[1-9]|1[0-2]) ?(?:\d{2}|2[AB]) ?\d{3} ?\d{3} ?\d{2}\b/g, franceSsn],
  ['rrn', /\b\d{3}\.\d{3}\.\d{3}-\d{2}\b/g, brazilCpf],
  ['rrn', /\b\d{3}-\d{3}-\d{3}[ -]\d{2}\b/g, russiaSnils],
  ['rrn', /\b(?:\d{8}|[XYZ]-?\d{7})-?[A-Z]\b/g, spainDni],
  ['rrn', /\b[CFGHJKLMNPRTVWXYZ][CFGHJKLMNPRTVWXYZ\d]{8}\d\b/g, germanyId],
  ['rrn', /\b(?:1[1-9]|[2-9]\d)\d{4}[0-7]\d(?:0[1-9]|1[0-2])\d{6}\b/g, indonesiaNik],
  ['rrn', /\b0(?:0[1-9]|[1-8]\d|9[0-6])[0-3]\d{8}\b/g, always],
  ['rrn', /\b\d{4}[ -]?\d{4}[ -]?\d{4}\b/g, japanNumber],
  ['rrn', /\b\d{3}-\d{2}-\d{4}\b/g, usSsn],
  ['account', /\b[A-Z]{2}\d{2}(?: ?[A-Z\d]{4}){2,7}(?: ?[A-Z\d]{1,3})?\b/g, iban],
  ['card', /\b(?:\d{4}[ -]?){3}\d{3,4}\b/g, luhn],
  ['card', /\b3[47]\d{2}[ -]?\d{6}[ -]?\d{5}\b/g, luhn],
  ['email', /[A-Z0-9._%+-]+@[A-Z0-9-]+(?:\.[A-Z0-9-]+)*\.[A-Z]{2,}/gi, always],
  ['phone', /(?<![\d.])(?:(?:\+\d{1,3}[ .-]?\d{1,4}|\(?0\d{1,3}\)?)[ .-]?\d{3,4}[ .-]?\d{4}|1[5-9]\d{2}-\d{4})\b/g,
    digitCount(8, 15)],
  ['account', /\b\d{2,6}-\d{2,6}-\d{2,8}(?:-\d{1,4})?\b/g, digitCount(10, 16)],
  ['ip', /\b(?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3}\b/g, always],
]);

const isDigit = (c) => c !== undefined && c >= '0' && c <= '9';
const SOFT = new Set([' ', '-', '.']);

// An identity number must not run on into other digits, directly or across one separator.
function touchesDigits(text, start, end) {
  const before = text[start - 1];
  if (isDigit(before) || (SOFT.has(before) && isDigit(text[start - 2]))) return true;
  const after = text[end];
  return isDigit(after) || (SOFT.has(after) && isDigit(text[end + 1]));
}

/** The accepted matches in a text: [{ kind, start, end, text }], sorted by start. */
export function findInText(text) {
  const found = [];
  for (const [kind, pattern, valid] of PATTERNS) {
    const re = new RegExp(pattern.source, pattern.flags);
    for (const m of text.matchAll(re)) {
      const start = m.index;
      const end = start + m[0].length;
      if (m[0].length === 0) continue;
      if (kind === 'rrn' && touchesDigits(text, start, end)) continue;
      if (!valid(m[0])) continue;
      if (found.some((f) => start < f.end && f.start < end)) continue;
      found.push({ kind, start, end, text: m[0] });
    }
  }
  return found.sort((a, b) => a.start - b.start);
}

/** A word's text with full-width forms, the ideographic space and the dashes made ASCII. */
export function normalizeWord(text) {
  let out = '';
  for (const ch of String(text ?? '')) {
    const c = ch.codePointAt(0);
    if (c >= 0xFF01 && c <= 0xFF5E) out += String.fromCodePoint(c - 0xFEE0);
    else if (c === 0x3000) out += ' ';
    else if ((c >= 0x2010 && c <= 0x2015) || c === 0x2212 || c === 0xFE58 || c === 0xFE63) out += '-';
    else out += ch;
  }
  return out;
}

const TIGHT = new Set(['-', '@', '.', '_']);

function joinWords(texts, tight) {
  let text = '';
  const ranges = [];
  texts.forEach((t, i) => {
    if (i > 0) {
      const glue = tight && (TIGHT.has(texts[i - 1].at(-1)) || TIGHT.has(t[0]));
      if (!glue) text += ' ';
    }
    ranges.push([text.length, text.length + t.length]);
    text += t;
  });
  return { text, ranges };
}

function unionBox(boxes, margin) {
  const x0 = Math.min(...boxes.map((b) => b.x));
  const y0 = Math.min(...boxes.map((b) => b.y));
  const x1 = Math.max(...boxes.map((b) => b.x + b.w));
  const y1 = Math.max(...boxes.map((b) => b.y + b.h));
  return { x: x0 - margin, y: y0 - margin, w: x1 - x0 + 2 * margin, h: y1 - y0 + 2 * margin };
}

/** Findings in recognised lines: [{ kind, text, box }] with boxes grown by 3 px. */
export function findInLines(lines) {
  const findings = [];
  for (const line of Array.isArray(lines) ? lines : []) {
    const words = Array.isArray(line?.words) ? line.words.filter((w) => w && typeof w.text === 'string') : [];
    if (words.length === 0) continue;
    const texts = words.map((w) => normalizeWord(w.text));
    const used = new Set();
    for (const tight of [false, true]) {
      const { text, ranges } = joinWords(texts, tight);
      for (const m of findInText(text)) {
        if (tight && m.kind !== 'phone' && m.kind !== 'email') continue;
        const hit = [];
        ranges.forEach(([a, b], i) => { if (a < m.end && m.start < b) hit.push(i); });
        if (hit.length === 0 || hit.some((i) => used.has(i))) continue;
        for (const i of hit) used.add(i);
        findings.push({ kind: m.kind, text: m.text, box: unionBox(hit.map((i) => words[i]), WORD_MARGIN) });
      }
    }
  }
  return findings;
}

/** A face box grown to take in hair and chin. */
export function growFace({ x, y, w, h }) {
  return { x: Math.max(0, x - 0.15 * w), y: Math.max(0, y - 0.2 * h), w: 1.3 * w, h: 1.4 * h };
}
