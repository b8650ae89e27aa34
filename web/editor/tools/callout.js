// The callout tool: a text in a bubble whose tail points at the press. A click puts the bubble up
// and to the right of the spot; a drag puts it where the pointer is let go.

import { drawShape } from '../render.js';
import { defineTool } from './tool.js';

/** Where a click's bubble goes: up and to the right of the spot, by the text size. */
function bubbleAt(host, spot) {
  const size = host.ed.settings.textSize;
  return { x: spot.x + size, y: spot.y - 3 * size };
}

export default defineTool({
  name: 'callout', shortcut: 'k', icon: '💬', options: ['colors', 'textSizes'],
  down(host, p, sp) {
    const drag = { start: p, textAt: bubbleAt(host, p), moved: false, ss: sp };
    host.redraw();
    return drag;
  },
  move(host, drag, p, sp) {
    if (Math.hypot(sp.x - drag.ss.x, sp.y - drag.ss.y) > 3) {
      drag.moved = true;
      drag.textAt = p;
    }
  },
  up(host, drag) {
    host.startTyping(null, drag.moved ? drag.textAt : bubbleAt(host, drag.start), true, drag.start);
  },
  draw(host, g, drag) {
    const st = host.ed.settings;
    drawShape(g, { id: 0, type: 'text', color: st.color, width: 2, at: drag.textAt, text: '…', size: st.textSize,
      bg: true, tail: drag.start });
  },
});
