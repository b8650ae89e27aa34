// The workflow editor of the automation section: up to 20 workflows of up to 12 steps, started
// from templates or blank, each with its conditions and its steps. Everything is saved through
// the settings store; the list rules need no page.

import { tr } from '../../core/i18n.js';
import { h, icon } from '../dom.js';

export const MAX_WORKFLOWS = 20;
export const MAX_STEPS = 12;
export const MAX_TAG = 40;
export const MAX_COLLECTION = 80;
export const RESIZE_CHOICES = Object.freeze([800, 1280, 1600, 1920, 2560]);
export const STEP_KINDS = Object.freeze(['redact', 'resize', 'ocr', 'tag', 'favorite',
  'collection', 'save', 'copyImage', 'copyPath', 'copyText', 'pin', 'watermark']);
export const STEP_ICONS = Object.freeze({
  redact: 'shield', resize: 'fixed', ocr: 'scanText', tag: 'tag', favorite: 'star',
  collection: 'folderPlus', save: 'save', copyImage: 'copy', copyPath: 'file', copyText: 'type',
  pin: 'pin', watermark: 'watermark',
});
const TEXT_STEPS = new Set(['redact', 'ocr', 'copyText']);
// Shapes of the step icons the page's icon set does not draw (built-in markup only).
const STEP_SHAPES = {
  scanText: '<path d="M4 8V5h3M17 5h3v3M20 16v3h-3M7 19H4v-3M8 10h8M8 14h5"/>',
  tag: '<path d="M3 12V4h8l9 9-8 8z"/><circle cx="7.5" cy="8.5" r="1.5"/>',
  folderPlus: '<path d="M3 6h6l2 2h10v11H3z"/><path d="M12 11v5M9.5 13.5h5"/>',
  file: '<path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4"/>',
  type: '<path d="M5 7V5h14v2M12 5v14M9 19h6"/>',
};

function stepIcon(kind) {
  const name = STEP_ICONS[kind] ?? 'info';
  if (!STEP_SHAPES[name]) return icon(name, 16);
  const el = icon('info', 16);
  el.innerHTML = STEP_SHAPES[name];
  return el;
}

/** Empty conditions. */
export function emptyConditions() {
  return { app: '', titleContains: '', textContains: '', sources: [] };
}

/** A new workflow id: "wf-" and a number, from the count + 1 upward until free. */
export function newWorkflowId(workflows) {
  const taken = new Set((workflows ?? []).map((w) => w?.id));
  let n = (workflows ?? []).length + 1;
  while (taken.has(`wf-${n}`)) n += 1;
  return `wf-${n}`;
}

/** The three templates and their steps. */
export function templates(translate = tr) {
  return [
    { key: 'bug', name: translate('workflow.tpl.bug'), when: emptyConditions(),
      steps: [{ kind: 'redact' }, { kind: 'resize', max: 1920 }, { kind: 'ocr' },
        { kind: 'tag', tag: 'bug' }, { kind: 'save', folder: '' }, { kind: 'copyPath' }] },
    { key: 'error', name: translate('workflow.tpl.error'),
      when: { ...emptyConditions(), textContains: 'error' },
      steps: [{ kind: 'tag', tag: 'BUG' }, { kind: 'collection', name: 'Bugs' }] },
    { key: 'text', name: translate('workflow.tpl.text'), when: emptyConditions(),
      steps: [{ kind: 'ocr' }, { kind: 'copyText' }] },
  ];
}

/** The workflows with a new one from a template (or blank) added; null when 20 exist. */
export function addWorkflow(workflows, template, translate = tr) {
  const list = [...(workflows ?? [])];
  if (list.length >= MAX_WORKFLOWS) return null;
  const base = template ?? { name: translate('workflow.untitled'), when: emptyConditions(), steps: [] };
  list.push({
    id: newWorkflowId(list), name: base.name, enabled: true,
    when: { ...emptyConditions(), ...base.when },
    steps: base.steps.map((s) => ({ ...s })),
  });
  return list;
}

/** A new step of a kind with its default fields. */
export function newStep(kind, watermark, translate = tr) {
  switch (kind) {
    case 'resize': return { kind, max: 1920 };
    case 'tag': return { kind, tag: 'bug' };
    case 'collection': return { kind, name: translate('collections.quickDefault') };
    case 'save': return { kind, folder: '' };
    case 'watermark': {
      const presets = Array.isArray(watermark?.presets) ? watermark.presets : [];
      return { kind, preset: watermark?.autoPreset || presets[0]?.id || '' };
    }
    default: return STEP_KINDS.includes(kind) ? { kind } : null;
  }
}

