// Starts the test host (the shell with its router and the page fixtures) and Debian's Chromium,
// and opens page windows on it the way the shell opens them: through the entry document, with the
// window's label and the session secret in the address's fragment.

import { execFile, spawn } from 'node:child_process';
import net from 'node:net';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
// The build folder the tests run against (ZV_BUILD_DIR, or build/ at the top of the tree).
export const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');

// Waits, bounded, until `fn` (sync or async) gives a truthy value, and resolves to that value. A
// look that throws counts as "not yet"; when it never happens, the failure names `what` and the
// last error seen.
export async function waitFor(fn, what = 'the condition', { limitMs = 30_000, everyMs = 25 } = {}) {
  const end = Date.now() + limitMs;
  let last = null;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      throw new Error(`never happened: ${what}${last ? ` (last error: ${last.message ?? last})` : ''}`);
    }
    await new Promise((resolve) => { setTimeout(resolve, everyMs); });
  }
}

// Fails the test unless `tool` is installed, naming the Debian package that brings it.
export async function need(tool, pkg) {
  const found = await new Promise((resolve) => {
    spawn('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).once('exit', (code) => resolve(code === 0));
  });
  if (!found) throw new Error(`${tool} is needed (Debian package ${pkg}, see scripts/apt-packages.txt)`);
}

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function startHost() {
  const program = path.join(buildDir, 'tests/shell/shell_test_host');
  // The page-test transport is a module of the program's, made in the build's app/ folder.
  const env = { ...process.env, ZV_MODULE_DIR: path.join(buildDir, 'app') };
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'], env });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test host ended early (${code})`)));
    lines.once('line', resolve);
  });
  const { port, secret } = JSON.parse(first);
  return {
    base: `http://127.0.0.1:${port}`,
    secret,
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      return ended;
    },
  };
}

// A user past the first run and the setup wizard, so that nothing covers the pages.
export const PAST_SETUP = Object.freeze({ version: 1, state: { firstRunDone: true, setupDone: true } });

// Writes `settings` as the settings file the program reads in `home` (made as startApp makes it).
export async function writeSettings(home, settings) {
  const folder = path.join(home, 'config', 'com.orrindale.zarvelle');
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, 'config.json'), JSON.stringify(settings));
}

// Starts the real program, `zarvelle` of the build folder, and opens its windows' pages in
// Chromium the way the program's shell opens them.
//
//   const app = await startApp({ home, args, env });
//     home  a folder to run in as the user's home (its XDG folders below it: "config", "data",
//           "run"); none: a fresh private folder, removed again by stop()
//     args  the program's arguments (default ['--tray']: no main window of its own)
//     env   more environment variables for the program
//     display  an X display (":N", see startXvfb) the program shows its own windows and dialogs
//           on; none: no display
//   app.base                  the origin the pages are served at, "http://127.0.0.1:<port>"
//   app.home                  the home folder; the log is app.log ("zarvelle.log")
//   await app.openWindow(label, page = '/index.html', { engine })
//                             a Playwright page showing `page` as the window `label` ("main",
//                             "preview", ...), resolved once the page's address is reached;
//                             with engine 'webkit' a tab of WebKitGTK (webkit.mjs) instead
//   await app.stop()          closes the browser, asks the program to quit (as Ctrl-C does) and
//                             resolves to its exit code
//
// Without a display the program runs on the simulated desktop. It writes the main window's
// entry address (which holds the session secret) to a 0600 file in a private folder; the
// address stays inside this harness.
export async function startApp({ home, args = ['--tray'], env = {}, display, bypassCSP = false } = {}) {
  const program = path.join(buildDir, 'app/zarvelle');
  const own = !home;
  const root = home ?? await mkdtemp(path.join(tmpdir(), 'zv-app-home-'));
  for (const sub of ['config', 'data', 'run', 'tmp']) await mkdir(path.join(root, sub), { recursive: true, mode: 0o700 });
  const secrets = await mkdtemp(path.join(tmpdir(), 'zv-app-entry-'));
  const entryFile = path.join(secrets, 'entry');
  const childEnv = { ...process.env, HOME: root, XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'), XDG_RUNTIME_DIR: path.join(root, 'run'),
    // Its own temporary folder, so programs started side by side share no scratch file there.
    TMPDIR: path.join(root, 'tmp'), ZV_ENTRY_FILE: entryFile, ...env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  if (display) Object.assign(childEnv, { DISPLAY: display, WEBKIT_DISABLE_COMPOSITING_MODE: '1' });
  const child = spawn(program, args, { cwd: root, env: childEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const lines = createInterface({ input: child.stdout });
  // The first line says the program runs; the entry file is written by then.
  await new Promise((resolve, reject) => {
    child.once('error', reject);
    exited.then((code) => reject(new Error(`zarvelle ended early (${code})`)));
    lines.once('line', resolve);
  });
  lines.on('line', () => {});
  const entry = new URL((await readFile(entryFile, 'utf8')).trim());
  await rm(secrets, { recursive: true, force: true });
  const base = entry.origin;
  let browser;
  let webkit;
  return {
    base,
    home: root,
    exited,  // resolves to the exit code once the program ends by itself
    log: path.join(root, 'data', 'com.orrindale.zarvelle', 'logs', 'zarvelle.log'),
    async openWindow(label, page = '/index.html', { engine = PAGE_ENGINE } = {}) {
      const fragment = new URLSearchParams(entry.hash.slice(1));
      fragment.set('label', label);
      fragment.set('to', page);
      if (engine === 'webkit') {
        webkit ??= await (await import('./webkit.mjs')).startWebKit();
        const tab = await webkit.newTab();
        await tab.goto(`${base}/session#${fragment}`);
        await tab.waitForURL(`${base}${page}`);
        return tab;
      }
      browser ??= await startBrowser({ bypassCSP });
      const tab = await browser.context.newPage();
      tab.on('pageerror', (error) => console.error(`[${label}]`, error));
      trackRequests(tab);
      await tab.goto(`${base}/session#${fragment}`);
      await tab.waitForURL(`${base}${page}`);
      return tab;
    },
    async stop() {
      await browser?.close();
      await webkit?.close();
      child.kill('SIGTERM');
      const code = await exited;
      if (own) await rm(root, { recursive: true, force: true });
      return code;
    },
  };
}

// Keeps the tab's requests that have no answer yet, for reportUnfinished: tab.unanswered() lists
// them, oldest first, with how long each has waited.
function trackRequests(tab) {
  const open = new Map();
  tab.on('request', (request) => open.set(request, Date.now()));
  tab.on('requestfinished', (request) => open.delete(request));
  tab.on('requestfailed', (request) => open.delete(request));
  tab.unanswered = () => [...open].map(([request, since]) =>
    `${request.method()} ${new URL(request.url()).pathname} ${Date.now() - since} ms`);
}

// Whether the program at `base` still takes a connection: "yes", or how it failed.
function takesConnections(base) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve) => {
    const socket = net.connect({ host: hostname, port: Number(port) });
    const done = (answer) => { socket.destroy(); resolve(answer); };
    socket.setTimeout(10_000, () => done('no answer in 10 s'));
    socket.once('connect', () => done('yes'));
    socket.once('error', (error) => done(error.code ?? String(error)));
  });
}

