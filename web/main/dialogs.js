// The main page's shared modal dialogs: a plain frame, a name dialog, a choice dialog and a
// confirmation. Each is a backdrop with a panel marked as a modal dialog; the page core keeps Tab
// inside it and gives the focus back when it closes.

import { tr } from '../core/i18n.js';
import { h, icon } from './dom.js';

let nextId = 1;
const NAME_MAX = 80;

/** True while a modal dialog of the page is open. */
export function modalOpen() {
  return document.querySelector('[aria-modal="true"]') !== null;
}

/**
 * A plain frame: { title, body (Node or list), className, onClose(reason), closeOnBackdrop = true,
 * onKey(event) -> true when handled, labelledBy }. Gives { root, panel, close(reason) }.
 */
export function frame(options = {}) {
  const titleId = `dlg-title-${nextId++}`;
  const title = options.title === undefined ? null
    : h('h2', { class: 'dlg-title', id: titleId }, options.title);
  const panel = h('div', {
    class: ['dlg-panel', options.className], role: 'dialog', 'aria-modal': 'true',
    'aria-labelledby': title ? titleId : null, 'aria-label': title ? null : options.label ?? null,
  }, title, options.body);
  const root = h('div', { class: 'dlg-backdrop' }, panel);
  let closed = false;
  const close = (reason = 'close') => {
    if (closed) return;
    closed = true;
    root.remove();
    options.onClose?.(reason);
  };
  root.addEventListener('mousedown', (event) => {
    if (event.target === root && options.closeOnBackdrop !== false) close('backdrop');
  });
  panel.addEventListener('keydown', (event) => {
    if (options.onKey?.(event)) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close('escape');
    }
  });
  document.body.appendChild(root);
  return { root, panel, close, get closed() { return closed; } };
}

/** A name: { title, value, placeholder, okLabel } -> the trimmed text, or null when cancelled. */
export function nameDialog(options = {}) {
  return new Promise((resolve) => {
    let answer = null;
    const input = h('input', {
      class: 'field', type: 'text', maxLength: NAME_MAX, value: options.value ?? '',
      placeholder: options.placeholder ?? '', 'aria-label': options.title ?? '',
    });
    const ok = h('button', { class: 'btn primary', type: 'button' }, options.okLabel ?? tr('common.ok'));
    const cancel = h('button', { class: 'btn', type: 'button' }, tr('common.cancel'));
    const sync = () => { ok.disabled = input.value.trim() === ''; };
    const dlg = frame({
      title: options.title, className: 'dlg-name',
      body: [input, h('div', { class: 'dlg-buttons' }, cancel, ok)],
      onClose: () => resolve(answer),
    });
    const confirm = () => {
      if (input.value.trim() === '') return;
      answer = input.value.trim();
      dlg.close('ok');
    };
    input.addEventListener('input', sync);
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        confirm();
      }
    });
    ok.addEventListener('click', confirm);
    cancel.addEventListener('click', () => dlg.close('cancel'));
    sync();
    input.focus();
    input.select();
  });
}

/**
 * A choice: { title, options: [{ value, icon, label, description }] } -> the chosen value, or
 * null. The first option has the focus.
 */
export function choiceDialog(options = {}) {
  return new Promise((resolve) => {
    let answer = null;
    const list = h('div', { class: 'dlg-choices', role: 'list' });
    const dlg = frame({ title: options.title, className: 'dlg-choice', body: [list],
      onClose: () => resolve(answer) });
    for (const option of options.options ?? []) {
      const button = h('button', { class: 'choice', type: 'button', role: 'listitem' },
        option.icon ? icon(option.icon, 20) : null,
        h('span', { class: 'choice-text' }, h('span', { class: 'choice-label' }, option.label ?? ''),
          option.description ? h('span', { class: 'choice-desc' }, option.description) : null));
      button.addEventListener('click', () => {
        answer = option.value;
        dlg.close('ok');
      });
      list.appendChild(button);
    }
    const cancel = h('button', { class: 'btn', type: 'button' }, tr('common.cancel'));
    cancel.addEventListener('click', () => dlg.close('cancel'));
    dlg.panel.appendChild(h('div', { class: 'dlg-buttons' }, cancel));
    list.querySelector('button')?.focus();
  });
}

/** A question with cancel and confirm: true when confirmed. */
export function confirmDialog(text, options = {}) {
  return new Promise((resolve) => {
    let answer = false;
    const ok = h('button', { class: ['btn', options.danger ? 'danger' : 'primary'], type: 'button' },
      options.confirmLabel ?? tr('common.ok'));
    const cancel = h('button', { class: 'btn', type: 'button' }, tr('common.cancel'));
    const dlg = frame({
      title: options.title ?? text, className: 'dlg-confirm',
      body: [options.title ? h('p', { class: 'dlg-text' }, text) : null,
        h('div', { class: 'dlg-buttons' }, cancel, ok)],
      onClose: () => resolve(answer),
    });
    ok.addEventListener('click', () => {
      answer = true;
      dlg.close('ok');
    });
    cancel.addEventListener('click', () => dlg.close('cancel'));
    ok.focus();
  });
}

export const dialogs = Object.freeze({
  frame, name: nameDialog, choice: choiceDialog, confirm: confirmDialog,
});