/** The workflow with a step added; null at 12 steps or for an unknown kind. */
export function addStep(workflow, kind, watermark, translate = tr) {
  const steps = workflow.steps ?? [];
  if (steps.length >= MAX_STEPS) return null;
  const step = newStep(kind, watermark, translate);
  if (!step) return null;
  return { ...workflow, steps: [...steps, step] };
}

/** A list with the item at `index` swapped with its neighbour (up or down); unchanged at the ends. */
export function moveItem(list, index, up) {
  const to = up ? index - 1 : index + 1;
  if (index < 0 || index >= list.length || to < 0 || to >= list.length) return list;
  const next = [...list];
  [next[index], next[to]] = [next[to], next[index]];
  return next;
}

/** True when a workflow needs recognised text: a text condition or a step that reads text. */
export function needsText(workflow) {
  if (String(workflow?.when?.textContains ?? '').trim() !== '') return true;
  return (workflow?.steps ?? []).some((s) => TEXT_STEPS.has(s?.kind));
}

/** A tag or collection name typed in: trimmed and cut; blank gives undefined (not saved). */
export function stepText(text, max) {
  const value = [...String(text ?? '').trim()].slice(0, max).join('');
  return value === '' ? undefined : value;
}

function folderLabel(folder) {
  const parts = String(folder ?? '').split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : tr('workflow.saveDefault');
}

/** The steps of a template joined by " → ". */
export function stepsLine(steps) {
  return steps.map((s) => tr(`workflow.step.${s.kind}`)).join(' → ');
}

// ---- the section

function updateWorkflows(ctx, edit, quiet = false) {
  return ctx.store.update((config) => {
    const next = edit(Array.isArray(config.workflows) ? config.workflows : []);
    if (next) config.workflows = next;
  }, quiet);
}

function indexOf(ctx, element) {
  const list = ctx.store.get()?.config?.workflows ?? [];
  return list.findIndex((w) => w.id === element.closest('[data-wf]')?.dataset.wf);
}

function editWorkflow(ctx, element, edit) {
  const at = indexOf(ctx, element);
  if (at < 0) return Promise.resolve(false);
  return updateWorkflows(ctx, (list) => {
    const next = [...list];
    const changed = edit({ ...next[at] });
    if (!changed) return null;
    next[at] = changed;
    return next;
  });
}

export const actions = {
  'wf-template': async (element, ctx) => {
    const list = ctx.store.get()?.config?.workflows ?? [];
    if (list.length >= MAX_WORKFLOWS) {
      ctx.toast(tr('workflow.limit'), 'error');
      return;
    }
    const template = templates().find((t) => t.key === element.dataset.value) ?? null;
    await updateWorkflows(ctx, (l) => addWorkflow(l, template));
  },
  'wf-toggle': async (element, ctx) => {
    await editWorkflow(ctx, element, (w) => ({ ...w, enabled: !(w.enabled !== false) }));
  },
  'wf-rename': async (element, ctx) => {
    const at = indexOf(ctx, element);
    const current = ctx.store.get()?.config?.workflows?.[at];
    if (!current) return;
    const name = await ctx.dialogs.name({ title: tr('workflow.renameTitle'), value: current.name });
    if (!name) return;
    await editWorkflow(ctx, element, (w) => ({ ...w, name }));
  },
  'wf-move': async (element, ctx) => {
    const at = indexOf(ctx, element);
    if (at < 0) return;
    await updateWorkflows(ctx, (list) => moveItem(list, at, element.dataset.value === 'up'));
  },
  'wf-delete': async (element, ctx) => {
    const at = indexOf(ctx, element);
    const current = ctx.store.get()?.config?.workflows?.[at];
    if (!current) return;
    const ok = await ctx.dialogs.confirm(tr('workflow.deleteConfirm', { name: current.name }),
      { danger: true });
    if (ok !== true) return;
    await updateWorkflows(ctx, (list) => list.filter((w) => w.id !== current.id));
  },
  'wf-step-move': async (element, ctx) => {
    const i = Number(element.dataset.index);
    await editWorkflow(ctx, element, (w) => ({ ...w, steps: moveItem(w.steps ?? [], i, true) }));
  },
  'wf-step-remove': async (element, ctx) => {
    const i = Number(element.dataset.index);
    await editWorkflow(ctx, element, (w) => ({ ...w, steps: (w.steps ?? []).filter((_, k) => k !== i) }));
  },
  'wf-step-folder': async (element, ctx) => {
    const i = Number(element.dataset.index);
    const dir = await ctx.openDialog({ directory: true });
    if (typeof dir !== 'string' || !dir) return;
    await editWorkflow(ctx, element, (w) => {
      const steps = [...(w.steps ?? [])];
      if (steps[i]?.kind !== 'save') return null;
      steps[i] = { ...steps[i], folder: dir };
      return { ...w, steps };
    });
  },
};

