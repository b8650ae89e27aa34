// The QR code generator: six kinds of content with their forms, the code's style, a preview 90 ms
// after the last edit (only the newest answer counts), copying and saving. The kind and the style
// are remembered under "zv.qr". The rules run without a document; `open` draws the dialog in the
// main page's modal frame.

import { readPref, writePref } from '../../core/prefs.js';
import { errorText } from '../../core/i18n.js';
import { keepFocus, replaceChildren } from '../../core/dom.js';
import { frame } from '../dialogs.js';
import { h, icon } from '../dom.js';

export const QR_PREF = 'zv.qr';
export const PREVIEW_WAIT_MS = 90;
export const TYPES = Object.freeze(['url', 'text', 'wifi', 'contact', 'email', 'phone']);
export const ECC_LEVELS = Object.freeze(['L', 'M', 'Q', 'H']);
export const SIZES = Object.freeze([256, 512, 1024, 2048]);
export const MARGINS = Object.freeze([0, 2, 4, 8]);
export const DEFAULT_STYLE = Object.freeze({ ecc: 'M', size: 1024, margin: 4, fg: '#000000',
  bg: '#ffffff' });
export const NAME_CHARS = 40;

const HEX = /^#[0-9a-fA-F]{6}$/;

/** The stored memory with every value checked: bad ones fall back to "url" and the defaults. */
export function readMemory(stored) {
  const s = stored && typeof stored === 'object' ? stored : {};
  const st = s.style && typeof s.style === 'object' ? s.style : {};
  return {
    type: TYPES.includes(s.type) ? s.type : 'url',
    style: {
      ecc: ECC_LEVELS.includes(st.ecc) ? st.ecc : DEFAULT_STYLE.ecc,
      size: SIZES.includes(st.size) ? st.size : DEFAULT_STYLE.size,
      margin: MARGINS.includes(st.margin) ? st.margin : DEFAULT_STYLE.margin,
      fg: typeof st.fg === 'string' && HEX.test(st.fg) ? st.fg : DEFAULT_STYLE.fg,
      bg: typeof st.bg === 'string' && (HEX.test(st.bg) || st.bg === 'transparent') ? st.bg
        : DEFAULT_STYLE.bg,
    },
  };
}

const list = (value) => {
  const v = String(value ?? '').trim();
  return v ? [v] : [];
};

/** What goes to the commands: the kind and its fields. */
export function contentOf(type, f = {}) {
  const text = (k) => String(f[k] ?? '');
  switch (type) {
    case 'text': return { type, text: text('text') };
    case 'wifi': {
      const auth = ['wpa', 'wep', 'nopass'].includes(f.auth) ? f.auth : 'wpa';
      const out = { type, ssid: text('ssid'), auth, hidden: f.hidden === true };
      // An open network's code never carries a password, whatever the field still holds.
      if (auth !== 'nopass') out.password = text('password');
      return out;
    }
    case 'contact':
      return { type, firstName: text('firstName'), lastName: text('lastName'), fullName: '',
        org: text('org'), title: text('title'), phones: list(f.phone), emails: list(f.email),
        urls: list(f.website), address: text('address'), note: text('note') };
    case 'email': return { type, to: text('to'), subject: text('subject'), body: text('body') };
    case 'phone': return { type, number: text('number') };
    default: return { type: 'url', url: text('url') };
  }
}

function shortTitle(type, f) {
  const v = (k) => String(f[k] ?? '').trim();
  switch (type) {
    case 'wifi': return v('ssid');
    case 'contact': return [v('firstName'), v('lastName')].filter(Boolean).join(' ') || v('org');
    case 'url': return v('url').replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').split(/[/?#]/)[0]
      .replace(/^[^@]*@/, '').replace(/:\d*$/, '');
    case 'email': return v('to').split('@')[0];
    case 'phone': return v('number');
    default: return v('text').split(/\r?\n/)[0];
  }
}

