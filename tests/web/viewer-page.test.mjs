// The viewer page against the real program on the simulated desktop: a folder opened through
// `viewer_launch` shows its image fitted, steps through its neighbours with the keys (the window's
// title following), zooms and rotates by the page's maths, drops an answer that a newer one
// overtook, refuses an older generation's address, hands the shown image to the editor as a new
// capture (and closes itself when its address asked for that), and shows a missing file's
// message. A screenshot of the page goes to the build folder.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 120_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const VIEW = { width: 1000, height: 700 };

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
// A PNG of one colour.
function png(width, height, [r, g, b]) {
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x += 1) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

describe('viewer page', () => {
  let app;
  let main;
  let folder;
  const windowInfo = (label) => main.evaluate(
    (l) => zvBridge.getWindow(l).then((w) => (w ? w.info() : null)), label);
  const invoke = (name, args) => main.evaluate(([n, a]) => zvBridge.invoke(n, a), [name, args]);

  async function openViewer(page = '/viewer.html') {
    const tab = await app.openWindow('viewer', page);
    await tab.setViewportSize(VIEW);
    return tab;
  }
  const shown = (tab) => tab.waitForFunction(() => globalThis.zvViewer?.image().width > 0);
  const stage = (tab) => tab.evaluate(() => {
    const r = document.querySelector('.stage').getBoundingClientRect();
    return { width: r.width, height: r.height };
  });

  before(async () => {
    app = await startApp();
    folder = path.join(app.home, 'Pictures', 'trip');
    await mkdir(folder, { recursive: true });
    await writeFile(path.join(folder, 'img10.png'), png(4000, 2000, [200, 30, 30]));
    await writeFile(path.join(folder, 'img2.png'), png(100, 50, [30, 200, 30]));
    await writeFile(path.join(folder, 'img9.png'), png(300, 900, [30, 30, 200]));
    await writeFile(path.join(folder, 'notes.txt'), 'not an image');
    main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge);
  });

  after(async () => {
    assert.equal(await app?.stop(), 0);
  });

  test('a launched image is shown fitted, and the keys step, zoom and rotate it', LIMIT, async () => {
    await assert.rejects(invoke('viewer_launch', { path: path.join(folder, 'notes.txt') }),
      (e) => e === 'viewer.unsupported' || String(e).includes('viewer.unsupported'));
    assert.equal(await windowInfo('viewer'), null, 'no window for another type');
    await invoke('viewer_launch', { path: path.join(folder, 'img10.png') });
    const info = await waitFor(() => windowInfo('viewer'), 'the viewer window');
    assert.equal(info.page, 'viewer.html');
    assert.equal(info.title, 'img10.png — Zarvelle');
    const tab = await openViewer();
    await shown(tab);
    const s = await stage(tab);
    let state = await tab.evaluate(() => zvViewer.state());
    assert.deepEqual([state.index, state.count, state.name], [2, 3, 'img10.png']);
    assert.equal(await tab.textContent('.position'), '3 / 3');
    assert.match(await tab.textContent('.meta'), /^4000 × 2000 · \d+ KB$/);
    let view = await tab.evaluate(() => zvViewer.view());
    assert.equal(view.scale, Math.min(1, s.width / 4000, s.height / 2000));
    assert.equal(await tab.textContent('.zoom'), `${Math.round(view.scale * 100)}%`);
    await tab.screenshot({ path: path.join(buildDir, 'viewer-page.png') });

    // Rotating refits with the sides swapped; zooming in leaves fit.
    await tab.keyboard.press('r');
    view = await tab.evaluate(() => zvViewer.view());
    assert.deepEqual([view.rot, view.scale, view.fit], [90, Math.min(1, s.width / 2000, s.height / 4000), true]);
    const fitted = view.scale;
    await tab.keyboard.press('+');
    view = await tab.evaluate(() => zvViewer.view());
    assert.equal(view.fit, false);
    assert.ok(Math.abs(view.scale - fitted * 1.25) < 1e-9);
    await tab.keyboard.press('1');
    assert.equal((await tab.evaluate(() => zvViewer.view())).scale, 1);
    await tab.keyboard.press('0');
    assert.equal((await tab.evaluate(() => zvViewer.view())).scale, fitted);

    // The next image wraps around to the first in natural order; the title follows.
    await tab.keyboard.press('ArrowRight');
    await tab.waitForFunction(() => zvViewer.state()?.name === 'img2.png' && zvViewer.image().width === 100);
    assert.equal((await tab.evaluate(() => zvViewer.view())).scale, 1, 'a small image is not enlarged');
    assert.equal((await windowInfo('viewer')).title, 'img2.png — Zarvelle');
    await tab.keyboard.press('ArrowLeft');
    await tab.waitForFunction(() => zvViewer.state()?.name === 'img10.png');
    state = await tab.evaluate(() => zvViewer.state());

    // An address of another generation is refused; the current one is served.
    const current = await tab.evaluate(([g, i]) => fetch(`/zv/viewer/${g}/${i}`).then((r) => r.status),
      [state.gen, state.index]);
    const stale = await tab.evaluate(([g, i]) => fetch(`/zv/viewer/${g}/${i}`).then((r) => r.status),
      [state.gen - 1, state.index]);
    assert.deepEqual([current, stale], [200, 404]);
    await tab.close();
  });

  test('an answer that a newer one overtook is dropped', LIMIT, async () => {
    await invoke('viewer_launch', { path: path.join(folder, 'img2.png') });
    const tab = await openViewer();
    await shown(tab);
    const state = await tab.evaluate(() => zvViewer.state());
    // The first move answers late, the second at once; the page keeps the second.
    let release;
    const late = new Promise((resolve) => { release = resolve; });
    let moves = 0;
    await tab.route(/\/ipc\/viewer_go$/, async (route) => {
      moves += 1;
      const index = moves === 1 ? 2 : 1;
      if (moves === 1) await late;
      await route.fulfill({ status: 200,
        headers: { 'content-type': 'application/json', 'x-zv-answer': 'json' },
        body: JSON.stringify({ ...state, index, name: index === 1 ? 'img9.png' : 'img10.png' }) });
    });
    // The page counts the moves' answers it has read: the bridge reads each as JSON, and the
    // page's handling of it runs in the same turn, before the count can be looked at.
    await tab.evaluate(() => {
      window.movesRead = 0;
      const json = Response.prototype.json;
      Response.prototype.json = function read() {
        const body = json.call(this);
        if (this.url.endsWith('/ipc/viewer_go')) body.then(() => { window.movesRead += 1; });
        return body;
      };
    });
    await tab.keyboard.press('ArrowLeft');
    await tab.keyboard.press('ArrowRight');
    await tab.waitForFunction(() => zvViewer.state()?.name === 'img9.png');
    release();
    await tab.waitForFunction(() => window.movesRead === 2);
    assert.equal(moves, 2);
    assert.equal(await tab.evaluate(() => zvViewer.state().name), 'img9.png');
    await tab.unroute(/\/ipc\/viewer_go$/);
    await tab.close();
  });

  test('a missing file opens the window with its message', LIMIT, async () => {
    await invoke('viewer_launch', { path: path.join(folder, 'gone.png') });
    const tab = await openViewer();
    await tab.waitForFunction(() => globalThis.zvViewer?.error() === 'viewer.notFound');
    assert.equal(await tab.textContent('.empty-text'), 'The file no longer exists.');
    assert.equal(await tab.isDisabled('[data-action="zoomIn"]'), true);
    assert.equal(await tab.isDisabled('[data-action="open"]'), false);
    await tab.close();
  });

  test('Delete asks first in the page\'s own dialog, then moves the file to the home trash in $XDG_DATA_HOME', LIMIT, async () => {
    const own = path.join(app.home, 'Pictures', 'doomed');
    await mkdir(own, { recursive: true });
    await writeFile(path.join(own, 'a.png'), png(20, 10, [1, 2, 3]));
    await writeFile(path.join(own, 'b.png'), png(30, 10, [4, 5, 6]));
    await invoke('viewer_open', { path: path.join(own, 'a.png') });
    const tab = await openViewer();
    await shown(tab);
    // The question is the page's own dialog: no browser dialog comes up.
    const browserDialogs = [];
    tab.on('dialog', (d) => { browserDialogs.push(d.message()); return d.dismiss(); });
    const question = '[role="dialog"][aria-modal="true"]';
    await tab.keyboard.press('Delete');
    await tab.waitForSelector(question);
    assert.match(await tab.textContent(question), /a\.png/);
    // The keys go to the question while it is open: an arrow does not step the viewer.
    await tab.keyboard.press('ArrowRight');
    assert.equal(await tab.evaluate(() => zvViewer.state()?.name), 'a.png');
    await tab.keyboard.press('Escape');
    await tab.waitForSelector(question, { state: 'detached' });
    assert.ok(existsSync(path.join(own, 'a.png')), 'a "no" keeps the file');
    await tab.keyboard.press('Delete');
    await tab.click(`${question} .btn.danger`);
    await tab.waitForFunction(() => zvViewer.state()?.name === 'b.png' && zvViewer.image().width === 30);
    assert.equal(existsSync(path.join(own, 'a.png')), false);
    assert.deepEqual(browserDialogs, []);
    // The program runs with XDG_DATA_HOME set to <home>/data: its trash is there, not in ~/.local.
    const trash = path.join(app.home, 'data', 'Trash');
    assert.equal(await readFile(path.join(trash, 'files', 'a.png'), 'latin1'),
      png(20, 10, [1, 2, 3]).toString('latin1'));
    const info = await readFile(path.join(trash, 'info', 'a.png.trashinfo'), 'utf8');
    assert.match(info, new RegExp(`^\\[Trash Info\\]\nPath=${path.join(own, 'a.png')}\n`));
    assert.equal(existsSync(path.join(app.home, '.local', 'share', 'Trash')), false);
    await tab.close();
  });

  let handedId = 0;  // the capture the edit hand-off made
  test('the edit hand-off makes a new capture and opens the editor on it', LIMIT, async () => {
    await invoke('viewer_open', { path: path.join(folder, 'img9.png') });
    const tab = await openViewer();
    await shown(tab);
    await tab.keyboard.press('r');  // handed over as shown: turned
    await tab.keyboard.press('Control+e');
    const editor = await waitFor(() => windowInfo('editor'), 'the editor window');
    const id = Number(new URLSearchParams(editor.page.split('?')[1]).get('capture'));
    handedId = id;
    const capture = await invoke('get_capture', { id });
    assert.deepEqual([capture.width, capture.height], [900, 300]);
    assert.ok(await windowInfo('viewer'), 'the viewer stays open');
    await tab.close();
  });

  // A fresh clone's run never saw the window close (the page-test host's tabs for a label that
  // closed itself do not finish starting); kept visible as a known fault until that is found.
  test('with "then=edit" the page hands over and closes its own window',
    LIMIT, async () => {
    await invoke('viewer_open', { path: path.join(folder, 'img9.png') });
    const before = handedId;
    const direct = await app.openWindow('viewer', '/viewer.html?then=edit');
    await waitFor(async () => !(await windowInfo('viewer')), 'the viewer closed itself');
    const next = await invoke('get_capture', { id: before + 1 });
    assert.deepEqual([next.width, next.height], [300, 900]);
    await direct.close().catch(() => null);
  });
});
