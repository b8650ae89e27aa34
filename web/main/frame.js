// The frame around the views: the sidebar with the brand, the routes and its foot, and the top bar
// with the route's title and the window's buttons.

import { ROUTES } from './routes.js';
import { h, icon } from './dom.js';
import { hotkeyProblems } from './hotkeys.js';
import { routeIcon, trayShown } from './platform.js';
import { bindingLabel } from '../core/keys.js';

export const MAKER_SITE = 'https://www.orrindale.com/zarvelle';

/** The product's mark: the program's icon (desktop/zarvelle.svg), drawn at the size asked. */
export function logo(size = 28) {
  const lines = { fill: 'none', stroke: '#ffffff', 'stroke-linecap': 'round',
    'stroke-linejoin': 'round' };
  const svg = h('svg:svg', { class: 'logo', width: size, height: size, viewBox: '0 0 32 32',
    'aria-hidden': 'true', focusable: 'false' },
  h('svg:defs', {}, h('svg:linearGradient', { id: 'zv-logo-face', x1: 0, y1: 0, x2: 1, y2: 1 },
    h('svg:stop', { offset: 0, 'stop-color': '#4f8cff' }),
    h('svg:stop', { offset: 1, 'stop-color': '#6a3df0' }))),
  h('svg:rect', { x: 1.5, y: 1.5, width: 29, height: 29, rx: 7, fill: 'url(#zv-logo-face)' }),
  h('svg:path', { ...lines, 'stroke-opacity': 0.85, 'stroke-width': 1.75,
    d: 'M6 11V7a1 1 0 0 1 1-1h4M21 6h4a1 1 0 0 1 1 1v4M26 21v4a1 1 0 0 1-1 1h-4M11 26H7a1 1 0 0 1-1-1v-4' }),
  h('svg:path', { ...lines, 'stroke-width': 3, d: 'M11.25 11h9.5L11.25 21h9.5' }));
  return svg;
}

function routeItem(ctx, route, index, current, attention, payload) {
  const label = ctx.tr(route.label);
  const shortcut = index < 9 ? bindingLabel(`Ctrl+${index + 1}`) : null;
  return h('li', {},
    h('button', {
      type: 'button', class: ['nav-item', route.id === current && 'current'],
      'data-action': 'nav', 'data-route': route.id,
      title: shortcut ? `${label} (${shortcut})` : label,
      'aria-current': route.id === current ? 'page' : null,
    }, icon(routeIcon(route, payload), 18), h('span', { class: 'nav-label' }, label),
    attention ? h('span', { class: 'attention', role: 'img',
      'aria-label': ctx.tr('a11y.needsAttention'), title: ctx.tr('a11y.needsAttention') }) : null));
}

/** The sidebar: brand, main routes, the settings label and routes, and the foot (with Exit where
 * no tray offers it). */
export function drawSidebar(ctx, current) {
  const payload = ctx.store.get();
  const attention = hotkeyProblems(payload).length > 0;
  const items = (group) => ROUTES.map((route, i) => [route, i])
    .filter(([route]) => route.group === group)
    .map(([route, i]) => routeItem(ctx, route, i, current,
      route.id === 'hotkeys' && attention, payload));
  return [
    h('div', { class: 'brand' }, logo(30),
      h('div', { class: 'brand-text' }, h('span', { class: 'brand-name' }, 'Zarvelle'),
        h('span', { class: 'brand-tagline' }, ctx.tr('app.tagline')))),
    h('ul', { class: 'nav-list' }, items('main')),
    h('div', { class: 'nav-group', id: 'nav-settings-label' }, ctx.tr('nav.settings')),
    h('ul', { class: 'nav-list', 'aria-labelledby': 'nav-settings-label' }, items('settings')),
    h('div', { class: 'sidebar-foot' },
      h('button', { type: 'button', class: 'icon-btn', 'data-action': 'palette',
        title: ctx.tr('palette.trigger'), 'aria-label': ctx.tr('palette.trigger') },
      icon('search', 18)),
      h('span', { class: 'version' }, `v${payload?.version ?? ''}`),
      h('button', { type: 'button', class: 'icon-btn', 'data-action': 'shortcuts',
        title: `${ctx.tr('shortcuts.title')} (?)`, 'aria-label': ctx.tr('shortcuts.title') },
      icon('keyCap', 18)),
      // Where no tray offers Exit, the window does.
      trayShown(payload) ? null : h('button', { type: 'button', class: 'icon-btn',
        'data-action': 'quit', title: ctx.tr('tray.exit'), 'aria-label': ctx.tr('tray.exit') },
      icon('power', 18))),
  ];
}

/** The top bar: the route's title, region capture, toolbar mode, always on top, the web site. */
export function drawTopbar(ctx, current) {
  const payload = ctx.store.get();
  const route = ROUTES.find((r) => r.id === current) ?? ROUTES[0];
  const onTop = payload?.config?.general?.alwaysOnTop === true;
  const region = payload?.hotkeys?.find((k) => k.action === 'region')?.binding;
  const regionLabel = ctx.tr('tray.region');
  return [
    h('h1', { class: 'topbar-title' }, ctx.tr(route.label)),
    h('div', { class: 'topbar-actions' },
      h('button', { type: 'button', class: 'btn primary', 'data-action': 'capture',
        'data-mode': 'region', title: region ? `${regionLabel} (${bindingLabel(region)})` : regionLabel },
      icon('region', 16), h('span', {}, ctx.tr('home.region'))),
      h('button', { type: 'button', class: 'icon-btn', 'data-action': 'toolbar-mode',
        title: ctx.tr('toolbar.shrink'), 'aria-label': ctx.tr('toolbar.shrink') },
      icon('menu', 18)),
      h('button', { type: 'button', class: ['icon-btn', onTop && 'on'],
        'data-action': 'always-on-top', 'aria-pressed': onTop ? 'true' : 'false',
        title: ctx.tr('general.alwaysOnTop'), 'aria-label': ctx.tr('general.alwaysOnTop') },
      icon('top', 18)),
      h('button', { type: 'button', class: 'icon-btn', 'data-action': 'website',
        'data-target': MAKER_SITE, title: ctx.tr('a11y.openWebsite'),
        'aria-label': ctx.tr('a11y.openWebsite') }, icon('external', 18))),
  ];
}
