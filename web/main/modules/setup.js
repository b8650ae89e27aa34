// The first-run setup wizard: welcome (language and theme), the capture keys with the automatic
// move to free keys, what happens after a capture, the program and the desktop, and the end.
// Closing it in any way marks the setup as done.

import { LANGUAGES, tr } from '../../core/i18n.js';
import { h, icon, replaceChildren } from '../dom.js';
import { appName } from '../format.js';
import { keepFocus } from '../../core/dom.js';
import { bindingLabel } from '../../core/keys.js';
import { commandList, hotkeysUnavailable } from '../hotkeys.js';
import { trayShown } from '../platform.js';

export const STEPS = Object.freeze(['welcome', 'keys', 'after', 'windows', 'done']);
export const KEY_ACTIONS = Object.freeze(['region', 'activeWindow', 'fullscreen', 'allMonitors',
  'lastRegion', 'scrolling', 'text', 'gif', 'video', 'steps']);
const HELD = ['inUse', 'failed'];
const THEMES = ['system', 'light', 'dark'];
const CLIPBOARD = ['image', 'file', 'both', 'none'];

/** The keys step's rows: the listed actions that have a binding, with their badge's key. */
export function keyRows(payload) {
  return KEY_ACTIONS.map((action) => payload?.hotkeys?.find((k) => k.action === action))
    .filter((k) => k && k.binding)
    .map((k) => {
      const state = k.status?.state ?? 'disabled';
      let badge = `hotkeys.status.${state}`;
      if (state === 'registered') badge = 'setup.keyOk';
      else if (state === 'inUse') badge = 'setup.keyHeld';
      return { action: k.action, binding: k.binding, state, badge };
    });
}

let current = null;

const field = (label, desc, control) => h('label', { class: 'wiz-field' },
  h('span', { class: 'wiz-field-text' }, h('span', { class: 'wiz-field-label' }, label),
    desc ? h('span', { class: 'muted' }, desc) : null), control);

const title = (key) => h('h2', { class: 'wiz-title', id: 'wiz-title' }, tr(key));

/**
 * The wizard's controls: each runs one job at a time (a click while the previous one runs is
 * ignored), shows a failure as a toast and draws the wizard again after.
 */
function makeKit(ctx, state, redraw) {
  const guarded = (job) => async (event) => {
    if (state.busy) return;
    state.busy = true;
    try {
      await job(event);
    } catch (error) {
      ctx.toast(ctx.errorText(error), 'error');
    } finally {
      state.busy = false;
      if (!state.closed) redraw();
    }
  };
  const btn = (label, job, cls = 'btn', attrs = {}) => {
    const b = h('button', { type: 'button', class: cls, ...attrs }, label);
    b.addEventListener('click', guarded(job));
    return b;
  };
  const select = (name, options, value, onChange) => {
    const el = h('select', { class: 'field', 'data-field': name },
      options.map(([v, text]) => h('option', { value: v, selected: v === value }, text)));
    el.addEventListener('change', guarded(() => onChange(el.value)));
    return el;
  };
  const toggle = (name, checked, onChange) => {
    const el = h('input', { type: 'checkbox', class: 'switch', role: 'switch', 'data-field': name,
      checked: !!checked });
    el.addEventListener('change', guarded(() => onChange(el.checked)));
    return el;
  };
  const save = (change) => ctx.store.update(change, true);
  return { ctx, state, btn, select, toggle, save };
}

function welcomeStep({ select, save }, payload) {
  const general = payload?.config?.general ?? {};
  return [title('setup.welcomeTitle'),
    h('p', { class: 'muted' }, tr('setup.welcomeDesc')),
    field(tr('general.language'), null, select('language',
      [['system', tr('general.language.system')], ...LANGUAGES.map((l) => [l.code, l.name])],
      general.language ?? 'system', (v) => save((c) => { c.general.language = v; }))),
    field(tr('general.theme'), null, select('theme',
      THEMES.map((t) => [t, tr(`general.theme.${t}`)]), general.theme ?? 'system',
      (v) => save((c) => { c.general.theme = v; })))];
}

// What the keys step offers when some keys are held by other programs.
function heldKeysHelp({ ctx, state, btn, save }, payload, held) {
  const apps = (state.apps ?? []).map(appName).filter(Boolean);
  const out = [h('p', { class: 'wiz-warn' }, tr('setup.keysConflict', { n: held.length })),
    h('p', { class: 'muted' }, apps.length ? tr('setup.keysApps', { apps: apps.join(', ') })
      : tr('setup.keysUnknown'))];
  if (payload?.snippingKey === true) out.push(h('p', { class: 'muted' }, tr('setup.keysSnipping')));
  out.push(h('div', { class: 'wiz-actions' },
    btn(tr('setup.assign'), () => ctx.page.reassignHotkeys(), 'btn primary',
      { 'data-act': 'assign' }),
    payload?.snippingKey === true ? btn(tr('home.snippingFix'), () =>
      ctx.commands.openExternal({ target: 'ms-settings:easeofaccess-keyboard' })) : null,
    btn(tr('setup.recheck'), async () => {
      await save(() => {});
      state.apps = await ctx.commands.captureApps().catch(() => []);
    }, 'btn', { 'data-act': 'recheck' })));
  return out;
}

