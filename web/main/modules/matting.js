// Background removal for the editor: the consent to download the components the first time, the
// download with its progress and cancel, the cut-out of a PNG with its working dialog and cancel,
// and the result (a new recent capture) with close, pin, save, edit and copy. One run at a time;
// each dialog is its own modal frame.

import { errorText, hasKey, tr as coreTr } from '../../core/i18n.js';
import { h } from '../../core/dom.js';

export const MAX_PIXELS = 60_000_000;
const MB = 1_000_000;

/** Megabytes for the consent texts, at least 1. */
export function sizeMb(bytes) { return Math.max(1, Math.round((Number(bytes) || 0) / MB)); }

/** "42 % · 12.3 / 29.0 MB" of a "matting:progress" payload. */
export function progressText({ done, total } = {}) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  const percent = t > 0 ? Math.floor((d * 100) / t) : 0;
  return `${percent}% · ${(d / MB).toFixed(1)} / ${(t / MB).toFixed(1)} MB`;
}

/** The text of a failure, with the module's own fallback. */
export function failureText(error, tr = coreTr) {
  return typeof error === 'string' && hasKey(error) ? tr(error) : tr('matting.failed');
}

function modal(className, title, ...body) {
  const panel = h('div', { class: ['dlg-panel', 'dlg-matting', className], role: 'dialog',
    'aria-modal': 'true', 'aria-label': title }, h('h2', { class: 'dlg-title' }, title), ...body);
  const root = h('div', { class: 'dlg-backdrop' }, panel);
  document.body.appendChild(root);
  return { root, panel, close: () => root.remove() };
}

function ask(title, text, facts, okLabel, tr) {
  return new Promise((resolve) => {
    const ok = h('button', { type: 'button', class: 'btn primary', 'data-mat': 'ok' }, okLabel);
    const cancel = h('button', { type: 'button', class: 'btn', 'data-mat': 'cancel' },
      tr('common.cancel'));
    const dlg = modal('mat-consent', title, h('p', {}, text),
      h('ul', { class: 'mat-facts' }, facts.map((f) => h('li', {}, f))),
      h('div', { class: 'dlg-buttons' }, cancel, ok));
    const done = (answer) => {
      dlg.close();
      resolve(answer);
    };
    ok.addEventListener('click', () => done(true));
    cancel.addEventListener('click', () => done(false));
    dlg.panel.addEventListener('keydown', (e) => { if (e.key === 'Escape') done(false); });
    ok.focus();
  });
}

let running = false;

/**
 * Removes the background of a PNG (bytes) of `width` x `height`. `deps`: { commands, listen, tr,
 * toast, onEdit(id) }. Resolves to the new capture id, or null when stopped or failed (the
 * failure is shown).
 */
export async function removeBackground(png, width, height, deps) {
  const { commands, tr = coreTr, toast } = deps;
  if (running) {
    toast(tr('matting.busy'), 'error');
    return null;
  }
  if (Number(width) * Number(height) > MAX_PIXELS) {
    toast(tr('error.tooLarge'), 'error');
    return null;
  }
  running = true;
  try {
    const status = await commands.mattingStatus();
    if (!status?.installed) {
      const size = sizeMb(status?.downloadBytes ?? status?.size);
      const yes = await ask(tr('matting.title'), tr('matting.consent', { size: `${size} MB` }),
        [tr('matting.local'), tr('matting.sources'), tr('matting.removeLater')],
        tr('matting.download', { size: `${size} MB` }), tr);
      if (!yes) return null;
      const bar = h('p', { class: 'mat-progress', role: 'status' }, progressText());
      const cancel = h('button', { type: 'button', class: 'btn' }, tr('common.cancel'));
      const dlg = modal('mat-download', tr('matting.downloading'), bar,
        h('div', { class: 'dlg-buttons' }, cancel));
      cancel.addEventListener('click', () => { commands.mattingCancel().catch(() => null); });
      const stop = await deps.listen?.('matting:progress', ({ payload }) => {
        bar.textContent = progressText(payload ?? {});
      });
      try {
        await commands.mattingInstall();
      } catch (error) {
        if (error !== 'matting.cancelled') toast(failureText(error, tr), 'error');
        else toast(tr('matting.cancelled'));
        return null;
      } finally {
        stop?.();
        dlg.close();
      }
    }
    const cancel = h('button', { type: 'button', class: 'btn' }, tr('common.cancel'));
    const working = modal('mat-working', tr('matting.working'), h('p', { class: 'muted' },
      tr('matting.workingHint')), h('div', { class: 'dlg-buttons' }, cancel));
    let cancelled = false;
    cancel.addEventListener('click', () => {
      if (cancelled) return;
      cancelled = true;
      cancel.disabled = true;
      commands.mattingCutoutCancel().catch(() => null);
    });
    let id;
    try {
      id = await commands.mattingCutout(png);
    } catch (error) {
      toast(error === 'matting.cancelled' ? tr('matting.cancelledRun') : failureText(error, tr),
        error === 'matting.cancelled' ? 'ok' : 'error');
      return null;
    } finally {
      working.close();
    }
    showResult(id, deps);
    return id;
  } catch (error) {
    toast(failureText(error, tr), 'error');
    return null;
  } finally {
    running = false;
  }
}

function showResult(id, { commands, tr = coreTr, toast, images, onEdit }) {
  const act = (name, label, primary = false) => h('button', { type: 'button',
    class: ['btn', primary && 'primary'], 'data-mat': name }, label);
  const img = h('img', { class: 'mat-result', alt: '', src: images.capture(id) });
  const dlg = modal('mat-result-dlg', tr('matting.resultTitle'), h('p', { class: 'muted' },
    tr('matting.resultHint')), img, h('div', { class: 'dlg-buttons' },
    act('close', tr('common.close')), act('pin', tr('preview.pin')), act('save', tr('preview.save')),
    act('edit', tr('preview.edit')), act('copy', tr('preview.copy'), true)));
  dlg.panel.addEventListener('keydown', (e) => { if (e.key === 'Escape') dlg.close(); });
  dlg.panel.addEventListener('click', async (event) => {
    const name = event.target.closest('[data-mat]')?.dataset.mat;
    if (!name) return;
    try {
      if (name === 'close') dlg.close();
      else if (name === 'pin') await commands.capturePin({ id });
      else if (name === 'save') {
        const saved = await commands.captureSave({ id });
        const shown = String(saved?.path ?? saved ?? '').split(/[\\/]/).pop();
        toast(tr('preview.savedTo', { name: shown }));
      } else if (name === 'edit') {
        if (onEdit) onEdit(id);
        else await commands.editorOpen({ capture: id });
      } else if (name === 'copy') {
        await commands.captureCopy({ id });
        dlg.close();
      }
    } catch (error) {
      toast(errorText(error), 'error');
    }
  });
}
