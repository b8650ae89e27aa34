// The phone section: the receiver switch, and while it is on the pairing card (QR code, steps,
// addresses, the pairing link) and the paired devices with forgetting them and a new pairing key.

import { hasKey, tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { confirm } from './common.js';
import { button, card, controls, notice, row, section, switchControl } from './ui.js';

function pad(n) { return String(n).padStart(2, '0'); }

/** A device's last time as yyyy-MM-dd HH:mm (local time). */
export function deviceTime(ms) {
  const d = new Date(Number(ms));
  if (!Number.isFinite(Number(ms)) || Number.isNaN(d.getTime())) return '—';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

const plain = controls({}, {
  'phone.enabled': { after: (ctx) => ctx.refresh?.() },
});

export async function refresh(ctx) {
  if (ctx.store.get()?.config?.phone?.enabled !== true) return { status: null };
  try {
    return { status: await ctx.commands.phoneStatus() };
  } catch {
    return { status: null };
  }
}

export const actions = {
  ...plain.actions,
  'phone-copy-link': async (_element, ctx) => {
    const link = ctx.data?.status?.link;
    if (!link) return;
    await ctx.commands.copyText({ text: String(link) });
    ctx.toast(tr('phone.linkCopied'));
  },
  'phone-forget': async (_element, ctx) => {
    ctx.data = { status: await ctx.commands.phoneForgetDevices() };
    ctx.redraw();
  },
  'phone-new-key': async (_element, ctx) => {
    if (!await confirm(ctx, tr('phone.newKeyConfirm'))) return;
    ctx.data = { status: await ctx.commands.phoneNewKey() };
    ctx.toast(tr('phone.newKeyDone'));
    ctx.redraw();
  },
};
export const change = plain.change;

// The pairing code as an image: the SVG goes into an <img> through an object address, so nothing
// in it can run or reach the page.
function qrImage(ctx, svg) {
  if (typeof svg !== 'string' || !svg) {
    return h('div', { class: 'zv-qr-placeholder', 'aria-label': tr('phone.qrLabel'), role: 'img' });
  }
  if (ctx.view.qrSvg !== svg) {
    if (ctx.view.qrUrl) URL.revokeObjectURL(ctx.view.qrUrl);
    ctx.view.qrUrl = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' }));
    ctx.view.qrSvg = svg;
  }
  return h('img', { class: 'zv-qr', src: ctx.view.qrUrl, alt: tr('phone.qrLabel') });
}

export function render(ctx) {
  const on = ctx.store.get()?.config?.phone?.enabled === true;
  const status = ctx.data?.status ?? null;
  const head = card(null, [
    row(tr('phone.enable'), tr('phone.enableDesc'), switchControl('phone.enabled', on)),
  ], { icon: 'smartphone' });
  if (!on) {
    return section('phone', tr('phone.title'), null, head,
      card(tr('phone.howTitle'), [h('ol', { class: 'zv-steps-list' },
        h('li', {}, tr('phone.how1')), h('li', {}, tr('phone.how2')), h('li', {}, tr('phone.how3')))]));
  }
  const hosts = Array.isArray(status?.hosts) ? status.hosts.map(String).join(' · ') : '';
  const devices = Array.isArray(status?.devices) ? status.devices : [];
  const error = status?.error ? (hasKey(status.error) ? tr(status.error) : String(status.error)) : '';
  return section('phone', tr('phone.title'), null, head,
    card(tr('phone.pairTitle'), [
      h('div', { class: 'zv-pair' },
        qrImage(ctx, status?.qrSvg),
        h('div', { class: 'zv-pair-text' },
          h('ol', { class: 'zv-steps-list' },
            h('li', {}, tr('phone.step1')), h('li', {}, tr('phone.step2')),
            h('li', {}, tr('phone.step3'))),
          h('p', { class: 'zv-card-desc' }, tr('phone.browserHint')),
          hosts ? h('p', { class: 'zv-hosts' }, hosts) : null,
          button(tr('phone.copyLink'), 'phone-copy-link', { icon: 'copy', disabled: !status?.link }))),
      error ? notice(error, 'warn') : null,
      h('p', { class: 'zv-card-desc' }, tr('phone.firewallNote')),
    ], { icon: 'qr' }),
    card(tr('phone.devicesTitle'), [
      devices.length === 0 ? h('p', { class: 'zv-card-desc' }, tr('phone.noDevices'))
        : h('ul', { class: 'zv-devices' }, devices.map((d) => h('li', {},
          h('span', { class: 'zv-device-name' }, String(d?.name ?? '')),
          h('span', { class: 'zv-device-line' },
            tr('phone.deviceLine', { n: Number(d?.count ?? 0), time: deviceTime(d?.lastMs) }))))),
      row(tr('phone.newKey'), tr('phone.newKeyDesc'), h('div', { class: 'zv-btn-row' },
        button(tr('phone.forget'), 'phone-forget', { disabled: devices.length === 0 }),
        button(tr('phone.newKey'), 'phone-new-key'))),
    ]),
    card(tr('phone.privacyTitle'), [h('p', { class: 'zv-card-desc' }, tr('phone.privacyNote'))]));
}