export function change(event, ctx) {
  const el = event.target;
  const field = el?.dataset?.field;
  if (!field || !el.closest('[data-wf]')) return false;
  const watermark = ctx.store.get()?.config?.watermark;
  if (field === 'wf-add') {
    const kind = el.value;
    el.value = '';
    if (kind) editWorkflow(ctx, el, (w) => addStep(w, kind, watermark));
    return true;
  }
  if (field.startsWith('when.')) {
    const key = field.slice(5);
    editWorkflow(ctx, el, (w) => ({ ...w, when: { ...emptyConditions(), ...w.when, [key]: el.value.trim() } }));
    return true;
  }
  if (field.startsWith('step.')) {
    const i = Number(el.dataset.index);
    const key = field.slice(5);
    let value;
    if (key === 'max') value = RESIZE_CHOICES.includes(Number(el.value)) ? Number(el.value) : undefined;
    else if (key === 'tag') value = stepText(el.value, MAX_TAG);
    else if (key === 'name') value = stepText(el.value, MAX_COLLECTION);
    else if (key === 'preset') value = String(el.value);
    if (value === undefined) return true;
    editWorkflow(ctx, el, (w) => {
      const steps = [...(w.steps ?? [])];
      if (!steps[i]) return null;
      steps[i] = { ...steps[i], [key]: value };
      return { ...w, steps };
    });
    return true;
  }
  return false;
}

function stepEditor(step, i, watermark) {
  const presets = Array.isArray(watermark?.presets) ? watermark.presets : [];
  switch (step.kind) {
    case 'resize':
      return h('select', { class: 'zv-select', 'data-field': 'step.max', 'data-index': i,
        'aria-label': tr('workflow.step.resize') },
      RESIZE_CHOICES.map((n) => h('option', { value: String(n), selected: step.max === n }, `${n} px`)));
    case 'tag':
      return h('input', { class: 'zv-input', 'data-field': 'step.tag', 'data-index': i,
        maxLength: MAX_TAG, value: step.tag ?? '', 'aria-label': tr('workflow.step.tag') });
    case 'collection':
      return h('input', { class: 'zv-input', 'data-field': 'step.name', 'data-index': i,
        maxLength: MAX_COLLECTION, value: step.name ?? '', 'aria-label': tr('workflow.step.collection') });
    case 'save':
      return h('button', { type: 'button', class: 'zv-btn', 'data-action': 'wf-step-folder',
        'data-index': i, title: step.folder || null }, icon('folder', 16), folderLabel(step.folder));
    case 'watermark':
      if (presets.length === 0) return h('span', { class: 'zv-hint' }, tr('watermark.noPresets'));
      return h('select', { class: 'zv-select', 'data-field': 'step.preset', 'data-index': i,
        'aria-label': tr('workflow.step.watermark') },
      presets.map((p) => h('option', { value: p.id, selected: p.id === step.preset }, p.name || p.id)));
    default:
      return null;
  }
}

