// The steps view: the step recorder's document. While recording, the count and a stop button;
// otherwise an introduction with start and, for a recorded session, its title, its steps with
// their screenshots, texts and order, export and discard.

import { hasKey, tr } from '../../core/i18n.js';
import { h, icon } from '../dom.js';
import { bindingLabel } from '../../core/keys.js';

export const MAX_TITLE = 120;
export const MAX_TEXT = 500;
const MAX_FILE_NAME = 60;
export const EXPORT_FORMATS = Object.freeze(['html', 'pdf', 'md', 'images']);

/** The export file name of a title: unsafe characters made "_", 60 characters, ".pdf" or ".zip". */
export function exportFileName(title, format) {
  const base = [...String(title ?? '').replace(/[\\/:*?"<>|]+/g, '_').trim()]
    .slice(0, MAX_FILE_NAME).join('') || 'steps';
  return `${base}${format === 'pdf' ? '.pdf' : '.zip'}`;
}

/** A click point as percentages of the image size; null without one. */
export function markerAt(step) {
  const p = step?.point;
  const w = Number(step?.width);
  const hh = Number(step?.height);
  if (!p || !(w > 0) || !(hh > 0)) return null;
  return { left: (Number(p.x) / w) * 100, top: (Number(p.y) / hh) * 100 };
}

export async function refresh(ctx) {
  return { state: await ctx.commands.stepsState() };
}

function state(ctx) { return ctx.data?.state ?? null; }

// A step's number as the native side gave it (the element keeps it as text).
const uidOf = (element) => Number(element.dataset.uid);

function failKey(ctx, error) {
  const key = typeof error === 'string' && hasKey(error) ? error : 'error.unknown';
  ctx.toast(tr(key), 'error');
}

export const actions = {
  'steps-start': async (_element, ctx) => {
    const s = state(ctx);
    if (s?.session && (s.steps?.length ?? 0) > 0) {
      const ok = await ctx.dialogs.confirm(tr('steps.replaceConfirm'));
      if (ok !== true) return;
    }
    await ctx.commands.stepsStart();
    await ctx.refresh();
  },
  'steps-stop': async (_element, ctx) => {
    await ctx.commands.stepsStop();
    await ctx.refresh();
  },
  'steps-discard': async (_element, ctx) => {
    const ok = await ctx.dialogs.confirm(tr('steps.discardConfirm'), { danger: true });
    if (ok !== true) return;
    await ctx.commands.stepsDiscard();
    await ctx.refresh();
  },
  'steps-move': async (element, ctx) => {
    await ctx.commands.stepsMove({ uid: uidOf(element), up: element.dataset.value === 'up' });
    await ctx.refresh();
  },
  'steps-delete': async (element, ctx) => {
    await ctx.commands.stepsDelete({ uid: uidOf(element) });
    await ctx.refresh();
  },
  'steps-export': async (_element, ctx) => {
    const s = state(ctx);
    const format = await ctx.dialogs.choice({
      title: tr('steps.exportTitle'),
      options: [
        { value: 'html', icon: 'external', label: tr('steps.exportHtml'), description: tr('steps.exportHtmlDesc') },
        { value: 'pdf', icon: 'file', label: 'PDF', description: tr('steps.exportPdfDesc') },
        { value: 'md', icon: 'text', label: 'Markdown', description: tr('steps.exportMdDesc') },
        { value: 'images', icon: 'image', label: tr('steps.exportImages'), description: tr('steps.exportImagesDesc') },
      ],
    });
    if (!EXPORT_FORMATS.includes(format)) return;
    const name = exportFileName(s?.title, format);
    const path = await ctx.saveDialog({
      defaultPath: name,
      filters: [{ name: format === 'pdf' ? 'PDF' : 'ZIP', extensions: [format === 'pdf' ? 'pdf' : 'zip'] }],
    });
    if (typeof path !== 'string' || !path) return;
    try {
      const written = await ctx.commands.stepsExport({ format, path });
      const file = String(written || path).split(/[\\/]/).pop();
      ctx.toast(tr('collections.exported', { name: file }));
    } catch (error) {
      failKey(ctx, error);
    }
  },
};

export async function change(event, ctx) {
  const el = event.target;
  if (el?.dataset?.field === 'steps-title') {
    await ctx.commands.stepsSetTitle({ title: [...el.value].slice(0, MAX_TITLE).join('') });
    return true;
  }
  if (el?.dataset?.field === 'steps-text') {
    await ctx.commands.stepsSetText({ uid: uidOf(el), text: [...el.value].slice(0, MAX_TEXT).join('') });
    return true;
  }
  return false;
}

function stepItem(ctx, step, i, count) {
  const marker = markerAt(step);
  const shot = h('div', { class: 'zv-step-shot' },
    h('img', { src: ctx.images?.step ? ctx.images.step(step.uid) : '', alt: tr('steps.stepN', { n: i + 1 }),
      loading: 'lazy' }));
  if (marker) {
    const dot = h('span', { class: 'zv-step-marker', 'aria-hidden': 'true' });
    dot.style.left = `${marker.left}%`;
    dot.style.top = `${marker.top}%`;
    shot.append(dot);
  }
  const kind = step?.action?.kind ?? 'click';
  const meta = [step.time, step.app, step.title].filter((v) => v !== null && v !== undefined && v !== '')
    .map(String).join(' · ');
  return h('li', { class: 'zv-step', 'data-uid': step.uid },
    h('div', { class: 'zv-step-num' }, String(i + 1)),
    shot,
    h('div', { class: 'zv-step-body' },
      h('div', { class: 'zv-step-kind' }, tr(`steps.kind.${kind}`),
        kind === 'key' && step.action?.combo ? h('kbd', { class: 'zv-kbd' }, bindingLabel(step.action.combo)) : null,
        step.label ? h('span', { class: 'zv-step-label' }, `“${step.label}”`) : null),
      h('textarea', { class: 'zv-input', 'data-field': 'steps-text', 'data-uid': step.uid, rows: '2',
        maxLength: MAX_TEXT, placeholder: tr('steps.describe'), 'aria-label': tr('steps.describe') },
      String(step.text ?? '')),
      h('div', { class: 'zv-step-meta' }, meta),
      h('div', { class: 'zv-btn-row' },
        h('button', { type: 'button', class: 'zv-icon-btn', 'data-action': 'steps-move', 'data-uid': step.uid,
          'data-value': 'up', disabled: i === 0, 'aria-label': tr('workflow.up') }, '↑'),
        h('button', { type: 'button', class: 'zv-icon-btn', 'data-action': 'steps-move', 'data-uid': step.uid,
          'data-value': 'down', disabled: i === count - 1, 'aria-label': '↓' }, '↓'),
        h('button', { type: 'button', class: 'zv-icon-btn zv-danger', 'data-action': 'steps-delete',
          'data-uid': step.uid, 'aria-label': tr('steps.deleteStep') }, icon('trash', 16)))));
}

export function render(ctx) {
  const s = state(ctx);
  const steps = Array.isArray(s?.steps) ? s.steps : [];
  const binding = (ctx.store.get()?.hotkeys ?? []).find((hk) => hk.action === 'steps')?.binding;
  const head = [h('h1', { class: 'zv-settings-title' }, tr('nav.steps'))];
  if (s?.running) {
    return h('div', { class: 'zv-settings zv-steps', 'data-section': 'steps' }, head,
      h('section', { class: 'zv-card zv-steps-running' },
        h('p', { class: 'zv-steps-count', role: 'status' }, tr('steps.recording', { n: steps.length })),
        h('p', { class: 'zv-hint' }, tr('steps.recordingHint')),
        binding ? h('p', {}, h('kbd', { class: 'zv-kbd' }, bindingLabel(binding))) : null,
        h('button', { type: 'button', class: 'zv-btn zv-btn-danger', 'data-action': 'steps-stop' },
          icon('stop', 16), tr('steps.stop'))));
  }
  const intro = h('section', { class: 'zv-card zv-steps-hero' },
    h('h2', { class: 'zv-card-title' }, tr('steps.heroTitle')),
    h('p', { class: 'zv-card-desc' }, tr('steps.heroDesc')),
    h('ul', { class: 'zv-points' }, h('li', {}, tr('steps.point1')), h('li', {}, tr('steps.point2')),
      h('li', {}, tr('steps.point3'))),
    h('button', { type: 'button', class: 'zv-btn zv-btn-primary', 'data-action': 'steps-start' },
      icon('play', 16), tr(s?.session ? 'steps.newRecording' : 'steps.start')));
  if (!s?.session) return h('div', { class: 'zv-settings zv-steps', 'data-section': 'steps' }, head, intro);
  return h('div', { class: 'zv-settings zv-steps', 'data-section': 'steps' }, head, intro,
    h('section', { class: 'zv-card' },
      h('label', { class: 'zv-field' }, h('span', {}, tr('steps.docTitle')),
        h('input', { class: 'zv-input', 'data-field': 'steps-title', maxLength: MAX_TITLE,
          value: String(s.title ?? '') })),
      h('div', { class: 'zv-row' },
        h('div', { class: 'zv-row-text' }, h('div', { class: 'zv-row-title' }, tr('steps.count', { n: steps.length }))),
        h('div', { class: 'zv-row-control zv-btn-row' },
          h('button', { type: 'button', class: 'zv-btn zv-btn-primary', 'data-action': 'steps-export',
            disabled: steps.length === 0 }, tr('steps.export')),
          h('button', { type: 'button', class: 'zv-btn zv-btn-danger', 'data-action': 'steps-discard' },
            tr('steps.discard'))))),
    steps.length === 0 ? h('p', { class: 'zv-hint' }, tr('steps.noSteps'))
      : h('ol', { class: 'zv-step-list' }, steps.map((step, i) => stepItem(ctx, step, i, steps.length))));
}
