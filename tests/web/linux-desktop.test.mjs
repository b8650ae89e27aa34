// What the program asks of this desktop, against the real program on the simulated desktop: the
// start-at-login switch writes and deletes the session's autostart entry, revealing a capture
// with no file manager on the bus opens its folder with the desktop's opener and so does the
// About section's log folder, the program's files and folders are owner-only after a capture, a
// settings save and the backup of damaged settings (and loose ones from before are tightened at
// start), the Desktop and About sections show nothing that is only for Windows, the Hotkeys page
// and Home write the desktop's key names (German ones in German), the main page is photographed
// in English, German, Korean and Japanese, and with no tray on the bus the pages speak of the
// background and the sidebar's Exit ends the program.

import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 90_000 };
const APP_ID = 'com.orrindale.zarvelle';
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
const shots = path.join(buildDir, 'screenshots', 'linux');

const modeOf = async (file) => (await stat(file)).mode & 0o7777;

// Every folder and file below `root` with its mode.
async function modesBelow(root) {
  const out = [];
  const walk = async (dir) => {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isSymbolicLink()) continue;
      out.push({ path: full, dir: entry.isDirectory(), mode: await modeOf(full) });
      if (entry.isDirectory()) await walk(full);
    }
  };
  await walk(root);
  return out;
}

