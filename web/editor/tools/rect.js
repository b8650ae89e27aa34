// The rect tool: a rectangle over the dragged box, filled or outlined, its corners rounded or not;
// Shift makes it square.

import { dragBox } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'rect', shortcut: 'r', icon: '▭', options: ['colors', 'widths', 'fill', 'rounded'],
  shape: (host, a, b, shift) => host.newShape('rect', { box: dragBox(a, b, shift), rounded: host.ed.settings.rounded,
    fill: host.ed.settings.fill }),
});
