// The editor by the user's road on a real X server: Xvfb started here, the program started as the
// README says with a private home whose settings open the editor after a capture, `zarvelle
// capture fullscreen` from a second copy, the editor's WebKitGTK window mapped on the screen, a
// rectangle dragged with xdotool and saved with Ctrl+S; the saved PNG has the full screen's size
// and the rectangle's red. Then the window manager's close request with an unsaved change: the
// page asks and Escape keeps the window; asked again, discarding closes it.
// Screenshots of the X screen go to <build>/screenshots/editor-road.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { need, startXvfb, waitFor } from './harness.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const shots = path.join(buildDir, 'screenshots', 'editor-road');
const program = path.join(buildDir, 'app/zarvelle');
const closer = path.join(buildDir, 'tests/shell/x11_close_request');
const defaults = path.resolve(here, '../zv-core/config/data/config_default.json');
const eventually = (what, check) => waitFor(check, what, { limitMs: 60_000, everyMs: 100 });
const LIMIT = { timeout: 150_000 };

test('a capture opens the editor window, a dragged rectangle is saved, closing asks while unsaved', LIMIT, async () => {
  for (const [tool, pkg] of [['Xvfb', 'xvfb'], ['xdotool', 'xdotool'], ['import', 'imagemagick'],
    ['xprop', 'x11-utils'], ['convert', 'imagemagick'], [closer, 'the build\'s tests/shell']]) await need(tool, pkg);
  const config = JSON.parse(await readFile(defaults, 'utf8'));
  const x = await startXvfb();
  const home = await mkdtemp(path.join(tmpdir(), 'zv-editor-road-'));
  for (const sub of ['config', 'data', 'run', 'saved']) await mkdir(path.join(home, sub), { mode: 0o700 });
  config.capture.openEditor = true;
  config.capture.showPreview = false;
  config.output.saveDir = path.join(home, 'saved');
  await mkdir(path.join(home, 'config', 'com.orrindale.zarvelle'), { recursive: true, mode: 0o700 });
  await writeFile(path.join(home, 'config', 'com.orrindale.zarvelle', 'config.json'), JSON.stringify(config));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run'),
    DISPLAY: x.display, WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1' };
  delete env.ZV_ENTRY_FILE;
  delete env.WAYLAND_DISPLAY;
  const xenv = { ...process.env, DISPLAY: x.display };
  const log = path.join(home, 'data', 'com.orrindale.zarvelle', 'logs', 'zarvelle.log');
  const child = spawn(program, [], { cwd: home, env, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const shot = async (name) => {
    await mkdir(shots, { recursive: true });
    await run('import', ['-window', 'root', path.join(shots, name)], { env: xenv });
  };
  try {
    const lines = createInterface({ input: child.stdout });
    const out = [];
    lines.on('line', (line) => out.push(line));
    await eventually('the running lines', () => out.length >= 2);
    await eventually('the main page', async () => (await readFile(log, 'utf8').catch(() => '')).includes('main window: page loaded'));
    await run(program, ['capture', 'fullscreen'], { cwd: home, env });
    // The editor window, by its role.
    const win = await eventually('the editor window on the X screen', async () => {
      let ids = [];
      try {
        ids = (await run('xdotool', ['search', '--onlyvisible', '--class', 'Zarvelle'], { env: xenv })).stdout.trim().split('\n');
      } catch { return null; }
      for (const id of ids.filter(Boolean)) {
        const { stdout } = await run('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env: xenv });
        if (stdout.includes('"editor"')) return id;
      }
      return null;
    });
    const geo = (await run('xdotool', ['getwindowgeometry', '--shell', win], { env: xenv })).stdout;
    const g = Object.fromEntries(geo.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    // The page has fitted the picture once three looks in a row see the same pixels, and not a
    // window of one colour (mapped, not yet painted); the drag is in the middle of the window,
    // where the fitted picture always is.
    const looks = [];
    await eventually('the editor page settled', async () => {
      const [sum, spread] = (await run('import', ['-window', win, '-format', '%# %[fx:standard_deviation]', 'info:'],
        { env: xenv })).stdout.trim().split(' ');
      looks.push(Number(spread) > 0.01 ? sum : '');
      const tail = looks.slice(-3);
      return tail.length === 3 && tail[0] !== '' && tail.every((t) => t === tail[0]);
    });
    const cx = g.X + g.WIDTH / 2;
    const cy = g.Y + g.HEIGHT / 2;
    await run('xdotool', ['key', '--window', win, 'r'], { env: xenv });
    await run('xdotool', ['mousemove', String(cx - 150), String(cy - 80), 'mousedown', '1',
      'mousemove', String(cx), String(cy), 'mousemove', String(cx + 150), String(cy + 80), 'mouseup', '1'], { env: xenv });
    await shot('drawn.png');
    await run('xdotool', ['key', '--window', win, 'ctrl+s'], { env: xenv });
    const saved = await eventually('the saved picture', async () => {
      const files = (await readdir(path.join(home, 'saved'), { recursive: true }).catch(() => []))
        .filter((f) => f.endsWith('.png'));
      return files.length ? path.join(home, 'saved', files[0]) : null;
    });
    await shot('saved.png');
    const size = (await run('identify', ['-format', '%w %h', saved])).stdout.trim();
    assert.equal(size, '1600 1000');
    // The default red (#EF4444) of the rectangle's outline is in the picture; the captured screen
    // had none of it.
    const red = Number((await run('convert', [saved, '-alpha', 'off', '-fuzz', '3%', '-fill', 'black', '+opaque', '#EF4444',
      '-fill', 'white', '-opaque', '#EF4444', '-format', '%[fx:round(mean*w*h)]', 'info:'])).stdout.trim());
    assert.ok(red > 500, `red pixels: ${red}`);

    // The window manager's close with a change not saved: the page asks (its question darkens the
    // window) and Escape keeps the window. The darkening is read on the editor's own bar, which is
    // light whatever the capture shows (a black screen darkens no further).
    const brightness = async () => Number((await run('import', ['-window', 'root', '-crop',
      `${g.WIDTH}x30+${g.X}+${g.Y}`, '-colorspace', 'gray', '-format', '%[fx:mean]', 'info:'], { env: xenv })).stdout);
    const shown = async () => {
      try {
        const ids = (await run('xdotool', ['search', '--onlyvisible', '--class', 'Zarvelle'], { env: xenv })).stdout;
        return ids.split('\n').includes(win);
      } catch { return false; }
    };
    await run('xdotool', ['mousemove', String(cx - 100), String(cy - 120), 'mousedown', '1',
      'mousemove', String(cx - 20), String(cy - 60), 'mousemove', String(cx + 60), String(cy), 'mouseup', '1'], { env: xenv });
    const calm = await brightness();
    await run(closer, [win], { env: xenv });
    await eventually('the question over the editor', async () => (await brightness()) < calm * 0.8);
    await shot('close-asked.png');
    await run('xdotool', ['key', '--window', win, 'Escape'], { env: xenv });
    await eventually('the question gone', async () => (await brightness()) > calm * 0.95);
    assert.equal(await shown(), true, 'the editor stays open');
    // Asked again, the user discards (Tab from Cancel to OK, Enter): the window goes.
    await run(closer, [win], { env: xenv });
    await eventually('the question again', async () => (await brightness()) < calm * 0.8);
    await run('xdotool', ['key', '--window', win, 'Tab'], { env: xenv });
    // The window may be gone before xdotool sends the key's release: the outcome is checked below.
    await run('xdotool', ['key', '--window', win, 'Return'], { env: xenv }).catch(() => null);
    await eventually('the editor window closed', async () => !(await shown()));
    await shot('closed.png');
  } finally {
    child.kill('SIGTERM');
    assert.equal(await exited, 0);
    await x.stop();
    await rm(home, { recursive: true, force: true });
  }
});
