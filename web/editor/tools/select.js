// The select tool: a click picks a shape (Shift adds or removes it) and a drag moves the
// selection; a drag from empty space selects every shape its band touches (Shift adds them).
// Ctrl+C copies the selected shapes rather than the picture.

import { shapeBounds } from '../doc.js';
import { dragBox } from '../tools.js';
import { defineTool } from './tool.js';

const SELECT_BLUE = '#3B82F6';

const intersects = (a, b) => a.x <= b.x + b.w && b.x <= a.x + a.w && a.y <= b.y + b.h && b.y <= a.y + a.h;

export default defineTool({
  name: 'select', shortcut: 'v', icon: '↖', selects: true, movesSelection: false,
  cursor(host, p, overHandle) {
    if (overHandle) return 'nwse-resize';
    return p && host.ed.doc && host.hitAt(host.ed.doc.shapes, p) ? 'move' : 'default';
  },
  down(host, p, sp, event) {
    const { ed } = host;
    const hit = host.hitAt(ed.doc.shapes, p);
    if (!hit) return { start: p, rect: { x: p.x, y: p.y, w: 0, h: 0 }, add: event.shiftKey, before: [...ed.selection] };
    if (event.shiftKey) {
      ed.selection = ed.selection.includes(hit.id) ? ed.selection.filter((id) => id !== hit.id) : [...ed.selection, hit.id];
    } else {
      if (!ed.selection.includes(hit.id)) ed.selection = [hit.id];
      host.startMove(p, sp, event.altKey);
    }
    host.refresh();
    return null;
  },
  move(host, drag, p) {
    const { ed } = host;
    drag.rect = dragBox(drag.start, p);
    const hits = ed.doc.shapes.filter((s) => intersects(shapeBounds(s), drag.rect)).map((s) => s.id);
    ed.selection = drag.add ? [...new Set([...drag.before, ...hits])] : hits;
  },
  draw(host, g, drag) {
    host.dashedBox(g, drag.rect, SELECT_BLUE, 0);
  },
  key(host, event) {
    const ctrl = event.ctrlKey || event.metaKey;
    if (!ctrl || event.shiftKey || event.key.toLowerCase() !== 'c' || !host.ed.selection.length) return false;
    host.copyShapes();
    return true;
  },
});
