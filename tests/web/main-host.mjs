// A scripted native side for the main page's tests: it serves web/ as the shell does (same
// origin, the pages' security policy), answers /ipc/<command> from a table of scripted commands
// that keeps the settings and the hotkey states, records every call, and pushes events over
// /events; `payload` lays members of its own over the start-up payload it answers. The real native
// side is exercised by the tests that start the program itself.

import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.resolve(here, '../../web');
// The pages' catalogue is the native one, served at /locales/ as the program serves it.
const localesRoot = path.resolve(here, '../../zv-core/locales');
const defaultConfig = path.resolve(here, '../zv-core/config/data/config_default.json');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.json': 'application/json' };

export const ACTIONS = ['region', 'activeWindow', 'fullscreen', 'allMonitors', 'lastRegion',
  'scrolling', 'text', 'steps', 'gif', 'pinClipboard', 'present', 'video', 'colorPicker', 'pinLast',
  'releasePins'];

// A 1x1 PNG for every image the page asks for.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAE'
  + 'gQH/1VPzZQAAAABJRU5ErkJggg==', 'base64');

export async function startScriptedHost(options = {}) {
  const config = JSON.parse(await readFile(defaultConfig, 'utf8'));
  const state = {
    config,
    lang: 'en',
    held: new Set(options.held ?? []),  // normalised bindings another program holds
    // The desktop gives programs no global hotkeys: every bound hotkey is "unavailable".
    unavailable: options.unavailable ?? false,
    snippingKey: options.snippingKey ?? null,
    lastCapture: options.lastCapture ?? null,
    monitors: options.monitors ?? [
      { index: 0, device: '\\\\.\\DISPLAY1', rect: { x: 0, y: 0, w: 1920, h: 1080 },
        work: { x: 0, y: 0, w: 1920, h: 1040 }, dpi: 96, primary: true },
      { index: 1, device: '\\\\.\\DISPLAY2', rect: { x: 1920, y: -200, w: 2560, h: 1440 },
        work: { x: 1920, y: -200, w: 2560, h: 1400 }, dpi: 144, primary: false },
    ],
    steps: { running: false, session: false, title: '', started: null, steps: [] },
    dialogAnswers: [],
    stats: options.stats ?? { stats: { total: 0, today: 0, week: 0, favorites: 0, bytes: 0,
      pins: 0, copies: 0, topApps: [], streakDays: 0 }, recent: [] },
  };
  if (options.configure) options.configure(state.config);
  const calls = [];
  const streams = new Set();

  const normal = (b) => String(b ?? '').split('+').map((p) => p.trim().toLowerCase())
    .filter(Boolean).sort().join('+');
  const bootstrap = () => {
    const seen = new Map();
    const hotkeys = ACTIONS.map((action) => {
      const raw = state.config.hotkeys[action];
      const binding = typeof raw === 'string' && raw.trim() ? raw.trim() : null;
      let status = { state: 'disabled' };
      if (binding) {
        const n = normal(binding);
        if (state.unavailable) status = { state: 'unavailable' };
        else if (state.held.has(n)) status = { state: 'inUse' };
        else if (seen.has(n)) status = { state: 'invalid', detail: 'duplicate' };
        else status = { state: 'registered' };
        seen.set(n, action);
      }
      return { action, binding, status };
    });
    return {
      version: '0.4.9', config: state.config, lang: state.lang, monitors: state.monitors, hotkeys,
      snippingKey: state.snippingKey, autostart: state.config.general.launchAtStartup,
      lastCapture: state.lastCapture, defaultSaveDir: '/home/user/Pictures/Screenshots',
      saveDir: state.config.output.saveDir ?? '/home/user/Pictures/Screenshots', os: '10.0.22631',
      pins: 0, ...options.payload,
    };
  };

  const commands = {
    get_bootstrap: () => bootstrap(),
    save_config: ({ config: next }) => {
      if (options.failSave?.(next)) throw 'disk full';
      state.config = next;
      if (next.general?.language && next.general.language !== 'system') {
        state.lang = next.general.language;
      } else {
        state.lang = 'en';
      }
      return bootstrap();
    },
    reset_hotkeys: () => {
      Object.assign(state.config.hotkeys, { region: 'PrintScreen' });
      return bootstrap();
    },
    capture_apps: () => options.apps ?? [],
    integration_status: () => ({ viewer: 'off', editVerb: 'off', defaultTypes: 0, totalTypes: 8 }),
    history_stats: () => state.stats,
    history_list: () => ({ items: state.stats.recent, apps: [], collections: [], enabled: true }),
    interval_status: () => options.interval ?? null,
    interval_start: ({ every, count, area }) => ({ running: true, taken: 0, skipped: 0,
      total: count, every, area }),
    interval_stop: () => null,
    update_status: () => options.update ?? null,
    steps_state: () => state.steps,
    steps_start: () => { state.steps = { ...state.steps, running: true }; return null; },
    steps_stop: () => { state.steps = { ...state.steps, running: false }; return null; },
    toolbar_menu: ({ open }) => (open ? options.menuUpward ?? false : false),
    onboarding: ({ step }) => {
      if (step === 'dismiss') state.config.state.onboarding.dismissed = true;
      return null;
    },
    client_error: () => null,
    copy_text: () => null,
  };

  const send = (res, kind, body) => {
    res.writeHead(200, { 'content-type': 'application/json', 'x-zv-answer': kind });
    res.end(JSON.stringify(body ?? null));
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks).toString('utf8');
    if (req.method === 'POST' && url.pathname.startsWith('/ipc/')) {
      const name = decodeURIComponent(url.pathname.slice(5));
      const args = body ? JSON.parse(body) : {};
      calls.push({ command: name, args });
      const handler = options.commands?.[name] ?? commands[name];
      if (!handler) return send(res, 'error', `unknown command \`${name}\``);
      try {
        return send(res, 'json', await handler(args, state));
      } catch (error) {
        return send(res, 'error', error instanceof Error ? error.message : error);
      }
    }
    if (req.method === 'POST' && url.pathname.startsWith('/shell/')) {
      const args = body ? JSON.parse(body) : {};
      calls.push({ shell: url.pathname.slice(7), args });
      if (url.pathname === '/shell/dialog' && args.kind !== 'message') {
        return send(res, 'json', state.dialogAnswers.length ? state.dialogAnswers.shift() : null);
      }
      if (url.pathname === '/shell/window' && args.op === 'info') {
        return send(res, 'json', { position: { x: 100, y: 100 }, innerSize: { width: 1040,
          height: 700 }, scaleFactor: 1 });
      }
      return send(res, 'json', null);
    }
    if (url.pathname === '/events') {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
      res.write('event: zv:ready\ndata: null\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return undefined;
    }
    if (url.pathname.startsWith('/zv/')) {
      res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' });
      return res.end(PIXEL);
    }
    const asked = decodeURIComponent(url.pathname);
    const root = asked.startsWith('/locales/') ? localesRoot : webRoot;
    const file = path.resolve(root, `.${asked.replace(/^\/locales\//, '/')}`);
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(404);
      return res.end();
    }
    try {
      const bytes = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'cache-control': 'no-store', 'x-content-type-options': 'nosniff' });
      return res.end(bytes);
    } catch {
      res.writeHead(404, { 'x-content-type-options': 'nosniff' });
      return res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    base: `http://127.0.0.1:${port}`,
    state,
    calls,
    /** The calls of one command, in order. */
    callsOf: (name) => calls.filter((c) => c.command === name).map((c) => c.args),
    emit(event, payload) {
      for (const res of streams) res.write(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`);
    },
    get streams() { return streams.size; },
    bootstrap,
    async stop() {
      for (const res of streams) res.end();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** Opens the main page of a scripted host in a new tab labelled "main". */
export async function openMain(context, host, fragment = '') {
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (error) => errors.push(error));
  tab.on('console', (message) => {
    if (message.type() === 'error') errors.push(new Error(message.text()));
  });
  if (tab.addInitScript) {
    await tab.addInitScript(() => sessionStorage.setItem('zv-label', 'main'));
  } else {
    // WebKitGTK's tab runs no script before a page's own: the label is set on the host's origin
    // first, and the page then loads with it.
    await tab.goto(`${host.base}/blank`);
    await tab.evaluate(() => sessionStorage.setItem('zv-label', 'main'));
  }
  await tab.goto(`${host.base}/index.html${fragment}`);
  await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  tab.errors = errors;
  return tab;
}
