// "Browse…" on the user's road: the real program on an X server (Xvfb, started here) opens the
// desktop's own folder chooser (GTK's) when the Output section's Browse button is pressed, in the
// folder captures are saved to, and the folder the user takes in it becomes the save folder. Screenshot of the
// chooser on the X screen: <build>/screenshots/linux/browse-dialog.png.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { startApp, startXvfb, waitFor } from './harness.mjs';

const run = promisify(execFile);
const LIMIT = { timeout: 120_000 };
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
const shots = path.join(buildDir, 'screenshots', 'linux');

describe('Browse… on an X server', () => {
  let x;
  let app;
  let tab;
  const xdo = (...args) => run('xdotool', args, { env: { ...process.env, DISPLAY: x.display } });
  // The program's visible X windows with their roles; only a dialog is visible here (the
  // program runs in the tray, its pages are in the test's browser).
  const visibleWindows = async () => {
    const found = await xdo('search', '--onlyvisible', '--class', 'zarvelle').catch(() => null);
    const ids = found ? found.stdout.trim().split('\n').filter(Boolean) : [];
    const out = [];
    for (const id of ids) {
      const { stdout } = await run('xprop', ['-id', id, 'WM_WINDOW_ROLE'],
        { env: { ...process.env, DISPLAY: x.display } });
      out.push({ id, role: /= "(.*)"/.exec(stdout)?.[1] ?? '' });
    }
    return out;
  };
  const chooser = async () =>
    (await visibleWindows()).find((w) => w.role === 'GtkFileChooserDialog');

  before(async () => {
    for (const [tool, pkg] of [['xdotool', 'xdotool'], ['xprop', 'x11-utils'],
      ['import', 'imagemagick']]) {
      await run('sh', ['-c', `command -v ${tool}`]).catch(() =>
        assert.fail(`${tool} is needed (Debian package ${pkg}, see scripts/apt-packages.txt)`));
    }
    x = await startXvfb({ width: 1400, height: 900 });
    // The chooser keeps its own state in the desktop's settings; here they stay in memory.
    app = await startApp({ display: x.display, env: { GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' } });
    tab = await app.openWindow('main');
    await tab.setViewportSize({ width: 1040, height: 700 });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await tab.waitForSelector('[aria-modal="true"]');
    await tab.keyboard.press('Escape');
    await tab.waitForSelector('[aria-modal="true"]', { state: 'detached' });
  });

  after(async () => {
    // A chooser left open by a failed check is cancelled, so the program can quit.
    const open = x && await chooser().catch(() => null);
    if (open) await xdo('windowfocus', '--sync', open.id, 'key', 'Escape').catch(() => {});
    if (app) assert.equal(await app.stop(), 0);
    await x?.stop();
  });

  test('the Output section\'s Browse opens GTK\'s folder chooser and keeps the folder chosen in it',
    LIMIT, async () => {
      const invoke = (command, args) => tab.evaluate(async ([name, given]) =>
        (await import('/bridge.js')).invoke(name, given), [command, args]);
      // The chooser opens in the folder captures are saved to now: the default one, while the
      // settings name none.
      const before = await invoke('get_bootstrap');
      assert.equal(before.config.output.saveDir, null);
      const folder = before.saveDir;
      assert.ok(folder?.startsWith(app.home), folder);
      await mkdir(folder, { recursive: true });
      await tab.evaluate(() => { location.hash = '#output'; });
      await tab.waitForSelector('[data-section="output"]');
      assert.deepEqual(await chooser(), undefined);
      await tab.click('[data-action="output-browse"]');
      const dialog = await waitFor(chooser, 'the folder chooser on the X screen');
      await mkdir(shots, { recursive: true });
      await run('import', ['-window', 'root', path.join(shots, 'browse-dialog.png')],
        { env: { ...process.env, DISPLAY: x.display } });
      // The user takes the folder it shows (typing into its location bar races the completion
      // pop-up, which takes the keyboard while it opens).
      await xdo('windowfocus', '--sync', dialog.id);
      await xdo('key', 'Return');
      await waitFor(async () => !(await chooser()), 'the chooser closed');
      await waitFor(async () => (await invoke('get_bootstrap')).config.output.saveDir === folder,
        'the save folder stored');
      await tab.waitForFunction((f) => document.querySelector('.zv-path')?.textContent === f, folder);
    });
});
