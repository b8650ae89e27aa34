// The ellipse tool: an ellipse in the dragged box, filled or outlined; Shift makes it a circle.

import { dragBox } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'ellipse', shortcut: 'o', icon: '◯', options: ['colors', 'widths', 'fill'],
  shape: (host, a, b, shift) => host.newShape('ellipse', { box: dragBox(a, b, shift), rounded: host.ed.settings.rounded,
    fill: host.ed.settings.fill }),
});
