// The shared page modules that no page of this build shows by itself yet, in Chromium on the main
// page of a scripted native side: background removal from consent through the download with its
// progress to the result and its actions, a cancelled run, and printing one image.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startBrowser, waitFor } from './harness.mjs';
import { openMain, startScriptedHost } from './main-host.mjs';

const LIMIT = { timeout: 60_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const shots = path.join(buildDir, 'screenshots', 'modules');

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAEgQH/1VPzZQAAAABJRU5ErkJggg==';

describe('shared modules on a scripted native side', () => {
  let browser;
  const hosts = [];

  before(async () => {
    browser = await startBrowser();
    await mkdir(shots, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    for (const h of hosts) await h.stop();
  });

  const open = async (commands) => {
    const h = await startScriptedHost({ configure: (c) => { c.state.setupDone = true; }, commands });
    hosts.push(h);
    const tab = await openMain(browser.context, h);
    return { h, tab };
  };

  // Starts a removal in the page; resolves in the test once the page's promise settles.
  const start = (tab, width = 1, height = 1) => tab.evaluate(([png, w, hgt]) => {
    window.removal = import('/main/modules/matting.js').then(async (m) => {
      const core = await import('/core/index.js');
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      return m.removeBackground(bytes, w, hgt, { commands: core.commands, listen: core.listen,
        tr: core.tr, toast: core.toast, images: core.images });
    });
  }, [PNG, width, height]);

  test('background removal: consent, progress, cut-out, result actions', LIMIT, async () => {
    let releaseInstall;
    const { h, tab } = await open({
      matting_status: () => ({ installed: false, diskBytes: 0, downloadBytes: 29_600_000 }),
      matting_install: () => new Promise((resolve) => { releaseInstall = resolve; }),
      capture_pin: () => null,
    });
    // The cut-out's body is a PNG, which the scripted table does not read: answered here.
    const cutouts = [];
    await tab.route('**/ipc/matting_cutout', async (route) => {
      cutouts.push(route.request().postDataBuffer());
      await route.fulfill({ status: 200, headers: { 'content-type': 'application/json',
        'x-zv-answer': 'json' }, body: '41' });
    });
    await start(tab);
    await tab.waitForSelector('.mat-consent');
    assert.match(await tab.textContent('.mat-consent'), /downloads the AI components \(30 MB\)/);
    assert.equal(await tab.textContent('.mat-consent [data-mat="ok"]'), 'Download (30 MB)');
    await tab.click('.mat-consent [data-mat="ok"]');
    await tab.waitForSelector('.mat-download');
    h.emit('matting:progress', { done: 12_345_678, total: 29_600_000 });
    await tab.waitForFunction(() => document.querySelector('.mat-progress')?.textContent
      === '41% · 12.3 / 29.6 MB');
    await tab.screenshot({ path: path.join(shots, 'matting-download.png') });
    releaseInstall(null);
    await tab.waitForSelector('.mat-result-dlg');
    assert.equal(cutouts.length, 1);
    assert.equal(cutouts[0].toString('base64'), PNG);
    assert.match(await tab.getAttribute('.mat-result', 'src'), /\/zv\/capture\/41\.png$/);
    await tab.click('[data-mat="pin"]');
    await waitFor(() => h.callsOf('capture_pin').length > 0, 'the pin command');
    assert.equal(await tab.evaluate(() => window.removal), 41);
    assert.deepEqual(h.callsOf('capture_pin'), [{ id: 41 }]);
    await tab.screenshot({ path: path.join(shots, 'matting-result.png') });
    await tab.click('[data-mat="close"]');
    await tab.waitForSelector('.mat-result-dlg', { state: 'detached' });
  });

  test('background removal: too large, a cancelled run, failures with their fallback', LIMIT,
    async () => {
      const { h, tab } = await open({
        matting_status: () => ({ installed: true, diskBytes: 1, downloadBytes: 0 }),
        matting_cutout_cancel: () => null,
      });
      let answer = 'matting.cancelled';
      await tab.route('**/ipc/matting_cutout', async (route) => {
        await route.fulfill({ status: 200, headers: { 'content-type': 'application/json',
          'x-zv-answer': 'error' }, body: JSON.stringify(answer) });
      });
      const toastOf = async () => {
        await tab.waitForSelector('.zv-toast:not([hidden])');
        const text = await tab.textContent('.zv-toast');
        await tab.evaluate(() => { document.querySelector('.zv-toast').hidden = true; });
        return text;
      };
      await start(tab, 10_000, 6_001);
      assert.equal(await toastOf(), 'The image is too large to process.');
      assert.equal(h.callsOf('matting_status').length, 0);
      const cases = [['matting.cancelled', 'Background removal cancelled'],
        ['database locked', 'Background removal failed. Please try again.']];
      for ([answer] of cases) {
        await start(tab);
        const want = cases.find(([a]) => a === answer)[1];
        assert.equal(await toastOf(), want);
        assert.equal(await tab.evaluate(() => window.removal), null);
      }
    });

  test('print: only the print image, decoded before the dialog, removed after', LIMIT, async () => {
    const { tab } = await open({});
    const seen = await tab.evaluate(async (png) => {
      const { printImage } = await import('/main/modules/print.js');
      let at = null;
      await printImage(`data:image/png;base64,${png}`, () => {
        const img = document.querySelector('.zv-print-image');
        at = { complete: img.complete, width: img.naturalWidth,
          sheet: !!document.getElementById('zv-print-style')?.sheet };
      });
      return { at, left: document.querySelectorAll('.zv-print-image').length };
    }, PNG);
    assert.deepEqual(seen, { at: { complete: true, width: 1, sheet: true }, left: 0 });
  });
});
