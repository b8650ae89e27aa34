// The program on a real X server, by its own road: Xvfb (started here on a free display), the
// program started as the README says with a private home, its main window a WebKitGTK window
// whose page reaches the native side (the load mark in the log, before the load watchdog's
// time), no listening socket of its own, and after `zarvelle capture fullscreen` from a second
// copy the preview card shown on the X screen (its window kept there with an empty shape while
// hidden, so the card is checked at its place on the screen). Screenshots of the X screen go to
// <build>/screenshots/road.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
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
const shots = path.join(buildDir, 'screenshots', 'road');
const program = path.join(buildDir, 'app/zarvelle');
const eventually = (what, check) => waitFor(check, what, { limitMs: 60_000, everyMs: 100 });
const LIMIT = { timeout: 120_000 };

// The window roles (our window labels) of the program's windows mapped on the X screen.
async function visibleRoles(display) {
  const env = { ...process.env, DISPLAY: display };
  let ids = [];
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--class', 'Zarvelle'], { env });
    ids = stdout.trim().split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool fails when nothing matches
  }
  const roles = [];
  for (const id of ids) {
    const { stdout } = await run('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env });
    const role = /= "(.*)"/.exec(stdout);
    if (role) roles.push(role[1]);
  }
  return roles;
}

async function screenshot(display, name) {
  await mkdir(shots, { recursive: true });
  const file = path.join(shots, name);
  await run('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display } });
  return file;
}

test('the main window and the preview card are WebKitGTK windows on the X screen', LIMIT, async () => {
  for (const [tool, pkg] of [['Xvfb', 'xvfb'], ['xdotool', 'xdotool'], ['import', 'imagemagick'],
    ['ss', 'iproute2'], ['xprop', 'x11-utils']]) await need(tool, pkg);
  const x = await startXvfb();
  const home = await mkdtemp(path.join(tmpdir(), 'zv-road-'));
  for (const sub of ['config', 'data', 'run']) await mkdir(path.join(home, sub), { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run'),
    DISPLAY: x.display, WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1' };
  delete env.ZV_ENTRY_FILE;
  delete env.WAYLAND_DISPLAY;
  const log = path.join(home, 'data', 'com.orrindale.zarvelle', 'logs', 'zarvelle.log');
  const readLog = () => readFile(log, 'utf8').catch(() => '');
  const child = spawn(program, [], { cwd: home, env, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  try {
    const lines = createInterface({ input: child.stdout });
    const out = [];
    lines.on('line', (line) => out.push(line));
    await eventually('the running lines', () => out.length >= 2);
    assert.match(out[0], /^Zarvelle .* running$/);
    assert.match(out[1], /windows shown by WebKitGTK \d+\.\d+\.\d+/);

    // The page's load mark reaches the native side, well before the watchdog's 25 s.
    const started = Date.now();
    await eventually('the main page load mark in the log', async () =>
      (await readLog()).includes('main window: page loaded'));
    assert.ok(Date.now() - started < 25_000);
    const text = await readLog();
    assert.match(text, /launch .* \(os .*, WebKitGTK \d+\.\d+\.\d+\)/);
    assert.doesNotMatch(text, /did not load|WebView2/);
    await eventually('the main window on the X screen',
      async () => (await visibleRoles(x.display)).includes('main'));
    const mainShot = await screenshot(x.display, 'main.png');

    // No listening socket belongs to the program in a normal run.
    const { stdout: sockets } = await run('ss', ['-ltnpH']);
    assert.ok(!sockets.includes(`pid=${child.pid},`), sockets);

    // The preview card's window is built, hidden, a moment after the start (so that the first card
    // finds its page loaded), but until a capture shows a card nothing of it is on the screen: it
    // is not mapped, or its shape is empty.
    const xenv = { ...process.env, DISPLAY: x.display };
    const findCard = async () => {
      const ids = (await run('xdotool', ['search', '--class', 'Zarvelle'], { env: xenv })
        .catch(() => ({ stdout: '' }))).stdout.trim().split('\n').filter(Boolean);
      for (const id of ids) {
        const { stdout } = await run('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env: xenv })
          .catch(() => ({ stdout: '' }));
        if (stdout.includes('"preview"')) return id;
      }
      return null;
    };
    const emptyShape = async (id) => /Window shape extents:\s+0x0\+/.test(
      (await run('xwininfo', ['-id', id, '-shape'], { env: xenv })).stdout);
    await eventually('the card built ahead in the log', async () =>
      (await readLog()).includes('preview window: built ahead of its card'));
    const early = await findCard();
    assert.notEqual(early, null, 'the card built ahead has a window');
    assert.ok(!(await visibleRoles(x.display)).includes('preview') || await emptyShape(early),
      'a card on the screen before any capture');

    const second = await run(program, ['capture', 'fullscreen'], { cwd: home, env });
    assert.equal(second.stdout.includes('running'), false);
    let card = null;
    await eventually('the card window', async () => (card = await findCard()) !== null);
    // Its place is read once it is shown there.
    await eventually('the card on the X screen',
      async () => (await visibleRoles(x.display)).includes('preview'));
    const xwininfo = async (...args) =>
      (await run('xwininfo', ['-id', card, ...args], { env: xenv })).stdout;
    const shapedAway = async () => /Window shape extents:\s+0x0\+/.test(await xwininfo('-shape'));
    const info = await xwininfo();
    const field = (name) => Number(new RegExp(`${name}:\\s*(-?\\d+)`).exec(info)[1]);
    const area = `${field('Width')}x${field('Height')}+${field('Absolute upper-left X')}+${field('Absolute upper-left Y')}`;
    const pixels = field('Width') * field('Height');
    // The card's place on the screen, cut out of a screenshot; its colours; how many pixels two
    // such cut-outs differ in.
    const cut = async (file) => {
      const place = file.replace(/\.png$/, '-card.png');
      await run('convert', [file, '-crop', area, '+repage', place]);
      return place;
    };
    const cardPlace = async (name) => cut(await screenshot(x.display, name));
    const colours = async (file) =>
      Number((await run('convert', [file, '-format', '%k', 'info:'])).stdout.trim());
    const differing = async (a, b) => {
      const compared = await run('compare', ['-metric', 'AE', a, b, 'null:']).catch((e) => e);
      return Number(String(compared.stderr).trim().split(/\s/)[0]);
    };
    // What was at the card's place before the capture: the screenshot of the main window.
    const before = await cut(mainShot);
    // The card shows its page where it stands: many colours, and not what was there before.
    let shown = null;
    await eventually('the preview card painted on the X screen', async () => {
      if (await shapedAway()) return false;
      shown = await cardPlace('preview.png');
      return await colours(shown) > 16 && await differing(shown, before) > pixels / 4;
    });
    assert.ok((await visibleRoles(x.display)).includes('preview'));
    // The card's page loaded and its web process lived. (Whether it drew the capture within the
    // card's bound before it showed, rather than showing at the bound, is a matter of the
    // machine's speed and load: bench/preview measures it.)
    assert.doesNotMatch(await readLog(), /did not load|web process ended/);

    // Escape on the card closes it: nothing of it shows at its place, and the keyboard focus is
    // not left with the hidden card.
    await run('xdotool', ['windowfocus', '--sync', card, 'key', 'Escape'], { env: xenv });
    await eventually('the card closed', async () => await shapedAway() &&
      await differing(await cardPlace('closed.png'), shown) > pixels / 4);
    const { stdout: focused } = await run('xdotool', ['getwindowfocus'], { env: xenv });
    assert.notEqual(focused.trim(), card);
  } finally {
    child.kill('SIGTERM');
    await exited;
    await x.stop();
    await rm(home, { recursive: true, force: true });
  }
});
