// The pixelate tool: the dragged box as a mosaic of the chosen cell size.

import { dragBox } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'pixelate', shortcut: 'x', icon: '▦', options: ['cells'],
  shape: (host, a, b) => host.newShape('pixelate', { box: dragBox(a, b), cell: host.ed.settings.cell }),
});
