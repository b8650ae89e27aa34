// What the page knows of the hotkeys: their problems, the normalised form of a binding, and the
// automatic move of held shortcuts to free keys.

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
const F_KEYS = Array.from({ length: 12 }, (_, i) => `Ctrl+Alt+F${i + 1}`);

/** The candidates tried for an action, in order. */
export function candidatesFor(action) {
  return [...(OWN_CANDIDATES[action] ?? []), ...F_KEYS];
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

/** True when some hotkey is "inUse" or "failed" (the reassignment can help). */
export function hasHeldHotkeys(payload) {
  return (payload?.hotkeys ?? []).some((h) => HELD_STATES.includes(h?.status?.state));
}

function held(payload, among) {
  return (payload?.hotkeys ?? [])
    .filter((h) => HELD_STATES.includes(h?.status?.state) && (!among || among.includes(h.action)))
    .map((h) => h.action);
}

/**
 * One round's choices: for each action in trouble, the first of its candidates that no binding of
 * the settings and no earlier choice holds.
 */
export function chooseFreeKeys(hotkeys, trouble, chosenBefore = []) {
  const taken = new Set([...Object.values(hotkeys ?? {}), ...chosenBefore]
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
 * Gives { moved, left }: the problems at the start minus those still in trouble, and those.
 */
export async function reassignHotkeys(store) {
  const start = held(store.get());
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
  return { moved: start.length - trouble.length, left: trouble.length };
}
