// The page core's document side: building elements, theme, toasts, live announcements, icons,
// the text scale and the keyboard support every page shares. Texts are always set as text, never
// as markup; only the built-in icon shapes are parsed.

import { SCALE_KEY, readScale, scaleForKey, scalePercent } from './scale.js';

const TOAST_MS = { ok: 2200, error: 5000 };
const ANNOUNCE_DELAY_MS = 60;
const ANNOUNCE_CLEAR_MS = 7000;

// ---- building elements

const BOOLEAN_PROPS = new Set(['disabled', 'hidden', 'checked', 'selected', 'readOnly', 'inert',
  'multiple', 'required', 'autofocus']);
const VALUE_PROPS = new Set(['value', 'type', 'min', 'max', 'step', 'maxLength', 'placeholder',
  'tabIndex', 'href', 'src', 'alt', 'title', 'id', 'name', 'htmlFor', 'draggable']);

function append(parent, child) {
  if (child === null || child === undefined || child === false || child === true) return;
  if (Array.isArray(child)) {
    for (const c of child) append(parent, c);
  } else if (child instanceof Node) {
    parent.appendChild(child);
  } else {
    parent.appendChild(document.createTextNode(String(child)));
  }
}

/**
 * h('button', { class: 'btn', 'data-action': 'copy', disabled: true }, 'Copy') builds an element
 * ("svg:path" an SVG one). "class" takes a text or a list (falsy entries dropped); "data-*",
 * "aria-*" and "role" become attributes; a few known names become properties; null, undefined and
 * false values are skipped. Children are elements, texts (always text nodes) or lists of them.
 */
export function h(tag, props = {}, ...children) {
  const svg = tag.startsWith('svg:');
  const el = svg
    ? document.createElementNS('http://www.w3.org/2000/svg', tag.slice(4))
    : document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') {
      const text = Array.isArray(value) ? value.filter(Boolean).join(' ') : String(value);
      if (text) el.setAttribute('class', text);
    } else if (!svg && BOOLEAN_PROPS.has(name)) {
      el[name] = !!value;
    } else if (!svg && VALUE_PROPS.has(name)) {
      el[name] = value;
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

/** Replaces an element's children, as h() takes them. */
export function replaceChildren(el, ...children) {
  el.textContent = '';
  append(el, children);
  return el;
}

/** "system" follows the system colours; "dark" and "light" are set on the document. */
export function applyTheme(theme) {
  const root = document.documentElement;
  if (theme === 'dark' || theme === 'light') root.setAttribute('data-theme', theme);
  else root.removeAttribute('data-theme');
}

// ---- live regions and toasts

const regions = {};
let clearTimer = 0;

function region(politeness) {
  if (regions[politeness]?.isConnected) return regions[politeness];
  const el = document.createElement('div');
  el.className = 'zv-live';
  el.dataset.live = politeness;
  el.setAttribute('aria-live', politeness);
  el.setAttribute('role', politeness === 'assertive' ? 'alert' : 'status');
  document.body.appendChild(el);
  regions[politeness] = el;
  return el;
}

export function announce(text, politeness = 'polite') {
  const el = region(politeness === 'assertive' ? 'assertive' : 'polite');
  el.textContent = '';
  setTimeout(() => { el.textContent = String(text ?? ''); }, ANNOUNCE_DELAY_MS);
  clearTimeout(clearTimer);
  clearTimer = setTimeout(() => {
    for (const r of Object.values(regions)) r.textContent = '';
  }, ANNOUNCE_CLEAR_MS);
}

let toastEl = null;
let toastTimer = 0;

export function toast(text, kind = 'ok') {
  const k = kind === 'error' ? 'error' : 'ok';
  if (!toastEl?.isConnected) {
    toastEl = document.createElement('div');
    toastEl.className = 'zv-toast';
    toastEl.setAttribute('aria-hidden', 'true');
    document.body.appendChild(toastEl);
  }
  toastEl.textContent = String(text ?? '');
  toastEl.dataset.kind = k;
  toastEl.hidden = false;
  announce(text, k === 'error' ? 'assertive' : 'polite');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toastEl.hidden = true; }, TOAST_MS[k]);
}

// ---- icons

