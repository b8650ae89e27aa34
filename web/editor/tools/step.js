// The step tool: each click places the next numbered badge.

import { nextStepNumber } from '../tools.js';
import { defineTool } from './tool.js';

export default defineTool({
  name: 'step', shortcut: 'n', icon: '①', options: ['colors', 'stepSizes'], movesSelection: false,
  down(host, p) {
    host.addShapes([host.newShape('step', { width: 2, at: p, n: nextStepNumber(host.ed.doc),
      size: host.ed.settings.textSize })]);
    return null;
  },
});