function keysStep(kit, payload) {
  const { ctx, btn } = kit;
  const rows = keyRows(payload);
  const held = rows.filter((r) => HELD.includes(r.state));
  const region = payload?.hotkeys?.find((k) => k.action === 'region')?.binding;
  const out = [title('setup.keysTitle'),
    h('p', { class: 'muted' }, tr('setup.keysDesc')),
    h('ul', { class: 'wiz-keys' }, rows.map((r) => h('li', { 'data-key': r.action },
      h('span', {}, tr(`hotkeys.${r.action}`)), h('kbd', {}, bindingLabel(r.binding)),
      h('span', { class: ['badge', r.state === 'registered' ? 'ok' : 'warn'] }, tr(r.badge)))))];
  if (hotkeysUnavailable(payload)) {
    // Nothing to move and nothing held: the desktop's own keyboard settings run the commands.
    out.push(h('p', { class: 'wiz-warn' }, tr('hotkeys.noGlobal')),
      h('p', { class: 'muted' }, tr('hotkeys.noGlobalHint')), commandList(payload, tr));
  } else if (held.length > 0) {
    out.push(...heldKeysHelp(kit, payload, held));
  } else {
    out.push(h('p', { class: 'wiz-ok' }, icon('check', 16), tr('setup.keysAllGood')));
    if (region !== 'PrintScreen') {
      out.push(h('div', { class: 'wiz-actions' }, btn(tr('setup.resetKeys'), async () => {
        ctx.store.set(await ctx.commands.resetHotkeys());
      }, 'btn', { 'data-act': 'reset-keys' })));
    }
  }
  out.push(h('p', { class: 'muted small' }, tr('setup.keysLater')));
  return out;
}

function afterStep({ ctx, btn, toggle, select, save }, payload) {
  const config = payload?.config ?? {};
  const saveDir = payload?.saveDir ?? '';
  return [title('setup.afterTitle'),
    h('p', { class: 'muted' }, tr('setup.afterDesc')),
    field(tr('output.clipboard'), tr('setup.clipboardDesc'), select('clipboard',
      CLIPBOARD.map((m) => [m, tr(`output.clipboard.${m}`)]), config.output?.clipboard ?? 'image',
      (v) => save((c) => { c.output.clipboard = v; }))),
    field(tr('output.autoSave'), tr('setup.autoSaveDesc'), toggle('autoSave',
      config.output?.autoSave, (v) => save((c) => { c.output.autoSave = v; }))),
    h('div', { class: 'wiz-field' }, h('span', { class: 'wiz-field-text' },
      h('span', { class: 'wiz-field-label' }, tr('output.folder')),
      h('span', { class: 'muted path' }, saveDir)),
    btn(tr('common.browse'), async () => {
      const chosen = await ctx.openDialog({ directory: true, defaultPath: saveDir });
      const dir = Array.isArray(chosen) ? chosen[0] : chosen;
      if (dir) await save((c) => { c.output.saveDir = dir; });
    }, 'btn', { 'data-act': 'folder' })),
    field(tr('capture.preview'), tr('setup.previewDesc'), toggle('showPreview',
      config.capture?.showPreview, (v) => save((c) => { c.capture.showPreview = v; }))),
    field(tr('capture.openEditor'), tr('setup.editorDesc'), toggle('openEditor',
      config.capture?.openEditor, (v) => save((c) => { c.capture.openEditor = v; })))];
}

function windowsStep({ ctx, state, btn, toggle, save }, payload) {
  const general = payload?.config?.general ?? {};
  const integration = state.integration;
  return [title('setup.winTitle'),
    h('p', { class: 'muted' }, tr('setup.winDesc')),
    field(tr('general.startup'), tr(trayShown(payload) ? 'setup.startupDesc'
      : 'general.startupDescNoTray'), toggle('launchAtStartup',
      general.launchAtStartup, (v) => save((c) => { c.general.launchAtStartup = v; }))),
    h('div', { class: 'wiz-field' }, h('span', { class: 'wiz-field-text' },
      h('span', { class: 'wiz-field-label' }, tr('setup.viewerTitle')),
      h('span', { class: 'muted' }, tr('setup.viewerDesc')),
      integration ? h('span', { class: 'muted' }, Number(integration.defaultTypes) > 0
        ? tr('windows.defaultSome', { n: integration.defaultTypes, total: integration.totalTypes })
        : tr('windows.defaultNone')) : null),
    btn(tr('windows.makeDefault'), async () => {
      await ctx.commands.openDefaultApps();
      ctx.toast(tr('windows.settingsOpened'));
      state.integration = await ctx.commands.integrationStatus().catch(() => state.integration);
    }, 'btn', { 'data-act': 'default-apps' })),
    field(tr(trayShown(payload) ? 'general.closeToTray' : 'general.closeToBackground'),
      tr(trayShown(payload) ? 'setup.trayDesc' : 'setup.backgroundDesc'), toggle('closeToTray',
      general.closeToTray, (v) => save((c) => { c.general.closeToTray = v; })))];
}

