// The editor's blur in WebKitGTK, the engine the program shows its pages in (its canvas has no
// `filter`): the real program on a private Xvfb showing a coarse checkerboard, a full
// screen capture handed to the editor, the editor page in WebKitGTK (webkit.mjs), one blur box
// dragged at each strength, then Copy (the X clipboard's PNG): every box's pixels change, more
// with each strength, and no pixel outside the boxes does.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { PAST_SETUP, buildDir, need, startApp, startXvfb, waitFor, writeSettings } from './harness.mjs';

const run = promisify(execFile);
const LIMIT = { timeout: 300_000 };
const shots = path.join(buildDir, 'screenshots', 'editor-blur');
const defaults = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../zv-core/config/data/config_default.json');
// Where each strength's box goes, in pixels of the captured screen.
const BOXES = [[4, { x: 100, y: 100, w: 300, h: 200 }], [10, { x: 500, y: 100, w: 300, h: 200 }],
  [20, { x: 900, y: 100, w: 300, h: 200 }]];

// A 96×96 tile of 24-pixel squares: the root window's pattern, so the capture has edges to blur.
function checkerXbm() {
  const side = 96;
  const bytes = [];
  for (let y = 0; y < side; y += 1) {
    for (let x = 0; x < side; x += 8) {
      let byte = 0;
      for (let b = 0; b < 8; b += 1) if ((Math.floor((x + b) / 24) + Math.floor(y / 24)) % 2) byte |= 1 << b;
      bytes.push(`0x${byte.toString(16).padStart(2, '0')}`);
    }
  }
  return `#define t_width ${side}\n#define t_height ${side}\nstatic unsigned char t_bits[] = {\n${bytes.join(',')}};\n`;
}

// The RGB bytes and size of a PNG file, decoded by ImageMagick.
async function pixels(png) {
  const size = (await run('identify', ['-format', '%w %h', png])).stdout.trim().split(' ').map(Number);
  const { stdout } = await run('convert', [png, '-alpha', 'off', '-depth', '8', 'rgb:-'],
    { encoding: 'buffer', maxBuffer: 64 << 20 });
  return { w: size[0], h: size[1], rgb: stdout };
}

const inside = (b, x, y, margin = 0) =>
  x >= b.x - margin && x < b.x + b.w + margin && y >= b.y - margin && y < b.y + b.h + margin;

// Per box: the share of its pixels that differ from the original and their mean difference; and
// how many pixels away from every box differ.
function compare(original, edited, boxes) {
  assert.deepEqual([edited.w, edited.h], [original.w, original.h]);
  const per = boxes.map(() => ({ changed: 0, total: 0, diff: 0 }));
  let outside = 0;
  for (let y = 0; y < original.h; y += 1) {
    for (let x = 0; x < original.w; x += 1) {
      const i = 3 * (y * original.w + x);
      const d = Math.abs(original.rgb[i] - edited.rgb[i]) + Math.abs(original.rgb[i + 1] - edited.rgb[i + 1])
        + Math.abs(original.rgb[i + 2] - edited.rgb[i + 2]);
      const k = boxes.findIndex((b) => inside(b, x, y));
      if (k >= 0) {
        per[k].total += 1;
        per[k].diff += d;
        if (d > 0) per[k].changed += 1;
      } else if (d > 0 && !boxes.some((b) => inside(b, x, y, 1))) {
        outside += 1;
      }
    }
  }
  return { per: per.map((p) => ({ share: p.changed / p.total, mean: p.diff / p.total })), outside };
}

