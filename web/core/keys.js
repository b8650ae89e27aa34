// How a key combination is written for the user. Bindings are stored in the settings' own syntax
// ("Ctrl+Shift+Win+PrintScreen"); the pages show them with the desktop's names for the keys, in
// the user's language where it has its own key-cap names ("Strg", "Umschalt", "Druck"), and with
// one spelling on every page.

import { tr } from './i18n.js';

// The stored name of a key → the catalogue key of its written name.
const NAMED = {
  Ctrl: 'hotkeys.key.ctrl', Alt: 'hotkeys.key.alt', Shift: 'hotkeys.key.shift',
  Win: 'hotkeys.key.super', PrintScreen: 'hotkeys.key.print', Pause: 'hotkeys.key.pause',
  ScrollLock: 'hotkeys.key.scrollLock', Insert: 'hotkeys.key.insert',
  Delete: 'hotkeys.key.delete', Home: 'hotkeys.key.home', End: 'hotkeys.key.end',
  PageUp: 'hotkeys.key.pageUp', PageDown: 'hotkeys.key.pageDown', Space: 'hotkeys.key.space',
  Tab: 'hotkeys.key.tab', Enter: 'hotkeys.key.enter', Backspace: 'hotkeys.key.backspace',
  Escape: 'hotkeys.key.escape',
};
// Keys written the same in every language: arrows and the characters the key types.
const SYMBOLS = {
  Up: '↑', Down: '↓', Left: '←', Right: '→', Backquote: '`', Minus: '-', Equal: '=',
  BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';', Quote: "'",
  Comma: ',', Period: '.', Slash: '/', NumpadMultiply: 'Num *', NumpadAdd: 'Num +',
  NumpadSubtract: 'Num -', NumpadDecimal: 'Num .', NumpadDivide: 'Num /',
};
// Stored spellings the settings reader also accepts, matched without regard to case.
const ALIASES = {
  ctrl: 'Ctrl', control: 'Ctrl', alt: 'Alt', shift: 'Shift', win: 'Win', super: 'Win',
  printscreen: 'PrintScreen', prtsc: 'PrintScreen', prtscn: 'PrintScreen',
  printscr: 'PrintScreen', snapshot: 'PrintScreen', del: 'Delete', ins: 'Insert',
  esc: 'Escape', return: 'Enter', pgup: 'PageUp', pgdn: 'PageDown', arrowup: 'Up',
  arrowdown: 'Down', arrowleft: 'Left', arrowright: 'Right',
};
const BY_LOWER = Object.fromEntries([...Object.keys(NAMED), ...Object.keys(SYMBOLS)]
  .map((name) => [name.toLowerCase(), name]));

/** The written name of one part of a stored binding ("Win" → "Super", "PrintScreen" → "Print"). */
export function keyLabel(part) {
  const text = String(part ?? '').trim();
  const lower = text.toLowerCase();
  const name = ALIASES[lower] ?? BY_LOWER[lower] ?? text;
  if (Object.prototype.hasOwnProperty.call(NAMED, name)) return tr(NAMED[name]);
  if (Object.prototype.hasOwnProperty.call(SYMBOLS, name)) return SYMBOLS[name];
  const pad = /^numpad([0-9])$/i.exec(name);
  if (pad) return `Num ${pad[1]}`;
  return /^[a-z]$|^f[0-9]{1,2}$/i.test(name) ? name.toUpperCase() : name;
}

/** The written parts of a stored binding, one per key; empty for none. */
export function bindingParts(binding) {
  if (binding === null || binding === undefined) return [];
  return String(binding).split('+').map((part) => part.trim()).filter(Boolean).map(keyLabel);
}

/** A stored binding as one text ("Ctrl+Shift+Print", "Strg+Umschalt+Druck"); "" for none. */
export function bindingLabel(binding) { return bindingParts(binding).join('+'); }
