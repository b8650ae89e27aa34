// The blur tool: the dragged box blurred at the chosen strength.

import { dragBox } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'blur', shortcut: 'b', icon: '◌', options: ['strengths'],
  shape: (host, a, b) => host.newShape('blur', { box: dragBox(a, b), strength: host.ed.settings.strength }),
});
