// A recording's card against the real program on a real X server: Xvfb started here, a video
// capture asked for by the main page, a region dragged with xdotool, two seconds recorded, and
// the card for the finished recording in Chromium: its head from `gif_info`, a trim through the
// card's own controls (`gif_trim`, the new file checked with ffprobe) and the delete
// (`gif_delete`), after which the file is gone and the entry knows it.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { need, startApp, startXvfb, waitFor } from './harness.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
// Polls what another process does (the program records in real time).
const eventually = (what, check) => waitFor(check, what, { limitMs: 60_000, everyMs: 150 });
const LIMIT = { timeout: 150_000 };
const CARD = { width: 420, height: 560 };

async function probe(file, what) {
  const { stdout } = await run('ffprobe', ['-v', 'error', ...what.split(' '), '-of', 'csv=p=0', file]);
  return stdout.trim().replace(/,$/, '');
}

test('a real recording shows on its card, trims to a new file and is deleted', LIMIT, async () => {
  for (const [tool, pkg] of [['Xvfb', 'xvfb'], ['xdotool', 'xdotool'], ['ffprobe', 'ffmpeg']]) {
    await need(tool, pkg);
  }
  const x = await startXvfb({ width: 800, height: 600 });
  const home = await mkdtemp(path.join(tmpdir(), 'zv-recording-app-'));
  const shots = path.join(home, 'shots');
  await mkdir(shots);
  const folder = path.join(home, 'config', 'com.orrindale.zarvelle');
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, 'config.json'), JSON.stringify({
    version: 1,
    state: { firstRunDone: true, setupDone: true },
    capture: { showPreview: false, videoFps: 15, videoMaxSecs: 2, videoAudio: false,
      videoMic: false, videoWebcam: false },
    output: { autoSave: true, saveDir: shots },
  }));
  const xenv = { ...process.env, DISPLAY: x.display };
  let app;
  try {
    app = await startApp({ home, display: x.display });
    const main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge);
    const invoke = (name, args) => main.evaluate(([n, a]) => window.zvBridge.invoke(n, a).then(
      (value) => ({ value }), (error) => ({ error })), [name, args]);

    assert.deepEqual(await invoke('gif_info', { id: 1 }), { value: null });
    const started = await invoke('capture', { mode: { kind: 'video' } });
    assert.ok(!('error' in started), JSON.stringify(started));
    await eventually('the selection overlay on the X screen', async () => {
      try {
        const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--class', 'ZarvelleOverlay'], { env: xenv });
        return stdout.trim() !== '';
      } catch {
        return false;
      }
    });
    // A 320 x 240 region from (100, 100).
    await run('xdotool', ['mousemove', '100', '100', 'mousedown', '1', 'mousemove', '250', '250',
      'mousemove', '419', '339', 'mouseup', '1'], { env: xenv });
    const info = await eventually('the finished recording', async () => {
      const answer = await invoke('gif_info', { id: 1 });
      return answer.value ?? null;
    });
    assert.equal(info.kind, 'mp4');
    assert.equal(info.width, 320);
    assert.equal(info.height, 240);
    assert.equal(info.audio, false);
    assert.ok(Math.abs(info.durationMs - 2000) <= 100, `duration ${info.durationMs}`);
    assert.ok(info.frames >= 20 && info.frames <= 31, `frames ${info.frames}`);
    assert.ok(existsSync(info.savedPath), info.savedPath);
    assert.equal(await probe(info.savedPath, '-select_streams v -show_entries stream=codec_name,width,height'),
      'h264,320,240');

    // The card for it, as the program opens it ("gif=<id>").
    const card = await app.openWindow('preview', '/preview/preview.css');
    await card.setViewportSize(CARD);
    await card.goto(new URL('/preview.html?gif=1', app.base).href);
    await card.mouse.move(CARD.width / 2, CARD.height / 2);
    await card.waitForSelector('.shot img');
    assert.match(await card.textContent('.head-title'), /^Video · 2(\.0)? s · 320 × 240 · /);
    await card.screenshot({ path: path.join(buildDir, 'preview-recording-real.png') });

    await card.click('[data-action="rec.trim"]');
    await card.waitForSelector('.trim');
    await card.fill('[data-field="start"]', '0.5');
    await card.fill('[data-field="end"]', '1.5');
    await card.locator('[data-field="end"]').blur();
    await card.click('[data-action="rec.trimApply"]');
    await eventually('the trim', async () => (await card.textContent('.status')).startsWith('Saved '));
    const trimmed = (await invoke('gif_info', { id: 1 })).value;
    assert.notEqual(trimmed.savedPath, info.savedPath);
    assert.ok(existsSync(trimmed.savedPath), trimmed.savedPath);
    assert.ok(existsSync(info.savedPath), 'the original is kept');
    assert.equal(await card.textContent('.status'), `Saved ${trimmed.savedName} (the original is kept)`);
    assert.ok(Math.abs(trimmed.durationMs - 1000) <= 100, `trimmed to ${trimmed.durationMs} ms`);
    const seconds = Number(await probe(trimmed.savedPath, '-show_entries format=duration'));
    assert.ok(Math.abs(seconds - 1.0) <= 0.15, `the trimmed file lasts ${seconds} s`);
    const frames = Number(await probe(trimmed.savedPath,
      '-select_streams v -count_frames -show_entries stream=nb_read_frames'));
    assert.equal(frames, trimmed.frames);

    await card.click('[data-action="rec.delete"]');
    let status = '';
    await eventually('the delete', async () => (status = await card.textContent('.status')) === 'File deleted')
      .catch(async (e) => assert.fail(`${e.message}; the card says "${status}"\n${
        (await readFile(app.log, 'utf8').catch(() => '')).split('\n').slice(-15).join('\n')}`));
    assert.equal(existsSync(trimmed.savedPath), false);
    const after = (await invoke('gif_info', { id: 1 })).value;
    assert.equal(after.savedPath, null);
    assert.equal(after.savedName, null);
    await card.close();
  } finally {
    if (app) assert.equal(await app.stop(), 0);
    await x.stop();
    await rm(home, { recursive: true, force: true });
  }
});
