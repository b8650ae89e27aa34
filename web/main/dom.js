// Building the main page's elements: the core's h() and replaceChildren, and icons from the main
// page's own set. Texts always become text nodes, so an outside text (a window title, an
// application or file name, recognised text, a tag) can never turn into markup.

import { iconElement } from '../core/dom.js';
import { iconMarkup } from './icons.js';

export { h, replaceChildren } from '../core/dom.js';

/** An icon of the main page's set as an element. */
export function icon(name, size = 18, extraClass = '') {
  return iconElement(name, size, extraClass, iconMarkup);
}

/** True for the elements that take typed text. */
export function isTextField(el) {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el.isContentEditable) return true;
  return el instanceof HTMLInputElement
    && !['radio', 'checkbox', 'button', 'submit', 'reset', 'range', 'color', 'file']
      .includes(el.type);
}