/** The suggested file name stem: "QR_" and a short title made safe, "QR" when there is none. */
export function suggestedName(type, fields) {
  const cleaned = shortTitle(type, fields ?? {})
    .replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '')
    .replace(/\s+/g, ' ').trim();
  const cut = Array.from(cleaned).slice(0, NAME_CHARS).join('').replace(/[. ]+$/, '');
  return cut ? `QR_${cut}` : 'QR';
}

/** "Version 3 · 29×29 modules · 1024 px · 41 bytes" of a preview answer. */
export function metaText(answer, tr) {
  return tr('qr.meta', { v: answer.version, m: answer.modules, px: answer.pixels,
    bytes: answer.bytes });
}

/**
 * Runs `fn` `wait` ms after the last call; only the newest run's answer reaches `done`.
 * Gives { schedule(), flush() }.
 */
export function newestOnly(fn, done, wait = PREVIEW_WAIT_MS, timers = globalThis) {
  let timer = 0;
  let seq = 0;
  const run = async () => {
    timer = 0;
    const mine = ++seq;
    let answer;
    try {
      answer = { value: await fn() };
    } catch (error) {
      answer = { error };
    }
    if (mine === seq) done(answer);
  };
  return {
    schedule() {
      timers.clearTimeout(timer);
      timer = timers.setTimeout(run, wait);
    },
    flush() {
      timers.clearTimeout(timer);
      return run();
    },
  };
}

// ---- the dialog

const FIELDS = {
  url: [['url', 'url', 'qr.f.url']],
  text: [['text', 'area', 'qr.f.text']],
  wifi: [['ssid', 'text', 'qr.f.ssid'], ['auth', 'auth', 'qr.f.auth'],
    ['password', 'password', 'qr.f.password'], ['hidden', 'check', 'qr.f.hidden']],
  contact: [['firstName', 'text', 'qr.f.firstName'], ['lastName', 'text', 'qr.f.lastName'],
    ['org', 'text', 'qr.f.org'], ['title', 'text', 'qr.f.jobTitle'], ['phone', 'tel', 'qr.f.phone'],
    ['email', 'email', 'qr.f.email'], ['website', 'url', 'qr.f.website'],
    ['address', 'text', 'qr.f.address'], ['note', 'area', 'qr.f.note']],
  email: [['to', 'email', 'qr.f.to'], ['subject', 'text', 'qr.f.subject'], ['body', 'area', 'qr.f.body']],
  phone: [['number', 'tel', 'qr.f.number']],
};

let openDlg = null;