describe('the program on this desktop', () => {
  let app;
  let tab;
  let work;
  let home;
  const opened = () => path.join(work, 'opened');
  const invoke = (command, args) => tab.evaluate(async ([name, given]) =>
    (await import('/bridge.js')).invoke(name, given), [command, args]);
  const autostartEntry = () => path.join(home, 'config', 'autostart', 'zarvelle.desktop');

  before(async () => {
    work = await mkdtemp(path.join(tmpdir(), 'zv-linux-desktop-'));
    home = path.join(work, 'home');
    // Loose modes an earlier run (or another program) left: tightened when the program starts.
    const roaming = path.join(home, 'config', APP_ID);
    await mkdir(path.join(roaming, 'watermarks'), { recursive: true });
    await writeFile(path.join(roaming, 'watermarks', 'old.png'), 'png');
    await chmod(path.join(roaming, 'watermarks', 'old.png'), 0o644);
    await chmod(path.join(roaming, 'watermarks'), 0o755);
    await chmod(roaming, 0o755);
    // Damaged settings from before: the program keeps them as a backup beside the new ones.
    await writeFile(path.join(roaming, 'config.json'), '{ "general": ', { mode: 0o644 });
    // The desktop's opener, in place of xdg-open: it writes its arguments where the test reads.
    const bin = path.join(work, 'bin');
    await mkdir(bin);
    await writeFile(path.join(bin, 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened()}'\n`, { mode: 0o755 });
    app = await startApp({ home, env: {
      PATH: `${bin}:${process.env.PATH}`,
      // A session bus on which no file manager answers.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(work, 'no-bus')}`,
    } });
    tab = await app.openWindow('main');
    await tab.setViewportSize({ width: 1040, height: 700 });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    // The first-run wizard is closed, as a user would.
    await tab.waitForSelector('[aria-modal="true"]');
    await tab.keyboard.press('Escape');
    await tab.waitForSelector('[aria-modal="true"]', { state: 'detached' });
  });

  after(async () => {
    if (app) assert.equal(await app.stop(), 0);
    if (work) await rm(work, { recursive: true, force: true });
  });

  test('the start-at-login switch writes and deletes the autostart entry', LIMIT, async () => {
    await tab.evaluate(() => { location.hash = '#windows'; });
    await tab.waitForSelector('[data-section="windows"]');
    const toggle = '[data-action="toggle:general.launchAtStartup"]';
    assert.equal(await tab.getAttribute(toggle, 'aria-checked'), 'false');
    await tab.click(toggle);
    const entry = await waitFor(() => readFile(autostartEntry(), 'utf8'), 'the autostart entry');
    const program = path.join(buildDir, 'app', 'zarvelle');
    const exec = entry.split('\n').find((line) => line.startsWith('Exec='));
    assert.equal(exec, /^[A-Za-z0-9/._+=:,@-]+$/.test(program)
      ? `Exec=${program} --tray` : `Exec="${program}" --tray`);
    assert.match(entry, /^\[Desktop Entry\]\nType=Application\nName=Zarvelle\n/);
    assert.equal(await modeOf(autostartEntry()), 0o600);
    await waitFor(async () => (await invoke('get_bootstrap')).autostart === true, 'autostart on');
    await tab.waitForSelector(`${toggle}[aria-checked="true"]`);

    await tab.click(toggle);
    await waitFor(async () => (await invoke('get_bootstrap')).autostart === false, 'autostart off');
    await assert.rejects(stat(autostartEntry()), { code: 'ENOENT' });
  });

  test('a capture revealed with no file manager on the bus opens its folder', LIMIT, async () => {
    const boot = await invoke('get_bootstrap');
    boot.config.output.autoSave = true;
    await invoke('save_config', { config: boot.config });
    await invoke('capture', { mode: { kind: 'fullscreen' } });
    const last = await waitFor(async () => (await invoke('get_bootstrap')).lastCapture?.savedPath,
      'a saved capture');
    const id = (await invoke('get_bootstrap')).lastCapture.id;
    await invoke('capture_reveal', { id });
    const lines = await waitFor(async () => (await readFile(opened(), 'utf8')).split('\n'),
      'the opener started');
    assert.deepEqual(lines, [path.dirname(last), '']);
  });

  test('the About section opens the log folder with the desktop\'s opener', LIMIT, async () => {
    await writeFile(opened(), '');
    await tab.evaluate(() => { location.hash = '#about'; });
    await tab.waitForSelector('[data-section="about"]');
    await tab.click('[data-action="about-logs"]');
    const lines = await waitFor(async () => {
      const text = await readFile(opened(), 'utf8');
      return text ? text.split('\n') : null;
    }, 'the opener started');
    assert.deepEqual(lines, [path.join(home, 'data', APP_ID, 'logs'), '']);
  });

  test('folders are 0700 and files 0600 after a capture, a settings save and a backup', LIMIT, async () => {
    const saved = (await invoke('get_bootstrap')).lastCapture?.savedPath;
    assert.ok(saved, 'the capture of the test before');
    const roaming = path.join(home, 'config', APP_ID);
    const local = path.join(home, 'data', APP_ID);
    // What must be there: the settings, the library's database, the log and the capture.
    const expected = [path.join(roaming, 'config.json'), path.join(local, 'library', 'library.db'),
      path.join(local, 'logs', 'zarvelle.log'), saved];
    for (const file of expected) assert.equal(await modeOf(file), 0o600, file);
    const loose = [];
    for (const root of [roaming, local, path.dirname(saved)]) {
      assert.equal(await modeOf(root), 0o700, root);
      for (const entry of await modesBelow(root)) {
        if ((entry.mode & 0o077) !== 0 || (entry.dir ? entry.mode !== 0o700 : entry.mode !== 0o600)) {
          loose.push(`${entry.path} ${entry.mode.toString(8)}`);
        }
      }
    }
    assert.deepEqual(loose, []);
    assert.equal(await modeOf(path.join(roaming, 'watermarks', 'old.png')), 0o600);
    const backups = (await readdir(roaming)).filter((name) => name.startsWith('config.json.corrupt'));
    assert.equal(backups.length, 1, 'the damaged settings kept as a backup');
    assert.equal(await readFile(path.join(roaming, backups[0]), 'utf8'), '{ "general": ');
    assert.equal(await modeOf(path.join(roaming, backups[0])), 0o600);
  });

  test('the Desktop and About sections show nothing only Windows has', LIMIT, async () => {
    await tab.evaluate(() => { location.hash = '#windows'; });
    await tab.waitForSelector('[data-section="windows"]');
    const desktop = await tab.textContent('[data-section="windows"]');
    assert.match(desktop, /Start when you sign in/);
    assert.match(desktop, /Show in the panel/);
    assert.doesNotMatch(desktop, /Windows|taskbar|Start menu|Explorer/);
    assert.equal(await tab.textContent('.nav-item[data-route="windows"] .nav-label'), 'Desktop');

    await tab.evaluate(() => { location.hash = '#about'; });
    await tab.waitForSelector('[data-section="about"]');
    const os = (await tab.textContent('.zv-about-os')).trim();
    const release = await readFile('/etc/os-release', 'utf8').catch(() => '');
    const pretty = /^PRETTY_NAME="?([^"\n]*)"?$/m.exec(release)?.[1];
    assert.ok(!os.includes('Windows'), os);
    assert.match(os, /Linux \S+$/);
    if (pretty) assert.ok(os.startsWith(`${pretty} · `), os);
    assert.equal((await invoke('get_bootstrap')).platform, 'linux');
  });

  test('the Hotkeys page and Home write the desktop\'s key names, in German its own', LIMIT,
    async () => {
      await mkdir(shots, { recursive: true });
      const cases = [
        ['en', ['Print', 'Ctrl', 'Shift', 'Alt', 'Super'], 'Ctrl+Print'],
        ['de', ['Druck', 'Strg', 'Umschalt', 'Alt', 'Super'], 'Strg+Druck'],
      ];
      for (const [language, names, fullscreen] of cases) {
        const boot = await invoke('get_bootstrap');
        boot.config.general.language = language;
        await invoke('save_config', { config: boot.config });
        await tab.waitForFunction((l) => document.documentElement.lang === l, language);
        await tab.evaluate(() => { location.hash = '#hotkeys'; });
        await tab.waitForSelector('[data-section="hotkeys"] .zv-kbd');
        const caps = await tab.$$eval('[data-section="hotkeys"] .zv-kbd',
          (els) => els.map((e) => e.textContent));
        for (const name of names) assert.ok(caps.includes(name), `${language}: ${name} in ${caps}`);
        for (const windowsName of ['PrtSc', 'PrintScreen', 'Win']) {
          assert.ok(!caps.includes(windowsName), `${language}: ${windowsName}`);
        }
        if (language === 'de') assert.ok(!caps.includes('Ctrl') && !caps.includes('Shift'));
        await tab.screenshot({ path: path.join(shots, `hotkeys-${language}.png`) });
        // Home spells the same key the same way: the full-screen tile and the region's text.
        await tab.evaluate(() => { location.hash = '#home'; });
        await tab.waitForSelector('.tile-key');
        const tiles = await tab.$$eval('.tile-key', (els) => els.map((e) => e.textContent));
        assert.ok(tiles.includes(fullscreen), `${language}: ${tiles}`);
        const home = await tab.textContent('main, body');
        assert.doesNotMatch(home, /PrtSc|PrintScreen|\bWin\+/);
      }
      // The stored bindings keep their own spelling.
      assert.equal((await invoke('get_bootstrap')).config.hotkeys.fullscreen, 'Ctrl+PrintScreen');
    });

  test('main page screenshots in English, German, Korean and Japanese', LIMIT, async () => {
    await mkdir(shots, { recursive: true });
    for (const [language, title] of [['en', 'Desktop'], ['de', 'Desktop'], ['ko', '데스크톱'],
      ['ja', 'デスクトップ']]) {
      const boot = await invoke('get_bootstrap');
      boot.config.general.language = language;
      await invoke('save_config', { config: boot.config });
      await tab.waitForFunction((l) => document.documentElement.lang === l, language);
      await tab.evaluate(() => { location.hash = '#home'; });
      await tab.waitForSelector('[data-section="home"], .home, main');
      await tab.screenshot({ path: path.join(shots, `home-${language}.png`) });
      // Every hotkey on a capture tile shows whole, inside its tile (a long one wraps after "+").
      const cut = await tab.$$eval('.tile-key', (keys) => keys
        .filter((k) => k.scrollWidth > k.clientWidth
          || k.getBoundingClientRect().right > k.closest('.tile').getBoundingClientRect().right)
        .map((k) => k.textContent));
      assert.deepEqual(cut, [], language);
      await tab.evaluate(() => { location.hash = '#windows'; });
      await tab.waitForSelector('[data-section="windows"]');
      assert.equal(await tab.textContent('.zv-settings-title'), title);
      await tab.screenshot({ path: path.join(shots, `desktop-${language}.png`) });
      await tab.evaluate(() => { location.hash = '#general'; });
      await tab.waitForSelector('[data-section="general"]');
      await tab.screenshot({ path: path.join(shots, `general-${language}.png`) });
    }
  });

  // Last: it ends the program.
  test('with no tray on the bus the pages speak of the background and the sidebar\'s Exit quits',
    LIMIT, async () => {
      const boot = await invoke('get_bootstrap');
      assert.equal(boot.trayHost, false);
      boot.config.general.language = 'en';
      await invoke('save_config', { config: boot.config });
      await tab.waitForFunction(() => document.documentElement.lang === 'en');
      await tab.evaluate(() => { location.hash = '#general'; });
      await tab.waitForSelector('[data-section="general"]');
      const general = await tab.textContent('[data-section="general"]');
      assert.match(general, /Keep running in the background/);
      assert.match(general, /Start Zarvelle again to open it; Exit at the foot of its sidebar/);
      assert.match(general, /starts quietly in the background when you sign in/);
      assert.match(general, /On GNOME, the AppIndicator and KStatusNotifierItem Support extension/);
      assert.doesNotMatch(general, /in the tray|Tray icon click|hotkeys work right away/);
      await tab.evaluate(() => { location.hash = '#windows'; });
      await tab.waitForSelector('[data-section="windows"]');
      assert.doesNotMatch(await tab.textContent('[data-section="windows"]'), /tray/i);
      await tab.screenshot({ path: path.join(shots, 'desktop-no-tray.png') });
      const exit = '.sidebar-foot [data-action="quit"]';
      assert.equal(await tab.getAttribute(exit, 'aria-label'), 'Exit');
      await tab.click(exit);
      assert.equal(await app.exited, 0);
      const log = await readFile(app.log, 'utf8');
      assert.match(log, /quit: asked from the main window/);
    });
});
