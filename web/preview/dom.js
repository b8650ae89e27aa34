// Building the preview card's elements: the core's h() and replaceChildren, and the core's icons
// at the card's size. Every text becomes a text node, so an outside text (a file name, recognised
// text, a recording's notice) can never turn into markup.

import { iconElement } from '../core/dom.js';

export { h, replaceChildren } from '../core/dom.js';

/** A built-in icon as an element. */
export function icon(name, size = 16) {
  return iconElement(name, size);
}
