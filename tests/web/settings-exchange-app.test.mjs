// The settings page's backup card against the real program on the simulated desktop, the user's
// road: export to a chosen file, import an edited copy after a preview of exactly its changes,
// restore the automatic backup, reset to the defaults keeping the local state; and the hotkey
// editor's suspension, which a reloaded page gives back. Only the file chooser is answered by the
// test (the simulated desktop has none); every command runs in the program.

import assert from 'node:assert/strict';
import { access, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 90_000 };
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
const shots = path.join(buildDir, 'screenshots', 'settings');

async function built(file) {
  try {
    await access(file);
    return true;
  } catch {
    return false;
  }
}

describe('settings exchange on the real program', () => {
  let app;
  let tab;
  let home;
  let chosen = null;  // what the file chooser answers next
  const errors = [];
  const roaming = () => path.join(home, 'config', 'com.orrindale.zarvelle');
  const configFile = () => path.join(roaming(), 'config.json');
  const stored = async () => JSON.parse(await readFile(configFile(), 'utf8'));
  const backups = async () => {
    try {
      return (await readdir(path.join(roaming(), 'backups'))).sort();
    } catch {
      return [];
    }
  };
  const call = (command, args = {}) => tab.evaluate(async ([c, a]) => {
    const response = await fetch(`/ipc/${c}`, {
      method: 'POST', headers: { 'x-zv-label': 'main', 'content-type': 'application/json' },
      body: JSON.stringify(a),
    });
    return { kind: response.headers.get('x-zv-answer'), value: await response.json() };
  }, [command, args]);
  const toastText = () => tab.evaluate(() => document.querySelector('.zv-toast')?.textContent ?? '');

  before(async () => {
    if (!await built(path.join(buildDir, 'app/zarvelle'))) return;
    home = await mkdtemp(path.join(tmpdir(), 'zv-exchange-home-'));
    await mkdir(path.join(home, 'config', 'com.orrindale.zarvelle'), { recursive: true });
    // Past the setup wizard, with a saved region and colours that no import may touch.
    await writeFile(path.join(home, 'config', 'com.orrindale.zarvelle', 'config.json'), JSON.stringify({
      general: { theme: 'dark' }, capture: { includeCursor: true },
      state: { setupDone: true, firstRunDone: true, lastRegion: { x: 1, y: 2, w: 30, h: 40 },
        colors: ['#123456'] },
    }));
    app = await startApp({ home });
    tab = await app.openWindow('main');
    tab.on('pageerror', (error) => errors.push(error));
    // The one thing the simulated desktop lacks: a file chooser. It answers the path set here.
    await tab.route('**/shell/dialog', (route) => route.fulfill({
      status: 200, headers: { 'x-zv-answer': 'json', 'content-type': 'application/json' },
      body: JSON.stringify(chosen),
    }));
    await tab.setViewportSize({ width: 1040, height: 760 });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  after(async () => {
    if (app) assert.equal(await app.stop(), 0);
    if (home) await rm(home, { recursive: true, force: true });
  });

  const show = async (route) => {
    await tab.evaluate((id) => { location.hash = `#${id}`; }, route);
    await tab.waitForSelector(`[data-section="${route}"]`);
  };

  test('every exchange command is the program\'s own', LIMIT, async (t) => {
    if (!app) return t.skip('zarvelle is not built');
    const name = await call('settings_export_name');
    assert.equal(name.kind, 'json');
    assert.match(name.value, /^Zarvelle-settings-\d{4}-\d{2}-\d{2}\.zvsettings$/);
    const list = await call('settings_backups');
    assert.deepEqual(list, { kind: 'json', value: [] });
    const refused = await call('settings_import_preview', { path: 'relative.json' });
    assert.deepEqual(refused, { kind: 'error', value: 'settingsBackup.error.read' });
  });

  test('export, edit, preview exactly the changes, import, restore, reset', LIMIT, async (t) => {
    if (!app) return t.skip('zarvelle is not built');
    await show('general');

    // Export: the chooser names a file without the extension; the program adds it.
    const target = path.join(home, 'moving');
    chosen = target;
    await tab.click('[data-action="backup-export"]');
    const file = `${target}.zvsettings`;
    const text = await waitFor(async () => {
      try { return await readFile(file, 'utf8'); } catch { return null; }
    }, 'the export file');
    await waitFor(async () => (await toastText()).includes('moving.zvsettings'), 'the export toast');
    const exported = JSON.parse(text);
    assert.equal(exported.format, 'zarvelle-settings');
    assert.equal(exported.settings.general.theme, 'dark');
    assert.equal(exported.settings.state, undefined);
    assert.ok(text.endsWith('}\n') && !text.includes('\r'));

    // Edited elsewhere: two settings change, one folder does not exist here.
    exported.settings.general.theme = 'light';
    exported.settings.capture.includeCursor = false;
    exported.settings.output.saveDir = path.join(home, 'no-such-folder');
    await writeFile(file, JSON.stringify(exported, null, 2));
    chosen = file;
    await tab.click('[data-action="backup-import"]');
    await tab.waitForSelector('.dlg-import');
    const changes = await tab.$$eval('.dlg-import .zv-change', (rows) => rows.length);
    assert.equal(changes, 2);
    const notices = await tab.$$eval('.zv-preview-notices li', (items) => items.map((li) => li.textContent));
    assert.equal(notices.length, 1);
    assert.ok(notices[0].includes('no-such-folder'), notices[0]);
    await mkdir(shots, { recursive: true });
    await tab.screenshot({ path: path.join(shots, 'import-preview.png') });
    await tab.click('[data-import="apply"]');
    await tab.waitForSelector('.dlg-import', { state: 'detached' });
    await waitFor(async () => (await stored()).general.theme === 'light', 'the imported theme');
    const imported = await stored();
    assert.equal(imported.capture.includeCursor, false);
    assert.equal(imported.output.saveDir, null);
    assert.deepEqual(imported.state.lastRegion, { x: 1, y: 2, w: 30, h: 40 });
    assert.deepEqual(imported.state.colors, ['#123456']);
    const afterImport = await backups();
    assert.equal(afterImport.length, 1);
    assert.match(afterImport[0], /^config-\d{8}-\d{6}-import\.json$/);
    assert.equal(JSON.parse(await readFile(path.join(roaming(), 'backups', afterImport[0]), 'utf8'))
      .general.theme, 'dark');
    await waitFor(async () => (await tab.evaluate(() => window.zvMain.payload.config.general.theme)) === 'light',
      'the page redrawn from the answer');

    // Restore the backup: chosen in the page's list, previewed, recorded as a restore.
    await tab.click('[data-action="backup-restore"]');
    await tab.waitForSelector('.dlg-choice .choice');
    await tab.click('.dlg-choice .choice');
    await tab.waitForSelector('.dlg-import');
    await tab.click('[data-import="apply"]');
    await waitFor(async () => (await stored()).general.theme === 'dark', 'the restored theme');
    const afterRestore = await backups();
    assert.equal(afterRestore.length, 2);
    assert.ok(afterRestore.some((n) => /-restore\.json$/.test(n)), afterRestore.join());

    // Reset: confirmed, backed up, every setting back to its default but the local state.
    await tab.click('[data-action="backup-reset"]');
    await tab.waitForSelector('.dlg-confirm');
    await tab.click('.dlg-confirm .btn.danger');
    await waitFor(async () => (await stored()).general.theme === 'system', 'the reset');
    const reset = await stored();
    assert.equal(reset.capture.includeCursor, false);
    assert.equal(reset.state.setupDone, true);
    assert.deepEqual(reset.state.lastRegion, { x: 1, y: 2, w: 30, h: 40 });
    assert.deepEqual(reset.state.colors, ['#123456']);
    const afterReset = await backups();
    assert.ok(afterReset.some((n) => /-reset\.json$/.test(n)), afterReset.join());
    assert.ok(afterReset.length <= 5);
    assert.deepEqual(errors, []);
  });

  test('hotkeys suspended by the editor come back when the page reloads', LIMIT, async (t) => {
    if (!app) return t.skip('zarvelle is not built');
    await show('hotkeys');
    await tab.click('[data-action="hotkey-record"][data-value="region"]');
    await waitFor(async () => (await call('get_bootstrap')).value.hotkeysSuspended === true,
      'the suspension in the payload');
    await tab.reload();
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await waitFor(async () => (await call('get_bootstrap')).value.hotkeysSuspended === false,
      'the hotkeys given back');
  });
});
