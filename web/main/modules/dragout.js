// Dragging captures out of a window as files, for every page: a drag starts once the pointer has
// moved 6 px from a plain left press (no Ctrl, Alt, Meta or Shift) on an element matching the
// page's selector and not on a control inside it. The page may refuse; its start callback runs
// one of the drag commands and the end is reported with the command's answer or error. Clicks
// are swallowed while a drag runs and for 1,500 ms after it started (300 ms after it ended), and
// the browser's own drag of those elements is suppressed.

export const DRAG_THRESHOLD_PX = 6;
export const SWALLOW_AFTER_START_MS = 1500;
export const SWALLOW_AFTER_END_MS = 300;

const CONTROLS = 'button, input, textarea, select, a';

/** Until when clicks are swallowed after a drag that started at `startedAt` and ended at `endedAt`. */
export function swallowUntil(startedAt, endedAt) {
  return Math.max(startedAt + SWALLOW_AFTER_START_MS, endedAt + SWALLOW_AFTER_END_MS);
}

/** Whether a press may begin a drag. */
export function pressStarts(event) {
  return event.button === 0 && !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey;
}

/**
 * Watches `root` for drags of elements matching `selector`: `start(el)` runs the drag and
 * resolves with the command's answer; `onStart()` and `onEnd(answer, error)` frame it;
 * `refuse(el)` may keep a drag from starting. Gives a function that stops watching.
 */
export function installDragOut(root, { selector, start, onStart, onEnd, refuse, now = Date.now }) {
  let press = null;  // { x, y, el }
  let running = false;
  let quietUntil = 0;
  let startedAt = 0;
  const down = (event) => {
    const el = event.target.closest?.(selector);
    if (!el || !pressStarts(event)) return;
    const control = event.target.closest(CONTROLS);
    if (control && control !== el && el.contains(control)) return;
    press = { x: event.clientX, y: event.clientY, el };
  };
  const clear = () => { press = null; };
  const move = (event) => {
    if (!press || running) return;
    if (Math.hypot(event.clientX - press.x, event.clientY - press.y) < DRAG_THRESHOLD_PX) return;
    const { el } = press;
    press = null;
    if (refuse?.(el)) return;
    running = true;
    startedAt = now();
    quietUntil = Number.POSITIVE_INFINITY;
    window.getSelection?.()?.removeAllRanges();
    onStart?.();
    Promise.resolve()
      .then(() => start(el))
      .then((answer) => ({ answer, error: null }), (error) => ({ answer: null, error }))
      .then(({ answer, error }) => {
        running = false;
        quietUntil = swallowUntil(startedAt, now());
        onEnd?.(answer, error);
      });
  };
  const click = (event) => {
    if (now() < quietUntil) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  };
  const nativeDrag = (event) => {
    if (event.target.closest?.(selector)) event.preventDefault();
  };
  root.addEventListener('pointerdown', down);
  root.addEventListener('pointerup', clear);
  root.addEventListener('pointercancel', clear);
  root.addEventListener('pointermove', move);
  root.addEventListener('click', click, true);
  root.addEventListener('dragstart', nativeDrag);
  return () => {
    root.removeEventListener('pointerdown', down);
    root.removeEventListener('pointerup', clear);
    root.removeEventListener('pointercancel', clear);
    root.removeEventListener('pointermove', move);
    root.removeEventListener('click', click, true);
    root.removeEventListener('dragstart', nativeDrag);
  };
}
