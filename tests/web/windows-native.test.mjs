// The main window's toolbar bar against the real program: turning "toolbarMode" on through
// save_config shrinks the window to the 900 x 56 bar at the top centre of the work area, the
// toolbar menu grows and shrinks it, and turning the setting off brings the normal window back.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 120_000 };

describe('main window toolbar mode', () => {
  let app;
  let main;
  const info = () => main.evaluate(() => zvBridge.getWindow('main').then((w) => w.info()));
  const geometry = async () => {
    const w = await info();
    return { x: w.position.x, y: w.position.y, width: w.innerSize.width,
      height: w.innerSize.height };
  };
  const setToolbarMode = (on) => main.evaluate(async (value) => {
    const boot = await zvBridge.invoke('get_bootstrap');
    boot.config.general.toolbarMode = value;
    await zvBridge.invoke('save_config', { config: boot.config });
  }, on);

  before(async () => {
    // Started without "--tray", the program opens its main window itself.
    app = await startApp({ args: [] });
    main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge);
  });

  after(async () => {
    assert.equal(await app?.stop(), 0);
  });

  test('the bar, its menu and the way back', LIMIT, async () => {
    const normal = await geometry();
    assert.deepEqual({ width: normal.width, height: normal.height }, { width: 1040, height: 700 });
    assert.equal((await info()).decorations, true);

    await setToolbarMode(true);
    await waitFor(async () => (await geometry()).height === 56, 'the bar');
    assert.deepEqual(await geometry(), { x: 510, y: 12, width: 900, height: 56 });
    const bar = await info();
    assert.equal(bar.decorations, false);
    assert.equal(bar.resizable, false);

    // Near the top the menu opens downward; the bar only grows.
    assert.equal(await main.evaluate(() => zvBridge.invoke('toolbar_menu', { open: true })), false);
    assert.deepEqual(await geometry(), { x: 510, y: 12, width: 900, height: 244 });
    assert.equal(await main.evaluate(() => zvBridge.invoke('toolbar_menu', { open: false })), false);
    assert.deepEqual(await geometry(), { x: 510, y: 12, width: 900, height: 56 });
    const refused = await main.evaluate(() => zvBridge.invoke('toolbar_menu', {})
      .then(() => 'answered', (error) => error));
    assert.equal(refused,
      'invalid args `open` for command `toolbar_menu`: command toolbar_menu missing required key open');

    await setToolbarMode(false);
    await waitFor(async () => (await geometry()).height === 700, 'the normal window');
    assert.deepEqual(await geometry(), normal);
    assert.equal((await info()).decorations, true);
    // Outside toolbar mode the menu command changes nothing.
    assert.equal(await main.evaluate(() => zvBridge.invoke('toolbar_menu', { open: true })), false);
    assert.deepEqual(await geometry(), normal);
  });
});