function doneStep(_kit, payload) {
  const region = payload?.hotkeys?.find((k) => k.action === 'region');
  const registered = region?.binding && region.status?.state === 'registered';
  return [title('setup.doneTitle'),
    h('p', { class: 'muted' }, tr('setup.doneDesc')),
    h('ul', { class: 'wiz-tips' },
      h('li', {}, registered ? tr('setup.tipCapture', { key: bindingLabel(region.binding) })
        : tr('setup.tipCaptureNoKey')),
      h('li', {}, tr('setup.tipToolbar')), h('li', {}, tr('setup.tipSearch')))];
}

const STEP_VIEWS = { welcome: welcomeStep, keys: keysStep, after: afterStep,
  windows: windowsStep, done: doneStep };

// The wizard's head (progress, dots, close), the current step and the buttons that move on.
function drawWizard(kit, body, { finish, go }) {
  const { ctx, state, btn } = kit;
  const payload = ctx.store.get();
  const id = STEPS[state.step];
  const last = state.step === STEPS.length - 1;
  const dots = h('ol', { class: 'wiz-dots', 'aria-hidden': 'true' },
    STEPS.map((s, i) => h('li', { class: [i === state.step && 'current', i < state.step && 'past'] })));
  const nav = h('div', { class: 'wiz-nav' },
    !last ? btn(tr('setup.later'), () => finish(), 'btn ghost', { 'data-act': 'later' }) : null,
    h('span', { class: 'spacer' }),
    state.step > 0 ? btn(tr('setup.back'), () => go(-1), 'btn', { 'data-act': 'back' }) : null,
    last ? btn(tr('setup.tryNow'), () => finish(() =>
      ctx.commands.capture({ mode: { kind: 'region' } })), 'btn', { 'data-act': 'try' }) : null,
    last ? btn(tr('setup.finish'), () => finish(), 'btn primary', { 'data-act': 'finish' })
      : btn(state.step === 0 ? tr('setup.start') : tr('setup.next'), () => go(1), 'btn primary',
        { 'data-act': 'next' }));
  keepFocus(() => replaceChildren(body,
    h('div', { class: 'wiz-head' },
      h('span', { class: 'wiz-progress' }, tr('setup.progress', { n: state.step + 1,
        total: STEPS.length })), dots,
      btn('', () => finish(), 'icon-btn wiz-close', { 'aria-label': tr('common.close'),
        title: tr('common.close'), 'data-act': 'close' })),
    h('div', { class: 'wiz-step', 'data-step': id }, STEP_VIEWS[id](kit, payload)),
    nav));
  body.querySelector('.wiz-close')?.appendChild(icon('close', 16));
}

/** Opens the wizard unless one is open; gives { isOpen() }. */
export function openWizard(ctx) {
  if (current?.isOpen()) return current;
  const state = { step: 0, apps: [], integration: null, busy: false, closed: false };
  const body = h('div', { class: 'wizard-body' });
  let unsubscribe = () => {};
  let dlg = null;

  const finish = async (then) => {
    if (state.closed) return;
    state.closed = true;
    unsubscribe();
    dlg.close('done');
    if (ctx.store.get()?.config?.state?.setupDone !== true) {
      await ctx.store.update((config) => { config.state.setupDone = true; }, true);
    }
    if (then) await then();
  };

  // Moves by `delta` steps and reads the entered step's own data.
  const go = async (delta) => {
    state.step = Math.max(0, Math.min(STEPS.length - 1, state.step + delta));
    const id = STEPS[state.step];
    if (id === 'keys') {
      state.apps = await ctx.commands.captureApps().catch(() => []);
    } else if (id === 'windows') {
      state.integration = await ctx.commands.integrationStatus().catch(() => null);
    }
  };

  const draw = () => {
    if (!state.closed) drawWizard(kit, body, { finish, go });
  };
  const kit = makeKit(ctx, state, draw);

  dlg = ctx.dialogs.frame({
    className: 'dlg-wizard', label: tr('setup.title'), body, closeOnBackdrop: false,
    onKey: (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish();
        return true;
      }
      return false;
    },
  });
  dlg.panel.setAttribute('aria-labelledby', 'wiz-title');
  unsubscribe = ctx.store.subscribe(() => { if (!state.busy) draw(); });
  draw();
  current = { isOpen: () => !state.closed, step: () => STEPS[state.step] };
  return current;
}