function workflowCard(w, i, count, watermark) {
  const steps = Array.isArray(w.steps) ? w.steps : [];
  const when = { ...emptyConditions(), ...(w.when ?? {}) };
  const on = w.enabled !== false;
  const cond = (key, label, placeholder) => h('label', { class: 'zv-field' }, h('span', {}, label),
    h('input', { class: 'zv-input', 'data-field': `when.${key}`, value: when[key] ?? '',
      placeholder: placeholder || null, spellcheck: 'false' }));
  return h('li', { class: ['zv-card', 'zv-workflow', !on && 'zv-off'], 'data-wf': w.id },
    h('div', { class: 'zv-wf-head' },
      h('button', { type: 'button', class: 'zv-switch', role: 'switch',
        'aria-checked': on ? 'true' : 'false', 'data-action': 'wf-toggle', 'aria-label': w.name },
      h('span', { class: 'zv-switch-knob', 'aria-hidden': 'true' })),
      h('button', { type: 'button', class: 'zv-wf-name', 'data-action': 'wf-rename',
        title: tr('workflow.renameTitle') }, w.name || tr('workflow.untitled')),
      h('div', { class: 'zv-btn-row' },
        h('button', { type: 'button', class: 'zv-icon-btn', 'data-action': 'wf-move', 'data-value': 'up',
          disabled: i === 0, 'aria-label': tr('workflow.up') }, '↑'),
        h('button', { type: 'button', class: 'zv-icon-btn', 'data-action': 'wf-move', 'data-value': 'down',
          disabled: i === count - 1, 'aria-label': '↓' }, '↓'),
        h('button', { type: 'button', class: 'zv-icon-btn zv-danger', 'data-action': 'wf-delete',
          'aria-label': tr('watermark.delete') }, icon('trash', 16)))),
    h('div', { class: 'zv-wf-when' }, h('div', { class: 'zv-wm-label' }, tr('workflow.when')),
      cond('app', tr('workflow.when.app'), 'firefox'),
      cond('titleContains', tr('workflow.when.titleContains'), tr('workflow.when.titlePh')),
      cond('textContains', tr('workflow.when.textContains'), '')),
    steps.length === 0 ? h('p', { class: 'zv-hint' }, tr('workflow.noSteps'))
      : h('ol', { class: 'zv-wf-steps' }, steps.map((s, k) => h('li', { class: 'zv-wf-step' },
        h('span', { class: 'zv-wf-num' }, String(k + 1)),
        stepIcon(s.kind),
        h('span', { class: 'zv-wf-kind' }, tr(`workflow.step.${s.kind}`)),
        stepEditor(s, k, watermark),
        h('button', { type: 'button', class: 'zv-icon-btn', 'data-action': 'wf-step-move', 'data-index': k,
          disabled: k === 0, 'aria-label': tr('workflow.up') }, '↑'),
        h('button', { type: 'button', class: 'zv-icon-btn', 'data-action': 'wf-step-remove', 'data-index': k,
          'aria-label': tr('workflow.removeStep') }, icon('close', 14))))),
    h('select', { class: 'zv-select zv-wf-add', 'data-field': 'wf-add', disabled: steps.length >= MAX_STEPS,
      'aria-label': tr('workflow.addStep') },
    h('option', { value: '', selected: true }, tr('workflow.addStep')),
    STEP_KINDS.map((kind) => h('option', { value: kind }, tr(`workflow.step.${kind}`)))),
    needsText(w) ? h('p', { class: 'zv-hint' }, tr('workflow.textNote')) : null);
}

export function render(ctx) {
  const config = ctx.store.get()?.config ?? {};
  const list = Array.isArray(config.workflows) ? config.workflows : [];
  const full = list.length >= MAX_WORKFLOWS;
  const tile = (key, name, desc, ic) => h('button', { type: 'button', class: 'zv-template',
    'data-action': 'wf-template', 'data-value': key, disabled: full },
  icon(ic, 20), h('span', { class: 'zv-template-name' }, name),
  h('span', { class: 'zv-template-desc' }, desc));
  return h('div', { class: 'zv-settings', 'data-section': 'workflows' },
    h('h1', { class: 'zv-settings-title' }, tr('nav.workflows')),
    h('p', { class: 'zv-settings-lead' }, tr('workflow.lead')),
    h('section', { class: 'zv-card' },
      h('h2', { class: 'zv-card-title' }, tr('workflow.templates')),
      full ? h('p', { class: 'zv-hint' }, tr('workflow.limit')) : null,
      h('div', { class: 'zv-templates' },
        templates().map((t) => tile(t.key, t.name, stepsLine(t.steps), 'bolt')),
        tile('blank', tr('workflow.blank'), tr('workflow.blankDesc'), 'edit'))),
    h('h2', { class: 'zv-group-title' }, tr('workflow.mine')),
    list.length === 0 ? h('p', { class: 'zv-hint' }, tr('workflow.empty'))
      : h('ul', { class: 'zv-workflows' }, list.map((w, i) => workflowCard(w, i, list.length, config.watermark))));
}
