// The stamp tool: each click places the chosen glyph at the chosen size.

import { defineTool } from './tool.js';

export default defineTool({
  name: 'stamp', shortcut: 'j', icon: '✅', options: ['glyphs', 'stampSizes'], movesSelection: false,
  down(host, p) {
    const st = host.ed.settings;
    host.addShapes([host.newShape('stamp', { width: 2, color: '#000000', at: p, glyph: st.glyph, size: st.stampSize })]);
    return null;
  },
});
