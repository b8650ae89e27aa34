// The history view against the real program on a seeded library of 1,204 captures (see
// tests/zv-history/history_seed.cpp): the paged fetch of 1,200, the day headings, the search,
// the detail panel with the stored text laid over the image, the comparison of the fixture
// pairs, a collection made from picked captures and exported as PDF and as a web page, a bulk
// PDF export, a bulk delete, and a QR code from the generator previewed and saved by the program.
// The file dialogs answer with paths in the private home; the written files are checked with
// pdfinfo, unzip and zbarimg.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { access, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { PAGE_WAIT_LIMIT, reportUnfinished, startApp, waitFor } from './harness.mjs';

const run = promisify(execFile);
// Above the page waits' own bound (PAGE_WAIT_LIMIT), so a wait that fails says which it was.
const LIMIT = { timeout: 300_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const shots = path.join(buildDir, 'screenshots', 'history');
const SEEDED = 1200;

const card = (title) => `.history-card-body[title="${title}"]`;

async function tool(name) {
  try {
    await run('sh', ['-c', `command -v ${name}`]);
  } catch {
    throw new Error(`${name} is missing: scripts/setup installs it (scripts/apt-packages.txt)`);
  }
}

describe('history view on the real program', () => {
  let app;
  let tab;
  let home;
  let out;
  const dialogAnswers = [];
  const listQueries = [];

  before(async () => {
    await tool('pdfinfo');
    await tool('unzip');
    await access(path.join(buildDir, 'tests/zv-history/history_seed'));
    home = await mkdtemp(path.join(tmpdir(), 'zv-history-home-'));
    out = path.join(home, 'out');
    await mkdir(out, { recursive: true });
    const config = path.join(home, 'config', 'com.orrindale.zarvelle');
    await mkdir(config, { recursive: true });
    await writeFile(path.join(config, 'config.json'),
      JSON.stringify({ version: 1, state: { firstRunDone: true, setupDone: true } }));
    const library = path.join(home, 'data', 'com.orrindale.zarvelle', 'library');
    await mkdir(path.dirname(library), { recursive: true });
    const { stdout } = await run(path.join(buildDir, 'tests/zv-history/history_seed'),
      [library, String(SEEDED)]);
    assert.equal(stdout.trim(), String(SEEDED + 4));
    await mkdir(shots, { recursive: true });
    app = await startApp({ home, args: [] });
    tab = await app.openWindow('main', '/index.html');
    await tab.setViewportSize({ width: 1280, height: 860 });
    // The desktop's file dialogs are not there without a display: the test answers them.
    await tab.route('**/shell/dialog', async (route) => {
      const args = JSON.parse(route.request().postData() ?? '{}');
      const answer = args.kind === 'message' ? true : dialogAnswers.shift() ?? null;
      await route.fulfill({ status: 200, headers: { 'content-type': 'application/json',
        'x-zv-answer': 'json' }, body: JSON.stringify(answer) });
    });
    tab.on('request', (request) => {
      if (request.url().endsWith('/ipc/history_list')) {
        listQueries.push(JSON.parse(request.postData()).query);
      }
    });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await tab.evaluate(() => window.zvMain.navigate('history'));
    await tab.waitForSelector('.history-card');
  });

  // A test counts once it reaches its end; the page's state and the program's log are written
  // out when the first one fails, as the page then stands, or at the end when one never ended.
  let ended = 0;
  let reported = false;
  const report = async () => {
    if (reported || !app) return;
    reported = true;
    await reportUnfinished('history-app', tab, app);
  };
  const step = (name, options, body) => test(name, options, async (t) => {
    try {
      await body(t);
    } catch (error) {
      await report();
      throw error;
    }
    ended += 1;
  });
  after(async () => {
    if (ended < 6) await report();
    if (app) assert.equal(await app.stop(), 0);
    if (home) await rm(home, { recursive: true, force: true });
  });

  const toast = async (pattern) => {
    await tab.waitForFunction((source) => new RegExp(source).test(
      document.querySelector('.zv-toast:not([hidden])')?.textContent ?? ''), pattern.source);
    return tab.textContent('.zv-toast');
  };
  const cards = () => tab.locator('.history-card').count();
  const settle = () => tab.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));

  step('1,200 captures arrive as pages of 500, 500 and 200, grouped by day', LIMIT, async () => {
    assert.equal(await cards(), 120);
    for (let i = 0; i < 9; i += 1) {
      await tab.click('[data-action="hist-more"]');
      await settle();
    }
    await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 1200);
    assert.deepEqual(listQueries.slice(-3).map((q) => [q.offset, q.limit]),
      [[0, 500], [500, 500], [1000, 200]]);
    const headings = await tab.$$eval('.history-day-title', (els) => els.map((e) => e.textContent));
    assert.equal(headings[0], 'Today');
    assert.equal(headings[1], 'Yesterday');
    assert.match(headings.at(-1), /\b20\d\d\b/);
    assert.doesNotMatch(headings[2], /\b20\d\d\b/);
    // Titles holding markup are shown as text.
    assert.equal(await tab.locator('.history-card-body[title="<b>Window 1190</b>"]').count(), 1);
    assert.equal(await tab.locator('.history-list b').count(), 0);
    await tab.screenshot({ path: path.join(shots, 'app-list.png') });
  });

  step('search, the detail panel and its stored text over the image', LIMIT, async () => {
    await tab.fill('[data-field="history-search"]', 'invoice');
    await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 1);
    assert.equal(listQueries.at(-1).text, 'invoice');
    await tab.click(card('Invoice notes'));
    await tab.waitForSelector('.history-detail .ocr-text');
    assert.equal(await tab.inputValue('.ocr-text'), 'Invoice 2024-117\nTotal 42.00 <script>');
    assert.equal(await tab.getAttribute('.word-layer', 'data-words'), '5');
    const word = await tab.$eval('.word-layer .word', (el) => [el.textContent, el.style.left,
      el.style.width]);
    assert.deepEqual(word, ['Invoice ', '4.167%', '29.167%']);
    assert.equal(await tab.inputValue('[data-field="hist-tags"]'), 'invoice q3');
    assert.match(await tab.textContent('.detail-facts'), /240 × 80/);
    await tab.screenshot({ path: path.join(shots, 'app-detail.png') });
    await tab.fill('[data-field="hist-tags"]', 'invoice q3 paid');
    await tab.press('[data-field="hist-tags"]', 'Tab');
    await toast(/Saved/);
    await tab.fill('[data-field="history-search"]', 'paid');
    await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 1);
    await tab.fill('[data-field="history-search"]', '');
    await tab.waitForFunction(() => document.querySelectorAll('.history-card').length > 100);
    await tab.click('[data-action="hist-close"]');
  });

  step('a double-click on a card, or on the panel\'s picture, shows the capture in the viewer',
    LIMIT, async () => {
      const viewed = () => tab.evaluate(async () => {
        const w = await zvBridge.getWindow('viewer');
        const state = await zvBridge.invoke('viewer_state');
        return w && state ? state : null;
      });
      await tab.fill('[data-field="history-search"]', 'invoice');
      await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 1);
      // The clicks held down a while: the page takes the second one well after the first, as a
      // busy page does.
      await tab.dblclick(card('Invoice notes'), { delay: 300 });
      // Asked from here: Playwright's waitForFunction takes the promise an async check gives for
      // a yes at once.
      const state = await waitFor(viewed, 'the viewer showing a picture',
        { limitMs: PAGE_WAIT_LIMIT });
      assert.ok(state, 'the viewer shows a picture');
      assert.match(state.path, /[\\/]library[\\/]/);
      assert.doesNotMatch(state.name, /\.thumb\.png$/);
      // The card stays selected: its panel's picture, the same capture.
      await tab.waitForSelector('.history-detail .detail-image-box');
      let asked = 0;
      const count = (request) => { if (request.url().endsWith('/ipc/history_view')) asked += 1; };
      tab.on('request', count);
      const answered = tab.waitForResponse((response) => response.url().endsWith('/ipc/history_view'));
      await tab.dblclick('.history-detail .detail-image-box');
      await answered;
      assert.equal((await viewed())?.path, state.path);
      tab.off('request', count);
      assert.equal(asked, 1, 'the picture asked for the viewer once');
      await tab.fill('[data-field="history-search"]', '');
      await tab.waitForFunction(() => document.querySelectorAll('.history-card').length > 100);
      if (await tab.locator('[data-action="hist-close"]').count()) {
        await tab.click('[data-action="hist-close"]');
      }
    });

  step('compare: the changed areas of the fixture pair, and a pair of different sizes', LIMIT,
    async () => {
      await tab.click(card('Compare after'), { modifiers: ['Control'] });
      await tab.click(card('Compare before'), { modifiers: ['Control'] });
      assert.equal(await tab.locator('.history-detail').count(), 0);
      await tab.click('[data-action="bulk-compare"]');
      await tab.waitForSelector('.dlg-compare .cmp-frame');
      assert.equal(await tab.locator('.cmp-note').count(), 0);
      await tab.screenshot({ path: path.join(shots, 'app-compare-slider.png') });
      await tab.click('[data-cmp-mode="diff"]');
      await tab.waitForSelector('.cmp-diff[data-areas]');
      assert.deepEqual(JSON.parse(await tab.getAttribute('.cmp-diff', 'data-areas')),
        [[16, 16, 32, 32], [112, 48, 32, 32]]);
      assert.equal(await tab.textContent('.cmp-status'), '13% changed · 2 changed areas');
      // The drawing: changed pixels red, unchanged ones the newer picture in grey on white.
      const [inside, outside] = await tab.$eval('.cmp-diff', (c) => {
        const g = c.getContext('2d');
        return [[...g.getImageData(30, 30, 1, 1).data], [...g.getImageData(80, 90, 1, 1).data]];
      });
      assert.deepEqual(inside, [0xEF, 0x44, 0x44, 255]);
      assert.deepEqual(outside, [255, 255, 255, 255]);
      await tab.screenshot({ path: path.join(shots, 'app-compare-diff.png') });
      await tab.keyboard.press('Escape');
      await tab.waitForSelector('.dlg-compare', { state: 'detached' });
      await tab.click('[data-action="hist-clear-pick"]');
      await tab.click(card('Compare wider'), { modifiers: ['Control'] });
      await tab.click(card('Compare before'), { modifiers: ['Control'] });
      await tab.click('[data-action="bulk-compare"]');
      await tab.waitForSelector('.cmp-note');
      assert.equal(await tab.textContent('.cmp-note'),
        'Sizes differ: compared from the top-left corner (160×100 → 200×140)');
      await tab.click('[data-cmp-mode="diff"]');
      await tab.waitForSelector('.cmp-diff[data-areas]');
      assert.equal(await tab.textContent('.cmp-status'), 'The two captures are identical');
      await tab.click('[data-cmp="close"]');
      await tab.click('[data-action="hist-clear-pick"]');
    });

  step('a collection from picked captures, exported as PDF and as a web page', LIMIT,
    async () => {
      await tab.click(card('Compare after'), { modifiers: ['Control'] });
      await tab.click(card('Compare before'), { modifiers: ['Control'] });
      await tab.click('[data-action="coll-new"]');
      await tab.fill('.dlg-name input', 'a/b:c');
      await tab.keyboard.press('Enter');
      await tab.waitForSelector('.collection-bar');
      await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 2);
      assert.match(await tab.textContent('.collection-bar'), /a\/b:c\s*2 captures/);
      await tab.screenshot({ path: path.join(shots, 'app-collection.png') });
      const pdf = path.join(out, 'a_b_c.pdf');
      dialogAnswers.push(pdf);
      await tab.click('[data-action="coll-export"]');
      await tab.click('.dlg-choice .choice >> nth=0');
      assert.equal(await toast(/Exported: a_b_c.pdf/), 'Exported: a_b_c.pdf');
      const { stdout: info } = await run('pdfinfo', [pdf]);
      assert.match(info, /Pages:\s+2\b/);
      const zip = path.join(out, 'a_b_c_web.zip');
      dialogAnswers.push(zip);
      await tab.click('[data-action="coll-export"]');
      await tab.click('.dlg-choice .choice >> nth=2');
      assert.equal(await toast(/Exported: a_b_c_web/), 'Exported: a_b_c_web.zip');
      const { stdout: listing } = await run('unzip', ['-l', zip]);
      assert.match(listing, /index\.html/);
      assert.equal((listing.match(/\.png\b/g) ?? []).length >= 2, true, listing);
      await tab.selectOption('[data-field="hist-collection"]', '');
      await tab.waitForFunction(() => document.querySelectorAll('.history-card').length > 100);
    });

  step('bulk PDF export and bulk delete', LIMIT, async () => {
    await tab.click(card('Compare wider'), { modifiers: ['Control'] });
    await tab.click(card('Invoice notes'), { modifiers: ['Control'] });
    const pdf = path.join(out, 'picked.pdf');
    dialogAnswers.push(pdf);
    await tab.click('[data-action="bulk-pdf"]');
    assert.equal(await toast(/PDF saved/), 'PDF saved');
    const { stdout: info } = await run('pdfinfo', [pdf]);
    assert.match(info, /Pages:\s+2\b/);
    const before = await cards();
    await tab.click('[data-action="bulk-delete"]');
    assert.equal(await tab.textContent('.dlg-confirm .dlg-title'),
      'Delete 2 captures from history?');
    await tab.click('.dlg-confirm .btn.danger');
    await toast(/Deleted from history/);
    await tab.waitForSelector(card('Invoice notes'), { state: 'detached' });
    assert.equal(await cards(), Math.min(before, SEEDED + 4 - 2));
    assert.equal(await tab.locator(card('Compare wider')).count(), 0);
    assert.equal(await tab.locator('.bulk-bar').count(), 0);
  });

  step('the QR generator previews and saves a code the program made', LIMIT, async () => {
    await tool('zbarimg');
    await tab.evaluate(() => window.zvMain.navigate('home'));
    await tab.evaluate(() => { location.hash = 'qr'; });
    await tab.waitForSelector('.dlg-qr');
    await tab.click('[data-qt="text"]');
    await tab.fill('[data-qf="text"]', 'Zarvelle page test: QR');
    await tab.waitForFunction(() => /^Version \d+ · (\d+)×\1 modules · \d+ px · 22 bytes$/
      .test(document.querySelector('.qr-meta')?.textContent ?? ''));
    const png = path.join(out, 'code.png');
    dialogAnswers.push(png);
    await tab.keyboard.press('Control+s');
    assert.equal(await toast(/^Saved /), 'Saved code.png');
    const { stdout } = await run('zbarimg', ['--raw', '-q', png]);
    assert.equal(stdout.trim(), 'Zarvelle page test: QR');
    await tab.keyboard.press('Escape');
    await tab.waitForSelector('.dlg-qr', { state: 'detached' });
  });
});
