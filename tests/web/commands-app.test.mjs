// The command contract on the real program: the commands that the pages call answer from the
// program: the output section's file-name example, formats and size estimate, the program's
// folders and links, the recordings, the hotkey editor's commands, the first-run hints, the
// diagnostics and the pin commands.

import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PAST_SETUP, startApp, writeSettings } from './harness.mjs';

const LIMIT = { timeout: 90_000 };
const en = JSON.parse(readFileSync(new URL('../../zv-core/locales/en.json', import.meta.url), 'utf8'));

describe('page commands on the real program', () => {
  let app;
  let tab;
  let home;

  before(async () => {
    home = await mkdtemp(path.join(tmpdir(), 'zv-commands-home-'));
    await writeSettings(home, PAST_SETUP);
    app = await startApp({ home, args: [] });
    tab = await app.openWindow('main');
    await tab.evaluate(() => {
      window.shownToasts = [];
      new MutationObserver(() => {
        const el = document.querySelector('.zv-toast');
        if (el && !el.hidden) window.shownToasts.push(`${el.dataset.kind}: ${el.textContent}`);
      }).observe(document.documentElement,
        { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await tab.setViewportSize({ width: 1040, height: 700 });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  after(async () => {
    if (app) assert.equal(await app.stop(), 0);
    await rm(home, { recursive: true, force: true });
  });

  // Every toast text the page showed since it opened.
  const toasts = () => tab.evaluate(() => window.shownToasts);

  const invoke = (name, args) => tab.evaluate(([n, a]) => window.zvBridge.invoke(n, a).then(
    (value) => ({ value }), (error) => ({ error })), [name, args]);

  test('the output section shows the example name and the size estimate', LIMIT, async () => {
    await tab.evaluate(() => { location.hash = 'output'; });
    await tab.waitForFunction(() => window.zvMain.route === 'output');
    await tab.fill('[data-field="output.filePattern"]', 'Shot_{app}_{w}x{h}');
    await tab.waitForFunction(() => document.querySelector('[data-pattern-example]')
      ?.textContent === 'Example: Shot_Chrome_1280x720.png');
    // No capture yet: the estimate is of the sample picture.
    await tab.waitForFunction(() => /sample 1280×800/.test(
      document.querySelector('[data-estimate]')?.textContent ?? ''));
    assert.deepEqual(await invoke('export_formats', {}),
      { value: ['png', 'jpeg', 'webp', 'avif', 'bmp', 'tiff'] });
    const estimate = await invoke('export_estimate', { options: { format: 'jpeg', maxWidth: 640 } });
    assert.equal(estimate.value.source, 'sample');
    assert.deepEqual([estimate.value.width, estimate.value.height], [640, 400]);
    assert.ok(estimate.value.bytes > 0);
    assert.match((await invoke('export_estimate', { options: { format: 'gif' } })).error,
      /^invalid args `options` for command `export_estimate`: /);
    assert.ok(!(await toasts()).some((t) => t.startsWith('error')), String(await toasts()));
  });

  test('folders open by kind and links only from the allow-list', LIMIT, async () => {
    // The About section's "Open logs" makes the logs folder when it is missing and opens it.
    await tab.evaluate(() => { location.hash = 'about'; });
    await tab.waitForFunction(() => window.zvMain.route === 'about');
    await tab.click('[data-action="about-logs"]');
    const logs = path.join(home, 'data', 'com.orrindale.zarvelle', 'logs');
    for (const kind of ['logs', 'config', 'backups', 'library', 'save']) {
      assert.deepEqual(await invoke('open_folder', { kind }), { value: null }, kind);
    }
    assert.ok(statSync(logs).isDirectory());
    assert.ok(statSync(path.join(home, 'config', 'com.orrindale.zarvelle', 'backups')).isDirectory());
    for (const kind of ['Logs', 'pins']) {
      assert.deepEqual(await invoke('open_folder', { kind }), { error: 'error.unknown' }, kind);
    }
    assert.deepEqual(await invoke('open_external', { target: 'mailto:support@orrindale.com' }),
      { value: null });
    for (const target of ['https://example.com/', 'https://orrindale.com/ja', 'file:///etc/passwd']) {
      assert.deepEqual(await invoke('open_external', { target }), { error: 'error.unknown' }, target);
    }
    assert.ok(!(await toasts()).some((t) => t.startsWith('error')), String(await toasts()));
  });

  test('recordings, hotkeys, hints and diagnostics answer from the program', LIMIT, async () => {
    // No recording was made: every recording command names an unknown one.
    assert.deepEqual(await invoke('gif_info', { id: 7 }), { value: null });
    for (const [name, args] of [['gif_copy', { id: 7 }], ['gif_reveal', { id: 7 }],
      ['gif_delete', { id: 7 }], ['gif_save_as', { id: 7, path: '/tmp/x.gif' }],
      ['gif_trim', { id: 7, startMs: 0, endMs: 1000 }]]) {
      assert.deepEqual(await invoke(name, args), { error: 'error.unknown' }, name);
    }
    assert.deepEqual(await invoke('gif_stop', {}), { value: null });
    // The hotkey editor's suspend and resume, and the default table back.
    assert.deepEqual(await invoke('suspend_hotkeys', { suspend: true }), { value: null });
    assert.deepEqual(await invoke('suspend_hotkeys', { suspend: false }), { value: null });
    const payload = (await invoke('reset_hotkeys', {})).value;
    assert.equal(payload.config.hotkeys.region, 'PrintScreen');
    assert.equal(payload.hotkeys.length, 15);
    // The hint's dismissal lands in config.json.
    assert.deepEqual(await invoke('onboarding', { step: 'dismiss' }), { value: null });
    const stored = JSON.parse(readFileSync(path.join(home, 'config', 'com.orrindale.zarvelle',
      'config.json'), 'utf8'));
    assert.equal(stored.state.onboarding.dismissed, true);
    // The page's error report reaches the log as one line; the report names the program.
    assert.deepEqual(await invoke('client_error', { context: 'test', message: 'a\nb' }),
      { value: null });
    const report = (await invoke('diagnostics', {})).value;
    assert.match(report, /^Zarvelle 0\.4\.9\n/);
    assert.match(report, /\nMonitors: \d+\n/);
    assert.match(report, /\nHotkey Region: /);
    assert.match(readFileSync(app.log, 'utf8'), /ui error \[test\]: ab/);
  });

  test("About's Copy diagnostics copies the program's report", LIMIT, async () => {
    await tab.evaluate(() => { location.hash = 'about'; });
    await tab.waitForFunction(() => window.zvMain.route === 'about');
    const before = (await toasts()).length;
    await tab.click('[data-action="about-diagnostics"]');
    // Other toasts (an earlier save's "Saved") may come first: wait for this one's.
    await tab.waitForFunction(([n, copied]) => window.shownToasts.slice(n)
      .some((t) => t.endsWith(copied)), [before, en['about.diagnosticsCopied']]);
    assert.deepEqual((await toasts()).slice(before).filter((t) => t.startsWith('error')), []);
  });

  test('the pin commands answer from the program', LIMIT, async () => {
    // Nothing captured, nothing closed, an empty clipboard: each answers its own key, and the
    // commands without a failure answer null without starting the pin service.
    const answers = {};
    for (const [name, args] of [['pin_last', {}], ['pin_reopen', {}], ['pin_clipboard', {}],
      ['capture_pin', { id: 999 }], ['pins_release', {}], ['pins_close_all', {}]]) {
      answers[name] = await invoke(name, args);
    }
    assert.deepEqual(answers, {
      pin_last: { error: 'pin.noLast' },
      pin_reopen: { error: 'pin.noClosed' },
      pin_clipboard: { error: 'error.clipboardNoImage' },
      capture_pin: { error: 'error.unknown' },
      pins_release: { value: null },
      pins_close_all: { value: null },
    });
    assert.match(String((await invoke('capture_pin', {})).error), /missing required key id/);
  });

  test('a listed command answers the key; a name nobody answers stays "not found"', LIMIT,
    async () => {
      const answers = await tab.evaluate(async () => {
        const answer = (name) => window.zvBridge.invoke(name, {}).then(
          (value) => ({ value }), (error) => ({ error }));
        return [await answer('made_up_command')];
      });
      // Every command the pages call is answered by now; a name nobody answers stays unknown.
      assert.deepEqual(answers, [{ error: 'command made_up_command not found' }]);
    });

  test('the page\'s own reads show no toast; the about page\'s check answers from the program',
    LIMIT, async () => {
      // Loading read the interval and update states and the sections above read more: no toast
      // came of them.
      assert.ok(!(await toasts()).some((t) => t.startsWith('error')), String(await toasts()));
      await tab.evaluate(() => { location.hash = 'about'; });
      await tab.waitForFunction(() => window.zvMain.route === 'about');
      await tab.waitForSelector('[data-action="update-check"]');
      // The program's status: nothing checked yet, checks on.
      assert.equal(await tab.textContent('.zv-update-lines'), en['update.never']);
      // The maker's server cannot be reached from here: the program answers its key, the page
      // shows its text, and the check time is recorded.
      await tab.click('[data-action="update-check"]');
      await tab.waitForFunction((text) => document.querySelector('.zv-toast')?.textContent === text,
        en['update.error']);
      assert.equal((await toasts()).at(-1), `error: ${en['update.error']}`);
      // The row says the check failed, not only when it ran.
      const [before, after] = en['update.lastCheckFailed'].split('{time}');
      await tab.waitForFunction(([a, b]) => {
        const text = document.querySelector('.zv-update-lines')?.textContent ?? '';
        return text.startsWith(a) && text.endsWith(b);
      }, [before, after]);
      const state = JSON.parse(readFileSync(path.join(home, 'config', 'com.orrindale.zarvelle',
        'update.json'), 'utf8'));
      assert.equal(typeof state.lastCheck, 'number');
      assert.equal(state.lastSuccess, null);
      assert.equal((await invoke('update_status', {})).value.lastCheck, state.lastCheck);
      assert.deepEqual(await invoke('update_open', { target: 'news' }), { error: 'error.notAllowed' });
      assert.deepEqual(await invoke('update_install_now', {}), { error: 'update.installFailed' });
      assert.equal((await invoke('update_dismiss', { version: '9.9.9' })).value.banner, false);
      if (process.env.ZV_SCREENSHOT_DIR) {
        await tab.screenshot({ path: path.join(process.env.ZV_SCREENSHOT_DIR, 'update-check.png') });
      }
    });
});
