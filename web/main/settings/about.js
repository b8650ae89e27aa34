// The about section: the program and its version, the local-only statement, the update row, the
// maker's site and contact, diagnostics, the log and settings folders, the business information,
// and the privacy policy and terms of use.

import { currentLanguage, tr } from '../../core/i18n.js';
import { markdown } from '../../core/text.js';
import { h } from '../dom.js';
import { logo } from '../frame.js';
import { legalText } from './legal.js';
import * as updates from './updates.js';
import { button, card, row, section } from './ui.js';

export const SITE = 'https://orrindale.com/zarvelle';
export const CONTACT = 'mailto:support@orrindale.com';
const BUSINESS = ['company', 'ceo', 'reg', 'mailorder', 'address', 'phone', 'email'];

export async function refresh(ctx) {
  const update = await updates.readUpdateState(ctx);
  // The page keeps the newest state ("update:available" replaces it); a failed read keeps it.
  if (update && ctx.page) ctx.page.update = update;
  return { update: update ?? ctx.data?.update ?? null };
}

async function copyText(ctx, text) {
  try {
    await ctx.commands.copyText({ text });
  } catch {
    await navigator.clipboard.writeText(text);
  }
}

export const actions = {
  ...updates.actions,
  'about-site': async (_element, ctx) => {
    await ctx.commands.openTextAction({ kind: 'url', value: SITE });
  },
  'about-contact': async (_element, ctx) => { await ctx.commands.openExternal({ target: CONTACT }); },
  'about-diagnostics': async (_element, ctx) => {
    const report = await ctx.commands.diagnostics();
    await copyText(ctx, String(report ?? ''));
    ctx.toast(tr('about.diagnosticsCopied'));
  },
  'about-logs': async (_element, ctx) => { await ctx.commands.openFolder({ kind: 'logs' }); },
  'about-config': async (_element, ctx) => { await ctx.commands.openFolder({ kind: 'config' }); },
  'about-tab': async (element, ctx) => {
    ctx.view.legal = element.dataset.value === 'terms' ? 'terms' : 'privacy';
    ctx.redraw();
  },
};

function legalPanel(kind) {
  const panel = h('div', { class: 'zv-legal zv-markdown', role: 'tabpanel', id: `legal-${kind}` });
  // Our own text through the core's renderer, which escapes it before adding its few tags.
  panel.innerHTML = markdown(legalText(kind, currentLanguage()));
  return panel;
}

/** The system line: the operating system's own name and version ("Windows" before its number). */
export function osText(payload) {
  const os = payload?.os ?? '';
  return payload?.platform === 'windows' ? `Windows ${os}` : os;
}

export function render(ctx) {
  const payload = ctx.store.get() ?? {};
  const shown = ctx.view.legal === 'terms' ? 'terms' : 'privacy';
  const tab = (kind, label) => h('button', {
    type: 'button', role: 'tab', class: 'zv-tab', 'aria-selected': shown === kind ? 'true' : 'false',
    'aria-controls': `legal-${kind}`, tabIndex: shown === kind ? 0 : -1,
    'data-action': 'about-tab', 'data-value': kind,
  }, label);
  return section('about', tr('about.title'), null,
    card(null, [
      h('div', { class: 'zv-about-head' },
        h('div', { class: 'zv-about-logo', 'aria-hidden': 'true' }, logo(56)),
        h('div', {},
          h('div', { class: 'zv-about-name' }, 'Zarvelle'),
          h('div', { class: 'zv-about-version' }, tr('about.version', { v: payload.version ?? '' })),
          h('div', { class: 'zv-about-os' }, osText(payload)))),
      h('p', { class: 'zv-card-desc' }, tr('about.local')),
      updates.updateRow(ctx.page?.update ?? ctx.data?.update ?? null,
        payload.config?.general?.checkUpdates === true),
      row(tr('about.website'), tr('about.serviceBy'), h('div', { class: 'zv-btn-row' },
        button(tr('site.link'), 'about-site', { icon: 'external' }),
        button(tr('about.contact'), 'about-contact'))),
    ]),
    card(tr('about.diagnosticsTitle'), [
      row(tr('about.diagnostics'), tr('about.diagnosticsDesc'),
        button(tr('about.diagnostics'), 'about-diagnostics', { icon: 'copy' })),
      row(tr('about.files'), tr('about.filesDesc'), h('div', { class: 'zv-btn-row' },
        button(tr('about.logs'), 'about-logs', { icon: 'folder' }),
        button(tr('about.config'), 'about-config', { icon: 'folder' }))),
    ]),
    card(tr('about.bizTitle'), [
      h('dl', { class: 'zv-biz' }, BUSINESS.map((k) => [
        h('dt', {}, tr(`about.biz.${k}.label`)),
        h('dd', {}, k === 'email' ? CONTACT.slice('mailto:'.length) : tr(`about.biz.${k}`)),
      ])),
      h('p', { class: 'zv-card-desc' }, tr('about.copyright')),
    ]),
    card(null, [
      h('div', { class: 'zv-tabs', role: 'tablist' },
        tab('privacy', tr('about.privacy')), tab('terms', tr('about.terms'))),
      legalPanel(shown),
    ]));
}
