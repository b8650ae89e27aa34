// A code on the screen by the user's road: Xvfb, the program started on it, a QR code of a link
// (made by the program's own QR generator) shown in an image window, a full-screen capture. The
// capture's card offers the link at once, before any text is asked for: its picture view holds
// the code's chip, which opens the code's card with Open and Copy. Then the program's own card
// window on the X screen is clicked at the same places, and its Copy puts the link on the
// clipboard. Screenshots go to <build>/screenshots/preview-codes-road.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { PAST_SETUP, buildDir, need, startApp, startXvfb, waitFor, writeSettings } from './harness.mjs';

const run = promisify(execFile);
const shots = path.join(buildDir, 'screenshots', 'preview-codes-road');
const LIMIT = { timeout: 180_000 };
const LINK = 'https://orrindale.com/road?code=72';
const eventually = (what, check) => waitFor(check, what, { limitMs: 60_000, everyMs: 100 });

test('a captured QR code of a link is offered on the card at once', LIMIT, async () => {
  for (const [tool, pkg] of [['Xvfb', 'xvfb'], ['display', 'imagemagick'], ['import', 'imagemagick'],
    ['xdotool', 'xdotool'], ['xprop', 'x11-utils'], ['xclip', 'xclip']]) await need(tool, pkg);
  const x = await startXvfb({ width: 1280, height: 800 });
  const home = await mkdtemp(path.join(tmpdir(), 'zv-codes-road-'));
  const xenv = { ...process.env, DISPLAY: x.display };
  let app;
  let viewer;
  try {
    await writeSettings(home, { ...PAST_SETUP, capture: { showPreview: true, previewSeconds: 0 } });
    app = await startApp({ home, display: x.display });
    const main = await app.openWindow('main');
    await main.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    const invoke = (name, args) => main.evaluate(([n, a]) => window.zvBridge.invoke(n, a).then(
      (value) => ({ value }), (error) => ({ error: String(error?.message ?? error) })), [name, args]);

    const qr = path.join(home, 'link.png');
    const made = await invoke('qr_save', { content: { type: 'url', url: LINK },
      style: { ecc: 'M', size: 300, margin: 4, fg: '#000000', bg: '#ffffff' }, path: qr, format: 'png' });
    assert.ok(!made.error, made.error);
    viewer = spawn('display', ['-geometry', '+420+220', '-title', 'zv-qr-on-screen', qr],
      { env: xenv, stdio: 'ignore' });
    await eventually('the code on the screen', async () => {
      try {
        return (await run('xdotool', ['search', '--onlyvisible', '--name', 'zv-qr-on-screen'],
          { env: xenv })).stdout.trim() !== '';
      } catch { return false; }
    });

    assert.deepEqual(await invoke('capture', { mode: { kind: 'fullscreen' } }), { value: null });
    const capture = await eventually('the capture', async () => {
      for (let id = 1; id < 6; id += 1) {
        const { value } = await invoke('get_capture', { id });
        if (value?.id === id) return value;
      }
      return null;
    });
    // The scan the card asks for finds the link, as a code.
    const codes = (await invoke('capture_codes', { id: capture.id })).value;
    assert.deepEqual(codes.actions.map((a) => [a.kind, a.value]), [['url', LINK]]);
    assert.equal(codes.codes.length, 1);
    assert.equal(codes.codes[0].raw, LINK);

    // The card's page: the chip is there without "Extract text"; it opens the code's card.
    const page = await app.openWindow('preview', `/preview.html?id=${capture.id}`);
    await page.setViewportSize({ width: 360, height: 268 });
    await page.waitForFunction(() => !!document.querySelector('.chip'));
    assert.equal(await page.evaluate(() => document.querySelector('#card').dataset.card), 'picture');
    const chip = await page.evaluate(() => document.querySelector('.chip').textContent);
    assert.ok(chip.startsWith('Link') && chip.includes('orrindale.com'), chip);
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'card-page-with-code.png') });
    const middle = (selector) => page.evaluate((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    }, selector);
    const chipAt = await middle('.chip');
    await page.click('.chip');
    await page.waitForFunction(() => !!document.querySelector('.qr-card'));
    const offered = await page.evaluate(() => ({
      value: document.querySelector('.qr-value').textContent,
      actions: [...document.querySelectorAll('.qr-card [data-action]')].map((b) => b.dataset.action),
    }));
    assert.deepEqual(offered, { value: LINK, actions: ['qr.open', 'qr.copy', 'qr.close'] });
    const copyAt = await middle('[data-action="qr.copy"]');
    await page.close();

    // The program's own card window on the screen, clicked as the user does: the chip, then the
    // code card's Copy, which puts the link on the clipboard.
    const win = await eventually('the card window on the X screen', async () => {
      let ids = [];
      try {
        ids = (await run('xdotool', ['search', '--onlyvisible', '--class', 'Zarvelle'], { env: xenv }))
          .stdout.trim().split('\n');
      } catch { return null; }
      for (const id of ids.filter(Boolean)) {
        const { stdout } = await run('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env: xenv });
        if (stdout.includes('"preview"')) return id;
      }
      return null;
    });
    const geo = Object.fromEntries((await run('xdotool', ['getwindowgeometry', '--shell', win],
      { env: xenv })).stdout.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    await run('import', ['-window', 'root', path.join(shots, 'screen-with-card.png')], { env: xenv });
    const clickAt = (at) => run('xdotool', ['mousemove', String(geo.X + at.x), String(geo.Y + at.y),
      'click', '1'], { env: xenv });
    await run('xdotool', ['mousemove', String(geo.X + 20), String(geo.Y + 20)], { env: xenv });
    // The window's pixels, to see a click change what it shows.
    const look = async () => (await run('import', ['-window', win, 'rgb:-'],
      { env: xenv, encoding: 'buffer', maxBuffer: 64 << 20 })).stdout;
    // The chip comes once the card's scan answered; before, the place holds the status line.
    await eventually('the code card open in the card window', async () => {
      const before = await look();
      await clickAt(chipAt);
      return waitFor(async () => !(await look()).equals(before), 'the card window redrawn',
        { limitMs: 5_000, everyMs: 100 }).catch(() => false);
    });
    await clickAt(copyAt);
    await eventually('the link copied from the card window', async () =>
      (await run('xclip', ['-selection', 'clipboard', '-o'], { env: xenv })
        .then(({ stdout }) => stdout, () => '')) === LINK);
    await run('import', ['-window', 'root', path.join(shots, 'screen-after-copy.png')], { env: xenv });
  } finally {
    viewer?.kill('SIGTERM');
    if (app) assert.equal(await app.stop(), 0);
    await x.stop();
    await rm(home, { recursive: true, force: true });
  }
});
