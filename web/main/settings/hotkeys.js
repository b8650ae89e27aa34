// The hotkeys section: one row per hotkey of the payload with its binding as key caps and its
// state, and the recorder that turns the next key press into a new binding while the program's
// own hotkeys are suspended.

import { button, card, h, notice, row, section, tr } from './ui.js';
import { reloadPayload, setPayload } from './common.js';
import { bindingParts } from '../../core/keys.js';
import { commandList, hotkeysUnavailable, refusedByDesktop } from '../hotkeys.js';

// ---- the recorder's rules (no page needed)

const MODIFIER_CODES = new Set(['ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight',
  'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);
const NAMED_CODES = {
  PrintScreen: 'PrintScreen', Pause: 'Pause', ScrollLock: 'ScrollLock', Insert: 'Insert',
  Delete: 'Delete', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown',
  Space: 'Space', Tab: 'Tab', Enter: 'Enter', ArrowUp: 'Up', ArrowDown: 'Down',
  ArrowLeft: 'Left', ArrowRight: 'Right', Backquote: 'Backquote', Minus: 'Minus', Equal: 'Equal',
  BracketLeft: 'BracketLeft', BracketRight: 'BracketRight', Backslash: 'Backslash',
  Semicolon: 'Semicolon', Quote: 'Quote', Comma: 'Comma', Period: 'Period', Slash: 'Slash',
  NumpadMultiply: 'NumpadMultiply', NumpadAdd: 'NumpadAdd', NumpadSubtract: 'NumpadSubtract',
  NumpadDecimal: 'NumpadDecimal', NumpadDivide: 'NumpadDivide',
};
// Keys that type something: alone or with Shift only they would steal ordinary typing.
const TYPING_KEYS = new Set(['Space', 'Backquote', 'Minus', 'Equal', 'BracketLeft',
  'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash']);

/** The key name of a physical key code, or null for a key that builds nothing. */
export function keyName(code) {
  const c = String(code ?? '');
  if (Object.prototype.hasOwnProperty.call(NAMED_CODES, c)) return NAMED_CODES[c];
  let m = /^Key([A-Z])$/.exec(c);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(c);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(c);
  if (m) return `F${m[1]}`;
  m = /^Numpad([0-9])$/.exec(c);
  if (m) return `Numpad${m[1]}`;
  return null;
}

/** The combination of a key event: the held modifiers in the order Ctrl, Alt, Shift, Win. */
export function combinationOf(event) {
  if (MODIFIER_CODES.has(event.code)) return null;
  const key = keyName(event.code);
  if (!key) return null;
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Win');
  parts.push(key);
  return { key, combination: parts.join('+'), ctrl: !!event.ctrlKey, alt: !!event.altKey,
    shift: !!event.shiftKey, win: !!event.metaKey };
}

/** True when a combination may not be a hotkey (it would take over ordinary typing). */
export function isRefused(combo) {
  const typing = /^[A-Z0-9]$/.test(combo.key) || TYPING_KEYS.has(combo.key);
  if (typing && !combo.ctrl && !combo.alt && !combo.win) return true;
  const anyModifier = combo.ctrl || combo.alt || combo.shift || combo.win;
  return (combo.key === 'Enter' || combo.key === 'Tab') && !anyModifier;
}

/**
 * What one key event does while recording: { kind: "ignore" | "cancel" | "unbind" | "refuse" |
 * "bind", combination }. A key-up counts only for PrintScreen, whose key-down the system keeps.
 */
export function recorderStep(event) {
  const plain = !event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey;
  if (event.type === 'keyup') {
    if (event.code !== 'PrintScreen') return { kind: 'ignore' };
  } else {
    if (event.key === 'Escape' && !event.ctrlKey && !event.altKey && !event.shiftKey) {
      return { kind: 'cancel' };
    }
    if (event.code === 'Backspace' || (event.code === 'Delete' && plain)) return { kind: 'unbind' };
  }
  const combo = combinationOf(event);
  if (!combo) return { kind: 'ignore' };
  if (isRefused(combo)) return { kind: 'refuse', combination: combo.combination };
  return { kind: 'bind', combination: combo.combination };
}

/** The key caps of a binding: one per part, each with its written name. */
export function keyCaps(binding) { return bindingParts(binding); }

/** The state text of a hotkey report. */
export function statusText(status) {
  const state = status?.state ?? 'disabled';
  if (state === 'invalid' && status?.detail === 'duplicate') return tr('hotkeys.status.duplicate');
  if (state === 'failed') {
    // A refusal the desktop gave is told in the user's words; an error code as it stands.
    if (refusedByDesktop(status)) return tr(status.detail);
    const detail = status?.detail ? ` (${status.detail})` : '';
    return `${tr('hotkeys.status.failed')}${detail}`;
  }
  return tr(`hotkeys.status.${state}`);
}

// ---- recording

let recording = null;  // { action, ctx, keyListener, blurListener }
const handled = new WeakSet();

export function isRecording() { return recording !== null; }

function stopListening() {
  if (!recording) return;
  window.removeEventListener('keydown', recording.keyListener, true);
  window.removeEventListener('keyup', recording.keyListener, true);
  window.removeEventListener('blur', recording.blurListener);
}

async function resume(ctx) {
  try {
    await ctx.commands.suspendHotkeys({ suspend: false });
  } catch { /* the next registration brings the hotkeys back */ }
}

/** Ends recording without a change: the hotkeys come back and the payload is read again. */
export async function cancelRecording(ctx = recording?.ctx) {
  if (!recording) return;
  stopListening();
  recording = null;
  ctx?.redraw?.();
  if (!ctx) return;
  await resume(ctx);
  await reloadPayload(ctx);
}

async function startRecording(action, ctx) {
  if (recording) await cancelRecording(recording.ctx);
  const keyListener = (event) => { onKey(event, ctx); };
  const blurListener = () => { cancelRecording(ctx); };
  recording = { action, ctx, keyListener, blurListener };
  window.addEventListener('keydown', keyListener, true);
  window.addEventListener('keyup', keyListener, true);
  window.addEventListener('blur', blurListener);
  ctx.redraw();
  try {
    await ctx.commands.suspendHotkeys({ suspend: true });
  } catch (error) {
    ctx.showError?.(error);
  }
}

async function finish(ctx, action, binding) {
  stopListening();
  recording = null;
  try {
    await ctx.store.update((config) => {
      config.hotkeys = { ...(config.hotkeys ?? {}), [action]: binding };
    });
  } finally {
    await resume(ctx);
  }
}

/** Takes every key event while recording; true when the event was consumed. */
export function onKey(event, ctx) {
  if (!recording) return false;
  event.preventDefault();
  event.stopPropagation();
  if (handled.has(event)) return true;
  handled.add(event);
  const step = recorderStep(event);
  const { action } = recording;
  const c = recording.ctx ?? ctx;
  if (step.kind === 'cancel') cancelRecording(c);
  else if (step.kind === 'unbind') finish(c, action, null);
  else if (step.kind === 'bind') finish(c, action, step.combination);
  else if (step.kind === 'refuse') {
    c.toast(`${tr('hotkeys.status.invalid')} — ${step.combination}`, 'error');
  }
  return true;
}

export function leave(ctx) { return cancelRecording(recording?.ctx ?? ctx); }

// ---- the view

const SNIPPING_SETTINGS = 'ms-settings:easeofaccess-keyboard';

export const actions = {
  'hotkey-record': async (element, ctx) => {
    const action = element.dataset.value;
    if (recording?.action === action) await cancelRecording(ctx);
    else await startRecording(action, ctx);
  },
  'hotkeys-defaults': async (_element, ctx) => {
    const payload = await ctx.commands.resetHotkeys();
    setPayload(ctx, payload);
    ctx.toast(tr('common.saved'));
  },
  'hotkeys-snipping': async (_element, ctx) => {
    await ctx.commands.openExternal({ target: SNIPPING_SETTINGS });
  },
};

function capsOf(binding) {
  const caps = keyCaps(binding);
  if (caps.length === 0) return h('span', { class: 'zv-key-none' }, tr('hotkeys.none'));
  return h('span', { class: 'zv-keys' }, caps.map((cap) => h('kbd', { class: 'zv-kbd' }, cap)));
}

export function render(ctx) {
  const payload = ctx.store.get() ?? {};
  const hotkeys = payload.hotkeys ?? [];
  const snipping = payload.snippingKey === true && hotkeys.some((hk) =>
    hk?.status?.state === 'inUse' && String(hk.binding ?? '').includes('PrintScreen'));
  const anyInUse = hotkeys.some((hk) => hk?.status?.state === 'inUse');
  const unavailable = hotkeysUnavailable(payload);
  const rows = hotkeys.map((hk) => {
    const active = recording?.action === hk.action;
    const state = hk?.status?.state ?? 'disabled';
    return row(tr(`hotkeys.${hk.action}`), null, h('div', { class: 'zv-hotkey' },
      h('button', {
        type: 'button',
        class: ['zv-hotkey-btn', active && 'zv-recording'],
        'data-action': 'hotkey-record',
        'data-value': hk.action,
        'aria-pressed': active ? 'true' : 'false',
      }, active ? tr('hotkeys.press') : capsOf(hk.binding)),
      h('span', { class: ['zv-badge', `zv-state-${state}`] }, statusText(hk.status)),
      hk?.status?.assigned ? h('span', { class: 'zv-hotkey-assigned' },
        tr('hotkeys.assigned', { key: hk.status.assigned })) : null),
    { key: `hotkeys.${hk.action}` });
  });
  return section('hotkeys', tr('hotkeys.title'), tr('hotkeys.desc'),
    snipping ? h('div', { class: 'zv-banner zv-banner-warn' },
      notice(tr('home.snippingWarn'), 'warn'),
      button(tr('onboard.fix'), 'hotkeys-snipping')) : null,
    anyInUse ? notice(tr('hotkeys.inUseHelp'), 'warn') : null,
    unavailable ? h('div', { class: 'zv-banner zv-banner-info zv-no-global' },
      notice(tr('hotkeys.noGlobal'), 'info'), h('p', {}, tr('hotkeys.noGlobalHint')),
      commandList(payload, tr)) : null,
    card(null, rows, { class: 'zv-hotkeys' }),
    h('div', { class: 'zv-actions' }, button(tr('hotkeys.restoreDefaults'), 'hotkeys-defaults')));
}