const ICONS = {
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>',
  close: '<path d="M6 6l12 12M18 6L6 18"/>',
  check: '<path d="M5 12l5 5 9-10"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/>',
  save: '<path d="M5 4h11l3 3v13H5z"/><path d="M8 4v5h8V4M8 20v-6h8v6"/>',
  folder: '<path d="M3 6h6l2 2h10v11H3z"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
  pin: '<path d="M9 4h6l-1 6 4 4H6l4-4zM12 14v6"/>',
  edit: '<path d="M4 20h4L19 9l-4-4L4 16z"/>',
  search: '<circle cx="11" cy="11" r="6"/><path d="M20 20l-4.5-4.5"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1"/>',
  capture: '<path d="M4 8V5h3M17 5h3v3M20 16v3h-3M7 19H4v-3"/>',
  crop: '<path d="M7 3v14h14M3 7h14v14"/>',
  fullscreen: '<path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5"/>',
  history: '<path d="M4 12a8 8 0 1 0 3-6.2M4 4v4h4M12 8v4l3 2"/>',
};

/** Inline SVG markup of a named icon; an unknown name gives "info". */
export function icon(name, size = 18, extraClass = '') {
  const body = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : ICONS.info;
  const px = Number.isFinite(Number(size)) ? Number(size) : 18;
  const cls = String(extraClass).replace(/[^A-Za-z0-9_ -]/g, '');
  return `<svg class="icon${cls ? ` ${cls}` : ''}" width="${px}" height="${px}" viewBox="0 0 24 24"`
    + ' fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"'
    + ` stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
}

/** An icon as an element, drawn by `markup` (the core's set unless a page brings its own). */
export function iconElement(name, size = 18, extraClass = '', markup = icon) {
  const template = document.createElement('template');
  template.innerHTML = markup(name, size, extraClass);
  return template.content.firstElementChild;
}

// ---- text scale

function storedScale() {
  try { return readScale(localStorage.getItem(SCALE_KEY)); } catch { return 1; }
}

/** Applies a scale as the page zoom and the "data-text-scale" attribute, and stores it. */
export function applyTextScale(value, store = true) {
  const scale = readScale(value);
  const root = document.documentElement;
  root.style.zoom = scale === 1 ? '' : String(scale);
  if (scale === 1) root.removeAttribute('data-text-scale');
  else root.setAttribute('data-text-scale', String(scalePercent(scale)));
  if (store) {
    try {
      if (scale === 1) localStorage.removeItem(SCALE_KEY);
      else localStorage.setItem(SCALE_KEY, String(scale));
    } catch { /* storage failures are ignored */ }
  }
  return scale;
}

function installTextScale(onChange) {
  let current = applyTextScale(storedScale(), false);
  document.addEventListener('keydown', (event) => {
    const next = scaleForKey(event, current);
    if (next === null) return;
    event.preventDefault();
    current = applyTextScale(next);
    onChange?.(scalePercent(current));
  });
  window.addEventListener('storage', (event) => {
    if (event.key !== SCALE_KEY) return;
    current = applyTextScale(readScale(event.newValue), false);
    onChange?.(scalePercent(current));
  });
}

// ---- arrow keys

function isTextField(el) {
  return el instanceof HTMLTextAreaElement || el?.isContentEditable
    || (el instanceof HTMLInputElement && !['radio', 'checkbox', 'button'].includes(el.type));
}

function onArrowKey(event) {
  if (event.ctrlKey || event.altKey || event.metaKey || isTextField(event.target)) return;
  const target = event.target;
  const group = target.closest?.('[role="radiogroup"], [role="tablist"], [data-arrows]');
  if (!group) return;
  const toolbar = group.hasAttribute('data-arrows') && !group.matches('[role="radiogroup"], [role="tablist"]');
  const selector = toolbar ? 'button' : '[role="radio"], [role="tab"], input[type="radio"]';
  const items = [...group.querySelectorAll(selector)].filter((el) => !el.disabled
    && el.getAttribute('aria-disabled') !== 'true');
  if (items.length < 2) return;
  const vertical = group.getAttribute('aria-orientation') === 'vertical';
  const back = ['ArrowLeft', ...(toolbar && !vertical ? [] : ['ArrowUp'])];
  const forward = ['ArrowRight', ...(toolbar && !vertical ? [] : ['ArrowDown'])];
  const at = items.indexOf(target.closest(selector));
  let next;
  if (back.includes(event.key)) next = (at - 1 + items.length) % items.length;
  else if (forward.includes(event.key)) next = (at + 1) % items.length;
  else if (event.key === 'Home' && !toolbar) next = 0;
  else if (event.key === 'End' && !toolbar) next = items.length - 1;
  else return;
  event.preventDefault();
  items[next].focus();
  if (!toolbar) items[next].click();
}

// ---- focus kept across redraws

const FOCUS_ATTRIBUTES = ['data-action', 'data-route', 'data-value', 'data-id', 'data-uid',
  'data-wf', 'data-index', 'data-hex', 'data-mode', 'data-view', 'data-field', 'data-act',
  'data-v', 'data-cmp-mode', 'data-doc', 'data-qg', 'data-stamp', 'data-tool', 'data-color',
  'data-width', 'data-opt', 'data-tsize', 'data-blur', 'data-pixel', 'data-zoom', 'data-ssize'];

/** A selector that finds the element again after a redraw, or null. */
export function focusSelector(el) {
  if (!el || el === document.body || !el.tagName) return null;
  if (el.id) return `#${CSS.escape(el.id)}`;
  let selector = el.tagName.toLowerCase();
  let any = false;
  for (const name of FOCUS_ATTRIBUTES) {
    if (el.hasAttribute(name)) {
      selector += `[${name}="${CSS.escape(el.getAttribute(name))}"]`;
      any = true;
    }
  }
  return any ? selector : null;
}