test('blur at each strength changes its box in the copied picture, in WebKitGTK', LIMIT, async () => {
  for (const [tool, pkg] of [['display', 'imagemagick'], ['xclip', 'xclip'], ['convert', 'imagemagick']]) {
    await need(tool, pkg);
  }
  await mkdir(shots, { recursive: true });
  const x = await startXvfb({ width: 1600, height: 1000 });
  const home = await mkdtemp(path.join(tmpdir(), 'zv-blur-'));
  const saved = path.join(home, 'saved');
  await mkdir(saved);
  const xenv = { ...process.env, DISPLAY: x.display };
  // The checkerboard as a picture window over the whole screen (ImageMagick's display), so the
  // capture has edges to blur.
  const board = path.join(home, 'board.png');
  await writeFile(path.join(home, 'tile.xbm'), checkerXbm());
  await run('convert', ['-size', '1600x1000', 'tile:' + path.join(home, 'tile.xbm'), '-fill', '#1e3a8a',
    '-opaque', 'black', '-fill', '#fde68a', '-opaque', 'white', board]);
  const shown = spawn('display', ['-geometry', '+0+0', '-borderwidth', '0', board], { env: xenv, stdio: 'ignore' });
  await waitFor(async () => Number((await run('import', ['-window', 'root', '-format', '%[fx:standard_deviation]', 'info:'],
    { env: xenv })).stdout) > 0.1, 'the checkerboard on the screen', { limitMs: 60_000 });
  const config = JSON.parse(await readFile(defaults, 'utf8'));
  Object.assign(config.state, PAST_SETUP.state);
  config.output.saveDir = saved;
  await writeSettings(home, config);
  const app = await startApp({ home, display: x.display });
  try {
    const main = await app.openWindow('main', '/index.html', { engine: 'webkit' });
    await main.waitForFunction(() => !!globalThis.zvBridge);
    await main.evaluate(() => zvBridge.invoke('capture', { mode: { kind: 'fullscreen' } }));
    // The capture's id: the first one the program knows (this is its only capture).
    const id = await waitFor(() => main.evaluate(async () => {
      for (let i = 0; i < 16; i += 1) {
        const record = await zvBridge.invoke('get_capture', { id: i }).catch(() => null);
        if (record?.width) return { i };
      }
      return null;
    }), 'the capture', { limitMs: 60_000 }).then((found) => found.i);
    await main.evaluate((c) => zvBridge.invoke('editor_open', { capture: c, seams: null, history: null }), id);
    const tab = await app.openWindow('editor', `/editor.html?capture=${id}`, { engine: 'webkit' });
    await tab.waitForFunction(() => globalThis.zvEditor?.state().ready);
    assert.equal(await tab.evaluate(() => 'filter' in document.createElement('canvas').getContext('2d')), false,
      'the engine is one whose canvas has no filter');

    const clipboard = async () => (await run('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'],
      { env: xenv, encoding: 'buffer', maxBuffer: 64 << 20 })).stdout;
    // Each copy is waited for by its effect: the clipboard's picture.
    const exported = (action) => tab.click(`[data-action="${action}"]`);
    // The picture as captured: a copy with nothing drawn.
    await exported('copy');
    const first = await waitFor(async () => {
      const png = await clipboard().catch(() => null);
      return png?.length ? png : null;
    }, 'the first copy on the clipboard', { limitMs: 60_000 });
    await writeFile(path.join(shots, 'original.png'), first);
    const original = await pixels(path.join(shots, 'original.png'));
    assert.deepEqual([original.w, original.h], [1600, 1000]);

    const onPage = (p) => tab.evaluate(async ({ x: px, y: py }) => {
      await new Promise((resolve) => { requestAnimationFrame(() => requestAnimationFrame(resolve)); });
      const { view } = zvEditor.state();
      const r = document.querySelector('.stage canvas').getBoundingClientRect();
      return { x: r.left + view.x + (px + view.origin.x) * view.scale, y: r.top + view.y + (py + view.origin.y) * view.scale };
    }, p);
    await tab.click('[data-tool="blur"]');
    await tab.waitForFunction(() => zvEditor.state().tool === 'blur');
    for (const [strength, b] of BOXES) {
      // The box drawn last is selected and would take the strength: nothing is selected first.
      await tab.evaluate(() => document.activeElement?.blur());
      await tab.keyboard.press('Escape');
      await tab.waitForFunction(() => zvEditor.state().selection.length === 0);
      await tab.click(`[data-opt="strength"][data-value="${strength}"]`);
      const a = await onPage({ x: b.x, y: b.y });
      const z = await onPage({ x: b.x + b.w, y: b.y + b.h });
      await tab.mouse.move(a.x, a.y);
      await tab.mouse.down();
      await tab.mouse.move((a.x + z.x) / 2, (a.y + z.y) / 2, { steps: 4 });
      await tab.mouse.move(z.x, z.y, { steps: 4 });
      await tab.mouse.up();
    }
    const drawn = await tab.waitForFunction(() => {
      const blurs = zvEditor.state().doc.shapes.filter((s) => s.type === 'blur');
      return blurs.length === 3 ? JSON.parse(JSON.stringify(blurs)) : null;
    });
    assert.deepEqual(drawn.map((s) => s.strength), BOXES.map(([s]) => s));
    await tab.screenshot({ path: path.join(shots, 'blurred.png') });
    // The boxes as the editor keeps them, in pixels of the picture.
    const boxes = drawn.map((s) => {
      const x0 = Math.max(0, Math.floor(s.box.x));
      const y0 = Math.max(0, Math.floor(s.box.y));
      return { x: x0, y: y0, w: Math.ceil(s.box.x + s.box.w) - x0, h: Math.ceil(s.box.y + s.box.h) - y0 };
    });

    const previous = await clipboard();
    await exported('copy');
    const copied = await waitFor(async () => {
      const png = await clipboard().catch(() => null);
      return png?.length && !png.equals(previous) ? png : null;
    }, 'the copy on the clipboard', { limitMs: 60_000 });
    await writeFile(path.join(shots, 'copied.png'), copied);
    for (const [what, picture] of [['copied', await pixels(path.join(shots, 'copied.png'))]]) {
      const { per, outside } = compare(original, picture, boxes);
      assert.equal(outside, 0, `${what}: pixels changed outside the boxes`);
      per.forEach((p, k) => assert.ok(p.share > 0.3,
        `${what}: strength ${BOXES[k][0]} changed ${(100 * p.share).toFixed(1)} % of its box`));
      assert.ok(per[0].mean < per[1].mean && per[1].mean < per[2].mean,
        `${what}: the stronger blur changes more (${per.map((p) => p.mean.toFixed(1)).join(' < ')})`);
    }
  } finally {
    assert.equal(await app.stop(), 0);
    shown.kill('SIGTERM');
    await x.stop();
    await rm(home, { recursive: true, force: true });
  }
});
