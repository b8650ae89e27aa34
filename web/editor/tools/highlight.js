// The highlight tool: a see-through band of colour over the dragged box.

import { dragBox } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'highlight', shortcut: 'g', icon: '▆', options: ['colors'],
  shape: (host, a, b) => host.newShape('highlight', { box: dragBox(a, b) }),
});
