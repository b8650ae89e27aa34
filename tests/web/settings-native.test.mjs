// The settings sections against the real program on the simulated desktop: closing the first-run
// wizard stores "setupDone" through save_config, a switch and a recorded hotkey land in
// "config.json", a change saved past the page's store comes back to it after "config:changed",
// and colours added in the colours view are kept by the program and read back by a fresh page.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 90_000 };
const APP_ID = 'com.orrindale.zarvelle';

describe('settings sections against the running program', () => {
  let app;
  let tab;
  const configFile = () => path.join(app.home, 'config', APP_ID, 'config.json');
  const program = {
    config: async () => JSON.parse(await readFile(configFile(), 'utf8')),
    // A command sent through the page's bridge, past its settings store.
    invoke: (command, args) => tab.evaluate(async ([name, given]) =>
      (await import('/bridge.js')).invoke(name, given), [command, args]),
  };

  before(async () => {
    app = await startApp();
    tab = await app.openWindow('main');
    tab.errors = [];
    tab.on('pageerror', (error) => tab.errors.push(error));
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  after(async () => {
    await app?.stop();
  });

  test('the first-run wizard, once closed, stays done in config.json', LIMIT, async () => {
    assert.equal((await program.config()).state.setupDone, false);
    await tab.waitForSelector('[aria-modal="true"]');
    await tab.keyboard.press('Escape');
    await waitFor(async () => (await program.config()).state.setupDone === true,
      'setupDone saved by the page');
    await tab.waitForSelector('[aria-modal="true"]', { state: 'detached' });
  });

  test('a switch lands in config.json; a change saved elsewhere comes back', LIMIT, async () => {
    await tab.evaluate(() => { location.hash = '#capture'; });
    await tab.waitForSelector('[data-section="capture"]');
    const before = (await program.config()).capture.showCrosshair;
    const toggle = '[data-action="toggle:capture.showCrosshair"]';
    assert.equal(await tab.getAttribute(toggle, 'aria-checked'), String(before));
    await tab.click(toggle);
    await waitFor(async () => (await program.config()).capture.showCrosshair === !before,
      'the switch saved to config.json');
    await tab.waitForSelector(`${toggle}[aria-checked="${!before}"]`);

    // The whole document saved past the page's store, with a different delay: the page learns
    // of it only from "config:changed".
    const payload = await program.invoke('get_bootstrap', {});
    const config = { ...payload.config, capture: { ...payload.config.capture, delaySeconds: 10 } };
    await program.invoke('save_config', { config });
    await tab.waitForFunction(() =>
      document.querySelector('select[data-field="capture.delaySeconds"]')?.value === '10');
    assert.equal((await program.config()).capture.delaySeconds, 10);
    assert.equal((await program.config()).capture.showCrosshair, !before, 'the earlier change kept');
  });

  test('a recorded hotkey lands in config.json and is registered', LIMIT, async () => {
    await tab.evaluate(() => { location.hash = '#hotkeys'; });
    await tab.waitForSelector('[data-section="hotkeys"]');
    const button = '[data-action="hotkey-record"][data-value="pinLast"]';
    await tab.click(button);
    await tab.waitForSelector(`${button}:has-text("Press keys…")`);
    await tab.keyboard.press('Control+Alt+KeyJ');
    await waitFor(async () => (await program.config()).hotkeys.pinLast === 'Ctrl+Alt+J',
      'the hotkey saved to config.json');
    await tab.waitForSelector(`${button} .zv-kbd:has-text("J")`);
    const payload = await program.invoke('get_bootstrap', {});
    const row = payload.hotkeys.find((h) => h.action === 'pinLast');
    assert.deepEqual(row, { action: 'pinLast', binding: 'Ctrl+Alt+J', status: { state: 'registered' } });
    assert.deepEqual(tab.errors.map(String), []);
  });

  test('a colour added in the colours view is kept by the program, newest first', LIMIT,
    async () => {
      await tab.evaluate(() => { location.hash = '#colors'; });
      await tab.waitForSelector('[data-section="colors"]');
      for (const [typed, hex] of [['#111111', '#111111'], ['rgb(59 130 246 / 50%)', '#3B82F6']]) {
        await tab.fill('[data-field="colors-add"]', typed);
        await tab.press('[data-field="colors-add"]', 'Enter');
        await tab.waitForSelector(`.zv-color-item[data-hex="${hex}"]`);
      }
      await waitFor(async () => (await program.config()).state.colors?.join() === '#3B82F6,#111111',
        'the saved colours in config.json');
      // A fresh page reads them back from the program.
      await tab.reload();
      await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
      await tab.evaluate(() => { location.hash = '#colors'; });
      await tab.waitForSelector('[data-section="colors"]');
      assert.deepEqual(await tab.locator('.zv-color-item').evaluateAll((items) =>
        items.map((i) => i.dataset.hex)), ['#3B82F6', '#111111']);
      assert.deepEqual(tab.errors.map(String), []);
    });
});
