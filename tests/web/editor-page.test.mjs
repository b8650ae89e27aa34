// The annotation editor in Chromium against the real program on the simulated desktop: a capture
// handed to the editor through `editor_open`; every tool drawn with the pointer; cut, crop, frame,
// torn edge and canvas shaping the exported PNG (decoded and checked against the geometry); the
// edit recorded once in the history and resumed, shapes still editable, through "history=<id>";
// the unsaved guard on "editor:open" and on closing the window; the watermark form (field edits as
// undo steps, presets in the settings, the native layer in the export); pasting with the offset
// retry; 100 undo states. Automatic
// redaction runs over scripted text-recognition and face answers. Screenshots of the editor with
// each tool family go to <build>/screenshots/editor.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 180_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const shots = path.join(buildDir, 'screenshots', 'editor');
const VIEWPORT = { width: 1180, height: 800 };

const state = (tab) => tab.evaluate(() => zvEditor.state());
const shapes = async (tab) => (await state(tab)).doc.shapes;
const toastText = (tab) => tab.evaluate(() => {
  const t = document.querySelector('.zv-toast');
  return t && !t.hidden ? t.textContent : '';
});

// A point of the working image on the page, after the next frame is painted.
async function onPage(tab, p) {
  return tab.evaluate(async ({ x, y }) => {
    await new Promise((resolve) => { requestAnimationFrame(() => requestAnimationFrame(resolve)); });
    const { view } = zvEditor.state();
    const r = document.querySelector('.stage canvas').getBoundingClientRect();
    return { x: r.left + view.x + (x + view.origin.x) * view.scale, y: r.top + view.y + (y + view.origin.y) * view.scale };
  }, p);
}

async function drag(tab, a, b, { shift = false } = {}) {
  const pa = await onPage(tab, a);
  const pb = await onPage(tab, b);
  if (shift) await tab.keyboard.down('Shift');
  await tab.mouse.move(pa.x, pa.y);
  await tab.mouse.down();
  await tab.mouse.move((pa.x + pb.x) / 2, (pa.y + pb.y) / 2, { steps: 4 });
  await tab.mouse.move(pb.x, pb.y, { steps: 4 });
  await tab.mouse.up();
  if (shift) await tab.keyboard.up('Shift');
}

async function click(tab, p) {
  const q = await onPage(tab, p);
  await tab.mouse.click(q.x, q.y);
}

// Records every `editor_export` request (headers and PNG body) while passing it on.
async function watchExports(tab) {
  const seen = [];
  await tab.route(/\/ipc\/editor_export$/, async (route) => {
    const request = route.request();
    const headers = request.headers();
    seen.push({
      action: decodeURIComponent(headers['x-zv-action'] ?? ''),
      history: headers['x-zv-history'] ? decodeURIComponent(headers['x-zv-history']) : null,
      historyId: headers['x-zv-history-id'] ? decodeURIComponent(headers['x-zv-history-id']) : null,
      body: request.postDataBuffer(),
    });
    await route.continue();
  });
  return seen;
}

// The size of a PNG and the RGBA of some of its pixels, decoded by the browser.
function decode(tab, png, points = []) {
  return tab.evaluate(async ({ data, pts }) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }),
      { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const px = pts.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data]);
    return { w: bitmap.width, h: bitmap.height, px };
  }, { data: png.toString('base64'), pts: points });
}

async function exportNow(tab, seen, action = 'copy') {
  const count = seen.length;
  await tab.click(`[data-action="${action}"]`);
  await waitFor(async () => seen.length > count && !(await tab.evaluate(() => zvEditor.state().changes
    !== zvEditor.state().exportedAt)), `the ${action} export`);
  return seen.at(-1);
}

const near = (a, b, tol = 3) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

