// The arrow tool: an arrow from the press to the release; Shift snaps its angle to steps of 45°.

import { snapAngle } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'arrow', shortcut: 'a', icon: '↗', options: ['colors', 'widths'],
  shape: (host, a, b, shift) => host.newShape('arrow', { a, b: shift ? snapAngle(a, b) : b }),
});
