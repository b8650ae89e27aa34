// Building the preview card's elements: the core's h() and replaceChildren, the card's redraw in
// place, and the core's icons at the card's size. Every text becomes a text node, so an outside
// text (a file name, recognised text, a recording's notice) can never turn into markup.

import { h, iconElement } from '../core/dom.js';

export { h, replaceChildren } from '../core/dom.js';

// Each icon is parsed from its markup once; a card's redraw takes copies.
const icons = new Map();

/** A built-in icon as an element. */
export function icon(name, size = 16) {
  const key = `${name}/${size}`;
  let made = icons.get(key);
  if (!made) {
    made = iconElement(name, size);
    icons.set(key, made);
  }
  return made.cloneNode(true);
}

// The properties a redraw carries over besides the attributes: what the user or h() set that no
// attribute shows.
const LIVE_PROPS = ['value', 'checked', 'selected'];

function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName && a.namespaceURI === b.namespaceURI;
}

function patchAttributes(el, next) {
  for (const { name } of [...el.attributes]) {
    if (!next.hasAttribute(name)) el.removeAttribute(name);
  }
  for (const { name, value } of next.attributes) {
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }
  for (const prop of LIVE_PROPS) {
    if (prop in next && el[prop] !== next[prop]) el[prop] = next[prop];
  }
}

// Nodes placed as they are (see keepWhole).
const whole = new WeakSet();

/**
 * Marks `node` as one that a redraw places as it is, never rewritten into another node nor another
 * into it: a part built once for what it shows and used again while that stays the same.
 */
export function keepWhole(node) {
  if (node) whole.add(node);
  return node;
}

// The node that stands for `next` in place of `old`: `old` itself brought up to `next` where both
// are the same kind of node, otherwise `next`. A picture is never rewritten: each is built once
// for its capture (and decoded ahead), so a different one replaces it; nor is a node kept whole.
function patchNode(old, next) {
  if (old === next) return old;
  if (!sameKind(old, next) || old.nodeName === 'IMG' || whole.has(old) || whole.has(next)) {
    return next;
  }
  if (old.nodeType === Node.TEXT_NODE) {
    if (old.data !== next.data) old.data = next.data;
    return old;
  }
  if (old.nodeType !== Node.ELEMENT_NODE) return next;
  patchAttributes(old, next);
  patchChildList(old, [...next.childNodes]);
  return old;
}

function patchChildList(el, nexts) {
  for (let i = 0; i < nexts.length; i += 1) {
    const next = nexts[i];
    const old = el.childNodes[i];
    if (!old) {
      el.appendChild(next);
      continue;
    }
    const kept = patchNode(old, next);
    if (kept !== old) el.replaceChild(kept, old);
  }
  while (el.childNodes.length > nexts.length) el.lastChild.remove();
}

/**
 * Makes `el`'s children the ones given (as h() takes them), keeping every node already there that
 * matches its new counterpart and changing only what differs, so that a card redrawn with little
 * changed is laid out and painted again only there.
 */
export function patchChildren(el, ...children) {
  const next = h('div', {}, ...children);
  patchChildList(el, [...next.childNodes]);
  return el;
}
