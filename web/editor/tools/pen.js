// The pen tool: a free stroke along the pointer's path.

import { strokeTool } from './tool.js';

export default strokeTool({ name: 'pen', shortcut: 'p', icon: '✎', options: ['colors', 'widths'] });
