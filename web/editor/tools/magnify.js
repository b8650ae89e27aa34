// The magnify tool: a square loupe over the dragged box, showing what it covers enlarged.

import { dragBox } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'magnify', shortcut: 'm', icon: '⊕', options: ['colors', 'widths', 'zooms'],
  shape: (host, a, b) => host.newShape('magnify', { box: dragBox(a, b, true), zoom: host.ed.settings.zoom }),
});
