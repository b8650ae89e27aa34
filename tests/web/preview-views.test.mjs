// The preview card's other views in Chromium against the real program: a failed capture's card
// retries the same capture mode; a recording's card with its head, trimming and file actions; a
// text capture's card with its views, edits, copies and chips. The recording and recognition
// commands are answered by the test (with outside texts full of markup, which must stay text);
// everything else goes to the program. Screenshots of both cards in both themes go to the
// build folder.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startApp, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');

const LIMIT = { timeout: 120_000 };
const CARD = { width: 360, height: 268 };
const HOSTILE = '<img src=x onerror="window.pwned=1">';
// A 1x1 PNG for the pictures the test answers itself.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAE'
  + 'gQH/1VPzZQAAAABJRU5ErkJggg==', 'base64');

// Answers the named commands from `answers` (a value, or a function of the arguments) and records
// their calls; every other request reaches the program.
async function answerCommands(tab, answers) {
  const calls = [];
  await tab.route(/\/ipc\/[a-z_]+$/, async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    if (!Object.hasOwn(answers, name)) return route.continue();
    const args = JSON.parse(route.request().postData() || '{}');
    calls.push({ name, args });
    const value = typeof answers[name] === 'function' ? answers[name](args) : answers[name];
    const error = value instanceof Error;
    return route.fulfill({
      status: 200,
      headers: { 'content-type': 'application/json', 'x-zv-answer': error ? 'error' : 'json' },
      body: JSON.stringify(error ? value.message : value),
    });
  });
  await tab.route(/\/zv\/(gif|capture)\/9\d*\.(gif|png)$/, (route) => route.fulfill({
    status: 200, headers: { 'content-type': 'image/png' }, body: PIXEL,
  }));
  return calls;
}

