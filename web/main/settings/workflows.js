// The automation section: the workflow editor.

export { actions, change, render } from '../modules/workflows.js';
