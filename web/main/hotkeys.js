// What the page knows of the hotkeys: their problems, the normalised form of a binding, the
// commands a desktop without global hotkeys binds instead, and the automatic move of held
// shortcuts to free keys.

import { h } from './dom.js';

export const PROBLEM_STATES = Object.freeze(['inUse', 'failed', 'invalid']);
const HELD_STATES = ['inUse', 'failed'];
const MODIFIERS = new Set(['ctrl', 'control', 'alt', 'shift', 'win', 'meta', 'super', 'cmd']);
const MAX_ROUNDS = 4;

const OWN_CANDIDATES = {
  region: ['Ctrl+Alt+1', 'Ctrl+Alt+Shift+1'],
  activeWindow: ['Ctrl+Alt+2', 'Ctrl+Alt+Shift+2'],
  fullscreen: ['Ctrl+Alt+3', 'Ctrl+Alt+Shift+3'],
  allMonitors: ['Ctrl+Alt+4', 'Ctrl+Alt+Shift+4'],
  scrolling: ['Ctrl+Alt+5', 'Ctrl+Alt+Shift+5'],
  text: ['Ctrl+Alt+6', 'Ctrl+Alt+Shift+6'],
  gif: ['Ctrl+Alt+7', 'Ctrl+Alt+Shift+7'],
  video: ['Ctrl+Alt+8', 'Ctrl+Alt+Shift+8'],
  steps: ['Ctrl+Alt+9', 'Ctrl+Alt+Shift+9'],
  lastRegion: ['Ctrl+Alt+0', 'Ctrl+Alt+Shift+0'],
};
// Keys the desktop keeps for itself, never proposed: Ctrl+Alt+F1 to F12 switch the virtual
// terminals on Linux, and the Print key's combinations are the desktops' own screenshot keys
// (GNOME, KDE Plasma, XFCE, Cinnamon and MATE all take them).
const DESKTOP_KEYS = Object.freeze([
  ...Array.from({ length: 12 }, (_, i) => `Ctrl+Alt+F${i + 1}`),
  'PrintScreen', 'Shift+PrintScreen', 'Alt+PrintScreen', 'Ctrl+PrintScreen',
  'Ctrl+Shift+PrintScreen', 'Ctrl+Alt+PrintScreen', 'Shift+Alt+PrintScreen', 'Win+PrintScreen',
  'Win+Shift+PrintScreen', 'Win+Ctrl+PrintScreen',
]);

/** The candidates tried for an action, in order; none of them a key the desktop keeps. */
export function candidatesFor(action) {
  const kept = new Set(DESKTOP_KEYS.map(normalizeBinding));
  return (OWN_CANDIDATES[action] ?? []).filter((c) => !kept.has(normalizeBinding(c)));
}

// The command line of each action that has one: what a desktop without global hotkeys binds.
const COMMAND_WORDS = Object.freeze({
  region: 'region', activeWindow: 'window', fullscreen: 'fullscreen', allMonitors: 'all',
  lastRegion: 'last', scrolling: 'scroll', text: 'text', gif: 'gif', video: 'video',
});

/** The command that starts an action ("zarvelle capture region"); null for one without. */
export function captureCommand(action) {
  const word = COMMAND_WORDS[action];
  return word ? `zarvelle capture ${word}` : null;
}

/** True when the desktop gives programs no global hotkeys (a hotkey reads "unavailable"). */
export function hotkeysUnavailable(payload) {
  return (payload?.hotkeys ?? []).some((k) => k?.status?.state === 'unavailable');
}

/** The actions with a command line, in the payload's order, each with its command. */
export function commandRows(payload) {
  return (payload?.hotkeys ?? [])
    .map((k) => ({ action: k?.action, command: captureCommand(k?.action) }))
    .filter((r) => r.command);
}

/**
 * What a desktop without global hotkeys asks of the user: the commands to bind in its own keyboard
 * settings, one per action, each with a button that copies it. Shared by the home banner and the
 * hotkeys section.
 */
