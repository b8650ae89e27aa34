// The editor's Remove background against the running program: the assets served from a loopback
// server (the real ONNX Runtime that set-up unpacked and a tiny model written here: the mean of
// the three channels times 0, a logit of 0 for every pixel, so every alpha becomes 128); consent,
// the download with its progress, the cut-out in the program's own child, the result dialog on
// "/capture/<id>.png", the second run without asking; then the same button over scripted
// answers. Screenshots go to <build>/screenshots/matting.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startApp, waitFor } from './harness.mjs';

const LIMIT = { timeout: 180_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const shots = path.join(buildDir, 'screenshots', 'matting');
const runtimePath = path.resolve(here, '../../.deps/onnxruntime/libonnxruntime.so.1.29.0');

// ---- a tiny ONNX model, in protobuf's wire format

function varint(n) {
  const out = [];
  let v = BigInt(n);
  while (v >= 0x80n) {
    out.push(Number((v & 0x7fn) | 0x80n));
    v >>= 7n;
  }
  out.push(Number(v));
  return Buffer.from(out);
}
const key = (field, wire) => varint((field << 3) | wire);
const int = (field, n) => Buffer.concat([key(field, 0), varint(n)]);
const bytes = (field, value) => {
  const b = Buffer.isBuffer(value) ? value : Buffer.from(value);
  return Buffer.concat([key(field, 2), varint(b.length), b]);
};
const float = (field, value) => {
  const b = Buffer.alloc(4);
  b.writeFloatLE(value);
  return Buffer.concat([key(field, 5), b]);
};
function tensorValue(name, dims) {
  const shape = Buffer.concat(dims.map((d) => bytes(1, int(1, d))));
  return Buffer.concat([bytes(1, name), bytes(2, bytes(1, Buffer.concat([int(1, 1), bytes(2, shape)])))]);
}
function channelMeanModel(scale) {
  const axes = Buffer.concat([bytes(1, 'axes'), int(8, 1), int(20, 7)]);
  const keep = Buffer.concat([bytes(1, 'keepdims'), int(3, 1), int(20, 2)]);
  const mean = Buffer.concat([bytes(1, 'input_image'), bytes(2, 'mean'), bytes(4, 'ReduceMean'),
    bytes(5, axes), bytes(5, keep)]);
  const mul = Buffer.concat([bytes(1, 'mean'), bytes(1, 'scale'), bytes(2, 'output_image'), bytes(4, 'Mul')]);
  const init = Buffer.concat([int(2, 1), float(4, scale), bytes(8, 'scale')]);
  const graph = Buffer.concat([bytes(1, mean), bytes(1, mul), bytes(2, 'tiny'), bytes(5, init),
    bytes(11, tensorValue('input_image', [1, 3, 1024, 1024])),
    bytes(12, tensorValue('output_image', [1, 1, 1024, 1024]))]);
  return Buffer.concat([int(1, 8), bytes(2, 'zarvelle-tests'), bytes(7, graph),
    bytes(8, Buffer.concat([bytes(1, ''), int(2, 13)]))]);
}

const sha256 = (b) => createHash('sha256').update(b).digest('hex');

// The alpha values of the result dialog's picture, as a set, and its size.
const resultPixels = (tab) => tab.evaluate(async () => {
  const img = document.querySelector('.mat-result');
  await img.decode();
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const data = g.getImageData(0, 0, c.width, c.height).data;
  const alphas = new Set();
  for (let i = 3; i < data.length; i += 4 * 97) alphas.add(data[i]);
  return { w: c.width, h: c.height, alphas: [...alphas] };
});

describe('remove background against the running program', () => {
  let app;
  let main;
  let tab;
  let server;
  let dir;
  let captureId;
  const asked = [];
  let runtime;
  let model;

  before(async () => {
    await mkdir(shots, { recursive: true });
    runtime = await readFile(runtimePath).catch(() => {
      assert.fail(`${runtimePath} is missing: run scripts/setup`);
    });
    model = channelMeanModel(0);
    server = createServer((req, res) => {
      asked.push(req.url);
      const body = req.url === '/ai/runtime' ? runtime : req.url === '/model' ? model : null;
      if (!body) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-length': body.length });
      res.end(body);
    });
    await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
    const { port } = server.address();
    dir = await mkdtemp(path.join(tmpdir(), 'zv-matting-assets-'));
    const table = path.join(dir, 'assets.json');
    await writeFile(table, JSON.stringify([
      { file: 'libonnxruntime.so.1.29.0', url: `http://127.0.0.1:${port}/ai/runtime`,
        sha256: sha256(runtime), size: runtime.length },
      { file: 'birefnet-lite-de15b22.onnx', url: `http://127.0.0.1:${port}/model`,
        sha256: sha256(model), size: model.length },
    ]));
    app = await startApp({ env: { ZV_MATTING_ASSETS: table } });
    main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge);
    await main.evaluate(() => zvBridge.invoke('capture', { mode: { kind: 'fullscreen' } }));
    const preview = await waitFor(() => main.evaluate(
      () => zvBridge.getWindow('preview').then((w) => (w ? w.info() : null))), 'the preview card',
    { limitMs: 60_000 });
    captureId = Number(new URLSearchParams(preview.page.split('?')[1]).get('id'));
    tab = await app.openWindow('editor', `/editor.html?capture=${captureId}`);
    await tab.setViewportSize({ width: 1180, height: 800 });
    await tab.waitForFunction(() => globalThis.zvEditor?.state().ready);
  });

  after(async () => {
    assert.equal(await app?.stop(), 0);
    server?.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  test('consent, download, cut-out and result; the second run asks nothing', LIMIT, async () => {
    const total = runtime.length + model.length;
    const status = await tab.evaluate(() => zvBridge.invoke('matting_status'));
    assert.deepEqual(status, { installed: false, installing: false, running: false,
      downloadBytes: total, diskBytes: 0 });
    const record = await main.evaluate((id) => zvBridge.invoke('get_capture', { id }), captureId);

    await tab.click('[data-action="removeBg"]');
    await tab.waitForSelector('.mat-consent');
    assert.equal(await tab.textContent('.mat-consent [data-mat="ok"]'),
      `Download (${Math.round(total / 1e6)} MB)`);
    await tab.screenshot({ path: path.join(shots, 'consent.png') });
    await tab.click('.mat-consent [data-mat="ok"]');
    await tab.waitForSelector('.mat-result-dlg', { timeout: 120_000 });
    await tab.screenshot({ path: path.join(shots, 'result.png') });
    assert.deepEqual(asked, ['/ai/runtime', '/model']);
    const src = await tab.getAttribute('.mat-result', 'src');
    const id = Number(src.match(/\/capture\/(\d+)\.png$/)[1]);
    assert.notEqual(id, captureId);
    // Every pixel kept its colour at half opacity: the model's logit 0 is a mask of 128.
    assert.deepEqual(await resultPixels(tab), { w: record.width, h: record.height, alphas: [128] });
    const cut = await main.evaluate((i) => zvBridge.invoke('get_capture', { id: i }), id);
    assert.deepEqual([cut.width, cut.height], [record.width, record.height]);

    const ai = path.join(app.home, 'data', 'com.orrindale.zarvelle', 'ai');
    assert.deepEqual((await readdir(ai)).sort(),
      ['birefnet-lite-de15b22.onnx', 'libonnxruntime.so.1.29.0', 'work']);
    assert.deepEqual(await readdir(path.join(ai, 'work')), []);
    const after = await tab.evaluate(() => zvBridge.invoke('matting_status'));
    assert.equal(after.installed, true);
    assert.equal(after.downloadBytes, 0);
    assert.equal(after.diskBytes, total);
    await tab.click('[data-mat="close"]');
    await tab.waitForSelector('.mat-result-dlg', { state: 'detached' });

    // Installed now: straight to the cut-out, no consent and no download.
    await tab.click('[data-action="removeBg"]');
    await tab.waitForSelector('.mat-result-dlg', { timeout: 60_000 });
    assert.equal(await tab.$('.mat-consent'), null);
    assert.deepEqual(asked, ['/ai/runtime', '/model']);
    await tab.click('[data-mat="close"]');
    await tab.waitForSelector('.mat-result-dlg', { state: 'detached' });

    // The cancels answer null with nothing running; removal deletes the components.
    const answers = await tab.evaluate(async () => [await zvBridge.invoke('matting_cancel'),
      await zvBridge.invoke('matting_cutout_cancel'), await zvBridge.invoke('matting_remove'),
      await zvBridge.invoke('matting_status')]);
    assert.deepEqual(answers, [null, null, null, { installed: false, installing: false,
      running: false, downloadBytes: total, diskBytes: 0 }]);
    assert.deepEqual(await readdir(ai), []);
  });

  test('over scripted answers: the cropped image goes out, each failure shows its text', LIMIT,
    async () => {
      const bodies = [];
      let answer = 'matting.nothingFound';
      await tab.route('**/ipc/matting_status', (route) => route.fulfill({ status: 200,
        headers: { 'content-type': 'application/json', 'x-zv-answer': 'json' },
        body: JSON.stringify({ installed: true, installing: false, running: false,
          downloadBytes: 0, diskBytes: 1 }) }));
      await tab.route('**/ipc/matting_cutout', async (route) => {
        bodies.push(route.request().postDataBuffer());
        await route.fulfill({ status: 200, headers: { 'content-type': 'application/json',
          'x-zv-answer': 'error' }, body: JSON.stringify(answer) });
      });
      const size = await tab.evaluate(() => {
        const s = zvEditor.state();
        return { w: s.doc.width, h: s.doc.height };
      });
      const cases = [['matting.nothingFound', 'No clear subject was found in this image.'],
        ['matting.notInstalled', 'The AI components are not installed.'],
        ['something else', 'Background removal failed. Please try again.']];
      for (const [key, text] of cases) {
        answer = key;
        await tab.click('[data-action="removeBg"]');
        await tab.waitForFunction((t) => {
          const toast = document.querySelector('.zv-toast');
          return toast && !toast.hidden && toast.textContent === t;
        }, text);
        await tab.evaluate(() => { document.querySelector('.zv-toast').hidden = true; });
        await tab.waitForFunction(() => !document.querySelector('[data-action="removeBg"]').disabled);
      }
      assert.equal(bodies.length, cases.length);
      // The body is the document's own picture: a PNG of its size, without frame or canvas.
      const png = bodies[0];
      assert.equal(png.subarray(1, 4).toString(), 'PNG');
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size.w, size.h]);
      await tab.unroute('**/ipc/matting_cutout');
      await tab.unroute('**/ipc/matting_status');
    });
});
