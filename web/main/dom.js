// Building the main page's elements. Texts always become text nodes, so an outside text (a window
// title, an application or file name, recognised text, a tag) can never turn into markup; only the
// built-in icon shapes are parsed.

import { iconMarkup } from './icons.js';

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
 * h('button', { class: 'btn', 'data-action': 'copy', disabled: true }, 'Copy') builds an element.
 * "class" takes a text or a list (falsy entries dropped); "data-*", "aria-*" and "role" become
 * attributes; a few known names become properties; null, undefined and false values are skipped.
 */
export function h(tag, props = {}, ...children) {
  const el = tag.startsWith('svg:')
    ? document.createElementNS('http://www.w3.org/2000/svg', tag.slice(4))
    : document.createElement(tag);
  const svg = tag.startsWith('svg:');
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

/** An icon as an element. */
export function icon(name, size = 18, extraClass = '') {
  const template = document.createElement('template');
  template.innerHTML = iconMarkup(name, size, extraClass);
  return template.content.firstElementChild;
}

/** Replaces an element's children. */
export function replaceChildren(el, ...children) {
  el.textContent = '';
  append(el, children);
  return el;
}

/** True for the elements that take typed text. */
export function isTextField(el) {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el.isContentEditable) return true;
  return el instanceof HTMLInputElement
    && !['radio', 'checkbox', 'button', 'submit', 'reset', 'range', 'color', 'file']
      .includes(el.type);
}
