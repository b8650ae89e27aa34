// The marker tool: a broad see-through stroke along the pointer's path.

import { strokeTool } from './tool.js';

export default strokeTool({ name: 'marker', shortcut: 'h', icon: '▮', options: ['colors', 'widths'] });
