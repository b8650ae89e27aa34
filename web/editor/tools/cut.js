// The cut tool: a drag across the picture marks a band, the whole width or the whole height, and
// the release takes it out and joins what was on either side.

import { h } from '../../core/dom.js';
import { toast, tr } from '../../core/index.js';
import { applyCut, cutFromDrag } from '../doc.js';
import { dragBox } from '../tools.js';
import { defineTool } from './tool.js';

export default defineTool({
  name: 'cut', shortcut: 'u', icon: '✂',
  handles: false, movesSelection: false, presets: false,
  panel: () => [h('span', { class: 'hint' }, tr('editor.cutHint'))],
  down: (host, p) => ({ start: p, rect: null, band: null }),
  move(host, drag, p) {
    const { doc } = host.ed;
    drag.rect = dragBox(drag.start, p);
    const cut = cutFromDrag(drag.start, p, doc.width, doc.height);
    drag.band = cut ? (cut.axis === 'y' ? { x: 0, y: cut.at, w: doc.width, h: cut.size }
      : { x: cut.at, y: 0, w: cut.size, h: doc.height }) : null;
    drag.cut = cut;
  },
  up(host, drag) {
    if (!drag.cut || drag.cut.size < 2) return;
    const { ed } = host;
    const cut = drag.cut;
    ed.undo.take(ed.doc);
    ed.doc = applyCut(ed.doc, cut);
    ed.selection = [];
    host.counted();
    toast(tr('editor.cutDone', { n: cut.size }));
  },
  draw(host, g, drag) {
    if (!drag.rect) return;
    g.save();
    g.fillStyle = 'rgba(239,68,68,0.35)';
    const r = drag.band;
    if (r) {
      g.fillRect(r.x, r.y, r.w, r.h);
      host.dashedBox(g, r, '#EF4444', 0);
    }
    g.restore();
  },
});
