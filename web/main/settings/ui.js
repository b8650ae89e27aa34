// The building blocks of the settings sections: cards of rows, each row a title, a description
// and one control bound to one dotted key of the settings document, and the handlers that save a
// control's new value through the settings store. Texts always go in as text.

import { h, icon } from '../dom.js';
import { tr } from '../../core/i18n.js';

// ---- the settings document

/** The value at a dotted key ("capture.delaySeconds") of a settings document. */
export function getPath(config, key) {
  let value = config;
  for (const part of String(key).split('.')) {
    if (value === null || typeof value !== 'object') return undefined;
    value = value[part];
  }
  return value;
}

/** Sets the value at a dotted key, making the sections on the way when they are missing. */
export function setPath(config, key, value) {
  const parts = String(key).split('.');
  let target = config;
  for (const part of parts.slice(0, -1)) {
    if (target[part] === null || typeof target[part] !== 'object') target[part] = {};
    target = target[part];
  }
  target[parts[parts.length - 1]] = value;
  return config;
}

/** A comma-separated text as its trimmed, non-empty parts. */
export function splitList(text) {
  return String(text ?? '').split(',').map((part) => part.trim()).filter(Boolean);
}

/** Saves one key's new value; "Saved" unless quiet. */
export function saveKey(ctx, key, value, quiet = false) {
  return ctx.store.update((config) => { setPath(config, key, value); }, quiet);
}

// ---- rows and cards

/** A card: an optional title and description, then its rows. */
export function card(title, rows, options = {}) {
  return h('section', { class: ['zv-card', options.class], 'aria-label': title || null },
    title ? h('h2', { class: 'zv-card-title' }, options.icon ? icon(options.icon, 18) : null, title)
      : null,
    options.desc ? h('p', { class: 'zv-card-desc' }, options.desc) : null,
    rows);
}

/** One row: title and description on the left, the control on the right. */
export function row(title, desc, control, options = {}) {
  return h('div', { class: ['zv-row', options.class], 'data-row': options.key || null },
    h('div', { class: 'zv-row-text' },
      h('div', { class: 'zv-row-title' }, title),
      desc ? h('div', { class: 'zv-row-desc' }, desc) : null),
    control ? h('div', { class: 'zv-row-control' }, control) : null);
}

/** A switch that flips a boolean key; its action is "toggle:<key>". */
export function switchControl(key, on, options = {}) {
  return h('button', {
    type: 'button',
    class: 'zv-switch',
    role: 'switch',
    'aria-checked': on ? 'true' : 'false',
    'aria-label': options.label || null,
    'data-action': options.action || `toggle:${key}`,
    disabled: !!options.disabled,
  }, h('span', { class: 'zv-switch-knob', 'aria-hidden': 'true' }));
}

/** A segmented radio group; each choice is a button with the "set" action, its field and value. */
export function radioGroup(key, choices, current, options = {}) {
  return h('div', {
    class: 'zv-segmented', role: 'radiogroup', 'aria-label': options.label || null,
  }, choices.map(({ value, label, disabled }) => {
    const on = String(value) === String(current);
    return h('button', {
      type: 'button',
      role: 'radio',
      class: 'zv-seg',
      'aria-checked': on ? 'true' : 'false',
      tabIndex: on ? 0 : -1,
      'data-action': options.action || 'set',
      'data-field': key,
      'data-value': String(value),
      disabled: !!disabled,
    }, label);
  }));
}

/** A select bound to a key; its change goes to the section's change handler. */
export function select(key, choices, current, options = {}) {
  return h('select', {
    class: 'zv-select', 'data-field': key, 'aria-label': options.label || null,
    disabled: !!options.disabled,
  }, choices.map(({ value, label }) =>
    h('option', { value: String(value), selected: String(value) === String(current) }, label)));
}

/** A text field bound to a key, saved on change. */
export function textField(key, value, options = {}) {
  return h('input', {
    class: ['zv-input', options.class],
    type: options.type || 'text',
    'data-field': key,
    value: value === null || value === undefined ? '' : String(value),
    placeholder: options.placeholder || null,
    maxLength: options.maxLength || null,
    'aria-label': options.label || null,
    spellcheck: 'false',
  });
}

/** A button with an action; `extra` carries more data-* attributes. */
export function button(label, action, options = {}) {
  return h('button', {
    type: 'button',
    class: ['zv-btn', options.primary && 'zv-btn-primary', options.danger && 'zv-btn-danger',
      options.class],
    'data-action': action,
    disabled: !!options.disabled,
    title: options.title || null,
    ...(options.extra ?? {}),
  }, options.icon ? icon(options.icon, 16) : null, label);
}

/** A section: its heading and its cards. */
export function section(id, title, lead, ...cards) {
  return h('div', { class: 'zv-settings', 'data-section': id },
    h('h1', { class: 'zv-settings-title' }, title),
    lead ? h('p', { class: 'zv-settings-lead' }, lead) : null,
    cards);
}

/**
 * Gives an element a background colour through its style object (a style attribute would be
 * refused by the page's content security policy). Only "#" and six hex digits are taken.
 */
export function paint(el, color) {
  if (typeof color === 'string' && /^#[0-9a-fA-F]{6}$/.test(color)) el.style.background = color;
  return el;
}

/** A notice line (info or warning). */
export function notice(text, kind = 'info') {
  return h('div', { class: ['zv-notice', `zv-notice-${kind}`], role: kind === 'warn' ? 'alert' : null },
    icon(kind === 'warn' ? 'warning' : 'info', 16), h('span', {}, text));
}

// ---- handlers

/**
 * The handlers of a section's plain controls. `fields` maps a dotted key to
 * { parse(text) -> value (undefined: not saved), quiet }; `toggles` lists the switch keys with
 * { quiet, after(ctx) }. Gives { actions, change }: the switch and radio actions and the change
 * handler of the selects and text fields.
 */
export function controls(fields = {}, toggles = {}) {
  const actions = {};
  for (const [key, options] of Object.entries(toggles)) {
    actions[`toggle:${key}`] = async (_element, ctx) => {
      const on = getPath(ctx.store.get()?.config, key) === true;
      const saved = await saveKey(ctx, key, !on, !!options.quiet);
      if (saved && options.after) await options.after(ctx, !on);
    };
  }
  const apply = async (key, text, ctx) => {
    const field = fields[key];
    if (!field) return false;
    const value = field.parse ? field.parse(text, ctx) : text;
    if (value === undefined) return false;
    return saveKey(ctx, key, value, !!field.quiet);
  };
  actions.set = async (element, ctx) => {
    if (element.getAttribute('aria-checked') === 'true') return;
    await apply(element.dataset.field, element.dataset.value, ctx);
  };
  const change = (event, ctx) => {
    const el = event.target;
    const key = el?.dataset?.field;
    if (!key || !fields[key]) return false;
    apply(key, el.value, ctx);
    return true;
  };
  return { actions, change };
}

/** Parses a whole number of a fixed list of choices; anything else is not saved. */
export function oneOf(values) {
  return (text) => {
    const n = Number(text);
    return values.includes(n) ? n : undefined;
  };
}

/** Parses one of a list of words. */
export function word(values) {
  return (text) => (values.includes(text) ? text : undefined);
}

/** The text of a choice list: [{value, label}] from values and a label function. */
export function choices(values, label) {
  return values.map((value) => ({ value, label: label(value) }));
}

export { h, icon, tr };