describe('preview card views', () => {
  let app;
  let main;
  const windowInfo = (label) => main.evaluate(
    (l) => zvBridge.getWindow(l).then((w) => (w ? w.info() : null)), label);

  // A card tab on a query whose commands the test answers before the page starts.
  async function card(query, answers) {
    const tab = await app.openWindow('preview', '/preview/preview.css');
    const calls = await answerCommands(tab, answers);
    await tab.setViewportSize(CARD);
    await tab.goto(new URL(`/preview.html?${query}`, app.base).href);
    await tab.mouse.move(CARD.width / 2, CARD.height / 2);
    return { tab, calls };
  }

  before(async () => {
    app = await startApp();
    main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge);
  });

  after(async () => {
    assert.equal(await app?.stop(), 0);
  });

  test('a failed capture offers Retry, which takes the same capture again', LIMIT, async () => {
    const mode = encodeURIComponent(JSON.stringify({ kind: 'fullscreen' }));
    const { tab } = await card(`error=error.capture&mode=${mode}`, {});
    await tab.waitForSelector('.alert');
    assert.equal(await tab.textContent('.head-title'), 'Capture problem');
    assert.ok(await tab.$('[data-action="retry"]'));
    await tab.click('[data-action="retry"]');
    const preview = await waitFor(() => windowInfo('preview'), 'the new capture\'s card');
    assert.match(preview.page, /^preview\.html\?id=\d+$/);
    await tab.close();
    // Without a mode there is nothing to retry, and an unknown key shows the general text.
    const other = await card('error=no.such.key', {});
    await other.tab.waitForSelector('.alert');
    assert.equal(await other.tab.$('[data-action="retry"]'), null);
    assert.match(await other.tab.textContent('.alert'), /^Something went wrong/);
    await other.tab.keyboard.press('Escape');
    await waitFor(async () => (await windowInfo('preview')) === null, 'Escape closing the card');
    await other.tab.close();
  });

  test('a recording shows its head, trims and keeps outside names as text', LIMIT, async () => {
    const recording = {
      id: 9, width: 640, height: 360, frames: 40, durationMs: 4250, bytes: 2621440,
      savedPath: `/home/u/Videos/${HOSTILE}.mp4`, savedName: `${HOSTILE}.mp4`, copied: true,
      notice: null, kind: 'mp4', audio: true,
    };
    const { tab, calls } = await card('gif=9', {
      gif_info: recording,
      gif_trim: (args) => ({ ...recording, durationMs: args.endMs - args.startMs,
        savedName: `${HOSTILE} (trimmed).mp4` }),
      gif_copy: null,
    });
    await tab.waitForSelector('.shot img');
    assert.equal(await tab.textContent('.head-title'),
      'Video with sound · 4.3 s · 640 × 360 · 2.5 MB');
    assert.equal(await tab.textContent('.status'), 'Copied as a file · paste into chat or mail');
    const actions = await tab.$$eval('.actions button', (all) => all.map((b) => b.dataset.action));
    assert.deepEqual(actions, ['rec.copyFile', 'rec.trim', 'rec.reveal', 'rec.saveAs', 'rec.delete']);

    await tab.click('[data-action="rec.trim"]');
    await tab.waitForSelector('.trim');
    assert.equal(await tab.$('.actions [data-action="rec.copyFile"]'), null);  // hidden while trimming
    await tab.fill('[data-field="start"]', '1');
    await tab.fill('[data-field="end"]', '1.1');
    await tab.locator('[data-field="end"]').blur();
    await tab.click('[data-action="rec.trimApply"]');
    await waitFor(async () => (await tab.textContent('.status')) === 'Keep at least 0.2 seconds.',
      'the short-trim warning');
    await tab.fill('[data-field="end"]', '99');  // held at the duration
    await tab.locator('[data-field="end"]').blur();
    assert.equal(await tab.inputValue('[data-field="end"]'), '4.3');
    await tab.click('[data-action="rec.trimApply"]');
    await waitFor(async () => (await tab.textContent('.status')).startsWith('Saved '), 'the trim');
    assert.deepEqual(calls.find((c) => c.name === 'gif_trim').args,
      { id: 9, startMs: 1000, endMs: 4250 });
    assert.equal(await tab.textContent('.status'),
      `Saved ${HOSTILE} (trimmed).mp4 (the original is kept)`);
    assert.equal(await tab.$('.trim'), null);
    for (const scheme of ['light', 'dark']) {
      await tab.emulateMedia({ colorScheme: scheme });
      await tab.screenshot({ path: path.join(buildDir, `preview-recording-${scheme}.png`) });
    }

    await tab.keyboard.press('Control+c');
    await waitFor(async () => calls.some((c) => c.name === 'gif_copy'), 'Ctrl+C copying the file');
    assert.equal(await tab.evaluate(() => window.pwned), undefined);
    assert.equal(await tab.$$eval('img', (all) => all.filter((i) => i.getAttribute('src') === 'x')
      .length), 0);
    await tab.close();
  });

  test('a text capture shows its views, copies edits and offers its chips', LIMIT, async () => {
    const words = (text, y) => text.split(' ').map((w, i) => ({ text: w, x: i * 40, y, w: 36, h: 12 }));
    const ocr = {
      text: 'Item Price\nTea 3 €',
      lines: [{ text: 'Item Price', words: words('Item Price', 0) },
        { text: 'Tea 3 €', words: words('Tea 3 €', 20) }],
      language: 'en',
      actions: [{ kind: 'price', text: '3 €', value: '3 €' },
        { kind: 'url', text: HOSTILE, value: 'https://example.test/a' }],
      codes: [],
    };
    const structure = {
      layout: 'Item   Price\nTea    3 €', paragraphs: 'Item Price Tea 3 €', markdown: '# Item',
      tables: [{ header: true, cells: [[{ text: 'Item' }, { text: 'Price' }],
        [{ text: 'Tea' }, { text: '3 €' }]] }],
      tsv: 'Item\tPrice\nTea\t3 €', csv: 'Item,Price\nTea,3 €', tableMarkdown: '| Item |',
      html: '<table></table>',
    };
    const { tab, calls } = await card('id=9&view=text', {
      get_capture: { id: 9, width: 200, height: 40, copied: false, notice: null,
        savedPath: null, savedName: null, historyId: null, duplicateOf: null },
      ocr_capture: ocr,
      ocr_structure: structure,
      copy_text_rich: null,
      copy_text: null,
      open_text_action: null,
    });
    await tab.waitForSelector('[role="tab"]');
    assert.equal(await tab.textContent('.head-title'), 'Text · en');
    const tabs = await tab.$$eval('[role="tab"]', (all) => all.map((t) => t.dataset.view));
    assert.deepEqual(tabs, ['text', 'layout', 'paragraphs', 'table', 'markdown']);
    // The table holds all the text's characters, so the card opens on it.
    assert.equal(await tab.getAttribute('[role="tab"][aria-selected="true"]', 'data-view'), 'table');
    assert.equal(await tab.inputValue('.ocr-text'), structure.tsv);
    for (const scheme of ['light', 'dark']) {
      await tab.emulateMedia({ colorScheme: scheme });
      await tab.screenshot({ path: path.join(buildDir, `preview-text-${scheme}.png`) });
    }
    await tab.click('[data-action="table.csv"]');
    await waitFor(async () => (await tab.textContent('.status')) === 'Copied as CSV', 'CSV copy');

    await tab.click('[role="tab"][data-view="text"]');
    await tab.fill('.ocr-text', 'edited text');
    await tab.click('[data-action="copyText"]');
    await waitFor(async () => (await tab.textContent('.status')) === 'Copied 11 characters',
      'the text copy');
    assert.deepEqual(calls.filter((c) => c.name === 'copy_text_rich').map((c) => c.args), [
      { text: 'Item,Price\nTea,3 €', html: null }, { text: 'edited text', html: null }]);
    // The edit stays with its view.
    await tab.click('[role="tab"][data-view="layout"]');
    assert.equal(await tab.inputValue('.ocr-text'), structure.layout);
    await tab.click('[role="tab"][data-view="text"]');
    assert.equal(await tab.inputValue('.ocr-text'), 'edited text');

    const chips = await tab.$$eval('.chip', (all) => all.map((c) => c.textContent));
    assert.deepEqual(chips, ['Price3 €', `Link${HOSTILE}`]);
    await tab.click('.chip[data-chip="0"]');
    await waitFor(async () => (await tab.textContent('.status')) === "Copied '3 €'", 'chip copy');
    assert.equal(await tab.evaluate(() => window.pwned), undefined);
    // A link chip opens the link and closes the card.
    await tab.click('.chip[data-chip="1"]');
    await waitFor(async () => calls.some((c) => c.name === 'open_text_action'
      && c.args.kind === 'url' && c.args.value === 'https://example.test/a'), 'the link opening');
    await tab.close();
  });
});
