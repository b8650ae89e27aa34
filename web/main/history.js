// A plain history view until the full one exists: the captures `history_list` answers, newest
// first, with their thumbnails, application, window title, time and tags.

import { h } from './dom.js';
import { appName, formatBytes } from './format.js';

const LIST_LIMIT = 60;

export async function refresh(ctx) {
  return ctx.commands.historyList({ query: { text: ctx.view.text ?? '', limit: LIST_LIMIT } });
}

export function render(ctx) {
  const { tr } = ctx;
  const data = ctx.data;
  const items = data?.items ?? [];
  const search = h('input', { class: 'field', type: 'search', 'data-field': 'history-search',
    placeholder: tr('history.search'), 'aria-label': tr('history.search'),
    value: ctx.view.text ?? '' });
  let list;
  if (data && data.enabled === false) {
    list = h('p', { class: 'muted' }, tr('history.paused'));
  } else if (items.length === 0) {
    list = h('p', { class: 'muted' }, data ? tr(ctx.view.text ? 'history.noResults' : 'history.empty')
      : '…');
  } else {
    list = h('ul', { class: 'history-list' }, items.map((item) => h('li', {
      class: ['history-item', ctx.view.select === item.id && 'selected'], 'data-id': String(item.id) },
    h('img', { src: ctx.images.historyThumb(item.id), alt: '', loading: 'lazy', draggable: true,
      'data-drag-history': String(item.id) }),
    h('div', { class: 'history-facts' },
      h('p', { class: 'history-app' }, appName(item.app) || tr('history.app')),
      item.title ? h('p', { class: 'muted' }, item.title) : null,
      h('p', { class: 'muted' }, `${item.localTime} · ${item.width}×${item.height} · `
        + `${formatBytes(item.bytes)}`),
      item.tags?.length ? h('p', { class: 'tags' }, item.tags.map((t) => h('span',
        { class: 'tag' }, t))) : null))));
  }
  return h('div', { class: 'view history' },
    h('div', { class: 'history-bar' }, search,
      data ? h('span', { class: 'muted' }, tr('history.count', { n: items.length })) : null),
    list);
}

export function input(event, ctx) {
  if (event.target?.dataset?.field !== 'history-search') return;
  ctx.view.text = event.target.value;
  ctx.refresh();
}
