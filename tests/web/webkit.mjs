// WebKitGTK for the page tests, the engine the program shows its pages in: Debian's
// WebKitWebDriver (package webkit2gtk-driver) driving the MiniBrowser of the same WebKitGTK on a
// private Xvfb, spoken to over W3C WebDriver. A tab here answers the few calls the page tests
// make of a Playwright page (goto, evaluate, waitForFunction, click, fill, the mouse and the
// keyboard, screenshot), so a test runs its steps in either engine.
//
// The page tests that draw, lay out or ask, in WebKitGTK (ZV_PAGE_ENGINE=webkit):
// - run whole: core-dom, history-page, history-layout-page, layout-fit-page,
//   settings-exchange-page, file-dialogs, editor-blur-webkit (WebKitGTK only);
// - main-page: 13 to 14 of its 18 steps (see below);
// - still in Chromium only, for what WebDriver cannot do:
//   editor-page, preview-views, shared-modules-page and viewer-page answer some of the
//   program's commands themselves through Playwright's request interception (route/unroute),
//   and steps-page waits for a command's answer (waitForResponse): WebDriver neither sees nor
//   answers a page's requests;
//   preview-page, main-page's and settings-page's screenshots set the preferred colour scheme
//   (emulateMedia), which WebDriver cannot set;
//   settings-page's other steps, and main-page's toolbar mode (Ctrl+M), its steps of held and
//   of missing hotkeys and (in one run of two) its interval dialog time out here, at a machine
//   load of 14 to 17; not yet looked into.

import { spawn } from 'node:child_process';
import net from 'node:net';
import { need, startXvfb, waitFor } from './harness.mjs';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// W3C key values of the keys the tests press, by Playwright's names.
const KEYS = {
  Enter: '\uE007', Escape: '\uE00C', Tab: '\uE004', Backspace: '\uE003', Delete: '\uE017',
  Shift: '\uE008', Control: '\uE009', Alt: '\uE00A', Meta: '\uE03D', Space: ' ',
  ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015',
  Home: '\uE011', End: '\uE010', PageUp: '\uE00E', PageDown: '\uE00F',
  Equal: '=', Minus: '-', Comma: ',', Period: '.', Slash: '/', Backquote: '`', Semicolon: ';',
  Quote: "'", BracketLeft: '[', BracketRight: ']', Backslash: '\\',
  ...Object.fromEntries(Array.from({ length: 10 }, (_, i) => [`Digit${i}`, String(i)])),
  ...Object.fromEntries(Array.from({ length: 26 }, (_, i) => [`Key${String.fromCharCode(65 + i)}`,
    String.fromCharCode(97 + i)])),
  ...Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`F${i + 1}`, String.fromCharCode(0xE031 + i)])),
};

