// The editor's tools that are objects, each one module of this folder behind the tool interface
// of tool.js.

import arrow from './arrow.js';
import blur from './blur.js';
import callout from './callout.js';
import ellipse from './ellipse.js';
import highlight from './highlight.js';
import line from './line.js';
import magnify from './magnify.js';
import marker from './marker.js';
import pen from './pen.js';
import pixelate from './pixelate.js';
import rect from './rect.js';
import spotlight from './spotlight.js';
import stamp from './stamp.js';
import step from './step.js';
import text from './text.js';

const BY_NAME = new Map([arrow, line, rect, ellipse, pen, text, marker, highlight, blur, pixelate, step, spotlight,
  magnify, callout, stamp].map((t) => [t.name, t]));

/** The tool object of a name, or null. */
export const toolNamed = (name) => BY_NAME.get(name) ?? null;