export function commandList(payload, tr) {
  return h('ul', { class: 'command-list' }, commandRows(payload).map((r) => h('li', {},
    h('span', { class: 'command-label' }, tr(`hotkeys.${r.action}`)), ' ',
    h('code', { class: 'command-text' }, r.command), ' ',
    h('button', { type: 'button', class: 'btn small', 'data-action': 'copy-command',
      'data-command': r.command, 'aria-label': `${tr('hotkeys.copyCommand')}: ${r.command}` },
    tr('hotkeys.copyCommand')))));
}

/** "Shift + ctrl+A" and "Ctrl+Shift+a" are both "ctrl+shift+a": modifiers sorted, key last. */
export function normalizeBinding(binding) {
  if (binding === null || binding === undefined) return '';
  const parts = String(binding).split('+').map((p) => p.trim().toLowerCase()).filter(Boolean);
  const mods = parts.filter((p) => MODIFIERS.has(p)).sort();
  const keys = parts.filter((p) => !MODIFIERS.has(p));
  return [...mods, ...keys].join('+');
}

/** The hotkey reports whose state is a problem ("inUse", "failed", "invalid"). */
export function hotkeyProblems(payload) {
  return (payload?.hotkeys ?? []).filter((h) => PROBLEM_STATES.includes(h?.status?.state));
}

/** True when the desktop itself refused the hotkey: its detail is a message key ("hotkeys."). */
export function refusedByDesktop(status) {
  return String(status?.detail ?? '').startsWith('hotkeys.');
}

// "inUse" or "failed", but not refused by the desktop itself, which other keys do not mend.
function isHeld(report) {
  return HELD_STATES.includes(report?.status?.state) && !refusedByDesktop(report?.status);
}

/** True when some hotkey is "inUse" or "failed" (the reassignment can help). */
export function hasHeldHotkeys(payload) {
  return (payload?.hotkeys ?? []).some(isHeld);
}

function held(payload, among) {
  return (payload?.hotkeys ?? [])
    .filter((k) => isHeld(k) && (!among || among.includes(k.action)))
    .map((k) => k.action);
}

/**
 * One round's choices: for each action in trouble, the first of its candidates that no binding of
 * the settings and no earlier choice holds.
 */
export function chooseFreeKeys(hotkeys, trouble, chosenBefore = []) {
  const taken = new Set([...Object.values(hotkeys ?? {}), ...chosenBefore, ...DESKTOP_KEYS]
    .map(normalizeBinding).filter(Boolean));
  const choices = {};
  for (const action of trouble) {
    const free = candidatesFor(action).find((c) => !taken.has(normalizeBinding(c)));
    if (!free) continue;
    choices[action] = free;
    taken.add(normalizeBinding(free));
  }
  return choices;
}

/**
 * Moves the held shortcuts to free keys in at most four rounds, each saved in one quiet update.
 * A shortcut that found no free key gets its own binding back, so the answer counts what was
 * done: { moved, left }, the shortcuts now working on a new key and those still in trouble, on
 * the keys they had. Where the desktop gives no global hotkeys nothing is held and nothing moves.
 */
export async function reassignHotkeys(store) {
  const start = held(store.get());
  const before = { ...(store.get()?.config?.hotkeys ?? {}) };
  let trouble = start;
  const chosen = [];
  for (let round = 0; round < MAX_ROUNDS && trouble.length > 0; round += 1) {
    const choices = chooseFreeKeys(store.get()?.config?.hotkeys, trouble, chosen);
    if (Object.keys(choices).length === 0) break;
    chosen.push(...Object.values(choices));
    const saved = await store.update((config) => {
      config.hotkeys = { ...(config.hotkeys ?? {}), ...choices };
    }, true);
    if (!saved) break;
    trouble = held(store.get(), trouble);
  }
  const current = store.get()?.config?.hotkeys ?? {};
  const undo = Object.fromEntries(trouble.filter((a) => current[a] !== before[a])
    .map((a) => [a, before[a] ?? null]));
  if (Object.keys(undo).length > 0) {
    await store.update((config) => {
      config.hotkeys = { ...(config.hotkeys ?? {}), ...undo };
    }, true);
  }
  return { moved: start.length - trouble.length, left: trouble.length };
}
