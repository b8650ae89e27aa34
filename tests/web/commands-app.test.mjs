// The command contract on the real program: a command of a part not built yet answers
// "error.notAvailable" instead of "command … not found", and the page shows that text as a toast
// when the user started it, not for the state reads the page makes on its own.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp } from './harness.mjs';

const LIMIT = { timeout: 90_000 };
const en = JSON.parse(readFileSync(new URL('../../zv-core/locales/en.json', import.meta.url), 'utf8'));

describe('page commands on the real program', () => {
  let app;
  let tab;
  let home;

  before(async () => {
    // A user past the setup wizard, so that nothing covers the page.
    home = await mkdtemp(path.join(tmpdir(), 'zv-commands-home-'));
    const folder = path.join(home, 'config', 'com.orrindale.zarvelle');
    await mkdir(folder, { recursive: true });
    await writeFile(path.join(folder, 'config.json'),
      JSON.stringify({ version: 1, state: { firstRunDone: true, setupDone: true } }));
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

  const NOT_AVAILABLE = en['error.notAvailable'];
  // Every toast text the page showed since it opened.
  const toasts = () => tab.evaluate(() => window.shownToasts);

  const invoke = (name, args) => tab.evaluate(([n, a]) => window.zvBridge.invoke(n, a).then(
    (value) => ({ value }), (error) => ({ error })), [name, args]);

  test('a listed command answers the key; a name nobody answers stays "not found"', LIMIT,
    async () => {
      const answers = await tab.evaluate(async () => {
        const answer = (name) => window.zvBridge.invoke(name, {}).then(
          (value) => ({ value }), (error) => ({ error }));
        return [await answer('update_check_now'), await answer('made_up_command')];
      });
      assert.deepEqual(answers, [{ error: 'error.notAvailable' },
        { error: 'command made_up_command not found' }]);
    });

  test('the user\'s action shows the not-available toast; the page\'s own reads do not', LIMIT,
    async () => {
      // Loading read the interval and update states, both of parts not built yet: no toast.
      assert.ok(!(await toasts()).includes(`error: ${NOT_AVAILABLE}`), String(await toasts()));
      await tab.evaluate(() => { location.hash = 'about'; });
      await tab.waitForFunction(() => window.zvMain.route === 'about');
      await tab.waitForSelector('[data-action="update-check"]');
      // The section's own failure text comes first and is covered by the not-available one.
      await tab.click('[data-action="update-check"]');
      await tab.waitForFunction((text) => document.querySelector('.zv-toast')?.textContent === text,
        NOT_AVAILABLE);
      assert.equal((await toasts()).at(-1), `error: ${NOT_AVAILABLE}`);
      if (process.env.ZV_SCREENSHOT_DIR) {
        await tab.screenshot({ path: path.join(process.env.ZV_SCREENSHOT_DIR, 'not-available.png') });
      }
    });
});
