// The capture section's clean-desktop card against the real program, the user's road: the card
// reads the program's clean_status, "Hide icons now" hides the icons of the desktop (the
// simulated one, whose state the program keeps in a file of its data folder) and the card and
// the status follow; a second press shows them again. A screenshot of the card goes to the build
// folder.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 90_000 };
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');

// Waits for what the program does; the bound only ends a wait that would never end.
const until = (fn, what) => waitFor(fn, what, { limitMs: 60_000 });

describe('clean desktop on the real program', () => {
  let app;
  let tab;
  let home;
  const desk = () => path.join(home, 'data', 'com.orrindale.zarvelle', 'clean-desktop-sim.json');
  const iconsVisible = async () => JSON.parse(await readFile(desk(), 'utf8')).iconsVisible;
  const status = () => tab.evaluate(() => zvBridge.invoke('clean_status'));
  const iconsButton = () => tab.locator('[data-action="clean-icons"]');

  before(async () => {
    home = await mkdtemp(path.join(tmpdir(), 'zv-clean-home-'));
    await mkdir(path.join(home, 'config', 'com.orrindale.zarvelle'), { recursive: true });
    await writeFile(path.join(home, 'config', 'com.orrindale.zarvelle', 'config.json'),
      JSON.stringify({ state: { setupDone: true, firstRunDone: true } }));
    app = await startApp({ home });
    tab = await app.openWindow('main');
    await tab.setViewportSize({ width: 1040, height: 900 });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  after(async () => {
    if (app) assert.equal(await app.stop(), 0);
    if (home) await rm(home, { recursive: true, force: true });
  });

  // The simulated desktop starts quiet: it shows no notification.
  test('"Hide icons now" hides the desktop icons by hand and shows them again', LIMIT, async () => {
    assert.deepEqual(await status(),
      { iconsHidden: false, notifications: 'quiet', wallpaperSupported: true });
    await tab.evaluate(() => { location.hash = '#capture'; });
    await tab.waitForSelector('[data-section="capture"]');
    assert.equal((await iconsButton().textContent()).trim(), 'Hide icons now');
    assert.equal(await iconsVisible(), true);

    await iconsButton().click();
    await until(async () => (await iconsVisible()) === false, 'the icons hidden');
    await until(async () => (await tab.textContent('.zv-toast'))?.includes('Desktop icons hidden'),
      'the toast');
    assert.equal((await status()).iconsHidden, true);
    await until(async () => (await iconsButton().textContent()).trim() === 'Desktop icons shown',
      'the card following');
    // For a look: the card as it is on the screen (a redraw may replace its element meanwhile).
    const card = tab.locator('.zv-card', { has: iconsButton() });
    await until(async () => {
      const box = await card.boundingBox().catch(() => null);
      if (!box) return false;
      await tab.screenshot({ path: path.join(buildDir, 'clean-card.png'), clip: box });
      return true;
    }, 'the card on the screen');

    await iconsButton().click();
    await until(async () => (await iconsVisible()) === true, 'the icons shown again');
    assert.equal((await status()).iconsHidden, false);
  });
});
