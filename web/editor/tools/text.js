// The text tool: a click on a text edits it, a click elsewhere on the picture opens a new one. The
// field opens on release, once the press has moved the focus; a press that ends a text being typed
// does nothing more.

import { defineTool } from './tool.js';

export default defineTool({
  name: 'text', shortcut: 't', icon: 'T', options: ['colors', 'textSizes', 'textBg'],
  movesSelection: false, afterTyping: false,
  cursor: () => 'text',
  down: (host, p) => ({ at: p, hit: host.hitAt(host.ed.doc.shapes.filter((s) => s.type === 'text'), p) }),
  up(host, drag) {
    if (drag.hit) host.startTyping(drag.hit);
    // A click beside the picture opens no text box: its text could never be seen.
    else if (host.onPicture(drag.at)) host.startTyping(null, drag.at, false);
  },
});
