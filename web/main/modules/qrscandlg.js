// The dialog showing one scanned code on the main page: the code card in the page's modal frame.
// It closes after opening a link, writing a mail or calling, and on Escape, the close button or a
// click beside it; a failure shows its key's text or the unknown-error text.

import { errorText } from '../../core/i18n.js';
import { replaceChildren } from '../../core/dom.js';
import { frame } from '../dialogs.js';
import { h, icon } from '../dom.js';
import { cardAction, renderCard } from './qrscan.js';

let openDlg = null;

/** Opens the dialog for a scanned code ({ format, raw, content }). `ctx`: the page's context. */
export function open(ctx, code) {
  openDlg?.close('replaced');
  const { tr } = ctx;
  let revealed = false;
  const body = h('div', { class: 'scan-body' });
  const closeBtn = h('button', { type: 'button', class: 'icon-btn dlg-close', 'data-scan': 'close',
    'aria-label': tr('common.close'), title: tr('common.close') }, icon('close', 18));
  const draw = () => replaceChildren(body, renderCard(code, { tr, revealed }));
  const dlg = frame({ label: tr(`scan.kind.${code?.content?.type ?? 'text'}`),
    className: 'dlg-scan', body: [closeBtn, body],
    onClose: () => { if (openDlg === dlg) openDlg = null; } });
  dlg.panel.addEventListener('click', async (event) => {
    const el = event.target.closest('[data-scan]');
    if (!el || el.disabled) return;
    const name = el.dataset.scan;
    if (name === 'close') {
      dlg.close('close');
      return;
    }
    el.disabled = true;
    try {
      const next = await cardAction(name, code, { commands: ctx.commands, tr, toast: ctx.toast,
        saveDialog: ctx.saveDialog });
      if (next === 'close') dlg.close('done');
      else if (next === 'reveal') {
        revealed = !revealed;
        draw();
      }
    } catch (error) {
      ctx.toast(errorText(error), 'error');
    } finally {
      el.disabled = false;
    }
  });
  draw();
  openDlg = dlg;
  return dlg;
}
