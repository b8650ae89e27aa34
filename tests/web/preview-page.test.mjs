// The preview card against the real program on the simulated desktop: a capture opens the card in
// the work area's corner; the card shows the picture with its size and actions, files it into a
// collection, copies and saves it; a second capture reuses the open card; Edit hands it to the
// editor window; Escape and the timer close it. Screenshots of the card in both themes go to the
// build folder.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 120_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const CARD = { width: 360, height: 268 };

describe('preview card', () => {
  let app;
  let main;

  // The window's record as the shell keeps it, or null.
  const windowInfo = (label) => main.evaluate(
    (l) => zvBridge.getWindow(l).then((w) => (w ? w.info() : null)), label);
  const capture = () => main.evaluate(
    () => zvBridge.invoke('capture', { mode: { kind: 'fullscreen' } }));

  async function openCard(expectedPage) {
    const info = await waitFor(async () => {
      const w = await windowInfo('preview');
      return w && (!expectedPage || w.page === expectedPage) ? w : null;
    }, 'the preview window');
    const card = await app.openWindow('preview', `/${info.page}`);
    await card.setViewportSize(CARD);
    await card.waitForFunction(() => document.querySelector('.shot img')?.naturalWidth > 0);
    return { card, info };
  }

  before(async () => {
    app = await startApp();
    main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge);
  });

  after(async () => {
    assert.equal(await app?.stop(), 0);
  });

  test('a capture opens the card with its picture and actions', LIMIT, async () => {
    await capture();
    const { card, info } = await openCard();
    // In the bottom-right corner of the 1920 x 1040 work area, on top, out of the taskbar.
    assert.match(info.page, /^preview\.html\?id=\d+$/);
    assert.deepEqual(info.innerSize, CARD);
    assert.deepEqual(info.position, { x: 1544, y: 756 });
    assert.equal(info.decorations, false);
    assert.equal(info.alwaysOnTop, true);
    assert.equal(info.skipTaskbar, true);
    assert.equal(info.focused, false);
    // The pointer rests on the card, so it stays while the actions run.
    await card.mouse.move(CARD.width / 2, CARD.height / 2);

    const id = Number(new URLSearchParams(info.page.split('?')[1]).get('id'));
    const record = await main.evaluate((i) => zvBridge.invoke('get_capture', { id: i }), id);
    assert.equal(await card.textContent('.head-title'), `${record.width} × ${record.height}`);
    const src = await card.getAttribute('.shot img', 'src');
    // The card shows its own smaller picture of the capture.
    assert.equal(src, `/zv/capture/${id}/card.png`);
    const shown = await card.$eval('.shot img', (img) => [img.naturalWidth, img.naturalHeight]);
    assert.ok(shown[0] <= 360 && shown[1] <= 240, `card picture ${shown}`);
    assert.equal(Math.round(shown[0] * record.height / record.width), shown[1]);

    const actions = await card.$$eval('.actions button', (all) => all.map((b) => b.dataset.action));
    assert.equal(actions[0], 'copy');
    assert.ok(actions.includes('edit') && actions.includes('pin') && actions.includes('saveAs'));
    assert.ok(actions.includes(record.savedPath ? 'reveal' : 'save'));

    const status = () => card.textContent('.status');
    await card.click('[data-action="collection"]');
    await waitFor(async () => (await status()) === "Added to 'Quick collection'", 'collection');
    await card.click('[data-action="copy"]');
    await waitFor(async () => (await status()) === 'Copied to clipboard', 'copy');
    if (!record.savedPath) {
      await card.click('[data-action="save"]');
      await waitFor(async () => (await status()).startsWith('Saved · '), 'save');
      // Once saved, the card offers the folder instead of saving, and deleting the file.
      await card.waitForSelector('[data-action="reveal"]');
      assert.ok(await card.$('[data-action="delete"]'));
    }
    await card.emulateMedia({ colorScheme: 'light' });
    await card.screenshot({ path: path.join(buildDir, 'preview-light.png') });
    await card.emulateMedia({ colorScheme: 'dark' });
    await card.screenshot({ path: path.join(buildDir, 'preview-dark.png') });
    await card.emulateMedia({ colorScheme: 'light' });

    // A second capture reuses the open card: same place, new picture, by "preview:show".
    await capture();
    await card.waitForFunction((old) => document.querySelector('.shot img')?.getAttribute('src')
      !== old, src);
    const again = await windowInfo('preview');
    assert.equal(again.page, info.page);
    assert.deepEqual(again.position, info.position);

    // A picture sent ahead of its card ("preview:picture", while the capture is still encoding)
    // is the one the card then shows, though its show brings none.
    const AHEAD = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4'
      + 'nGMwSDjwH4QZYAwATZQJPQJHG84AAAAASUVORK5CYII=';
    await main.evaluate(async ([i, picture, capture]) => {
      await zvBridge.emitTo('preview', 'preview:picture', { id: i, picture });
      await zvBridge.emitTo('preview', 'preview:show', { query: `id=${i}`, capture });
    }, [id, AHEAD, record]);
    await card.waitForFunction((a) => document.querySelector('.shot img')?.getAttribute('src')
      === a, AHEAD);
    // The second capture's card again, for what follows.
    const second = await main.evaluate((i) => zvBridge.invoke('get_capture', { id: i }), id + 1);
    await main.evaluate(async (capture) => {
      await zvBridge.emitTo('preview', 'preview:show', { query: `id=${capture.id}`, capture });
    }, second);
    await card.waitForFunction((a) => document.querySelector('.shot img')?.getAttribute('src')
      !== a, AHEAD);

    // E hands the capture to the editor, which closes the card.
    await card.locator('.shot img').waitFor();
    await card.keyboard.press('e');
    const editor = await waitFor(() => windowInfo('editor'), 'the editor window');
    assert.match(editor.page, /^editor\.html\?capture=\d+$/);
    assert.notEqual(editor.page, `editor.html?capture=${id}`);
    await waitFor(async () => (await windowInfo('preview')) === null, 'the card closing');
    await card.close();
  });

  test('Escape closes the card, and the timer does when the pointer is away', LIMIT, async () => {
    await capture();
    const first = await openCard();
    await first.card.keyboard.press('Escape');
    await waitFor(async () => (await windowInfo('preview')) === null, 'Escape closing the card');
    await first.card.close();

    // One second on the timer; nothing holds the card.
    await main.evaluate(async () => {
      const boot = await zvBridge.invoke('get_bootstrap');
      boot.config.capture.previewSeconds = 1;
      await zvBridge.invoke('save_config', { config: boot.config });
    });
    await capture();
    const second = await openCard();
    assert.ok(await second.card.$('.progress'));
    await waitFor(async () => (await windowInfo('preview')) === null, 'the timer closing the card');
    await second.card.close();
  });

  // A new card is drawn over what the card showed before, changing only what differs: what it
  // then shows must be what a card drawn afresh shows.
  test('a card drawn over earlier ones is the one drawn afresh', LIMIT, async () => {
    await main.evaluate(async () => {
      const boot = await zvBridge.invoke('get_bootstrap');
      boot.config.capture.previewSeconds = 0;
      await zvBridge.invoke('save_config', { config: boot.config });
    });
    await capture();
    const { card, info } = await openCard();
    const id = Number(new URLSearchParams(info.page.split('?')[1]).get('id'));
    const record = await main.evaluate((i) => zvBridge.invoke('get_capture', { id: i }), id);
    const saved = { ...record, width: 1234, height: 567, savedPath: '/tmp/Shot one.png',
      savedName: 'Shot one.png', historyId: 7, duplicateOf: null, copied: true, notice: null };
    const plain = { ...record, width: 640, height: 480, savedPath: null, savedName: null,
      historyId: null, duplicateOf: null, copied: false, notice: 'error.clipboard' };
    const show = (payload) => main.evaluate(
      (p) => zvBridge.emitTo('preview', 'preview:show', p), payload);
    // The card's drawing, without the inline styles that its timer sets.
    const drawing = () => card.evaluate(() => {
      const copy = document.getElementById('card').cloneNode(true);
      for (const el of copy.querySelectorAll('[style]')) el.removeAttribute('style');
      return { view: copy.dataset.card, html: copy.innerHTML };
    });
    const shows = (text) => card.waitForFunction(
      (t) => document.querySelector('.head-title')?.textContent === t, text);

    await show({ query: `id=${id}`, capture: saved });
    await shows('1234 × 567');
    assert.ok(await card.$('[data-action="reveal"]') && await card.$('[data-action="delete"]'));
    await show(`error=${encodeURIComponent('error.unknown')}`);
    await card.waitForFunction(() => document.getElementById('card').dataset.card === 'error');
    await show({ query: `id=${id}`, capture: saved });
    await shows('1234 × 567');
    assert.ok(await card.getAttribute('.status', 'title'));
    await show({ query: `id=${id}`, capture: plain });
    await shows('640 × 480');
    const over = await drawing();

    await card.reload();
    await card.waitForFunction(() => document.querySelector('.shot img')?.naturalWidth > 0);
    await show({ query: `id=${id}`, capture: plain });
    await shows('640 × 480');
    const afresh = await drawing();
    assert.equal(over.view, 'picture');
    assert.deepEqual(over, afresh);
    assert.ok(await card.$('[data-action="save"]') && !await card.$('[data-action="delete"]'));
    await card.keyboard.press('Escape');
    await waitFor(async () => (await windowInfo('preview')) === null, 'Escape closing the card');
    await card.close();
  });
});
