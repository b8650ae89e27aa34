// The editor's tools in the tool bar's order, each one module of this folder behind the tool
// interface of tool.js.

import arrow from './arrow.js';
import blur from './blur.js';
import callout from './callout.js';
import crop from './crop.js';
import cut from './cut.js';
import ellipse from './ellipse.js';
import highlight from './highlight.js';
import line from './line.js';
import magnify from './magnify.js';
import marker from './marker.js';
import pen from './pen.js';
import pixelate from './pixelate.js';
import rect from './rect.js';
import select from './select.js';
import spotlight from './spotlight.js';
import stamp from './stamp.js';
import step from './step.js';
import text from './text.js';

export const TOOLS = Object.freeze([
  select, arrow, line, rect, ellipse, pen, text, marker, highlight, blur, pixelate, step, spotlight, magnify,
  callout, stamp, cut, crop,
]);

const BY_NAME = new Map(TOOLS.map((t) => [t.name, t]));

/** The tool of a name, or null. */
export const toolNamed = (name) => BY_NAME.get(name) ?? null;