/** Opens the generator (one at a time). `ctx`: the page's context. */
export function open(ctx) {
  if (openDlg && !openDlg.closed) {
    openDlg.panel.querySelector('input, textarea')?.focus();
    return openDlg;
  }
  const { tr, commands } = ctx;
  const memory = readMemory(readPref(QR_PREF, null));
  const state = { type: memory.type, style: memory.style, fields: { auth: 'wpa' },
    showPassword: false, preview: null };
  const tabs = h('div', { class: 'qr-types', role: 'tablist' });
  const form = h('div', { class: 'qr-form' });
  const options = h('div', { class: 'qr-options' });
  const view = h('div', { class: 'qr-preview', 'aria-live': 'polite' });
  const buttons = h('div', { class: 'dlg-buttons qr-buttons' },
    h('button', { type: 'button', class: 'btn', 'data-qg': 'copyPng' }, icon('copy', 16),
      tr('qr.copyImage')),
    h('button', { type: 'button', class: 'btn', 'data-qg': 'copySvg' }, tr('qr.copySvg')),
    h('button', { type: 'button', class: 'btn', 'data-qg': 'saveSvg' }, tr('qr.saveSvg')),
    h('button', { type: 'button', class: 'btn primary', 'data-qg': 'savePng' }, icon('save', 16),
      tr('qr.savePng')));
  const closeBtn = h('button', { type: 'button', class: 'icon-btn dlg-close', 'data-qg': 'close',
    'aria-label': tr('common.close'), title: tr('common.close') }, icon('close', 18));

  const remember = () => writePref(QR_PREF, { type: state.type, style: state.style });
  const dlg = frame({ title: tr('qr.title'), className: 'dlg-qr',
    body: [closeBtn, h('p', { class: 'muted' }, tr('qr.desc')), tabs,
      h('div', { class: 'qr-columns' }, h('div', {}, form, options), h('div', {}, view, buttons))],
    onClose: () => {
      remember();
      document.removeEventListener('keydown', saveKey, true);
      if (openDlg === dlg) openDlg = null;
    } });
  // Ctrl+S saves the PNG wherever the focus is while the dialog is open.
  function saveKey(event) {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      event.stopPropagation();
      if (state.preview?.value && !event.repeat) save('png');
    }
  }
  document.addEventListener('keydown', saveKey, true);

  const content = () => contentOf(state.type, state.fields);
  const drawPreview = () => {
    const p = state.preview;
    for (const b of buttons.querySelectorAll('button')) b.disabled = !p?.value;
    if (!p) {
      replaceChildren(view, h('p', { class: 'muted qr-hint' }, tr('qr.placeholder')));
    } else if (p.error !== undefined) {
      replaceChildren(view, p.error === 'qr.err.empty'
        ? h('p', { class: 'muted qr-hint' }, tr('qr.placeholder'))
        : h('p', { class: 'qr-error', role: 'alert' }, errorText(p.error)));
    } else {
      const svg = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(p.value.svg)}`;
      replaceChildren(view, h('img', { class: 'qr-code', src: svg, alt: tr('qr.title') }),
        h('p', { class: 'qr-meta muted' }, metaText(p.value, tr)),
        p.value.lowContrast ? h('p', { class: 'qr-warn' }, tr('qr.lowContrast')) : null);
    }
  };
  const previewer = newestOnly(() => commands.qrPreview({ content: content(), style: state.style }),
    (answer) => {
      state.preview = answer;
      drawPreview();
    });

  const field = ([name, kind, label]) => {
    const id = `qr-${name}`;
    const value = state.fields[name] ?? '';
    if (kind === 'auth') {
      return h('label', { class: 'field-row' }, h('span', {}, tr(label)),
        h('select', { class: 'field', 'data-qf': name, id },
          ['wpa', 'wep', 'nopass'].map((a) => h('option', { value: a, selected: value === a },
            tr(`qr.auth.${a}`)))));
    }
    if (kind === 'check') {
      return h('label', { class: 'check-row' }, h('input', { type: 'checkbox', 'data-qf': name,
        checked: value === true }), h('span', {}, tr(label)));
    }
    if (kind === 'password') {
      if (state.fields.auth === 'nopass') return null;
      return h('label', { class: 'field-row' }, h('span', {}, tr(label)),
        h('span', { class: 'with-button' },
          h('input', { class: 'field', type: state.showPassword ? 'text' : 'password',
            'data-qf': name, id, value, autocomplete: 'off' }),
          h('button', { type: 'button', class: 'btn', 'data-qg': 'togglePassword' },
            tr(state.showPassword ? 'qr.hide' : 'qr.show'))));
    }
    const input = kind === 'area'
      ? h('textarea', { class: 'field', 'data-qf': name, id, rows: 3 }, value)
      : h('input', { class: 'field', type: kind, 'data-qf': name, id, value,
        placeholder: kind === 'url' && name === 'url' ? 'https://example.com' : '' });
    return h('label', { class: 'field-row' }, h('span', {}, tr(label)), input);
  };

  const select = (key, values, label, text = String) => h('label', { class: 'field-row' },
    h('span', {}, tr(label)), h('select', { class: 'field', 'data-qs': key, id: `qr-opt-${key}` },
      values.map((v) => h('option', { value: String(v), selected: state.style[key] === v }, text(v)))));

  const drawForm = () => keepFocus(() => {
    replaceChildren(tabs, TYPES.map((type) => h('button', { type: 'button', role: 'tab',
      class: ['seg', state.type === type && 'on'], 'data-qt': type,
      'aria-selected': state.type === type ? 'true' : 'false' }, tr(`qr.type.${type}`))));
    replaceChildren(form, FIELDS[state.type].map(field));
    const transparent = state.style.bg === 'transparent';
    replaceChildren(options,
      select('ecc', ECC_LEVELS, 'qr.opt.ecc', (v) => tr(`qr.ecc.${v}`)),
      select('size', SIZES, 'qr.opt.size', (v) => `${v} px`),
      select('margin', MARGINS, 'qr.opt.margin'),
      h('div', { class: 'field-row qr-colors' }, h('span', {}, tr('qr.opt.colors')),
        h('label', {}, tr('qr.opt.fg'), h('input', { type: 'color', 'data-qs': 'fg',
          value: state.style.fg })),
        h('label', {}, tr('qr.opt.bg'), h('input', { type: 'color', 'data-qs': 'bg',
          value: transparent ? '#ffffff' : state.style.bg, disabled: transparent })),
        h('label', { class: 'check-row' }, h('input', { type: 'checkbox', 'data-qs': 'transparent',
          checked: transparent }), tr('qr.opt.transparent')),
        h('button', { type: 'button', class: 'btn', 'data-qg': 'resetColors' }, tr('qr.opt.reset'))));
    // A field that went away (the password of an open network) leaves the focus in the dialog.
    if (!dlg.panel.contains(document.activeElement)) form.querySelector('input, select, textarea')?.focus();
  });

  const edited = () => previewer.schedule();

  const copy = async (kind) => {
    const args = { content: content(), style: state.style };
    if (kind === 'png') {
      await commands.qrCopyPng(args);
      ctx.toast(tr('qr.copied'));
    } else {
      await commands.qrCopySvg(args);
      ctx.toast(tr('qr.svgCopied'));
    }
  };
  const save = async (format) => {
    const name = `${suggestedName(state.type, state.fields)}.${format}`;
    const path = await ctx.saveDialog({ defaultPath: name,
      filters: [{ name: format.toUpperCase(), extensions: [format] }] });
    if (!path) return;
    try {
      const written = await commands.qrSave({ content: content(), style: state.style, path, format });
      ctx.toast(tr('qr.saved', { name: String(written ?? path).split(/[\\/]/).pop() }));
    } catch (error) {
      ctx.toast(errorText(error), 'error');
    }
  };

  dlg.panel.addEventListener('input', (event) => {
    const name = event.target.dataset.qf;
    if (name && event.target.type !== 'checkbox') {
      state.fields[name] = event.target.value;
      edited();
    }
  });
  dlg.panel.addEventListener('change', (event) => {
    const t = event.target;
    if (t.dataset.qf) {
      state.fields[t.dataset.qf] = t.type === 'checkbox' ? t.checked : t.value;
      if (t.dataset.qf === 'auth') drawForm();
      edited();
    } else if (t.dataset.qs) {
      const key = t.dataset.qs;
      if (key === 'transparent') state.style.bg = t.checked ? 'transparent' : DEFAULT_STYLE.bg;
      else if (key === 'size' || key === 'margin') state.style[key] = Number(t.value);
      else state.style[key] = t.value;
      if (key === 'transparent') drawForm();
      remember();
      edited();
    }
  });
  dlg.panel.addEventListener('click', async (event) => {
    const tab = event.target.closest('[data-qt]');
    if (tab) {
      state.type = tab.dataset.qt;
      drawForm();
      remember();
      edited();
      return;
    }
    const act = event.target.closest('[data-qg]')?.dataset.qg;
    if (!act) return;
    try {
      if (act === 'close') dlg.close('close');
      else if (act === 'togglePassword') {
        state.showPassword = !state.showPassword;
        drawForm();
      } else if (act === 'resetColors') {
        state.style.fg = DEFAULT_STYLE.fg;
        state.style.bg = DEFAULT_STYLE.bg;
        drawForm();
        edited();
      } else if (act === 'copyPng') await copy('png');
      else if (act === 'copySvg') await copy('svg');
      else if (act === 'savePng') await save('png');
      else if (act === 'saveSvg') await save('svg');
    } catch (error) {
      ctx.toast(errorText(error), 'error');
    }
  });
  drawForm();
  drawPreview();
  edited();
  form.querySelector('input, textarea')?.focus();
  openDlg = dlg;
  return dlg;
}
