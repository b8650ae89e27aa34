// The spotlight tool: everything but the dragged box darkened.

import { dragBox } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'spotlight', shortcut: 's', icon: '◎', options: [],
  shape: (host, a, b) => host.newShape('spotlight', { box: dragBox(a, b) }),
});
