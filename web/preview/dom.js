// Building the preview card's elements. Every text becomes a text node, so an outside text (a file
// name, recognised text, a recording's notice) can never turn into markup; only the core's
// built-in icon shapes are parsed.

import { icon as iconMarkup } from '../core/index.js';

const PROPS = new Set(['value', 'type', 'min', 'max', 'step', 'title', 'id', 'src', 'alt',
  'disabled', 'hidden', 'readOnly', 'spellcheck', 'draggable', 'tabIndex']);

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

/** h('button', { class: 'btn', 'data-action': 'copy' }, 'Copy'). */
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') {
      const text = Array.isArray(value) ? value.filter(Boolean).join(' ') : String(value);
      if (text) el.className = text;
    } else if (PROPS.has(name)) {
      el[name] = value;
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

/** A built-in icon as an element. */
export function icon(name, size = 16) {
  const template = document.createElement('template');
  template.innerHTML = iconMarkup(name, size);
  return template.content.firstElementChild;
}

export function replaceChildren(el, ...children) {
  el.textContent = '';
  append(el, children);
}
