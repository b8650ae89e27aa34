// The main page in Chromium against a scripted native side: start-up with the payload, every
// route by Ctrl+digit and by fragment, the "nav" event, the click dispatch and its failures, the
// wizard to its end, toolbar mode with its menu, the interval dialog, the palette, the shortcut
// sheet, the move of held hotkeys, outside texts as text, and screenshots in both themes.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startBrowser, waitFor } from './harness.mjs';
import { openMain, startScriptedHost } from './main-host.mjs';

const LIMIT = { timeout: 60_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const shots = path.join(buildDir, 'screenshots', 'main');
const ROUTE_IDS = ['home', 'history', 'steps', 'colors', 'general', 'windows', 'phone', 'capture',
  'hotkeys', 'output', 'workflows', 'watermark', 'privacy', 'about'];

const done = (c) => { c.state.setupDone = true; };
const routeOf = (tab) => tab.evaluate(() => window.zvMain.route);
// Missing style sheets of sections not written yet are not page errors.
const realErrors = (tab) => tab.errors.filter((e) => !/settings\.css|Failed to load resource/
  .test(String(e)));

async function savedConfigs(host) {
  return host.callsOf('save_config').map((a) => a.config);
}

describe('main page on a scripted native side', () => {
  let browser;
  const hosts = [];
  const host = async (options) => {
    const h = await startScriptedHost(options);
    hosts.push(h);
    return h;
  };

  before(async () => {
    browser = await startBrowser();
    await mkdir(shots, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    for (const h of hosts) await h.stop();
  });

  test('loads the payload, draws the frame and reaches every route', LIMIT, async () => {
    const h = await host({ configure: done });
    const tab = await openMain(browser.context, h);
    assert.equal(h.callsOf('get_bootstrap').length >= 1, true);
    assert.equal(await tab.textContent('.version'), 'v0.4.9');
    assert.equal(await tab.textContent('.topbar-title'), 'Capture');
    assert.equal(await tab.locator('.nav-item').count(), 14);
    assert.equal(await tab.getAttribute('[data-route="steps"]', 'title'), 'Step recorder (Ctrl+3)');
    assert.equal(await tab.getAttribute('[data-route="about"]', 'title'), 'About');
    for (let digit = 1; digit <= 9; digit += 1) {
      await tab.keyboard.press(`Control+Digit${digit}`);
      await tab.waitForFunction((id) => window.zvMain.route === id, ROUTE_IDS[digit - 1]);
      assert.equal(await tab.evaluate(() => location.hash), `#${ROUTE_IDS[digit - 1]}`);
      assert.equal(await tab.getAttribute('.nav-item.current', 'data-route'), ROUTE_IDS[digit - 1]);
    }
    await tab.keyboard.press('Control+Comma');
    await tab.waitForFunction(() => window.zvMain.route === 'general');
    for (const id of ROUTE_IDS) {
      await tab.evaluate((to) => { location.hash = to; }, id);
      await tab.waitForFunction((to) => window.zvMain.route === to, id);
      await tab.waitForSelector('#content > *');
    }
    await tab.evaluate(() => { location.hash = 'nowhere'; });
    await tab.waitForFunction(() => window.zvMain.route === 'home');
    assert.equal(await tab.evaluate(() => location.hash), '#home');
    // The history view shows what history_list answers.
    await tab.click('[data-route="history"]');
    await tab.waitForSelector('.view.history');
    assert.ok(h.callsOf('history_list').length >= 1);
    assert.deepEqual(realErrors(tab), []);
    await tab.close();
  });

  test('a fragment opens its route directly; "nav" navigates, "interval" opens the dialog',
    LIMIT, async () => {
      const h = await host({ configure: done });
      const tab = await openMain(browser.context, h, '#output');
      assert.equal(await routeOf(tab), 'output');
      h.emit('nav', 'history');
      await tab.waitForFunction(() => window.zvMain.route === 'history');
      h.emit('nav', 'interval');
      await tab.waitForSelector('.dlg-interval');
      assert.equal(await routeOf(tab), 'home', 'the dialog is opened over the home view');
      h.emit('nav', 'interval');
      assert.equal(await tab.locator('.dlg-interval').count(), 1, 'never opened twice');
      await tab.keyboard.press('Escape');
      await tab.waitForSelector('.dlg-interval', { state: 'detached' });
      await tab.close();
    });

  test('without setup done the wizard opens, except over "#qr" and "#interval"', LIMIT,
    async () => {
      const h = await host();
      for (const fragment of ['#qr', '#interval']) {
        const tab = await openMain(browser.context, h, fragment);
        assert.equal(await tab.locator('.dlg-wizard').count(), 0, fragment);
        assert.equal(await routeOf(tab), 'home');
        await tab.close();
      }
      const tab = await openMain(browser.context, h);
      await tab.waitForSelector('.dlg-wizard');
      await tab.close();
    });

  test('the wizard runs to the end and marks the setup as done', LIMIT, async () => {
    const h = await host({ held: ['printscreen'], apps: ['C:\\Tools\\snagit32.exe'] });
    const tab = await openMain(browser.context, h);
    await tab.waitForSelector('.dlg-wizard [data-step="welcome"]');
    assert.equal(await tab.textContent('.wiz-progress'), 'Step 1 of 5');
    // Page commands are off while the wizard is open.
    await tab.keyboard.press('Control+Digit2');
    assert.equal(await routeOf(tab), 'home');
    await tab.selectOption('.dlg-wizard [data-field="theme"]', 'dark');
    await tab.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await tab.screenshot({ path: path.join(shots, 'wizard-welcome-dark.png') });
    await tab.click('[data-act="next"]');
    await tab.waitForSelector('[data-step="keys"]');
    assert.match(await tab.textContent('[data-step="keys"]'), /1 shortcuts are held/);
    assert.match(await tab.textContent('[data-step="keys"]'), /Snagit32/);
    assert.match(await tab.textContent('[data-key="region"] .badge'), /Held by another app/);
    await tab.click('[data-act="assign"]');
    await tab.waitForSelector('[data-step="keys"] .wiz-ok');
    assert.equal(h.state.config.hotkeys.region, 'Ctrl+Alt+1');
    await tab.click('[data-act="reset-keys"]');
    await tab.waitForFunction(() => !document.querySelector('[data-act="reset-keys"]')
      && document.querySelector('[data-key="region"]'));
    await tab.click('[data-act="next"]');
    await tab.waitForSelector('[data-step="after"]');
    await tab.selectOption('[data-field="clipboard"]', 'both');
    await tab.waitForFunction(() => document.querySelector('[data-field="clipboard"]')?.value === 'both');
    h.state.dialogAnswers.push(['/home/user/Shots']);
    await tab.click('[data-act="folder"]');
    await tab.waitForFunction(() => document.querySelector('.wiz-field .path')?.textContent
      === '/home/user/Shots');
    await tab.click('[data-act="next"]');
    await tab.waitForSelector('[data-step="windows"]');
    assert.ok(h.callsOf('integration_status').length >= 1);
    await tab.click('[data-act="back"]');
    await tab.waitForSelector('[data-step="after"]');
    await tab.click('[data-act="next"]');
    await tab.click('[data-act="next"]');
    await tab.waitForSelector('[data-step="done"]');
    assert.equal(await tab.locator('[data-act="later"]').count(), 0, 'no "Later" on the last step');
    assert.equal(h.state.config.state.setupDone, false);
    await tab.click('[data-act="finish"]');
    await tab.waitForSelector('.dlg-wizard', { state: 'detached' });
    await tab.waitForFunction(() => window.zvMain.payload.config.state.setupDone === true);
    const configs = await savedConfigs(h);
    assert.equal(configs.at(-1).state.setupDone, true);
    assert.equal(configs.at(-1).output.clipboard, 'both');
    assert.equal(configs.at(-1).output.saveDir, '/home/user/Shots');
    assert.equal(configs.at(-1).general.theme, 'dark');
    // Every change went as the whole document.
    for (const c of configs) assert.deepEqual(Object.keys(c), Object.keys(configs[0]));
    await tab.close();
  });

  test('the checklist ticks "Open images with Zarvelle" once the default is set', LIMIT,
    async () => {
      let defaults = 0;
      const h = await host({ configure: done, commands: {
        integration_status: () => ({ viewer: 'on', editVerb: 'off', defaultTypes: defaults,
          totalTypes: 8 }),
        open_default_apps: () => { defaults = 8; return null; },
      } });
      const tab = await openMain(browser.context, h, '#home');
      const viewerItem = '.checklist li:has([data-action="onboard-default-apps"])';
      await tab.waitForSelector(viewerItem);
      const before = await tab.$$eval('.checklist li.done', (els) => els.length);
      await tab.click('[data-action="onboard-default-apps"]');
      // No focus change brings it back: the action itself reads the state again.
      await tab.waitForSelector(viewerItem, { state: 'detached' });
      await tab.waitForFunction((n) => document.querySelectorAll('.checklist li.done').length === n + 1,
        before);
      assert.deepEqual(realErrors(tab), []);
    });

  test('toolbar mode: Ctrl+M in and out, the menu, pages from the bar', LIMIT, async () => {
    // The bar's capture is answered: an unknown command's error toast would lie over the bar.
    const h = await host({ configure: done, menuUpward: true, commands: { capture: () => null } });
    const tab = await openMain(browser.context, h, '#history');
    await tab.keyboard.press('Control+KeyM');
    await tab.waitForSelector('.toolbar[role="toolbar"]');
    assert.equal(h.state.config.general.toolbarMode, true);
    assert.ok(h.callsOf('steps_state').length >= 1, 'entering reads the step recorder');
    assert.equal(await tab.locator('.sidebar').count(), 0);
    await tab.keyboard.press('Control+Digit3');
    await tab.keyboard.press('Control+KeyK');
    assert.equal(await routeOf(tab), 'history', 'no navigation in toolbar mode');
    assert.equal(await tab.locator('.dlg-palette').count(), 0);
    await tab.click('[data-action="tb-menu"]');
    await tab.waitForSelector('.toolbar-root.menu-open.upward .tb-menu');
    assert.deepEqual(h.callsOf('toolbar_menu'), [{ open: true }]);
    assert.equal(await tab.evaluate(() => document.activeElement.getAttribute('role')), 'menuitem');
    await tab.keyboard.press('Escape');
    await tab.waitForSelector('.tb-menu', { state: 'detached' });
    // The menu is gone from the page before the program hears of it.
    await waitFor(() => h.callsOf('toolbar_menu').length === 2, 'the menu closed in the program');
    assert.deepEqual(h.callsOf('toolbar_menu'), [{ open: true }, { open: false }]);
    assert.equal(await tab.evaluate(() => document.activeElement.dataset.action), 'tb-menu');
    // Another action closes the menu first.
    await tab.click('[data-action="tb-menu"]');
    await tab.waitForSelector('.tb-menu');
    await tab.click('.toolbar [data-mode="fullscreen"]');
    await tab.waitForSelector('.tb-menu', { state: 'detached' });
    // The action runs once the menu is closed.
    await waitFor(() => h.callsOf('capture').length === 1, 'the capture asked of the program');
    assert.deepEqual(h.callsOf('capture'), [{ mode: { kind: 'fullscreen' } }]);
    await tab.keyboard.press('Control+KeyM');
    await tab.waitForSelector('.sidebar');
    assert.equal(h.state.config.general.toolbarMode, false);
    assert.equal(await routeOf(tab), 'history');
    // A page entry of the bar leaves toolbar mode on that page.
    await tab.keyboard.press('Control+KeyM');
    await tab.waitForSelector('.toolbar');
    await tab.click('[data-action="tb-menu"]');
    await tab.click('.tb-menu [data-route="colors"]');
    await tab.waitForSelector('.sidebar');
    assert.equal(await routeOf(tab), 'colors');
    assert.equal(h.state.config.general.toolbarMode, false);
    await tab.close();
  });

  test('a page opened in toolbar mode draws the bar with the recorder state', LIMIT, async () => {
    const h = await host({ configure: (c) => { done(c); c.general.toolbarMode = true; } });
    h.state.steps = { ...h.state.steps, running: true };
    const tab = await openMain(browser.context, h);
    await tab.waitForSelector('.toolbar [data-action="tb-steps"][aria-pressed="true"]');
    assert.equal(await tab.locator('.sidebar, .dlg-wizard').count(), 0);
    await tab.click('[data-action="tb-steps"]');
    await tab.waitForSelector('.toolbar [data-action="tb-steps"][aria-pressed="false"]');
    assert.equal(h.callsOf('steps_stop').length, 1);
    await tab.close();
  });

  test('the interval dialog starts a run with remembered choices; 7 s falls back to 5', LIMIT,
    async () => {
      const h = await host({ configure: done });
      const tab = await openMain(browser.context, h);
      await tab.evaluate(() => localStorage.setItem('zv.interval',
        JSON.stringify({ every: 7, count: 60, area: 'last' })));
      await tab.click('.tile[data-action="interval"]');
      await tab.waitForSelector('.dlg-interval');
      assert.equal(await tab.inputValue('[data-field="every"]'), '5');
      assert.equal(await tab.inputValue('[data-field="count"]'), '60');
      assert.equal(await tab.inputValue('[data-field="area"]'), 'screen', 'no last region stored');
      assert.equal(await tab.locator('[data-field="area"] option[value="last"]').count(), 0);
      await tab.selectOption('[data-field="every"]', '60');
      await tab.click('.dlg-interval [data-act="start"]');
      await tab.waitForSelector('.dlg-interval', { state: 'detached' });
      assert.deepEqual(h.callsOf('interval_start'), [{ every: 60, count: 60, area: 'screen' }]);
      assert.deepEqual(await tab.evaluate(() => JSON.parse(localStorage.getItem('zv.interval'))),
        { every: 60, count: 60, area: 'screen' });
      await tab.waitForSelector('.tile.running');
      h.emit('interval:tick', { running: true, taken: 3, skipped: 1, total: 60, every: 60 });
      await tab.waitForFunction(() => document.querySelector('.tile.running')?.textContent
        .includes('3/60 · 1 unchanged skipped'));
      h.emit('interval:done', { running: false, taken: 60, skipped: 1, total: 60 });
      await tab.waitForSelector('.tile.running', { state: 'detached' });
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
        === 'Interval capture finished: 60/60 · 1 unchanged skipped');
      await tab.close();
    });

  test('held hotkeys: banner, attention dot and the move to free keys', LIMIT, async () => {
    const h = await host({ configure: done, held: ['printscreen', 'alt+printscreen'],
      apps: ['C:\\Program Files\\ShareX\\ShareX.exe', 'greenshot.EXE'] });
    const tab = await openMain(browser.context, h);
    await tab.waitForSelector('.banner.warn');
    assert.match(await tab.textContent('.banner.warn'),
      /Running screenshot tools that may hold these keys: ShareX, Greenshot/);
    assert.equal(await tab.locator('[data-route="hotkeys"] .attention').count(), 1);
    await tab.click('.banner [data-action="reassign"]');
    await tab.waitForSelector('.banner.warn', { state: 'detached' });
    assert.equal(await tab.locator('[data-route="hotkeys"] .attention').count(), 0);
    assert.equal(h.state.config.hotkeys.region, 'Ctrl+Alt+1');
    assert.equal(h.state.config.hotkeys.activeWindow, 'Ctrl+Alt+2');
    assert.equal(await tab.textContent('.zv-toast'), 'Moved 2 shortcuts to free keys.');
    await tab.close();
  });

  test('no global hotkeys: the banner and the hotkeys section give the commands to bind',
    LIMIT, async () => {
      for (const [language, title, hint] of [
        ['en', 'This desktop gives programs no global hotkeys.', 'keyboard settings'],
        ['de', 'Dieser Desktop bietet Programmen keine globalen Tastenkürzel.',
          'Tastatureinstellungen']]) {
        const h = await host({ unavailable: true,
          configure: (c) => { done(c); c.general.language = language; } });
        h.state.lang = language;
        const tab = await openMain(browser.context, h);
        await tab.waitForSelector('.banner .command-list');
        const text = await tab.textContent('.banner');
        assert.ok(text.includes(title), `${language}: ${text}`);
        assert.ok(text.includes(hint), `${language}: ${text}`);
        for (const command of ['zarvelle capture region', 'zarvelle capture window',
          'zarvelle capture video']) assert.ok(text.includes(command), command);
        assert.ok(!/Another program|Failed|Fehlgeschlagen/.test(text), text);
        assert.equal(await tab.locator('.banner [data-action="reassign"]').count(), 0,
          'nothing to move where the desktop gives no hotkeys');
        await tab.click('.banner [data-command="zarvelle capture region"]');
        await tab.waitForFunction(() => document.querySelector('.zv-toast'));
        assert.deepEqual(h.callsOf('copy_text'), [{ text: 'zarvelle capture region' }]);
        await tab.click('.banner [data-route="hotkeys"]');
        await tab.waitForSelector('.zv-no-global .command-list');
        const page = await tab.textContent('main');
        assert.ok(page.includes(title), page);
        assert.ok(page.includes('zarvelle capture scroll'), page);
        assert.ok(!/Failed|Fehlgeschlagen/.test(page), page);
        await tab.close();
        assert.equal(h.callsOf('save_config').length, 0, 'no binding was changed');
      }
    });

  test('snipping key: its own warning only when the setting is on', LIMIT, async () => {
    for (const [snippingKey, warned] of [[true, true], [false, false], [null, false]]) {
      const h = await host({ configure: done, held: ['printscreen'], snippingKey });
      const tab = await openMain(browser.context, h);
      const text = await tab.textContent('.banner.warn');
      assert.equal(/Snipping Tool/.test(text), warned, String(snippingKey));
      await tab.close();
    }
  });

  test('a failing action shows its error toast and is reported; the busy mark goes', LIMIT,
    async () => {
      const h = await host({ configure: done, commands: { capture: () => { throw 'error.capture'; } } });
      const tab = await openMain(browser.context, h);
      await tab.click('.tile[data-mode="region"]');
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.dataset.kind === 'error');
      assert.match(await tab.textContent('.zv-toast'), /The screen could not be captured/);
      assert.deepEqual(h.callsOf('client_error'), [{ context: 'capture', message: 'error.capture' }]);
      assert.equal(await tab.getAttribute('.tile[data-mode="region"]', 'data-busy'), null);
      h.emit('capture:failed', { mode: { kind: 'region' }, key: 'error.windowGone', detail: '' });
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
        .startsWith('Window capture failed'));
      await tab.close();
    });

  test("About's Copy diagnostics copies the native report as it stands", LIMIT, async () => {
    const report = 'Zarvelle 0.4.9\nMonitors: 1\n  #1 1920x1080 at (0,0) 100% primary\n';
    const h = await host({ configure: done, commands: { diagnostics: () => report,
      copy_text: () => null } });
    const tab = await openMain(browser.context, h);
    await tab.evaluate(() => { location.hash = 'about'; });
    await tab.waitForFunction(() => window.zvMain.route === 'about');
    await tab.click('[data-action="about-diagnostics"]');
    await tab.waitForFunction(() => /Diagnostics copied/.test(
      document.querySelector('.zv-toast')?.textContent ?? ''));
    assert.deepEqual(h.callsOf('diagnostics'), [{}]);
    assert.deepEqual(h.callsOf('copy_text'), [{ text: report }]);
    assert.notEqual(await tab.getAttribute('.zv-toast', 'data-kind'), 'error');
    await tab.close();
  });

  test('outside texts reach the page as text; the last capture and its actions', LIMIT,
    async () => {
      const evil = '<img src=x onerror="window.hit=1">';
      const h = await host({ configure: done, lastCapture: {
        id: 7, width: 640, height: 480, rect: { x: 0, y: 0, w: 640, h: 480 },
        source: { kind: 'window', title: evil, process: 'C:\\x\\evil<b>.exe', class: 'X' },
        mode: { kind: 'activeWindow' }, monitor: 0,
        perf: { grabMs: 12.4, overlayMs: 0, toOverlayMs: 0, selectMs: 0, cropMs: 1, totalMs: 20.2 },
        encodeMs: 5.4, bytes: 204800, savedPath: null, savedName: null, copied: false,
        notice: 'scroll.partial:3;seams=v:120,480', time: '2026-12-15 06:00:00',
        historyId: null, duplicateOf: null },
      commands: { capture_save: () => ({ savedName: 'Shot <1>.png' }), capture_save_as: () => ({}),
        drag_history: () => { throw 'no pointer'; } },
      stats: { stats: { total: 2, today: 1, week: 2, favorites: 0, bytes: 0, pins: 0, copies: 0,
        topApps: [], streakDays: 1 }, recent: [
        { id: 11, createdMs: 0, localTime: '2026-12-15 05:00:00', width: 10, height: 10,
          source: 'window', app: 'evil<i>.exe', title: evil, monitor: 0, bytes: 10, sha256: '',
          savedPath: null, favorite: false, tags: [evil], pinned: false, copied: false,
          hasText: false, editable: true }] } });
      const tab = await openMain(browser.context, h);
      await tab.waitForSelector('.card.last .last-facts');
      const facts = await tab.textContent('.last-facts');
      assert.ok(facts.includes(`Evil<b> · ${evil}`));
      assert.ok(facts.includes('640×480 · 200 KB'));
      assert.ok(facts.includes('Overlay — ms · Capture 12 ms · Total 26 ms'));
      assert.ok(facts.includes('Frame 3 may not line up exactly'));
      assert.equal(await tab.evaluate(() => window.hit ?? null), null);
      assert.equal(await tab.locator('.last-facts img, .recent img[onerror]').count(), 0);
      await tab.click('[data-action="last-save"]');
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
        === 'Saved · Shot <1>.png');
      h.state.dialogAnswers.push('/tmp/out.png');
      await tab.click('[data-action="last-save-as"]');
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent === 'Saved');
      assert.deepEqual(h.callsOf('capture_save_as'), [{ id: 7, path: '/tmp/out.png' }]);
      const dialog = h.calls.filter((c) => c.shell === 'dialog').at(-1).args;
      // Titled for what it saves, in the save folder (this host suggests no pattern name).
      assert.equal(dialog.defaultPath, '/home/user/Pictures/Screenshots/Screenshot_7.png');
      assert.equal(dialog.title, 'Save screenshot as');
      assert.equal(dialog.filters[0].name, 'PNG');
      // The monitor map captures the monitor it shows.
      await tab.click('.monitor[data-index="1"]');
      await tab.waitForFunction(() => !document.querySelector('.monitor[data-busy]'));
      assert.deepEqual(h.callsOf('capture').at(-1), { mode: { kind: 'monitor', index: 1 } });
      assert.match(await tab.textContent('.monitor[data-index="1"]'), /Monitor 2.*2560×1440 · 150%/);
      // A recent capture selects its item in the history view.
      await tab.click('.thumb[data-id="11"]');
      await tab.waitForFunction(() => window.zvMain.route === 'history');
      await tab.waitForSelector('.history-card.selected [data-id="11"]');
      assert.ok((await tab.textContent('.history-detail')).includes(evil));
      // Its image leaves the window as a file once the pointer moves 6 px from a press.
      const thumb = await tab.locator('.history-card [data-id="11"] img').boundingBox();
      await tab.mouse.move(thumb.x + thumb.width / 2, thumb.y + thumb.height / 2);
      await tab.mouse.down();
      await tab.mouse.move(thumb.x + thumb.width / 2 + 8, thumb.y + thumb.height / 2 + 8);
      await tab.mouse.up();
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.dataset.kind === 'error');
      assert.deepEqual(h.callsOf('drag_history'), [{ ids: [11] }]);
      assert.match(await tab.textContent('.zv-toast'), /^Couldn't start the drag/);
      await tab.close();
    });

  test('palette and shortcut sheet', LIMIT, async () => {
    const h = await host({ configure: done });
    const tab = await openMain(browser.context, h);
    await tab.keyboard.press('Control+KeyK');
    await tab.waitForSelector('.dlg-palette input');
    assert.equal(await tab.locator('.palette-item').count(), 40);
    await tab.keyboard.type('hst');
    assert.equal(await tab.textContent('.palette-item.active .palette-label'), 'History');
    await tab.keyboard.press('Enter');
    await tab.waitForFunction(() => window.zvMain.route === 'history');
    assert.equal(await tab.locator('.dlg-palette').count(), 0);
    await tab.keyboard.press('Control+KeyK');
    await tab.waitForSelector('.dlg-palette input');
    await tab.keyboard.type('zzzz');
    assert.equal(await tab.textContent('.palette-empty'), 'No matching command');
    await tab.keyboard.press('Escape');
    await tab.waitForSelector('.dlg-palette', { state: 'detached' });
    await tab.keyboard.press('Shift+Slash');
    await tab.waitForSelector('.dlg-sheet');
    assert.equal(await tab.locator('.sheet-group').count(), 4);
    await tab.keyboard.type('ctrl+m');
    assert.equal(await tab.locator('.sheet-row').count(), 1);
    await tab.click('.dlg-sheet .btn >> text=Change hotkeys');
    await tab.waitForFunction(() => window.zvMain.route === 'hotkeys');
    await tab.close();
  });

  test('where a click on the overlay picks no window the shortcut sheet does not offer one', LIMIT,
    async () => {
      for (const [windowClick, windowRows] of [[undefined, ['Click', 'Tab']], [false, []]]) {
        const h = await host({ configure: done, payload: { windowClick } });
        const tab = await openMain(browser.context, h);
        await tab.keyboard.press('Shift+Slash');
        await tab.waitForSelector('.dlg-sheet [data-group="overlay"] dt');
        const keys = await tab.$$eval('[data-group="overlay"] dt', (els) =>
          els.map((e) => e.textContent));
        assert.deepEqual(keys.filter((k) => k === 'Click' || k === 'Tab'), windowRows);
        assert.equal(keys.length, 9 + windowRows.length);
        await tab.close();
      }
    });

  test('a failed save shows the error, reloads and the control shows the stored value', LIMIT,
    async () => {
      const h = await host({ configure: done, failSave: () => true });
      const tab = await openMain(browser.context, h);
      const gets = h.callsOf('get_bootstrap').length;
      await tab.click('[data-action="always-on-top"]');
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
        === 'Settings could not be saved. (disk full)');
      assert.ok(h.callsOf('get_bootstrap').length > gets);
      await tab.waitForFunction(() => document.querySelector('[data-action="always-on-top"]')
        ?.getAttribute('aria-pressed') === 'false');
      await tab.close();
    });

  test('text scale keys show their toast', LIMIT, async () => {
    const h = await host({ configure: done });
    const tab = await openMain(browser.context, h);
    await tab.keyboard.press('Control+Equal');
    await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
      === 'Text size 110%');
    await tab.keyboard.press('Control+Digit0');
    await tab.close();
  });

  test('screenshots of the views in light and dark themes', LIMIT, async () => {
    for (const theme of ['light', 'dark']) {
      const h = await host({ configure: (c) => { done(c); c.general.theme = theme; },
        held: ['ctrl+printscreen'],
        stats: { stats: { total: 42, today: 3, week: 17, favorites: 2, bytes: 1, pins: 4, copies: 1,
          topApps: [], streakDays: 5 }, recent: [] } });
      const tab = await openMain(browser.context, h);
      await tab.setViewportSize({ width: 1040, height: 700 });
      await tab.screenshot({ path: path.join(shots, `home-${theme}.png`) });
      await tab.setViewportSize({ width: 1040, height: 1900 });
      await tab.screenshot({ path: path.join(shots, `home-full-${theme}.png`) });
      await tab.setViewportSize({ width: 1040, height: 700 });
      await tab.keyboard.press('Control+KeyK');
      await tab.waitForSelector('.dlg-palette input');
      await tab.keyboard.type('cap');
      await tab.screenshot({ path: path.join(shots, `palette-${theme}.png`) });
      await tab.keyboard.press('Escape');
      await tab.waitForSelector('.dlg-palette', { state: 'detached' });
      await tab.keyboard.press('Shift+Slash');
      await tab.waitForSelector('.dlg-sheet .sheet-row');
      await tab.screenshot({ path: path.join(shots, `shortcuts-${theme}.png`) });
      await tab.keyboard.press('Escape');
      await tab.waitForSelector('.dlg-sheet', { state: 'detached' });
      await tab.evaluate(() => { location.hash = 'history'; });
      await tab.waitForSelector('.view.history');
      await tab.screenshot({ path: path.join(shots, `history-${theme}.png`) });
      for (const route of ['steps', 'colors', 'general', 'hotkeys']) {
        await tab.evaluate((to) => { location.hash = to; }, route);
        await tab.waitForFunction((to) => window.zvMain.route === to, route);
        await tab.waitForSelector('#content > :not(.placeholder)', { timeout: 5000 }).catch(() => {});
        await tab.screenshot({ path: path.join(shots, `${route}-${theme}.png`) });
      }
      await tab.click('.nav-item[data-route="home"]');
      await tab.click('.tile[data-action="interval"]');
      await tab.waitForSelector('.dlg-interval select');
      await tab.screenshot({ path: path.join(shots, `interval-${theme}.png`) });
      await tab.keyboard.press('Escape');
      await tab.click('[data-action="wizard"]');
      await tab.waitForSelector('.dlg-wizard [data-step="welcome"]');
      await tab.click('[data-act="next"]');
      await tab.waitForSelector('[data-step="keys"]');
      await tab.screenshot({ path: path.join(shots, `wizard-keys-${theme}.png`) });
      await tab.keyboard.press('Escape');
      await tab.waitForSelector('.dlg-wizard', { state: 'detached' });
      await tab.keyboard.press('Control+KeyM');
      await tab.waitForSelector('.toolbar');
      await tab.setViewportSize({ width: 900, height: 56 });
      await tab.screenshot({ path: path.join(shots, `toolbar-${theme}.png`) });
      await tab.setViewportSize({ width: 900, height: 244 });
      await tab.click('[data-action="tb-menu"]');
      await tab.waitForSelector('.tb-menu');
      await tab.screenshot({ path: path.join(shots, `toolbar-menu-${theme}.png`) });
      await tab.close();
    }
  });
});
