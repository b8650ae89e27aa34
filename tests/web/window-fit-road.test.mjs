// The program's windows on a laptop's screen by the user's road: Xvfb at 1366×768 with a window
// manager (xfwm4, on a private session bus) and a 32-pixel panel along the bottom that it takes
// off the work area, the program started as the README says, its main window, then
// `zarvelle capture fullscreen` from a second copy opening the editor. Each window's frame (the
// window manager's title bar and borders included) lies inside the work area, so no row of the
// editor's bar is below the screen's edge or under the panel. Screenshots of the X screen go to
// <build>/screenshots/window-fit-road.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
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
const shots = path.join(buildDir, 'screenshots', 'window-fit-road');
const program = path.join(buildDir, 'app/zarvelle');
const panel = path.join(buildDir, 'tests/shell/x11_panel');
const defaults = path.resolve(here, '../zv-core/config/data/config_default.json');
const eventually = (what, check) => waitFor(check, what, { limitMs: 60_000, everyMs: 100 });
const LIMIT = { timeout: 200_000 };
const SCREEN = { width: 1366, height: 768 };
const PANEL = 32;

// A started helper process that ends with the test: its first line of output is awaited when
// `ready` names it.
async function helper(command, args, env, ready) {
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'ignore'], detached: true });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  if (ready) {
    const lines = createInterface({ input: child.stdout });
    await new Promise((resolve, reject) => {
      child.once('error', reject);
      ended.then((code) => reject(new Error(`${command} ended early (${code})`)));
      lines.on('line', (line) => { if (line.includes(ready)) resolve(); });
    });
  } else {
    child.stdout.resume();
  }
  return {
    async stop() {
      child.stdin.end();
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
      await ended;
    },
  };
}

const cardinals = (text) => (text.split('=')[1] ?? '').split(',').map((v) => Number(v.trim()));

test('on a 1366×768 screen with a panel, the main window and the editor open inside the work area', LIMIT, async () => {
  for (const [tool, pkg] of [['Xvfb', 'xvfb'], ['xdotool', 'xdotool'], ['import', 'imagemagick'],
    ['xprop', 'x11-utils'], ['xwininfo', 'x11-utils'], ['xfwm4', 'xfwm4'], ['dbus-run-session', 'dbus-daemon'],
    [panel, 'the build\'s tests/shell']]) await need(tool, pkg);
  const x = await startXvfb(SCREEN);
  const home = await mkdtemp(path.join(tmpdir(), 'zv-window-fit-'));
  const xenv = { ...process.env, DISPLAY: x.display };
  delete xenv.WAYLAND_DISPLAY;
  const started = [];
  let child;
  let exited;
  const shot = async (name) => {
    await mkdir(shots, { recursive: true });
    await run('import', ['-window', 'root', path.join(shots, name)], { env: xenv });
  };
  try {
    started.push(await helper(panel, [String(PANEL)], xenv, 'ready'));
    started.push(await helper('dbus-run-session', ['--', 'xfwm4', '--compositor=off', '--sm-client-disable'], xenv));
    const work = await eventually('the window manager\'s work area without the panel', async () => {
      const { stdout } = await run('xprop', ['-root', '_NET_WORKAREA'], { env: xenv });
      const [wx, wy, ww, wh] = cardinals(stdout);
      return wh === SCREEN.height - PANEL ? { x: wx, y: wy, w: ww, h: wh } : null;
    });

    for (const sub of ['config', 'data', 'run', 'saved']) await mkdir(path.join(home, sub), { mode: 0o700 });
    const config = JSON.parse(await readFile(defaults, 'utf8'));
    config.capture.openEditor = true;
    config.capture.showPreview = false;
    config.output.saveDir = path.join(home, 'saved');
    config.state = { ...config.state, firstRunDone: true, setupDone: true };
    await mkdir(path.join(home, 'config', 'com.orrindale.zarvelle'), { recursive: true, mode: 0o700 });
    await writeFile(path.join(home, 'config', 'com.orrindale.zarvelle', 'config.json'), JSON.stringify(config));
    const env = { ...xenv, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run'),
      WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1' };
    delete env.ZV_ENTRY_FILE;
    const log = path.join(home, 'data', 'com.orrindale.zarvelle', 'logs', 'zarvelle.log');
    child = spawn(program, [], { cwd: home, env, stdio: ['ignore', 'pipe', 'inherit'] });
    exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
    child.stdout.resume();
    await eventually('the main page', async () => (await readFile(log, 'utf8').catch(() => '')).includes('main window: page loaded'));

    // The window of the role, once the window manager has framed it: its frame's rectangle.
    const framed = (role) => eventually(`the ${role} window framed on the X screen`, async () => {
      let ids = [];
      try {
        ids = (await run('xdotool', ['search', '--onlyvisible', '--class', 'Zarvelle'], { env: xenv })).stdout.trim().split('\n');
      } catch { return null; }
      for (const id of ids.filter(Boolean)) {
        const props = (await run('xprop', ['-id', id, 'WM_WINDOW_ROLE', '_NET_FRAME_EXTENTS'], { env: xenv })).stdout;
        if (!props.includes(`"${role}"`)) continue;
        const extents = props.split('\n').find((l) => l.startsWith('_NET_FRAME_EXTENTS'));
        if (!extents || !extents.includes('=')) return null;
        const [left, right, top, bottom] = cardinals(extents);
        const info = (await run('xwininfo', ['-id', id], { env: xenv })).stdout;
        const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
        return { id, x: field('Absolute upper-left X') - left, y: field('Absolute upper-left Y') - top,
          w: field('Width') + left + right, h: field('Height') + top + bottom, inner: { w: field('Width'), h: field('Height') } };
      }
      return null;
    });
    const inside = (role, f) => {
      const what = `${role} frame ${JSON.stringify(f)} in the work area ${JSON.stringify(work)}`;
      assert.ok(f.x >= work.x && f.y >= work.y, what);
      assert.ok(f.x + f.w <= work.x + work.w && f.y + f.h <= work.y + work.h, what);
    };

    const main = await framed('main');
    await shot('main.png');
    inside('main', main);

    await run(program, ['capture', 'fullscreen'], { cwd: home, env });
    const editor = await framed('editor');
    // The page has drawn once three looks in a row see the same pixels, and not a window of one
    // colour (mapped, not yet painted).
    const looks = [];
    await eventually('the editor page drawn', async () => {
      const [sum, spread] = (await run('import', ['-window', editor.id, '-format', '%# %[fx:standard_deviation]', 'info:'],
        { env: xenv })).stdout.trim().split(' ');
      looks.push(Number(spread) > 0.01 ? sum : '');
      const tail = looks.slice(-3);
      return tail.length === 3 && tail[0] !== '' && tail.every((t) => t === tail[0]);
    });
    await shot('editor.png');
    inside('editor', editor);
    // The editor keeps its width of 1180 and gives up only the height the screen lacks.
    assert.equal(editor.inner.w, 1180);
    assert.ok(editor.inner.h >= 520, `editor height ${editor.inner.h}`);
  } finally {
    child?.kill('SIGTERM');
    const code = await exited;
    for (const h of started.reverse()) await h.stop();
    await x.stop();
    await rm(home, { recursive: true, force: true });
    assert.equal(code ?? 0, 0);
  }
});
