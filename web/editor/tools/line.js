// The line tool: a straight line from the press to the release; Shift snaps its angle to steps of
// 45°.

import { snapAngle } from '../tools.js';
import { dragTool } from './tool.js';

export default dragTool({
  name: 'line', shortcut: 'l', icon: '╱', options: ['colors', 'widths'],
  shape: (host, a, b, shift) => host.newShape('line', { a, b: shift ? snapAngle(a, b) : b }),
});