const freePort = () => new Promise((resolve, reject) => {
  const server = net.createServer();
  server.once('error', reject);
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

// The source of a function with its argument, run in the page as an async script whose last
// argument is WebDriver's callback; a throw comes back as { error }.
function asyncScript(fn) {
  return `const done = arguments[arguments.length - 1];
    Promise.resolve().then(() => (${fn}).call(null, arguments[0]))
      .then((value) => done({ value: value === undefined ? null : value }),
        (e) => done({ error: String(e && e.stack || e) }));`;
}

/** Starts Xvfb, WebKitWebDriver and one MiniBrowser session; `await wk.close()` ends all three. */
export async function startWebKit({ width = 1280, height = 900 } = {}) {
  await need('WebKitWebDriver', 'webkit2gtk-driver');
  const x = await startXvfb({ width: width + 200, height: height + 200 });
  // The port is free when asked but may be taken before the driver binds it (the files run side
  // by side): a driver that ends before it answers is started again on another.
  let driver;
  let ended;
  let base;
  const call = async (method, route, body) => {
    const answer = await fetch(`${base}${route}`, {
      method, headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await answer.json();
    if (json.value?.error) throw new Error(`WebDriver ${route}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  };
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: { ...process.env, DISPLAY: x.display, WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1' },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    let gone = false;
    ended = new Promise((resolve) => driver.once('exit', (code) => { gone = true; resolve(code); }));
    base = `http://127.0.0.1:${port}`;
    const up = await waitFor(() => gone || call('GET', '/status').then((s) => s.ready !== false),
      'WebKitWebDriver', { limitMs: 60_000 });
    if (up && !gone) break;
    if (attempt === 3) throw new Error(`WebKitWebDriver ended at its start ${attempt} times`);
  }
  const created = await call('POST', '/session', { capabilities: { alwaysMatch: {
    'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] },
    timeouts: { script: 120_000, pageLoad: 120_000, implicit: 0 },
  } } });
  const session = `/session/${created.sessionId}`;
  const s = (method, route, body) => call(method, `${session}${route}`, body);
  await s('POST', '/window/rect', { x: 0, y: 0, width, height });
  // Each tab is a window of the session; a call to a tab first makes its window the current one.
  let current = await s('GET', '/window');
  const inWindow = (handle) => async (method, route, body) => {
    if (current !== handle) {
      await s('POST', '/window', { handle });
      current = handle;
    }
    return s(method, route, body);
  };
  let first = current;
  // A tab's window closes; the session's last window is not closed but left blank, since the
  // session ends with its last window.
  const closeTab = async (handle) => {
    const handles = await s('GET', '/window/handles').catch(() => []);
    if (handles.length <= 1) {
      first = (await inWindow(handle)('POST', '/window/new', { type: 'window' })
        .catch(() => null))?.handle ?? null;
      if (first) await inWindow(first)('POST', '/window/rect', { x: 0, y: 0, width, height });
    }
    await inWindow(handle)('DELETE', '/window').catch(() => null);
    const left = await s('GET', '/window/handles').catch(() => []);
    if (left.length) {
      await s('POST', '/window', { handle: left[0] }).catch(() => null);
      current = left[0];
    }
  };
  return {
    display: x.display,
    /** A tab: the session's first window, then a new window for each call. */
    async newTab() {
      let handle = first;
      first = null;
      if (!handle) {
        handle = (await s('POST', '/window/new', { type: 'window' })).handle;
        await inWindow(handle)('POST', '/window/rect', { x: 0, y: 0, width, height });
      }
      return makeTab(inWindow(handle), () => closeTab(handle));
    },
    async close() {
      await s('DELETE', '').catch(() => null);
      driver.kill('SIGTERM');
      await ended;
      await x.stop();
    },
  };
}

// Finds the elements of a Playwright-style selector in the page: CSS, then "nth=N" and
// "text=…" steps after ">>".
const RESOLVE = `(selector) => {
  const steps = selector.split('>>').map((part) => part.trim());
  let found = [...document.querySelectorAll(steps[0])];
  for (const step of steps.slice(1)) {
    if (step.startsWith('nth=')) {
      const n = Number(step.slice(4));
      found = found.length ? [found.at(n)].filter(Boolean) : [];
    } else if (step.startsWith('text=')) {
      const text = step.slice(5).replace(/^"(.*)"$/, '$1');
      found = found.filter((e) => e.textContent.includes(text));
    } else {
      found = found.flatMap((e) => [...e.querySelectorAll(step)]);
    }
  }
  return found;
}`;
const shown = `(e) => !!e && e.isConnected && !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length)
  && getComputedStyle(e).visibility !== 'hidden'`;

function makeTab(s, closeTab) {
  let mouse = { x: 0, y: 0 };
  const act = (actions) => s('POST', '/actions', { actions });
  const pointer = (steps) => act([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: steps }]);
  const move = (x, y) => ({ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) });
  const keyActions = (keys) => act([{ type: 'key', id: 'keys', actions: keys }]);
  // Runs `body` (the source of a function of the element and an argument) on the first element
  // of the selector; "missing" when there is none.
  const onElement = (selector, body, arg) => tab.evaluate(new Function('a', `
    const e = (${RESOLVE})(a.selector)[0];
    if (!e) return 'missing';
    return (${body})(e, a.arg);`), { selector, arg: arg ?? null });
  const element = async (selector, body, arg) => {
    const out = await waitFor(async () => {
      const value = await onElement(selector, body, arg);
      return value === 'missing' ? null : { value };
    }, `the element ${selector}`, { limitMs: 120_000, everyMs: 50 });
    return out.value;
  };
  const tab = {
    async goto(url) { await s('POST', '/url', { url }); },
    async reload() { await s('POST', '/refresh', {}); },
    url() { return s('GET', '/url'); },
    title() { return s('GET', '/title'); },
    async close() { await closeTab(); },
    on() { return tab; },  // page errors reach the test through its own checks
    async evaluate(fn, arg) {
      const out = await s('POST', '/execute/async', { script: asyncScript(fn), args: [arg ?? null] });
      if (out?.error) throw new Error(`in the page: ${out.error}`);
      return out?.value;
    },
    async waitForFunction(fn, arg, { timeout = 120_000 } = {}) {
      return waitFor(() => tab.evaluate(fn, arg), `the page's ${fn}`, { limitMs: timeout, everyMs: 50 });
    },
    async waitForURL(url) {
      await waitFor(async () => (await tab.url()) === url, `the address ${url}`, { limitMs: 120_000, everyMs: 50 });
    },
    async waitForSelector(selector, { state = 'visible' } = {}) {
      await waitFor(async () => {
        const got = await onElement(selector, `(e) => (${shown})(e)`);
        if (state === 'detached') return got === 'missing';
        if (state === 'attached') return got !== 'missing';
        if (state === 'hidden') return got === 'missing' || got === false;
        return got === true;
      }, `${selector} ${state}`, { limitMs: 120_000, everyMs: 50 });
    },
    async $(selector) { return (await onElement(selector, '() => true')) === true ? { selector } : null; },
    // A click as the user's: the element scrolled into view, then the mouse at its middle.
    // With { modifiers: ['Control', ...] } the keys are held around the click.
    async click(selector, { modifiers = [] } = {}) {
      await tab.waitForSelector(selector);
      const at = await element(selector, `(e) => { e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; }`);
      const held = modifiers.map((k) => KEYS[k] ?? k);
      if (held.length) await keyActions(held.map((value) => ({ type: 'keyDown', value })));
      await tab.mouse.click(at.x, at.y);
      if (held.length) await keyActions(held.reverse().map((value) => ({ type: 'keyUp', value })));
    },
    async focus(selector) { await element(selector, '(e) => { e.focus(); return true; }'); },
    async fill(selector, text) {
      await element(selector, `(e, t) => { e.focus(); e.value = t;
        e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true }));
        return true; }`, text);
    },
    async type(selector, text) {
      await tab.focus(selector);
      await tab.keyboard.type(text);
    },
    async press(selector, key) {
      await tab.focus(selector);
      await tab.keyboard.press(key);
    },
    async selectOption(selector, value) {
      await element(selector, `(e, v) => { e.value = v;
        e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true }));
        return true; }`, value);
    },
    textContent(selector) { return element(selector, '(e) => e.textContent'); },
    // Playwright's $eval and $$eval: `fn` of the first element, or of all of them.
    async $eval(selector, fn, arg) { return element(selector, `(e, a) => (${fn})(e, a)`, arg); },
    async $$eval(selector, fn, arg) {
      return tab.evaluate(new Function('a', `return (${fn})((${RESOLVE})(a.q), a.arg);`),
        { q: selector, arg: arg ?? null });
    },
    inputValue(selector) { return element(selector, '(e) => e.value'); },
    getAttribute(selector, name) { return element(selector, '(e, n) => e.getAttribute(n)', name); },
    isDisabled(selector) { return element(selector, '(e) => !!e.disabled'); },
    async isVisible(selector) { return (await onElement(selector, `(e) => (${shown})(e)`)) === true; },
    async isHidden(selector) { return !(await tab.isVisible(selector)); },
    async boundingBox(selector) {
      return element(selector, '(e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top, width: r.width, height: r.height }; }');
    },
    async setViewportSize({ width, height }) {
      // The window grows by what its frame and bars take, so the page gets the asked size.
      for (let i = 0; i < 3; i += 1) {
        const inner = await tab.evaluate(() => ({ w: innerWidth, h: innerHeight }));
        if (inner.w === width && inner.h === height) return;
        const rect = await s('GET', '/window/rect');
        // WebDriver takes whole pixels only.
        await s('POST', '/window/rect', { width: Math.max(1, Math.round(rect.width + width - inner.w)),
          height: Math.max(1, Math.round(rect.height + height - inner.h)) });
      }
    },
    async screenshot({ path: file } = {}) {
      // Without compositing (as the program runs here) WebKitGTK hands WebDriver the picture at the
      // page's next paint, and a page that has stopped changing makes none: the call would wait
      // for ever. While the picture is taken a transparent pixel moves on every frame, so a paint
      // comes and nothing visible changes.
      await tab.evaluate(() => {
        const dot = document.createElement('div');
        dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;background:transparent;'
          + 'pointer-events:none';
        document.documentElement.append(dot);
        let frame = 0;
        let going = true;
        const step = () => {
          if (!going) return;
          frame += 1;
          dot.style.left = `${frame % 2}px`;
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
        globalThis.zvEndPaintNudge = () => { going = false; dot.remove(); };
      });
      let shot;
      try {
        shot = await s('GET', '/screenshot');
      } finally {
        await tab.evaluate(() => globalThis.zvEndPaintNudge?.());
      }
      const png = Buffer.from(shot, 'base64');
      if (file) await (await import('node:fs/promises')).writeFile(file, png);
      return png;
    },
    mouse: {
      async move(x, y, { steps = 1 } = {}) {
        const from = mouse;
        const path = [];
        for (let i = 1; i <= steps; i += 1) {
          path.push(move(from.x + ((x - from.x) * i) / steps, from.y + ((y - from.y) * i) / steps));
        }
        mouse = { x, y };
        await pointer(path);
      },
      async down() { await pointer([move(mouse.x, mouse.y), { type: 'pointerDown', button: 0 }]); },
      async up() { await pointer([move(mouse.x, mouse.y), { type: 'pointerUp', button: 0 }]); },
      async click(x, y, { button = 'left', clickCount = 1 } = {}) {
        mouse = { x, y };
        const b = { left: 0, middle: 1, right: 2 }[button];
        const presses = [];
        for (let i = 0; i < clickCount; i += 1) presses.push({ type: 'pointerDown', button: b }, { type: 'pointerUp', button: b });
        await pointer([move(x, y), ...presses]);
      },
      async dblclick(x, y) { await tab.mouse.click(x, y, { clickCount: 2 }); },
    },
    keyboard: {
      // "Control+s" style chords, as Playwright writes them.
      async press(chord) {
        const keys = chord.split('+').map((k) => KEYS[k] ?? k);
        await keyActions([
          ...keys.map((value) => ({ type: 'keyDown', value })),
          ...keys.reverse().map((value) => ({ type: 'keyUp', value })),
        ]);
      },
      async down(key) { await keyActions([{ type: 'keyDown', value: KEYS[key] ?? key }]); },
      async up(key) { await keyActions([{ type: 'keyUp', value: KEYS[key] ?? key }]); },
      async type(text) {
        await keyActions([...text].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]));
      },
    },
  };
  tab.locator = (selector) => locatorOf(tab, selector);
  return tab;
}

// The part of Playwright's locator the tests use, over the tab's selector calls.
function locatorOf(tab, selector) {
  const join = (more) => `${selector} >> ${more}`;
  return {
    selector,
    locator: (more) => locatorOf(tab, join(more)),
    nth: (n) => locatorOf(tab, join(`nth=${n}`)),
    first: () => locatorOf(tab, join('nth=0')),
    last: () => locatorOf(tab, join('nth=-1')),
    click: () => tab.click(selector),
    fill: (text) => tab.fill(selector, text),
    press: (key) => tab.press(selector, key),
    focus: () => tab.focus(selector),
    blur: () => tab.evaluate(new Function('q', `(${RESOLVE})(q)[0]?.blur(); return true;`), selector),
    selectOption: (value) => tab.selectOption(selector, value),
    textContent: () => tab.textContent(selector),
    innerText: () => tab.evaluate(new Function('q', `return (${RESOLVE})(q)[0]?.innerText ?? null;`), selector),
    inputValue: () => tab.inputValue(selector),
    getAttribute: (name) => tab.getAttribute(selector, name),
    isVisible: () => tab.isVisible(selector),
    isHidden: () => tab.isHidden(selector),
    isDisabled: () => tab.isDisabled(selector),
    boundingBox: () => tab.boundingBox(selector),
    count: () => tab.evaluate(new Function('q', `return (${RESOLVE})(q).length;`), selector),
    allTextContents: () => tab.evaluate(new Function('q', `return (${RESOLVE})(q).map((e) => e.textContent);`), selector),
    waitFor: ({ state = 'visible' } = {}) => tab.waitForSelector(selector, { state }),
    evaluate: (fn, arg) => tab.evaluate(new Function('a', `const e = (${RESOLVE})(a.q)[0]; return (${fn})(e, a.arg);`),
      { q: selector, arg: arg ?? null }),
  };
}