/** Runs a redraw and gives the focus back to the matching element, with its caret. */
export function keepFocus(redraw) {
  const el = document.activeElement;
  const selector = focusSelector(el);
  const caret = el && typeof el.selectionStart === 'number'
    ? [el.selectionStart, el.selectionEnd] : null;
  const result = redraw();
  if (selector && !document.activeElement?.matches?.(selector)) {
    const again = document.querySelector(selector);
    if (again) {
      again.focus({ preventScroll: true });
      if (caret && typeof again.setSelectionRange === 'function') {
        try { again.setSelectionRange(caret[0], caret[1]); } catch { /* not a text field */ }
      }
    }
  }
  return result;
}

// ---- modal dialogs

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]),'
  + ' textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const openModals = new Map();  // element -> { inerted, returnTo, returnSelector }

function focusables(modal) {
  return [...modal.querySelectorAll(FOCUSABLE)].filter((el) => !el.closest('[inert]'));
}

function openModal(modal) {
  const before = document.activeElement;
  const inerted = [];
  for (let node = modal; node.parentElement; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.inert || sibling.classList.contains('zv-live')
        || sibling.classList.contains('zv-toast')) continue;
      sibling.inert = true;
      inerted.push(sibling);
    }
  }
  openModals.set(modal, { inerted, returnTo: before, returnSelector: focusSelector(before) });
  const first = focusables(modal)[0];
  if (!modal.hasAttribute('tabindex') && !first) modal.setAttribute('tabindex', '-1');
  (first || modal).focus();
}

function closeModal(modal) {
  const record = openModals.get(modal);
  openModals.delete(modal);
  for (const el of record.inerted) el.inert = false;
  const lost = !document.activeElement || document.activeElement === document.body;
  if (!lost) return;
  if (record.returnTo?.isConnected) record.returnTo.focus();
  else if (record.returnSelector) document.querySelector(record.returnSelector)?.focus();
}

function watchModals() {
  const check = () => {
    for (const modal of [...openModals.keys()]) {
      if (!modal.isConnected || modal.getAttribute('aria-modal') !== 'true') closeModal(modal);
    }
    for (const modal of document.querySelectorAll('[aria-modal="true"]')) {
      if (!openModals.has(modal)) openModal(modal);
    }
  };
  new MutationObserver(check).observe(document.documentElement, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['aria-modal'],
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab') return;
    const modal = [...openModals.keys()].at(-1);
    if (!modal) return;
    const items = focusables(modal);
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const at = items.indexOf(document.activeElement);
    if (event.shiftKey && at <= 0) {
      event.preventDefault();
      items.at(-1).focus();
    } else if (!event.shiftKey && (at === -1 || at === items.length - 1)) {
      event.preventDefault();
      items[0].focus();
    }
  });
  check();
}

/** Creates the live regions, the modal watcher, the arrow-key navigation and, when asked, the
 * text-scale keys. */
export function initPage(options = {}) {
  region('polite');
  region('assertive');
  watchModals();
  document.addEventListener('keydown', onArrowKey);
  if (options.textScale) installTextScale(options.onTextScale);
}
