// The frame around the views: the sidebar with the brand, the routes and its foot, and the top bar
// with the route's title and the window's buttons.

import { ROUTES } from './routes.js';
import { h, icon } from './dom.js';
import { hotkeyProblems } from './hotkeys.js';
import { routeIcon } from './platform.js';

export const MAKER_SITE = 'https://www.orrindale.com/zarvelle';

/** The product's mark, drawn in the page's accent colour. */
export function logo(size = 28) {
  const svg = h('svg:svg', { class: 'logo', width: size, height: size, viewBox: '0 0 32 32',
    'aria-hidden': 'true', focusable: 'false' },
  h('svg:rect', { x: 2, y: 2, width: 28, height: 28, rx: 8, class: 'logo-bg' }),
  h('svg:path', { d: 'M10 10h12L10 22h12', class: 'logo-mark', fill: 'none',
    'stroke-width': 3, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }));
  return svg;
}

function routeItem(ctx, route, index, current, attention, payload) {
  const label = ctx.tr(route.label);
  const shortcut = index < 9 ? `Ctrl+${index + 1}` : null;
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

/** The sidebar: brand, main routes, the settings label and routes, and the foot. */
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
      icon('keyCap', 18))),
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
        'data-mode': 'region', title: region ? `${regionLabel} (${region})` : regionLabel },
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
