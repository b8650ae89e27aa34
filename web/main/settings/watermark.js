// The watermark section: automatic branding of saved and copied captures, and the presets, each
// drawn on a sample picture, with the editor panel for a new or an edited preset.

import { tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { confirm } from './common.js';
import { button, card, row, section, switchControl } from './ui.js';
import {
  DEFAULT_SPEC, MAX_PRESETS, createPanel, displayName, isEmptySpec, newPresetId, normalizeOptions,
  normalizeSpec, presetName, previewCanvas,
} from '../../core/watermark.js';

/** The copy of a preset: its name with " (copy)" cut to 60 characters, a new id. */
export function duplicatePreset(presets, preset) {
  const name = `${preset.name || displayName(preset.spec, tr)} (${tr('watermark.copySuffix')})`;
  return { id: newPresetId(presets), name: [...name].slice(0, 60).join(''), spec: { ...preset.spec } };
}

/**
 * The options after saving a working copy: an edited preset keeps its id; a new one gets a new
 * id when there is room. The first preset becomes the automatic one when none is set.
 */
export function savePreset(options, working) {
  const o = normalizeOptions(options);
  const entry = { name: presetName(working.name), spec: normalizeSpec(working.spec) };
  const at = working.id ? o.presets.findIndex((p) => p.id === working.id) : -1;
  if (at >= 0) {
    o.presets[at] = { ...o.presets[at], ...entry };
  } else {
    if (o.presets.length >= MAX_PRESETS) return null;
    o.presets.push({ id: newPresetId(o.presets), ...entry });
  }
  if (!o.autoPreset && o.presets.length) o.autoPreset = o.presets[0].id;
  return o;
}

function updateOptions(ctx, edit, quiet = false) {
  return ctx.store.update((config) => {
    const o = normalizeOptions(config.watermark);
    const next = edit(o) ?? o;
    config.watermark = next;
  }, quiet);
}

async function openEditor(ctx, preset) {
  const working = preset
    ? { id: preset.id, name: preset.name, spec: normalizeSpec(preset.spec) }
    : { id: null, name: '', spec: { ...DEFAULT_SPEC, text: tr('watermark.defaultText') } };
  const name = h('input', { class: 'zv-input', type: 'text', maxLength: 60, value: working.name,
    placeholder: displayName(working.spec, tr), 'aria-label': tr('watermark.name') });
  const save = h('button', { type: 'button', class: 'btn primary', 'data-wm': 'save',
    disabled: isEmptySpec(working.spec) }, tr('watermark.savePresetShort'));
  const cancel = h('button', { type: 'button', class: 'btn' }, tr('common.cancel'));
  const panel = createPanel({
    spec: working.spec, commands: ctx.commands, tr, openDialog: ctx.openDialog, toast: ctx.toast,
    onChange: (spec) => {
      working.spec = spec;
      save.disabled = isEmptySpec(spec);
      name.placeholder = displayName(spec, tr);
    },
  });
  const dlg = ctx.dialogs.frame({
    title: tr(preset ? 'watermark.editPreset' : 'watermark.newPreset'), className: 'dlg-watermark',
    body: [h('label', { class: 'zv-field' }, h('span', {}, tr('watermark.name')), name), panel.root,
      h('div', { class: 'dlg-buttons' }, cancel, save)],
  });
  cancel.addEventListener('click', () => dlg.close('cancel'));
  save.addEventListener('click', async () => {
    working.name = name.value;
    working.spec = panel.spec();
    if (isEmptySpec(working.spec)) return;
    let full = false;
    const saved = await updateOptions(ctx, (o) => {
      const next = savePreset(o, working);
      if (!next) full = true;
      return next ?? o;
    });
    if (full) ctx.toast(tr('watermark.presetLimit'), 'error');
    if (saved && !full) dlg.close('ok');
  });
}

export const actions = {
  'wm-toggle': async (element, ctx) => {
    const field = element.dataset.field;
    if (field !== 'onSave' && field !== 'onCopy') return;
    await updateOptions(ctx, (o) => {
      o[field] = !o[field];
      if (o[field] && !o.autoPreset && o.presets.length) o.autoPreset = o.presets[0].id;
      return o;
    });
  },
  'wm-new': async (_element, ctx) => { await openEditor(ctx, null); },
  'wm-edit': async (element, ctx) => {
    const o = normalizeOptions(ctx.store.get()?.config?.watermark);
    const preset = o.presets.find((p) => p.id === element.dataset.id);
    if (preset) await openEditor(ctx, preset);
  },
  'wm-duplicate': async (element, ctx) => {
    await updateOptions(ctx, (o) => {
      const preset = o.presets.find((p) => p.id === element.dataset.id);
      if (preset && o.presets.length < MAX_PRESETS) o.presets.push(duplicatePreset(o.presets, preset));
      return o;
    });
  },
  'wm-delete': async (element, ctx) => {
    const o = normalizeOptions(ctx.store.get()?.config?.watermark);
    const preset = o.presets.find((p) => p.id === element.dataset.id);
    if (!preset) return;
    const label = preset.name || displayName(preset.spec, tr);
    if (!await confirm(ctx, tr('watermark.deleteConfirm', { name: label }), { danger: true })) return;
    await updateOptions(ctx, (next) => {
      next.presets = next.presets.filter((p) => p.id !== preset.id);
      if (next.autoPreset === preset.id) next.autoPreset = '';
      return next;
    });
  },
};

export function change(event, ctx) {
  if (event.target?.dataset?.field !== 'watermark.autoPreset') return false;
  const id = event.target.value;
  updateOptions(ctx, (o) => {
    o.autoPreset = o.presets.some((p) => p.id === id) ? id : '';
    return o;
  });
  return true;
}

function positionLabel(p) { return tr(`watermark.pos.${p}`); }

export function render(ctx) {
  const o = normalizeOptions(ctx.store.get()?.config?.watermark);
  const sw = (field) => {
    const el = switchControl(`watermark.${field}`, o[field], { action: 'wm-toggle' });
    el.dataset.field = field;
    return el;
  };
  const presetSelect = h('select', { class: 'zv-select', 'data-field': 'watermark.autoPreset',
    'aria-label': tr('watermark.autoPreset'), disabled: o.presets.length === 0 },
  h('option', { value: '', selected: !o.autoPreset }, tr('watermark.choosePreset')),
  o.presets.map((p) => h('option', { value: p.id, selected: p.id === o.autoPreset },
    p.name || displayName(p.spec, tr))));
  const full = o.presets.length >= MAX_PRESETS;
  const cards = o.presets.map((p) => {
    const label = p.name || displayName(p.spec, tr);
    return h('li', { class: 'zv-preset', 'data-id': p.id },
      previewCanvas(ctx.commands, p.spec, 256, label),
      h('div', { class: 'zv-preset-text' },
        h('div', { class: 'zv-preset-name' }, label,
          p.id === o.autoPreset ? h('span', { class: 'zv-badge' }, tr('watermark.autoBadge')) : null),
        h('div', { class: 'zv-preset-meta' }, [
          tr(p.spec.kind === 'image' ? 'watermark.logo' : 'watermark.text'),
          positionLabel(p.spec.position), `${p.spec.opacity} %`].join(' · '))),
      h('div', { class: 'zv-btn-row' },
        button(tr('watermark.edit'), 'wm-edit', { extra: { 'data-id': p.id } }),
        button(tr('watermark.duplicate'), 'wm-duplicate', { disabled: full, extra: { 'data-id': p.id } }),
        button(tr('watermark.delete'), 'wm-delete', { danger: true, extra: { 'data-id': p.id } })));
  });
  return section('watermark', tr('watermark.title'), tr('watermark.lead'),
    card(tr('watermark.auto'), [
      row(tr('watermark.onSave'), tr('watermark.onSaveDesc'), sw('onSave')),
      row(tr('watermark.onCopy'), tr('watermark.onCopyDesc'), sw('onCopy')),
      row(tr('watermark.autoPreset'), o.presets.length ? tr('watermark.autoPresetDesc')
        : tr('watermark.noPresets'), presetSelect),
    ], { icon: 'watermark' }),
    card(tr('watermark.presets', { n: o.presets.length }), [
      o.presets.length ? h('ul', { class: 'zv-presets' }, cards)
        : h('p', { class: 'zv-card-desc' }, tr('watermark.empty')),
      h('div', { class: 'zv-actions' }, button(tr('watermark.newPreset'), 'wm-new',
        { primary: true, disabled: full, icon: 'watermark' })),
    ]));
}
