// What every tool of the editor is: one object the editor (the host) asks about a press, a drag,
// a release, a key, what to draw over the picture, the pointer's shape and the options bar.
//
//   name, shortcut      the tool's name (its catalogue text is editor.tool.<name>) and its key
//   icon                the tool bar's glyph, or lineIcon: the name of a line icon drawn instead
//   options             the option rows it offers: 'colors', 'widths', 'textSizes', ...
//   panel(host)         more parts of the options bar (hints, fields), or none
//   cursor(host, p, overHandle)   the pointer's shape over the working point p (null: not over
//                       the picture); overHandle: p lies on a handle of the one selected shape
//   down(host, p, sp, event)      a press at working point p (stage point sp): the drag it starts,
//                       or null
//   move(host, drag, p, sp, event), up(host, drag)   the drag's pointer moves and its release
//   draw(host, g, drag) paints the drag over the picture, in working pixels
//   key(host, event)    a key before the editor's own: true when the tool took it
//
// and what the host does around it (each true unless the tool says otherwise):
//   handles             a press on a handle of the one selected shape drags the handle
//   movesSelection      a press on a selected shape moves the selection
//   presets             the five style presets stand in the options bar
//   showsResult         the picture is shown as it will be exported (frame, canvas, torn edge,
//                       watermark); otherwise the working image under its crop shade
//   afterTyping         a press that ends the typing of a text goes on to the tool
// and one that is false unless the tool says so:
//   selects             the tool works on the selection: choosing it keeps the selection and the
//                       text being typed, a press leaves the selection to the tool, and one
//                       selected shape is offered the align row
//
// The host (`host`) gives a tool the editor's state (host.ed) and its services: newShape,
// addShapes, change, counted, refresh, redraw, hitAt, startMove, startTyping, onPicture,
// copyShapes, dashedBox, button.

import { drawShape } from '../render.js';
import { tooSmall } from '../tools.js';

const DEFAULTS = Object.freeze({
  icon: null, lineIcon: null, options: Object.freeze([]), panel: null,
  cursor: (host, p, overHandle) => (overHandle ? 'nwse-resize' : 'crosshair'),
  down: () => null, move: () => {}, up: () => {}, draw: () => {}, key: () => false,
  handles: true, movesSelection: true, presets: true, showsResult: true, afterTyping: true, selects: false,
});

/** A tool: its own parts over the defaults above. */
export function defineTool(parts) {
  return Object.freeze({ ...DEFAULTS, ...parts, options: Object.freeze([...(parts.options ?? [])]) });
}

/** A tool that draws one shape from a drag: `shape(host, start, point, shift)` makes it. */
export function dragTool({ shape, ...parts }) {
  return defineTool({
    ...parts,
    down: (host, p) => ({ start: p, preview: null }),
    move(host, drag, p, sp, event) {
      drag.preview = shape(host, drag.start, p, event.shiftKey);
    },
    up(host, drag) {
      if (drag.preview && !tooSmall(drag.preview)) host.addShapes([drag.preview]);
    },
    draw(host, g, drag) {
      if (drag.preview) drawShape(g, drag.preview);
    },
  });
}

/** A tool that draws a free stroke of its own type. */
export function strokeTool(parts) {
  return defineTool({
    ...parts,
    down(host, p, sp) {
      const drag = { preview: host.newShape(parts.name, { points: [p] }), last: sp };
      host.redraw();
      return drag;
    },
    move(host, drag, p, sp) {
      if (Math.hypot(sp.x - drag.last.x, sp.y - drag.last.y) >= 1.5) {
        drag.preview.points.push(p);
        drag.last = sp;
      }
    },
    up(host, drag) {
      if (!tooSmall(drag.preview)) host.addShapes([drag.preview]);
    },
    draw(host, g, drag) {
      drawShape(g, drag.preview);
    },
  });
}