// The loopback connections of the program's port, as the kernel sees them (queues and states).
function connectionsOf(base) {
  const { port } = new URL(base);
  return new Promise((resolve) => {
    execFile('ss', ['-tn', `( sport = :${port} or dport = :${port} )`], (error, stdout) =>
      resolve(error ? String(error) : stdout));
  });
}

// What a page and its program were doing, written to the output when a test of a page on the
// running program did not reach its end, so a failure seen once on a busy machine can be read:
// the page's state, the requests it still waits for, whether the program still takes
// connections and the kernel's view of them, and the program's log.
export async function reportUnfinished(name, tab, app) {
  const state = await tab?.evaluate(() => ({
    route: window.zvMain?.route,
    ready: document.documentElement.dataset.ready,
    dialogs: [...document.querySelectorAll('[class*="dlg"]')].map((d) => d.className),
    wizardStep: document.querySelector('.dlg-wizard [data-step]')?.dataset.step ?? null,
    busy: document.querySelectorAll('[aria-busy="true"]').length,
    text: document.body.innerText.slice(0, 400),
  })).catch((error) => String(error));
  console.error(`${name}: the page at the end`, JSON.stringify(state));
  console.error(`${name}: requests without an answer`, JSON.stringify(tab?.unanswered?.() ?? []));
  console.error(`${name}: the program takes connections:`, await takesConnections(app.base));
  console.error(`${name}: its connections\n${await connectionsOf(app.base)}`);
  const log = await readFile(app.log, 'utf8').catch(() => '');
  console.error(`${name}: the program log`, log.slice(-4000));
}

// The engine the pages are shown in: Chromium through Playwright, or with ZV_PAGE_ENGINE=webkit
// WebKitGTK, the program's own engine, through its WebDriver (webkit.mjs, which lists the page
// tests that still need Chromium and why).
export const PAGE_ENGINE = process.env.ZV_PAGE_ENGINE === 'webkit' ? 'webkit' : 'chromium';

// How long one page wait may take before it fails with its own message.
export const PAGE_WAIT_LIMIT = 120_000;

// `bypassCSP`: scripts the native side runs in a page (zv:eval) run as the window engine runs
// them, outside the page's own policy.
export async function startBrowser({ bypassCSP = false, engine = PAGE_ENGINE } = {}) {
  if (engine === 'webkit') {
    const webkit = await (await import('./webkit.mjs')).startWebKit();
    return { context: { newPage: () => webkit.newTab(), setDefaultTimeout() {} }, close: () => webkit.close() };
  }
  const profile = await mkdtemp(path.join(tmpdir(), 'zv-page-tests-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    bypassCSP,
    args: CHROMIUM_ARGS,
  });
  // A page wait is bounded by its test's own limit, not by Playwright's 30 s: a re-render of a
  // long list on a loaded machine can take longer than that and still be right.
  context.setDefaultTimeout(PAGE_WAIT_LIMIT);
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A page window with the label, on a page of the host (a fixture by default).
export async function openWindow(context, host, label, page = '/fixtures/page.html') {
  const tab = await context.newPage();
  tab.on('pageerror', (error) => console.error(`[${label}]`, error));
  const fragment = new URLSearchParams({ label, secret: host.secret, to: page });
  await tab.goto(`${host.base}/session#${fragment}`);
  await tab.waitForURL(`${host.base}${page}`);
  await tab.waitForFunction(() => window.fixtureReady === true);
  return tab;
}

// A private X server: Xvfb on a display number it picks itself, written to the pipe on fd 3.
//   const x = await startXvfb({ width, height });  x.display is ":N"; await x.stop() ends it.
export async function startXvfb({ width = 1600, height = 1000 } = {}) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`,
    '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.once('error', () => reject(new Error('Xvfb is needed (Debian package xvfb)')));
    server.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
  });
  const ended = new Promise((resolve) => { server.once('exit', resolve); });
  return { display: `:${number}`, async stop() { server.kill('SIGTERM'); await ended; } };
}
