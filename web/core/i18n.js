// The message catalogue of the pages: English ships with the module, the other languages are
// loaded on first use and kept. Lookups fall back to English, then to the key itself. The texts
// are the native side's own catalogue (zv-core/locales/*.json), served at /locales/.

import en from '../locales/en.json' with { type: 'json' };

/** The supported language codes, in the order the language choosers show them. */
export const LANGUAGES = Object.freeze([
  ['en', 'English'], ['ko', '한국어'], ['ja', '日本語'], ['zh-CN', '简体中文'],
  ['zh-TW', '繁體中文'], ['es', 'Español'], ['fr', 'Français'], ['de', 'Deutsch'],
  ['pt-BR', 'Português (Brasil)'], ['ru', 'Русский'], ['vi', 'Tiếng Việt'],
  ['id', 'Bahasa Indonesia'],
].map(([code, name]) => Object.freeze({ code, name })));

const SUPPORTED = new Set(LANGUAGES.map((l) => l.code));
const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const loaded = new Map([['en', en]]);
const loading = new Map();
let current = 'en';

/** Loads the texts of a supported language once; nothing for "en" or an unknown code. */
export async function loadLanguage(code) {
  if (!SUPPORTED.has(code) || loaded.has(code)) return;
  if (!loading.has(code)) {
    loading.set(code, import(`../locales/${code}.json`, { with: { type: 'json' } })
      .then((module) => { loaded.set(code, module.default); })
      .finally(() => loading.delete(code)));
  }
  await loading.get(code);
}

export function isLoaded(code) { return SUPPORTED.has(code) && loaded.has(code); }

/** Makes a supported code current ("en" for anything else) and marks the document's language. */
export function setLanguage(code) {
  current = SUPPORTED.has(code) ? code : 'en';
  if (typeof document !== 'undefined') document.documentElement.lang = current;
  return current;
}

export function currentLanguage() { return current; }

export function hasKey(key) { return typeof key === 'string' && has(en, key); }

/** The key's text with every "{name}" replaced by params[name]; missing values stay as written. */
export function tr(key, params) {
  const texts = loaded.get(current);
  let text = texts && has(texts, key) ? texts[key] : has(en, key) ? en[key] : String(key);
  if (params) {
    text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
      (has(params, name) && params[name] !== undefined && params[name] !== null
        ? String(params[name]) : whole));
  }
  return text;
}

/**
 * The text of a message value: everything from the first ";" is dropped; a remaining ":" splits
 * the key from the value of its "{n}".
 */
export function messageText(message) {
  let text = String(message ?? '');
  const semi = text.indexOf(';');
  if (semi >= 0) text = text.slice(0, semi);
  const colon = text.indexOf(':');
  if (colon < 0) return tr(text);
  return tr(text.slice(0, colon), { n: text.slice(colon + 1) });
}

/** The seams a notice carries in a trailing ";seams=<v|h>:<n>,<n>..." part, or null. */
export function seamsOf(notice) {
  const match = /;seams=([vh]):([0-9]+(?:,[0-9]+)*)$/.exec(String(notice ?? ''));
  if (!match) return null;
  const positions = match[2].split(',').map(Number).filter((n) => Number.isFinite(n) && n >= 0);
  if (positions.length === 0) return null;
  return { axis: match[1], positions, text: `${match[1]}:${positions.join(',')}` };
}

const MAX_ERROR_DETAIL = 160;

/**
 * What a rejected command shows: the text of its key when the value is one, else the unknown-error
 * text with the error's message (blanks collapsed, cut to 160 characters) in round brackets.
 */
export function errorText(error, fallbackKey = 'error.unknown') {
  if (typeof error === 'string' && hasKey(error)) return tr(error);
  let detail;
  if (error instanceof Error) detail = `${error.name}: ${error.message}`;
  else if (typeof error === 'string') detail = error;
  else if (error === null || error === undefined) detail = '';
  else detail = String(error);
  detail = detail.replace(/\s+/g, ' ').trim().slice(0, MAX_ERROR_DETAIL);
  return detail ? `${tr(fallbackKey)} (${detail})` : tr(fallbackKey);
}