describe('editor against the running program', () => {
  let app;
  let main;
  let tab;
  let captureId;
  let seen;

  const windowInfo = (label) => main.evaluate(
    (l) => zvBridge.getWindow(l).then((w) => (w ? w.info() : null)), label);

  async function openEditor() {
    const info = await waitFor(() => windowInfo('editor'), 'the editor window');
    const page = await app.openWindow('editor', `/${info.page}`);
    await page.setViewportSize(VIEWPORT);
    await page.waitForFunction(() => globalThis.zvEditor?.state().ready);
    return { page, info };
  }

  // A fresh start on the same picture: a new "editor:open" with nothing unsaved.
  // A fresh start through "editor:open", discarding what the last test left unsaved.
  async function reopen(query = `capture=${captureId}`) {
    const generation = await tab.evaluate(() => zvEditor.state().generation);
    await main.evaluate((q) => zvBridge.emitTo('editor', 'editor:open', q), query);
    await tab.waitForFunction((g) => zvEditor.state().generation > g
      || !!document.querySelector('[data-answer="discard"]'), generation);
    if (await tab.$('[data-answer="discard"]')) await tab.click('[data-answer="discard"]');
    await tab.waitForFunction((g) => {
      const s = zvEditor.state();
      return s.generation > g && s.loadedGeneration === s.generation;
    }, generation);
  }

  before(async () => {
    await mkdir(shots, { recursive: true });
    app = await startApp();
    main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge);
    await main.evaluate(() => zvBridge.invoke('capture', { mode: { kind: 'fullscreen' } }));
    const preview = await waitFor(() => windowInfo('preview'), 'the preview card');
    captureId = Number(new URLSearchParams(preview.page.split('?')[1]).get('id'));
    await main.evaluate((id) => zvBridge.invoke('editor_open', { capture: id, seams: null, history: null }), captureId);
    const opened = await openEditor();
    tab = opened.page;
    assert.equal(opened.info.page, `editor.html?capture=${captureId}`);
    seen = await watchExports(tab);
  });

  after(async () => {
    assert.equal(await app?.stop(), 0);
  });

  test('the capture opens fitted, with its size and title', LIMIT, async () => {
    const s = await state(tab);
    const record = await main.evaluate((id) => zvBridge.invoke('get_capture', { id }), captureId);
    assert.deepEqual({ w: s.doc.width, h: s.doc.height }, { w: record.width, h: record.height });
    assert.equal(await tab.textContent('.size'), `${record.width} × ${record.height}`);
    assert.equal(await tab.title(), 'Zarvelle Editor');
    assert.ok(s.view.scale > 0.05 && s.view.scale <= 1);
    assert.equal(s.tool, 'arrow');
    assert.equal(await tab.isHidden('.badge'), true);
  });

  test('each tool draws its shape with the pointer', LIMIT, async () => {
    await reopen();
    // [key, what is drawn, kind of pointer use, from, to]
    const cases = [
      ['a', 'arrow', 'drag', { x: 100, y: 100 }, { x: 300, y: 160 }],
      ['l', 'line', 'drag', { x: 100, y: 200 }, { x: 300, y: 200 }],
      ['r', 'rect', 'drag', { x: 350, y: 100 }, { x: 550, y: 220 }],
      ['o', 'ellipse', 'drag', { x: 600, y: 100 }, { x: 760, y: 220 }],
      ['p', 'pen', 'drag', { x: 100, y: 300 }, { x: 300, y: 360 }],
      ['h', 'marker', 'drag', { x: 100, y: 400 }, { x: 300, y: 420 }],
      ['g', 'highlight', 'drag', { x: 350, y: 300 }, { x: 550, y: 340 }],
      ['b', 'blur', 'drag', { x: 600, y: 300 }, { x: 760, y: 400 }],
      ['x', 'pixelate', 'drag', { x: 800, y: 300 }, { x: 960, y: 400 }],
      ['n', 'step', 'click', { x: 1000, y: 150 }],
      ['n', 'step', 'click', { x: 1080, y: 150 }],
      ['j', 'stamp', 'click', { x: 1000, y: 300 }],
      ['m', 'magnify', 'drag', { x: 1100, y: 400 }, { x: 1250, y: 480 }],
      ['s', 'spotlight', 'drag', { x: 1300, y: 560 }, { x: 1500, y: 700 }],
    ];
    for (const [key, type, how, a, b] of cases) {
      await tab.keyboard.press(key);
      if (how === 'drag') await drag(tab, a, b);
      else await click(tab, a);
      const list = await shapes(tab);
      assert.equal(list.at(-1).type, type, `${key}: ${type}`);
      if (type === 'arrow') await tab.screenshot({ path: path.join(shots, 'lines.png') });
      if (type === 'pixelate') await tab.screenshot({ path: path.join(shots, 'redaction.png') });
    }
    const list = await shapes(tab);
    assert.deepEqual(list.map((s) => s.id), list.map((_, i) => i + 1));
    assert.deepEqual(list.filter((s) => s.type === 'step').map((s) => s.n), [1, 2]);
    const magnify = list.find((s) => s.type === 'magnify');
    assert.equal(Math.round(magnify.box.w), Math.round(magnify.box.h), 'a magnifier is square');
    const rect = list.find((s) => s.type === 'rect');
    assert.deepEqual([rect.color, rect.width, rect.rounded, rect.fill], ['#EF4444', 4, true, false]);

    // Text: a click places the field, typing and Escape make the shape.
    await tab.keyboard.press('t');
    await click(tab, { x: 400, y: 500 });
    await tab.keyboard.type('Hello <b>there</b>');
    await tab.keyboard.press('Escape');
    const text = (await shapes(tab)).at(-1);
    assert.deepEqual([text.type, text.text, text.size, text.tail], ['text', 'Hello <b>there</b>', 24, undefined]);
    // Callout: a click without a drag puts the text one size right and three sizes up.
    await tab.keyboard.press('k');
    await click(tab, { x: 600, y: 600 });
    await tab.keyboard.type('Look');
    await tab.keyboard.press('Control+Enter');
    const callout = (await shapes(tab)).at(-1);
    assert.equal(callout.text, 'Look');
    assert.equal(callout.bg, true);
    assert.ok(Math.abs(callout.at.x - (callout.tail.x + 24)) < 1e-6 && Math.abs(callout.at.y - (callout.tail.y - 72)) < 1e-6);
    await tab.screenshot({ path: path.join(shots, 'text.png') });

    // Shift snaps an arrow to a multiple of 15 degrees.
    await tab.keyboard.press('a');
    await drag(tab, { x: 200, y: 650 }, { x: 400, y: 700 }, { shift: true });
    const snapped = (await shapes(tab)).at(-1);
    const angle = Math.atan2(snapped.b.y - snapped.a.y, snapped.b.x - snapped.a.x) * 180 / Math.PI;
    assert.ok(Math.abs(angle - Math.round(angle / 15) * 15) < 1e-6, `angle ${angle}`);
    // Too small to keep: a 2-pixel arrow.
    const count = (await shapes(tab)).length;
    await drag(tab, { x: 500, y: 650 }, { x: 501, y: 651 });
    assert.equal((await shapes(tab)).length, count);

    // The select tool picks the rectangle and moves it; Delete removes it, undo brings it back.
    await tab.keyboard.press('v');
    await click(tab, { x: 350, y: 160 });
    assert.deepEqual((await state(tab)).selection, [rect.id]);
    await tab.screenshot({ path: path.join(shots, 'selection.png') });
    await drag(tab, { x: 350, y: 160 }, { x: 380, y: 190 }, { shift: false });
    const moved = (await shapes(tab)).find((s) => s.id === rect.id);
    assert.ok(moved.box.x > rect.box.x + 10 && moved.box.y > rect.box.y + 10, JSON.stringify(moved.box));
    await tab.keyboard.press('Delete');
    assert.equal((await shapes(tab)).some((s) => s.id === rect.id), false);
    await tab.keyboard.press('Control+z');
    assert.equal((await shapes(tab)).some((s) => s.id === rect.id), true);
    assert.equal(await tab.isVisible('.badge'), true);
    await tab.screenshot({ path: path.join(shots, 'shapes.png') });
  });

  test('the top bar is one row at 1180 px and keeps its place when "Not saved" appears', LIMIT,
    async () => {
      await reopen();
      const rowOf = () => tab.$$eval('.top > *', (els) => els.filter((e) => e.offsetParent)
        .map((e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, x: Math.round(r.left), right: r.right }; }));
      const width = await tab.evaluate(() => document.querySelector('.top').clientWidth);
      const before = await rowOf();
      // One row: every item spans the line through the first button's middle.
      const button = await tab.evaluate(() => {
        const r = document.querySelector('.top button').getBoundingClientRect();
        return (r.top + r.bottom) / 2;
      });
      assert.ok(before.every((r) => r.top <= button && r.bottom >= button), JSON.stringify(before));
      assert.ok(before.every((r) => r.right <= width + 0.5), 'every button inside the bar');
      await tab.screenshot({ path: path.join(shots, 'editor-1180.png') });
      // A change shows the badge; nothing in the bar moves.
      await tab.keyboard.press('r');
      await drag(tab, { x: 100, y: 100 }, { x: 200, y: 180 });
      await tab.waitForSelector('.badge:not([hidden])');
      const after = await rowOf();
      assert.deepEqual(after.map((r) => [Math.round(r.top), r.x]),
        before.map((r) => [Math.round(r.top), r.x]));
      await tab.screenshot({ path: path.join(shots, 'editor-1180-unsaved.png') });
    });

  test('the text tool keeps to the picture: no box beside it, none running off its bottom', LIMIT,
    async () => {
      await reopen();
      const s = await state(tab);
      await tab.keyboard.press('t');
      // A click on the stage beside the picture opens no field and adds nothing.
      const stage = await tab.evaluate(() => {
        const r = document.querySelector('.stage').getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height };
      });
      const corner = await onPage(tab, { x: 0, y: 0 });
      const end = await onPage(tab, { x: s.doc.width, y: s.doc.height });
      const beside = corner.x - stage.x > 12 ? { x: stage.x + 6, y: corner.y + 40 }
        : stage.y + stage.h - end.y > 12 ? { x: corner.x + 40, y: stage.y + stage.h - 6 }
          : { x: corner.x + 40, y: stage.y + 6 };
      assert.ok(corner.x - stage.x > 12 || corner.y - stage.y > 12
        || stage.y + stage.h - end.y > 12, 'the fitted picture leaves room beside it');
      await tab.mouse.click(beside.x, beside.y);
      assert.equal(await tab.isHidden('.typing'), true);
      assert.equal((await shapes(tab)).length, 0);
      // A click just above the bottom edge: the text moves up so that it stays on the picture.
      await click(tab, { x: 200, y: s.doc.height - 4 });
      await tab.keyboard.type('Near the edge');
      await tab.keyboard.press('Enter');
      await tab.keyboard.type('second line');
      const field = await tab.evaluate(() => {
        const f = document.querySelector('.typing').getBoundingClientRect();
        const st = document.querySelector('.stage').getBoundingClientRect();
        return { bottom: f.bottom, stageBottom: st.bottom };
      });
      assert.ok(field.bottom <= field.stageBottom, JSON.stringify(field));
      await tab.keyboard.press('Escape');
      const text = (await shapes(tab)).at(-1);
      assert.equal(text.text, 'Near the edge\nsecond line');
      assert.ok(text.at.y + 2 * 1.25 * text.size <= s.doc.height + 1e-6, JSON.stringify(text.at));
    });

  test('cut, crop, torn edge, canvas and frame shape the exported picture', LIMIT, async () => {
    await reopen();
    const { doc: fresh } = await state(tab);
    const W = fresh.width;
    const H = fresh.height;
    // A filled green square to find again after the cut.
    await tab.keyboard.press('r');
    await tab.click('[data-opt="color"][data-value="#22C55E"]');
    await tab.click('[data-opt="fill"]');
    await drag(tab, { x: 300, y: 400 }, { x: 400, y: 500 });
    // Cut rows 100..200: a wide drag.
    await tab.keyboard.press('u');
    await drag(tab, { x: 50, y: 100 }, { x: 900, y: 200 });
    let s = await state(tab);
    assert.deepEqual(s.doc.cuts, [{ axis: 'y', at: 100, size: 100 }]);
    assert.equal(s.doc.height, H - 100);
    assert.match(await toastText(tab), /^Removed 100 px and joined the rest$/);
    const square = s.doc.shapes.at(-1).box;
    assert.deepEqual([Math.round(square.y), Math.round(square.h)], [300, 100]);
    // A one-pixel band removes nothing.
    await drag(tab, { x: 50, y: 500 }, { x: 900, y: 501 });
    assert.equal((await state(tab)).doc.cuts.length, 1);

    let shot = await exportNow(tab, seen);
    let png = await decode(tab, shot.body, [[350, 350], [350, 250]]);
    assert.deepEqual({ w: png.w, h: png.h }, { w: W, h: H - 100 });
    assert.ok(near(png.px[0], [0x22, 0xC5, 0x5E, 255]), `square ${png.px[0]}`);

    // Crop by drag: exactly 400 x 300 around the square.
    await tab.keyboard.press('c');
    await drag(tab, { x: 200, y: 200 }, { x: 600, y: 500 });
    s = await state(tab);
    const crop = s.doc.crop;
    assert.ok(crop.w > 395 && crop.w < 405 && crop.h > 295 && crop.h < 305, JSON.stringify(crop));
    await tab.keyboard.press('v');
    await tab.screenshot({ path: path.join(shots, 'crop.png') });
    const cw = Math.round(crop.w);
    const ch = Math.round(crop.h);
    const inside = [Math.round(350 - crop.x), Math.round(350 - crop.y)];
    shot = await exportNow(tab, seen);
    png = await decode(tab, shot.body, [inside]);
    assert.deepEqual({ w: png.w, h: png.h }, { w: cw, h: ch });
    assert.ok(near(png.px[0], [0x22, 0xC5, 0x5E, 255]));

    // Torn edge: bottom, then all sides. The corners on a torn side are cut away.
    await tab.click('[data-action="torn"]');
    assert.equal((await state(tab)).doc.torn, 'bottom');
    shot = await exportNow(tab, seen);
    png = await decode(tab, shot.body, [[0, 0], [cw - 1, 0], [0, ch - 1], [cw - 1, ch - 1]]);
    assert.deepEqual(png.px.map((p) => p[3] === 255), [true, true, false, false]);
    await tab.click('[data-action="torn"]');
    assert.equal((await state(tab)).doc.torn, 'all');
    shot = await exportNow(tab, seen);
    png = await decode(tab, shot.body, [[0, 0], [cw - 1, 0], [0, ch - 1], [cw - 1, ch - 1], inside]);
    assert.deepEqual(png.px.map((p) => p[3] === 255), [false, false, false, false, true]);
    await tab.screenshot({ path: path.join(shots, 'torn.png') });
    await tab.click('[data-action="torn"]');
    assert.equal((await state(tab)).doc.torn, undefined);

    // Canvas: 32 on every side in black, then 16 transparent.
    await tab.click('[data-action="expand"]');
    await tab.click('[data-action="expandAll"][data-value="32"]');
    await tab.click('[data-action="expandColor"][data-value="#000000"]');
    shot = await exportNow(tab, seen);
    png = await decode(tab, shot.body, [[0, 0], [cw + 63, ch + 63], [inside[0] + 32, inside[1] + 32]]);
    assert.deepEqual({ w: png.w, h: png.h }, { w: cw + 64, h: ch + 64 });
    assert.deepEqual(png.px[0], [0, 0, 0, 255]);
    assert.deepEqual(png.px[1], [0, 0, 0, 255]);
    assert.ok(near(png.px[2], [0x22, 0xC5, 0x5E, 255]));
    await tab.click('[data-action="expandColor"][data-value="transparent"]');
    await tab.screenshot({ path: path.join(shots, 'canvas.png') });
    await tab.click('[data-action="expandAll"][data-value="0"]');
    assert.equal((await state(tab)).doc.expand, undefined);

    // Frame: the default gradient with padding M, rounded and shadowed.
    await tab.click('[data-action="beautify"]');
    assert.deepEqual((await state(tab)).doc.frame, { bg: 0, pad: 1, rounded: true, shadow: true });
    const pad = Math.round(Math.min(480, Math.max(16, Math.max(cw, ch) * 0.09)));
    shot = await exportNow(tab, seen);
    png = await decode(tab, shot.body, [[0, 0], [cw + 2 * pad - 1, ch + 2 * pad - 1], [pad + inside[0], pad + inside[1]],
      [pad, pad]]);
    assert.deepEqual({ w: png.w, h: png.h }, { w: cw + 2 * pad, h: ch + 2 * pad });
    assert.ok(near(png.px[0], [0x63, 0x66, 0xF1, 255], 6), `top-left ${png.px[0]}`);
    assert.ok(near(png.px[1], [0xEC, 0x48, 0x99, 255], 6), `bottom-right ${png.px[1]}`);
    assert.ok(near(png.px[2], [0x22, 0xC5, 0x5E, 255]));
    // The rounded corner shows the frame (darkened by the shadow), not the picture's corner.
    assert.equal(png.px[3][3], 255);
    await tab.screenshot({ path: path.join(shots, 'frame.png') });
    assert.equal(await tab.textContent('.size'), `${cw + 2 * pad} × ${ch + 2 * pad}`);
  });

  test('an edit is recorded once, and its history item reopens with the shapes editable', LIMIT, async () => {
    await reopen();
    const { request } = await state(tab);
    assert.equal(typeof request.base, 'number', 'the capture has a history id');
    await tab.keyboard.press('r');
    await drag(tab, { x: 100, y: 100 }, { x: 300, y: 200 });
    await tab.keyboard.press('a');
    await drag(tab, { x: 400, y: 100 }, { x: 600, y: 300 });
    const drawn = await shapes(tab);
    const first = await exportNow(tab, seen, 'save');
    assert.deepEqual([first.action, first.history, first.historyId], ['save', '1', null]);
    assert.match(await toastText(tab), /^Saved · /);
    const second = await exportNow(tab, seen, 'copy');
    // The copy's toast before the reopen, so that it cannot come after the load's.
    await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent === 'Copied to clipboard');
    assert.equal(second.history, null);
    assert.match(second.historyId, /^\d+$/);
    const edited = Number(second.historyId);
    assert.notEqual(edited, request.base);

    // The stored state: the base item and the document, in its stored form.
    const stored = await main.evaluate((id) => zvBridge.invoke('history_edit_state', { id }), edited);
    assert.equal(stored.base, request.base);
    assert.match(stored.doc, /^\{"v":1,"width":\d+,"height":\d+,"crop":null,"shapes":\[/);

    await reopen(`history=${edited}`);
    const resumed = await state(tab);
    assert.deepEqual(resumed.request, { capture: null, history: edited, base: request.base, seams: null });
    assert.deepEqual(resumed.doc.shapes, drawn);
    await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
      === 'Previous edit restored · shapes are still editable');
    const src = await tab.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name)
      .filter((n) => n.includes('/zv/history/')).at(-1));
    assert.match(src, new RegExp(`/zv/history/${request.base}/image\\.png$`));
    // Still editable: the arrow can be selected and removed.
    await tab.keyboard.press('v');
    await click(tab, { x: 500, y: 200 });
    assert.deepEqual((await state(tab)).selection, [drawn[1].id]);
  });

  test('unsaved changes are asked about before another image replaces them', LIMIT, async () => {
    await reopen();
    await tab.keyboard.press('r');
    await drag(tab, { x: 100, y: 100 }, { x: 200, y: 200 });
    await main.evaluate(() => zvBridge.emitTo('editor', 'editor:open', 'history=999999'));
    await tab.waitForSelector('.ask');
    assert.equal(await tab.textContent('.ask p'), 'You have changes that were not copied or saved. Discard them?');
    await tab.screenshot({ path: path.join(shots, 'unsaved.png') });
    await tab.click('[data-answer="keep"]');
    assert.equal((await shapes(tab)).length, 1);
    assert.equal((await state(tab)).request.capture, captureId);
    // After a copy nothing is asked.
    await exportNow(tab, seen, 'copy');
    await main.evaluate(() => zvBridge.emitTo('editor', 'editor:open', 'history=999999'));
    await tab.waitForFunction(() => zvEditor.state().request.history === 999999);
    assert.equal(await tab.isVisible('.ask'), false);
    assert.equal(await tab.textContent('.empty'), 'The image could not be loaded.');
  });

  test('pasted shapes are offset while they would cover their original', LIMIT, async () => {
    await reopen();
    await tab.keyboard.press('r');
    await drag(tab, { x: 100, y: 100 }, { x: 300, y: 200 });
    await tab.keyboard.press('Control+a');
    await tab.keyboard.press('Control+c');
    assert.equal(await toastText(tab), 'Copied 1 object(s) — paste with Ctrl+V in any editor window');
    await tab.keyboard.press('Control+v');
    await tab.keyboard.press('Control+v');
    const list = await shapes(tab);
    assert.deepEqual(list.map((s) => s.id), [1, 2, 3]);
    const [a, b, c] = list.map((s) => s.box);
    // The drawn box sits at a fractional position at the page's zoom: offsets are compared to
    // the micro-pixel.
    const offset = (v) => Math.round(v * 1e6) / 1e6;
    assert.deepEqual([b.x - a.x, b.y - a.y, c.x - a.x, c.y - a.y].map(offset), [16, 16, 32, 32]);
    assert.equal(await toastText(tab), 'Pasted 1 object(s)');
    assert.deepEqual((await state(tab)).selection, [3]);
    // Ctrl+D duplicates the selection the same way.
    await tab.keyboard.press('Control+d');
    assert.equal(offset((await shapes(tab)).at(-1).box.x - a.x), 48);
    // An empty clipboard says so.
    await tab.evaluate(() => localStorage.setItem('zv.editor.clipboard', '{"v":1,"shapes":[{"type":"rect"}]}'));
    await tab.keyboard.press('Control+v');
    assert.equal(await toastText(tab), 'Nothing to paste — select objects and press Ctrl+C first');
  });

  test('the watermark form: one undo step per field edit, presets, removal, drawn where its layer says', LIMIT, async () => {
    await reopen();
    const { doc: fresh } = await state(tab);
    const plain = await exportNow(tab, seen);
    await tab.click('[data-action="watermark"]');
    await tab.waitForSelector('.wm-form');
    // No preset yet: the module's default with the default text, as one step.
    let s = await state(tab);
    assert.equal(s.doc.watermark.text, '© My company');
    assert.equal(s.doc.watermark.position, 'bottomRight');
    assert.equal(s.undo, 1);

    // Typing in the form: the keys stay there (no tool, no select-all), and the whole text is one step.
    const tool = s.tool;
    await tab.click('[data-wm="text"]');
    await tab.keyboard.press('Control+a');
    await tab.keyboard.type('ACME Ltd');
    s = await state(tab);
    assert.deepEqual([s.doc.watermark.text, s.tool, s.undo, s.doc.shapes.length], ['ACME Ltd', tool, 2, 0]);
    // Each commit ends a step: the slider's End key, a swatch, a place and the shadow.
    await tab.focus('[data-wm="opacity"]');
    await tab.keyboard.press('End');
    await tab.click('.wm-form [data-hex="#EF4444"]');
    await tab.click('[data-wm="pos-center"]');
    await tab.click('[data-wm="shadow"]');
    await tab.focus('[data-wm="fontSize"]');
    await tab.keyboard.press('End');
    s = await state(tab);
    assert.deepEqual(s.doc.watermark, { kind: 'text', text: 'ACME Ltd', font: 'sans', bold: true, fontSize: 200,
      color: '#EF4444', shadow: false, image: '', scale: 20, opacity: 100, position: 'center', margin: 24, angle: -30,
      gap: 100 });
    assert.equal(s.undo, 7);
    await tab.screenshot({ path: path.join(shots, 'watermark.png') });

    // The export carries the native layer at the place it gives; elsewhere the picture is unchanged.
    const layerPixel = await tab.evaluate(async ({ spec, w, h }) => {
      const bytes = await zvBridge.invoke('watermark_layer', { spec, width: w, height: h });
      const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const [x, y, lw, lh] = [0, 4, 8, 12].map((o) => v.getUint32(o, true));
      for (let i = 0; i < lw * lh; i += 1) {
        if (bytes[16 + i * 4 + 3] === 255) {
          return { at: [x + (i % lw), y + Math.floor(i / lw)], rgba: [...bytes.subarray(16 + i * 4, 20 + i * 4)] };
        }
      }
      return null;
    }, { spec: s.doc.watermark, w: fresh.width, h: fresh.height });
    assert.ok(layerPixel, 'the layer has an opaque pixel');
    const marked = await exportNow(tab, seen);
    const got = await decode(tab, marked.body, [layerPixel.at, [2, 2]]);
    const before = await decode(tab, plain.body, [layerPixel.at, [2, 2]]);
    assert.deepEqual(got.px[0], layerPixel.rgba);
    assert.notDeepEqual(before.px[0], layerPixel.rgba);
    assert.deepEqual(got.px[1], before.px[1]);

    // Undo from the top bar takes back the last field edit, and the form shows the mark again.
    await tab.click('[data-action="undo"]');
    assert.equal((await state(tab)).doc.watermark.fontSize, 32);
    assert.equal(await tab.$eval('[data-wm="fontSize"]', (el) => el.value), '32');

    // Saved as a preset into the settings as they are now.
    await tab.click('[data-action="wmSave"]');
    await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent === 'Preset saved');
    const boot = await main.evaluate(() => zvBridge.invoke('get_bootstrap'));
    const kept = boot.config.watermark.presets;
    assert.equal(kept.length, 1);
    assert.equal(kept[0].name, 'ACME Ltd');
    assert.deepEqual(kept[0].spec, (await state(tab)).doc.watermark);
    // Removed, then opened again: the first preset comes back.
    await tab.click('[data-action="wmRemove"]');
    assert.equal((await state(tab)).doc.watermark, undefined);
    assert.equal(await tab.isHidden('.popover'), true);
    await tab.click('[data-action="watermark"]');
    await tab.waitForSelector('.wm-form');
    assert.deepEqual((await state(tab)).doc.watermark, kept[0].spec);
    // A preset applied from the list.
    const other = { ...kept[0].spec, text: 'Second', position: 'topLeft' };
    await main.evaluate(async (spec) => {
      const { config } = await zvBridge.invoke('get_bootstrap');
      config.watermark.presets.push({ id: 'wm-9', name: 'Second', spec });
      await zvBridge.invoke('save_config', { config });
    }, other);
    // The form reads the settings again when it opens.
    await tab.click('[data-action="watermark"]');
    await tab.click('[data-action="watermark"]');
    await tab.waitForSelector('.wm-form option[value="wm-9"]', { state: 'attached' });
    await tab.selectOption('[data-field="wm-preset"]', 'wm-9');
    assert.deepEqual((await state(tab)).doc.watermark, other);
    assert.equal(await tab.$eval('[data-wm="text"]', (el) => el.value), 'Second');
    // At most 20 presets: the 21st is refused and nothing is written.
    await main.evaluate(async () => {
      const { config } = await zvBridge.invoke('get_bootstrap');
      const spec = config.watermark.presets[0].spec;
      config.watermark.presets = Array.from({ length: 20 }, (_, i) => ({ id: `wm-${i + 1}`, name: `P${i + 1}`, spec }));
      await zvBridge.invoke('save_config', { config });
    });
    await tab.click('[data-action="wmSave"]');
    await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent === 'You can keep up to 20 presets.');
    const after = await main.evaluate(() => zvBridge.invoke('get_bootstrap'));
    assert.equal(after.config.watermark.presets.length, 20);
  });

  test('undo keeps the last 100 states', LIMIT, async () => {
    await reopen();
    await tab.keyboard.press('n');
    for (let i = 0; i < 105; i += 1) await click(tab, { x: 50 + (i % 20) * 40, y: 100 + Math.floor(i / 20) * 60 });
    assert.equal((await shapes(tab)).length, 105);
    assert.equal((await state(tab)).undo, 100);
    for (let i = 0; i < 110; i += 1) await tab.keyboard.press('Control+z');
    assert.equal((await shapes(tab)).length, 5);
    await tab.keyboard.press('Control+y');
    await tab.keyboard.press('Control+Shift+z');
    assert.equal((await shapes(tab)).length, 7);
    assert.equal((await shapes(tab)).at(-1).n, 7);
  });

  // Last: it closes the window.
  test('closing the window asks first while changes are unsaved', LIMIT, async () => {
    await reopen();
    await tab.keyboard.press('r');
    await drag(tab, { x: 100, y: 100 }, { x: 200, y: 200 });
    // The close the window's close button asks for: the page is asked and the user keeps the work.
    await tab.evaluate(() => zvBridge.currentWindow().close());
    await tab.waitForSelector('.ask');
    assert.equal(await tab.textContent('.ask p'), 'You have changes that were not copied or saved. Discard them?');
    await tab.click('[data-answer="keep"]');
    assert.ok(await windowInfo('editor'), 'the window stays');
    assert.equal((await shapes(tab)).length, 1);
    // After a copy nothing is asked, and the window goes.
    await exportNow(tab, seen, 'copy');
    await tab.evaluate(() => zvBridge.currentWindow().close());
    await waitFor(async () => (await windowInfo('editor')) === null, 'the window closed');
    assert.equal(await tab.isVisible('.ask'), false);
    await tab.close();

    // A new window with a change: discarding closes it.
    await main.evaluate((id) => zvBridge.invoke('editor_open', { capture: id, seams: null, history: null }), captureId);
    ({ page: tab } = await openEditor());
    await tab.keyboard.press('r');
    await drag(tab, { x: 100, y: 100 }, { x: 200, y: 200 });
    await tab.evaluate(() => zvBridge.currentWindow().close());
    await tab.waitForSelector('.ask');
    assert.ok(await windowInfo('editor'));
    await tab.click('[data-answer="discard"]');
    await waitFor(async () => (await windowInfo('editor')) === null, 'the window closed');
  });
});

