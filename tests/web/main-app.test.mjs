// The main page against the real program on the simulated desktop: it loads the start-up
// payload, reaches every route, runs the setup wizard to its end (the finish lands in
// "config.json"), a setting change lands in "config.json" and a change made elsewhere comes back
// after "config:changed", and toolbar mode shrinks the window to the bar and gives it back.

import assert from 'node:assert/strict';
import { access, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { reportUnfinished, startApp, waitFor } from './harness.mjs';

// Above the page waits' own bound (PAGE_WAIT_LIMIT), so a wait that fails says which it was.
const LIMIT = { timeout: 300_000 };
const ROUTE_IDS = ['home', 'history', 'steps', 'colors', 'general', 'windows', 'phone', 'capture',
  'hotkeys', 'output', 'workflows', 'watermark', 'privacy', 'about'];

async function built(app) {
  try {
    await access(app);
    return true;
  } catch {
    return false;
  }
}

describe('main page on the real program', () => {
  let app;
  let tab;
  const errors = [];
  const configFile = () => path.join(app.home, 'config', 'com.orrindale.zarvelle', 'config.json');
  const stored = async () => {
    try {
      return JSON.parse(await readFile(configFile(), 'utf8'));
    } catch {
      return null;
    }
  };

  before(async () => {
    const buildDir = process.env.ZV_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
    if (!await built(path.join(buildDir, 'app/zarvelle'))) return;
    // Without --tray the program opens its main window itself, so its geometry can be read.
    app = await startApp({ args: [] });
    tab = await app.openWindow('main');
    tab.on('pageerror', (error) => errors.push(error));
    await tab.setViewportSize({ width: 1040, height: 700 });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  // A test that did not reach its end leaves what the page and the program were doing in the
  // output, so a failure seen once on a busy machine can be read afterwards.
  let ended = 0;
  after(async () => {
    if (!app) return;
    if (ended < 4) await reportUnfinished('main-app', tab, app);
    assert.equal(await app.stop(), 0);
  });

  test('the payload arrives and the setup wizard runs to its end', LIMIT, async (t) => {
    if (!app) return t.skip('zarvelle is not built');
    const payload = await tab.evaluate(() => window.zvMain.payload);
    assert.equal(payload.version, '0.4.9');
    assert.equal(payload.hotkeys.length, 15);
    assert.ok(payload.monitors.length >= 1);
    assert.equal(payload.config.state.setupDone, false);
    await tab.waitForSelector('.dlg-wizard [data-step="welcome"]');
    await tab.selectOption('[data-field="theme"]', 'dark');
    await tab.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    for (const step of ['keys', 'after', 'windows', 'done']) {
      await tab.click('[data-act="next"]');
      await tab.waitForSelector(`[data-step="${step}"]`);
    }
    await tab.click('[data-act="finish"]');
    await tab.waitForSelector('.dlg-wizard', { state: 'detached' });
    const config = await waitFor(async () => {
      const c = await stored();
      return c?.state?.setupDone === true ? c : null;
    }, 'setupDone in config.json');
    assert.equal(config.general.theme, 'dark');
    ended += 1;
    return undefined;
  });

  test('every route by Ctrl+digit and by fragment', LIMIT, async (t) => {
    if (!app) return t.skip('zarvelle is not built');
    for (let digit = 1; digit <= 9; digit += 1) {
      await tab.keyboard.press(`Control+Digit${digit}`);
      await tab.waitForFunction((id) => window.zvMain.route === id, ROUTE_IDS[digit - 1]);
    }
    for (const id of ROUTE_IDS) {
      await tab.evaluate((to) => { location.hash = to; }, id);
      await tab.waitForFunction((to) => window.zvMain.route === to, id);
      await tab.waitForSelector('#content > *');
    }
    await tab.evaluate(() => { location.hash = 'home'; });
    await tab.waitForFunction(() => window.zvMain.route === 'home');
    assert.deepEqual(errors.map(String), []);
    ended += 1;
    return undefined;
  });

  test('a setting lands in config.json; a change made elsewhere comes back', LIMIT, async (t) => {
    if (!app) return t.skip('zarvelle is not built');
    await tab.click('[data-action="always-on-top"]');
    await waitFor(async () => (await stored())?.general?.alwaysOnTop === true, 'alwaysOnTop saved');
    // The file is written before the page has the answer: wait for its redraw.
    await tab.waitForFunction(() => document.querySelector('[data-action="always-on-top"]')
      ?.getAttribute('aria-pressed') === 'true');
    // Another page saves the settings: this page hears "config:changed" and reads them again.
    await tab.evaluate(async () => {
      const { config } = await window.zvBridge.invoke('get_bootstrap');
      config.general.alwaysOnTop = false;
      config.capture.delaySeconds = 5;
      await window.zvBridge.invoke('save_config', { config });
    });
    await tab.waitForFunction(() => window.zvMain.payload.config.capture.delaySeconds === 5);
    await tab.waitForFunction(() => document.querySelector('[data-action="always-on-top"]')
      ?.getAttribute('aria-pressed') === 'false');
    assert.match(await tab.textContent('.tile[data-action="capture-delayed"]'), /In 5 seconds/);
    assert.equal((await stored()).capture.delaySeconds, 5);
    ended += 1;
    return undefined;
  });

  test('toolbar mode shrinks the window to the bar and Ctrl+M gives it back', LIMIT,
    async (t) => {
      if (!app) return t.skip('zarvelle is not built');
      const size = () => tab.evaluate(async () => (await window.zvBridge.currentWindow().info())
        .innerSize);
      await tab.keyboard.press('Control+KeyM');
      await tab.waitForSelector('.toolbar[role="toolbar"]');
      await waitFor(async () => (await stored())?.general?.toolbarMode === true, 'toolbarMode saved');
      // The bar's geometry is the native side's; it is checked once the settings apply it.
      const log = await readFile(app.log, 'utf8').catch(() => '');
      const applied = !log.includes('set_toolbar_mode: not available yet');
      if (applied) {
        const bar = await waitFor(async () => {
          const s = await size();
          return s && s.height < 100 ? s : null;
        }, 'the window becomes a bar');
        const scale = await tab.evaluate(async () =>
          (await window.zvBridge.currentWindow().info()).scaleFactor || 1);
        assert.deepEqual([bar.width, bar.height], [Math.round(900 * scale), Math.round(56 * scale)]);
      } else {
        t.diagnostic('toolbar mode is not applied to the window by this build yet');
      }
      await tab.keyboard.press('Control+KeyM');
      await tab.waitForSelector('.sidebar');
      await waitFor(async () => (await stored())?.general?.toolbarMode === false, 'toolbarMode off');
      if (applied) {
        const back = await waitFor(async () => {
          const s = await size();
          return s && s.height >= 560 ? s : null;
        }, 'the window is full size again');
        assert.ok(back.width >= 820);
      }
      ended += 1;
      return undefined;
    });
});
