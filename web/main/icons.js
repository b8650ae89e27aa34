// The main page's icons beyond the core set, drawn the same way: 24-unit view box, stroked with the
// current colour, hidden from assistive technology. Unknown names fall back to the core's set.

import { icon as coreIcon } from '../core/dom.js';

const EXTRA = {
  region: '<path d="M4 8V5h3M17 5h3v3M20 16v3h-3M7 19H4v-3"/><rect x="8" y="8" width="8" height="8" rx="1"/>',
  step: '<path d="M5 19h4v-4h4v-4h4V7h3"/><circle cx="5" cy="19" r="1"/>',
  pipette: '<path d="M14 4l6 6M16 6l-9 9-3 5 5-3 9-9"/>',
  sliders: '<path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0"/><circle cx="16" cy="6" r="2"/><circle cx="10" cy="12" r="2"/><circle cx="18" cy="18" r="2"/>',
  winlogo: '<path d="M4 5l7-1v7H4zM13 4l7-1v8h-7zM4 13h7v7l-7-1zM13 13h7v8l-7-1z"/>',
  smartphone: '<rect x="7" y="3" width="10" height="18" rx="2"/><path d="M11 18h2"/>',
  crosshair: '<circle cx="12" cy="12" r="8"/><path d="M12 2v5M12 17v5M2 12h5M17 12h5"/>',
  keyboard: '<rect x="3" y="6" width="18" height="12" rx="2"/><path d="M7 10h.01M11 10h.01M15 10h.01M7 14h10"/>',
  bolt: '<path d="M13 3L5 14h6l-1 7 8-11h-6z"/>',
  watermark: '<path d="M12 3c3 4 6 7 6 11a6 6 0 0 1-12 0c0-4 3-7 6-11z"/>',
  shield: '<path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/>',
  window: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 9h18"/>',
  monitor: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
  monitors: '<rect x="2" y="5" width="11" height="9" rx="1"/><rect x="11" y="8" width="11" height="9" rx="1"/>',
  repeat: '<path d="M4 12a8 8 0 0 1 14-5l2 2M20 12a8 8 0 0 1-14 5l-2-2M20 4v5h-5M4 20v-5h5"/>',
  timer: '<circle cx="12" cy="13" r="8"/><path d="M12 9v4l2 2M9 2h6"/>',
  scroll: '<path d="M12 3v18M8 7l4-4 4 4M8 17l4 4 4-4"/>',
  scrollH: '<path d="M3 12h18M7 8l-4 4 4 4M17 8l4 4-4 4"/>',
  text: '<path d="M5 6V4h14v2M12 4v16M9 20h6"/>',
  gif: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M8 10h-2v4h2v-2M12 10v4M15 14v-4h3M15 12h2"/>',
  video: '<rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10l5-3v10l-5-3"/>',
  fixed: '<rect x="4" y="4" width="16" height="16" rx="1"/><path d="M8 4v3M12 4v2M16 4v3M4 8h3M4 12h2M4 16h3"/>',
  interval: '<circle cx="12" cy="12" r="8"/><path d="M12 8v4l3 3"/><path d="M3 3l3 3"/>',
  qr: '<path d="M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h2v2h-2zM18 18h2v2h-2zM14 18h2M18 14h2"/>',
  keyCap: '<rect x="4" y="4" width="16" height="16" rx="3"/><path d="M9 10h6M12 10v5"/>',
  menu: '<path d="M4 7h16M4 12h16M4 17h16"/>',
  more: '<circle cx="6" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="18" cy="12" r="1"/>',
  grip: '<circle cx="9" cy="7" r="1"/><circle cx="15" cy="7" r="1"/><circle cx="9" cy="12" r="1"/><circle cx="15" cy="12" r="1"/><circle cx="9" cy="17" r="1"/><circle cx="15" cy="17" r="1"/>',
  expand: '<path d="M4 10V4h6M20 14v6h-6M4 4l7 7M20 20l-7-7"/>',
  top: '<path d="M5 4h14M12 20V8M7 13l5-5 5 5"/>',
  present: '<rect x="3" y="4" width="18" height="12" rx="1"/><path d="M12 16v4M8 20h8"/>',
  image: '<rect x="3" y="5" width="18" height="14" rx="2"/><circle cx="9" cy="10" r="2"/><path d="M21 16l-5-5-9 8"/>',
  eye: '<path d="M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  stop: '<rect x="6" y="6" width="12" height="12" rx="2"/>',
  play: '<path d="M7 5l12 7-12 7z"/>',
  warning: '<path d="M12 3l10 18H2zM12 10v4M12 17h.01"/>',
  external: '<path d="M14 4h6v6M20 4l-9 9M18 14v6H4V6h6"/>',
  palette: '<circle cx="11" cy="11" r="6"/><path d="M20 20l-4.5-4.5M8 11h6"/>',
  help: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9a2.5 2.5 0 0 1 5 0c0 2-2.5 2-2.5 4M12 17h.01"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M2 12h2M20 12h2M5 5l1.5 1.5M17.5 17.5L19 19M5 19l1.5-1.5M17.5 6.5L19 5"/>',
  star: '<path d="M12 3l2.8 5.8 6.2.9-4.5 4.4 1 6.2L12 17.4 6.5 20.3l1-6.2L3 9.7l6.2-.9z"/>',
  chart: '<path d="M4 20V10M10 20V4M16 20v-7M22 20H2"/>',
  release: '<path d="M9 4h6l-1 6 4 4H6l4-4zM4 20L20 4"/>',
  pinClipboard: '<rect x="6" y="4" width="12" height="17" rx="2"/><path d="M9 4V3h6v1M12 10v6M10 12l2-2 2 2"/>',
  pinReopen: '<path d="M9 4h6l-1 6 4 4H6l4-4zM12 14v6"/><path d="M3 12a9 9 0 0 0 3 6"/>',
  desktop: '<rect x="3" y="4" width="18" height="12" rx="1"/><path d="M7 8h2M7 11h2M8 20h8"/>',
  power: '<path d="M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0"/>',
  sparkle: '<path d="M12 3l2 5 5 2-5 2-2 5-2-5-5-2 5-2z"/>',
  lightbulb: '<path d="M9 18h6M10 21h4M12 3a6 6 0 0 0-4 10.5c.7.7 1 1.5 1 2.5h6c0-1 .3-1.8 1-2.5A6 6 0 0 0 12 3z"/>',
};

const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

/** The SVG markup of an icon (trusted, built-in shapes only). */
export function iconMarkup(name, size = 18, extraClass = '') {
  if (!has(EXTRA, name)) return coreIcon(name, size, extraClass);
  // The core draws the frame; only the shapes differ.
  return coreIcon('info', size, extraClass).replace(/(<svg[^>]*>).*(<\/svg>)$/s, `$1${EXTRA[name]}$2`);
}

/** The names this page adds. */
export const EXTRA_ICONS = Object.freeze(Object.keys(EXTRA));
