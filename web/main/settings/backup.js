// The settings backup card of the general section: export, import with a preview of every
// change, restore of an automatic backup, the backup folder and the reset to defaults.

import { hasKey, tr } from '../../core/i18n.js';
import { h } from '../dom.js';
import { confirm, formatDateTime, setPayload } from './common.js';
import { button, card, row } from './ui.js';

export const KEPT_BACKUPS = 5;
const EXPORT_EXTENSION = 'zvsettings';
const FALLBACK_EXPORT_NAME = `Zarvelle-settings.${EXPORT_EXTENSION}`;
const SECTION_ORDER = ['general', 'capture', 'hotkeys', 'output', 'history', 'privacy',
  'workflows', 'colors', 'pins', 'clean', 'watermark'];
const BACKUP_NAME = /^config-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})-([a-z0-9]+)(?:-(\d+))?\.json$/;

// The row titles of the settings keys, as the sections label them.
const LABELS = {
  'general.language': 'general.language', 'general.theme': 'general.theme',
  'general.launchAtStartup': 'general.startup', 'general.showInTaskbar': 'general.taskbar',
  'general.alwaysOnTop': 'general.alwaysOnTop', 'general.closeToTray': 'general.closeToTray',
  'general.trayClick': 'general.trayClick', 'general.toolbarMode': 'windows.toolbar',
  'general.checkUpdates': 'general.checkUpdates', 'general.autoUpdate': 'general.autoUpdate',
  'capture.includeCursor': 'capture.cursor', 'capture.showMagnifier': 'capture.magnifier',
  'capture.showCrosshair': 'capture.crosshair', 'capture.detectWindows': 'capture.detectWindows',
  'capture.detectElements': 'capture.detectElements', 'capture.confirmRegion': 'capture.confirmRegion',
  'capture.showPreview': 'capture.preview', 'capture.previewSeconds': 'capture.previewSeconds',
  'capture.delaySeconds': 'capture.delay', 'capture.fixedSizes': 'capture.fixedSizes',
  'capture.openEditor': 'capture.openEditor', 'capture.gifFps': 'capture.gifFps',
  'capture.gifMaxSecs': 'capture.gifMax', 'capture.videoFps': 'capture.videoFps',
  'capture.videoAudio': 'capture.videoAudio', 'capture.videoMic': 'capture.videoMic',
  'capture.videoWebcam': 'capture.videoWebcam', 'capture.videoMaxSecs': 'capture.videoMax',
  'capture.ocrLanguage': 'ocr.language', 'capture.ocrKeepLines': 'ocr.keepLines',
  'capture.windowCorners': 'capture.windowCorners', 'capture.windowShadow': 'capture.windowShadow',
  'output.autoSave': 'output.autoSave', 'output.saveDir': 'output.folder',
  'output.clipboard': 'output.clipboard', 'output.filePattern': 'output.pattern',
  'output.conflict': 'output.conflict', 'output.copyPathAfterSave': 'output.copyPath',
  'output.image': 'fmt.title', 'history.enabled': 'history.enabled', 'history.keep': 'history.keep',
  'privacy.autoRedactInEditor': 'privacy.autoRedact', 'privacy.storeWindowTitles': 'privacy.titles',
  'privacy.storeText': 'privacy.text', 'privacy.excludedApps': 'privacy.excluded',
  'colors.format': 'colors.format', 'pins.restore': 'pins.restore',
  'clean.hideIcons': 'clean.hideIcons', 'clean.solidWallpaper': 'clean.wallpaper',
  'clean.wallpaperColor': 'clean.wallpaperColor', 'clean.includeScreenshots': 'clean.screenshots',
  'clean.dndHint': 'clean.dnd', 'watermark.onSave': 'watermark.onSave',
  'watermark.onCopy': 'watermark.onCopy', 'watermark.autoPreset': 'watermark.autoPreset',
  'watermark.presets': 'watermark.title', workflows: 'nav.workflows',
};
const SECTION_LABELS = {
  general: 'nav.general', capture: 'nav.capture', hotkeys: 'nav.hotkeys', output: 'nav.output',
  history: 'history.settingsTitle', privacy: 'nav.privacy', workflows: 'nav.workflows',
  colors: 'nav.colors', pins: 'settingsBackup.section.pins', clean: 'settingsBackup.section.clean',
  watermark: 'nav.watermark', phone: 'nav.phone',
};
// Values shown by their labels, by the key they belong to.
const VALUE_LABELS = {
  'general.theme': (v) => `general.theme.${v}`,
  'general.trayClick': (v) => `general.trayClick.${v}`,
  'general.language': (v) => (v === 'system' ? 'general.language.system' : null),
  'output.clipboard': (v) => `output.clipboard.${v}`,
  'output.conflict': (v) => `output.conflict.${v}`,
};

