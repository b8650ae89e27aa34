// The text scale: its steps, the stored value and the keys that change it.

export const SCALE_STEPS = Object.freeze([1, 1.1, 1.25, 1.5, 1.75, 2]);
export const SCALE_KEY = 'zv.textScale';

/** A stored value as a scale: anything unreadable or outside 1..2 counts as 1. */
export function readScale(stored) {
  if (stored === null || stored === undefined || stored === '') return 1;
  const value = Number(stored);
  if (!Number.isFinite(value) || value < 1 || value > 2) return 1;
  return value;
}

/** One step up (+1) or down (-1); a value between steps moves to the neighbouring step. */
export function stepScale(value, direction) {
  const v = readScale(value);
  if (direction > 0) return SCALE_STEPS.find((s) => s > v + 1e-9) ?? SCALE_STEPS.at(-1);
  return [...SCALE_STEPS].reverse().find((s) => s < v - 1e-9) ?? SCALE_STEPS[0];
}

/** The scale a key event asks for, or null: Ctrl with "=", "+", "-", "0" or the keypad keys. */
export function scaleForKey(event, value) {
  if (!event.ctrlKey || event.altKey) return null;
  const { key, code } = event;
  if (key === '=' || key === '+' || code === 'NumpadAdd') return stepScale(value, 1);
  if (key === '-' || code === 'NumpadSubtract') return stepScale(value, -1);
  if (key === '0' || code === 'Numpad0') return 1;
  return null;
}

/** The percentage written into "data-text-scale". */
export function scalePercent(value) { return Math.round(readScale(value) * 100); }