describe('automatic redaction over scripted recognition', () => {
  let app;
  let main;
  let tab;

  before(async () => {
    app = await startApp();
    main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge);
    await main.evaluate(() => zvBridge.invoke('capture', { mode: { kind: 'fullscreen' } }));
    const info = await waitFor(() => main.evaluate(() => zvBridge.getWindow('preview').then((w) => (w ? w.info() : null))), 'the card');
    const id = Number(new URLSearchParams(info.page.split('?')[1]).get('id'));
    tab = await app.openWindow('editor', `/editor.html?capture=${id}`);
    await tab.setViewportSize(VIEWPORT);
  });

  after(async () => {
    assert.equal(await app?.stop(), 0);
  });

  test('personal data and faces are covered by mosaics as one undo step', LIMIT, async () => {
    const word = (text, x, y, w = 80, h = 20) => ({ text, x, y, w, h });
    const answers = {
      ocr_capture: { textFailed: false, lines: [
        { words: [word('mail', 10, 10), word('ana', 100, 10), word('@', 185, 10, 15), word('example.com', 205, 10, 120)] },
        { words: [word('card', 10, 50), word('4111', 100, 50), word('1111', 185, 50), word('1111', 270, 50), word('1111', 355, 50)] },
        { words: [word('not', 10, 90), word('4111', 100, 90), word('1111', 185, 90), word('1111', 270, 90), word('1112', 355, 90)] },
      ] },
      faces_detect: [{ x: 600, y: 300, w: 120, h: 150 }],
    };
    const calls = [];
    await tab.route(/\/ipc\/(ocr_capture|faces_detect)$/, async (route) => {
      const name = new URL(route.request().url()).pathname.split('/').pop();
      calls.push({ name, args: JSON.parse(route.request().postData() || '{}') });
      await route.fulfill({ status: 200, headers: { 'content-type': 'application/json', 'x-zv-answer': 'json' },
        body: JSON.stringify(answers[name]) });
    });
    await tab.waitForFunction(() => globalThis.zvEditor?.state().ready);
    const { request } = await state(tab);
    await tab.click('[data-action="redact"]');
    await tab.waitForFunction(() => zvEditor.state().doc.shapes.length === 3);
    const list = await shapes(tab);
    assert.deepEqual(calls.map((c) => c.name).sort(), ['faces_detect', 'ocr_capture']);
    assert.deepEqual(calls.find((c) => c.name === 'ocr_capture').args, { id: request.capture });
    assert.deepEqual(calls.find((c) => c.name === 'faces_detect').args, { capture: request.capture, history: null });
    assert.ok(list.every((s) => s.type === 'pixelate' && s.color === '#000000' && s.width === 2));
    assert.deepEqual(list[0].box, { x: 97, y: 7, w: 231, h: 26 });
    assert.equal(list[0].cell, 10);  // round(26 / 2.5)
    assert.deepEqual(list[1].box, { x: 97, y: 47, w: 341, h: 26 });
    assert.deepEqual(list[2].box, { x: 582, y: 270, w: 156, h: 210 });
    assert.equal(list[2].cell, 26);  // round(156 / 6)
    assert.equal(await toastText(tab), 'Covered 3 (e-mail 1, card 1, face 1) · Undo with Ctrl+Z');
    await tab.screenshot({ path: path.join(shots, 'auto-redact.png') });
    // Everything is covered now; one undo takes all three away.
    await tab.click('[data-action="redact"]');
    await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent === 'Everything found is already covered.');
    await tab.keyboard.press('Control+z');
    assert.equal((await shapes(tab)).length, 0);
  });

  test('both checks failing shows the recognition failure', LIMIT, async () => {
    await tab.unroute(/\/ipc\/(ocr_capture|faces_detect)$/);
    const fail = (key) => (route) => route.fulfill({ status: 200,
      headers: { 'content-type': 'application/json', 'x-zv-answer': 'error' }, body: JSON.stringify(key) });
    // An unknown key from text recognition: the page's own failure text.
    await tab.route(/\/ipc\/ocr_capture$/, fail('ocr.engineGone'));
    await tab.route(/\/ipc\/faces_detect$/, fail('error.unknown'));
    await tab.click('[data-action="redact"]');
    await tab.waitForFunction(() => {
      const t = document.querySelector('.zv-toast');
      return t && t.dataset.kind === 'error' && t.textContent !== 'Looking for personal data…';
    });
    assert.equal(await toastText(tab), "Couldn't read the text. Please try again.");
    assert.equal((await shapes(tab)).length, 0);
  });
});