/** A backup's moment (read as UTC) and reason from its file name; null for any other name. */
export function parseBackupName(name) {
  const m = BACKUP_NAME.exec(String(name ?? ''));
  if (!m) return null;
  const [, y, mo, d, hh, mi, ss, reason] = m;
  const date = new Date(Date.UTC(+y, +mo - 1, +d, +hh, +mi, +ss));
  if (Number.isNaN(date.getTime())) return null;
  return { date, reason };
}

/** A backup's label: its date and reason when its name says them, else its file name. */
export function backupLabel(name) {
  const parsed = parseBackupName(name);
  if (!parsed) return String(name ?? '');
  const key = `settingsBackup.reason.${parsed.reason}`;
  return `${formatDateTime(parsed.date)} · ${tr(hasKey(key) ? key : 'settingsBackup.reason.other')}`;
}

/** The label of a changed setting. */
export function settingLabel(key) {
  if (LABELS[key]) return tr(LABELS[key]);
  const parts = String(key).split('.');
  if (parts[0] === 'hotkeys' && parts.length === 2) return tr(`hotkeys.${parts[1]}`);
  const last = parts[parts.length - 1];
  const words = last.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** A changed value as text. */
export function valueText(key, value) {
  if (value === null || value === undefined || value === ''
    || (Array.isArray(value) && value.length === 0)) return tr('settingsBackup.none');
  if (value === true || value === 'true') return tr('common.on');
  if (value === false || value === 'false') return tr('common.off');
  const labelOf = VALUE_LABELS[key];
  if (labelOf && typeof value === 'string') {
    const label = labelOf(value);
    if (label && hasKey(label)) return tr(label);
  }
  if (Array.isArray(value)) return value.map((v) => (typeof v === 'object' ? JSON.stringify(v) : String(v))).join(', ');
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

/** The changes grouped by their first key part, in the sections' order (others last). */
export function groupChanges(changes) {
  const groups = new Map();
  for (const change of changes ?? []) {
    const group = String(change?.key ?? '').split('.')[0];
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(change);
  }
  const rank = (g) => { const i = SECTION_ORDER.indexOf(g); return i < 0 ? SECTION_ORDER.length : i; };
  return [...groups.entries()].sort((a, b) => rank(a[0]) - rank(b[0]))
    .map(([group, items]) => ({ group, items }));
}

/** The text of a settings-exchange failure ("key" or "key|section"). */
export function exchangeErrorText(error) {
  const text = typeof error === 'string' ? error : '';
  const [key, detail] = text.split('|');
  if (key && key.startsWith('settingsBackup.') && hasKey(key)) {
    const section = detail ? tr(SECTION_LABELS[detail] ?? detail) : '';
    return tr(key, { section });
  }
  return tr('error.unknown');
}

function fail(ctx, error) { ctx.toast(exchangeErrorText(error), 'error'); }

function fileName(path) { return String(path ?? '').split(/[\\/]/).pop(); }

function noticeText(n) {
  switch (n?.kind) {
    case 'pathMissing': return tr('settingsBackup.notice.pathMissing', { path: n.path ?? '' });
    case 'hotkeyInvalid':
      return tr('settingsBackup.notice.hotkeyInvalid', {
        binding: n.binding ?? '', action: n.action ? tr(`hotkeys.${n.action}`) : '',
      });
    case 'stepDropped': return tr('settingsBackup.notice.stepDropped', { name: n.workflow ?? '' });
    case 'newerApp': return tr('settingsBackup.notice.newerApp', { version: n.appVersion ?? '' });
    default: return String(n?.kind ?? '');
  }
}

function dateOf(value) {
  if (value === null || value === undefined || value === '') return null;
  const date = typeof value === 'number' ? new Date(value < 1e12 ? value * 1000 : value) : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

function sourceLine(preview, path) {
  if (preview?.source === 'export') {
    const date = dateOf(preview.exportedAt);
    return tr('settingsBackup.previewFrom', {
      version: preview.appVersion ?? '', date: date ? formatDateTime(date) : '',
    });
  }
  const backup = parseBackupName(fileName(path));
  if (preview?.source === 'backup' || backup) {
    return tr('settingsBackup.previewBackup', { date: backup ? formatDateTime(backup.date) : '' });
  }
  return tr('settingsBackup.previewConfig');
}

/** The preview dialog; true when the file was applied. */
async function preview(ctx, path, doneKey) {
  let answer;
  try {
    answer = await ctx.commands.settingsImportPreview({ path });
  } catch (error) {
    fail(ctx, error);
    return false;
  }
  const changes = answer?.changes ?? [];
  const notices = answer?.notices ?? [];
  const body = [
    h('p', { class: 'zv-preview-source' }, sourceLine(answer, path)),
    notices.length ? h('div', { class: 'zv-preview-notices' },
      h('h3', {}, tr('settingsBackup.notices')),
      h('ul', {}, notices.map((n) => h('li', {}, noticeText(n))))) : null,
    changes.length
      ? [h('h3', {}, tr('settingsBackup.changes', { n: changes.length })),
        groupChanges(changes).map(({ group, items }) => h('div', { class: 'zv-preview-group' },
          h('h4', {}, tr(SECTION_LABELS[group] ?? group)),
          h('ul', {}, items.map((c) => h('li', { class: 'zv-change' },
            h('span', { class: 'zv-change-key' }, settingLabel(c.key)),
            h('span', { class: 'zv-change-from' }, valueText(c.key, c.from)),
            h('span', { 'aria-hidden': 'true' }, ' → '),
            h('span', { class: 'zv-change-to' }, valueText(c.key, c.to))))))),
        h('p', { class: 'zv-preview-note' }, tr('settingsBackup.backupNote'))]
      : h('p', {}, tr('settingsBackup.noChanges')),
  ];
  const dialogs = ctx.dialogs;
  const apply = await new Promise((resolve) => {
    const buttons = h('div', { class: 'dlg-buttons' });
    const dlg = dialogs.frame({
      title: tr('settingsBackup.previewTitle'), className: 'dlg-import',
      body: [...body, buttons], onClose: () => resolve(false),
    });
    const close = h('button', { type: 'button', class: 'btn' },
      tr(changes.length ? 'common.cancel' : 'common.close'));
    close.addEventListener('click', () => { dlg.close('cancel'); });
    buttons.append(close);
    if (changes.length) {
      const ok = h('button', { type: 'button', class: 'btn primary', 'data-import': 'apply' },
        tr('settingsBackup.apply'));
      ok.addEventListener('click', () => { resolve(true); dlg.close('ok'); });
      buttons.append(ok);
    }
  });
  if (!apply) return false;
  try {
    setPayload(ctx, await ctx.commands.settingsImportApply({ path }));
    ctx.toast(tr(doneKey));
    return true;
  } catch (error) {
    fail(ctx, error);
    return false;
  }
}

export const actions = {
  'backup-export': async (_element, ctx) => {
    let name = FALLBACK_EXPORT_NAME;
    try {
      name = (await ctx.commands.settingsExportName()) || FALLBACK_EXPORT_NAME;
    } catch { /* the fallback name */ }
    const path = await ctx.saveDialog({
      defaultPath: name,
      filters: [{ name: tr('settingsBackup.fileType'), extensions: [EXPORT_EXTENSION] }],
    });
    if (!path) return;
    try {
      const written = await ctx.commands.settingsExport({ path });
      ctx.toast(tr('settingsBackup.exported', { name: fileName(written || path) }));
    } catch (error) {
      fail(ctx, error);
    }
  },
  'backup-import': async (_element, ctx) => {
    const path = await ctx.openDialog({
      filters: [{ name: tr('settingsBackup.fileType'), extensions: [EXPORT_EXTENSION, 'json'] }],
    });
    if (typeof path !== 'string' || !path) return;
    await preview(ctx, path, 'settingsBackup.imported');
  },
  'backup-restore': async (_element, ctx) => {
    let backups;
    try {
      backups = await ctx.commands.settingsBackups();
    } catch (error) {
      fail(ctx, error);
      return;
    }
    if (!Array.isArray(backups) || backups.length === 0) {
      ctx.toast(tr('settingsBackup.noBackups'));
      return;
    }
    const chosen = await ctx.dialogs.choice({
      title: tr('settingsBackup.restoreTitle'),
      options: backups.map((b) => ({ value: b.path, icon: 'history', label: backupLabel(b.name) })),
    });
    if (!chosen) return;
    await preview(ctx, chosen, 'settingsBackup.restored');
  },
  'backup-folder': async (_element, ctx) => { await ctx.commands.openFolder({ kind: 'backups' }); },
  'backup-reset': async (_element, ctx) => {
    const ok = await confirm(ctx, tr('settingsBackup.resetBody'), {
      title: tr('settingsBackup.resetTitle'), confirmLabel: tr('settingsBackup.resetConfirm'),
      danger: true,
    });
    if (!ok) return;
    try {
      setPayload(ctx, await ctx.commands.settingsReset());
      ctx.toast(tr('settingsBackup.resetDone'));
    } catch (error) {
      fail(ctx, error);
    }
  },
};

export function backupCard() {
  return card(tr('settingsBackup.title'), [
    row(tr('settingsBackup.export'), tr('settingsBackup.exportDesc'),
      button(tr('settingsBackup.exportBtn'), 'backup-export')),
    row(tr('settingsBackup.import'), tr('settingsBackup.importDesc'),
      button(tr('settingsBackup.importBtn'), 'backup-import')),
    row(tr('settingsBackup.backups'), tr('settingsBackup.backupsDesc', { n: KEPT_BACKUPS }),
      h('div', { class: 'zv-btn-row' },
        button(tr('settingsBackup.restoreBtn'), 'backup-restore'),
        button(tr('settingsBackup.openFolder'), 'backup-folder'))),
    row(tr('settingsBackup.reset'), tr('settingsBackup.resetDesc'),
      button(tr('settingsBackup.resetBtn'), 'backup-reset', { danger: true })),
  ], { icon: 'save' });
}
