// Dragging a capture or recording out of the card as a file. A drag starts once the pointer has
// moved 6 px from a plain left press on a draggable element (not on a control inside it); the
// browser's own image drag is suppressed, and the clicks that a drag leaves behind are swallowed
// while it runs and shortly after.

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
 * Watches `root` for drags of elements matching `selector`. `start(el)` runs the drag and resolves
 * with the command's answer; `onStart()` and `onEnd(answer, error)` frame it; `refuse(el)` may
 * keep a drag from starting.
 */
export function installDragOut(root, { selector, start, onStart, onEnd, refuse, now = Date.now }) {
  let press = null;  // { x, y, el }
  let running = false;
  let quietUntil = 0;
  let startedAt = 0;

  root.addEventListener('pointerdown', (event) => {
    const el = event.target.closest?.(selector);
    if (!el || !pressStarts(event) || event.target.closest(CONTROLS)) return;
    press = { x: event.clientX, y: event.clientY, el };
  });
  root.addEventListener('pointerup', () => { press = null; });
  root.addEventListener('pointercancel', () => { press = null; });
  root.addEventListener('pointermove', (event) => {
    if (!press || running) return;
    const dx = event.clientX - press.x;
    const dy = event.clientY - press.y;
    if (Math.hypot(dx, dy) < DRAG_THRESHOLD_PX) return;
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
  });
  root.addEventListener('dragstart', (event) => {
    if (event.target.closest?.(selector)) event.preventDefault();
  });
  root.addEventListener('click', (event) => {
    if (running || now() < quietUntil) {
      event.preventDefault();
      event.stopPropagation();
    }
  }, true);
  return { get running() { return running; } };
}
