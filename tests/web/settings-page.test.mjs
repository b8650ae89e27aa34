// The settings sections in Chromium against a scripted native side: every section draws without a
// page error in both themes (screenshots written for a look), a switch, a select and a text field
// each send the whole settings document, the hotkey recorder refuses a bare letter, saves a
// combination and PrintScreen from its key-up, unbinds and cancels, and the colours view keeps
// its saved list through colors_set.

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
const shots = path.join(buildDir, 'screenshots', 'settings');
const SECTIONS = ['general', 'windows', 'phone', 'capture', 'hotkeys', 'output', 'workflows',
  'watermark', 'privacy', 'about', 'colors', 'steps'];

const setupDone = (c) => { c.state.setupDone = true; };
const lastSave = (host) => host.callsOf('save_config').at(-1)?.config;
const saves = (host) => host.callsOf('save_config').length;

async function show(tab, route) {
  await tab.evaluate((id) => { location.hash = `#${id}`; }, route);
  await tab.waitForSelector(`[data-section="${route}"]`);
}

describe('settings sections on a scripted native side', () => {
  let browser;
  const hosts = [];
  const host = async (options = {}) => {
    const h = await startScriptedHost({
      ...options,
      configure: (c) => { setupDone(c); options.configure?.(c); },
      commands: {
        suspend_hotkeys: () => null,
        phone_status: () => ({ qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>',
          link: 'https://192.168.1.4:8765/#k=abc', hosts: ['192.168.1.4', 'pc.local'], error: null,
          devices: [{ name: '<b>Pixel</b>', count: 3, lastMs: 1767322800000 }] }),
        ocr_languages: () => ({ available: ['en-US', 'ko'] }),
        clean_status: () => ({ iconsHidden: false, notifications: 'shown', wallpaperSupported: true }),
        export_formats: () => ['png', 'jpeg', 'webp', 'bmp', 'tiff'],
        export_estimate: () => ({ source: 'last', sourceWidth: 1920, sourceHeight: 1080, width: 1920,
          height: 1080, bytes: 312000 }),
        preview_file_name: ({ pattern }) => `${pattern.replace('{yyyy}', '2026')}.png`,
        matting_status: () => ({ installed: false, diskBytes: 0, downloadBytes: 40000000 }),
        watermark_layer: () => new Uint8Array(0),
        colors_set: ({ colors }) => colors.map((c) => c.toUpperCase()),
        privacy_clear_text: () => 4,
        ...(options.commands ?? {}),
      },
    });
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

  test('every section draws in both themes without a page error', LIMIT, async () => {
    const h = await host({
      configure: (c) => {
        c.watermark.presets = [{ id: 'wm-1', name: 'Brand', spec: { ...c.watermark.presets?.[0]?.spec,
          kind: 'text', text: '© Orrindale', opacity: 70 } }];
        c.workflows = [{ id: 'wf-1', name: 'Bugs <i>', enabled: true,
          when: { app: 'chrome.exe', titleContains: '', textContains: 'error', sources: [] },
          steps: [{ kind: 'tag', tag: 'bug' }, { kind: 'resize', max: 1280 }] }];
        c.state.colors = ['#3B82F6', '#767676'];
        c.phone.enabled = true;
      },
    });
    const tab = await openMain(browser.context, h);
    await tab.setViewportSize({ width: 1100, height: 900 });
    for (const theme of ['light', 'dark']) {
      await tab.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      for (const id of SECTIONS) {
        await show(tab, id);
        if (['general', 'capture', 'hotkeys', 'output', 'watermark', 'colors', 'workflows', 'phone',
          'about'].includes(id)) {
          await tab.screenshot({ path: path.join(shots, `${id}-${theme}.png`), fullPage: true });
        }
      }
    }
    // The page's own errors only (the browser's icon request answers 404 here).
    assert.deepEqual(tab.errors.map(String).filter((e) => !/Failed to load resource/.test(e)), []);
    // Outside texts stay text.
    await show(tab, 'phone');
    assert.equal(await tab.locator('.zv-device-name').textContent(), '<b>Pixel</b>');
    assert.equal(await tab.locator('.zv-device-name b').count(), 0);
    assert.equal(await tab.locator('.zv-hosts').textContent(), '192.168.1.4 · pc.local');
    await show(tab, 'workflows');
    assert.equal(await tab.locator('.zv-wf-name').textContent(), 'Bugs <i>');
    await tab.close();
  });

  test('a switch, a select and a text field each send the whole document', LIMIT, async () => {
    const h = await host();
    const tab = await openMain(browser.context, h, '#capture');
    await tab.waitForSelector('[data-section="capture"]');
    const before = JSON.parse(JSON.stringify(h.state.config));

    await tab.click('[data-action="toggle:capture.showCrosshair"]');
    await waitFor(() => saves(h) === 1, 'the switch saved');
    const sent = lastSave(h);
    assert.equal(sent.capture.showCrosshair, !before.capture.showCrosshair);
    assert.deepEqual({ ...sent, capture: { ...sent.capture, showCrosshair: before.capture.showCrosshair } },
      before, 'everything else went back unchanged');
    await tab.waitForSelector(`[data-action="toggle:capture.showCrosshair"][aria-checked="${sent.capture.showCrosshair}"]`);

    await tab.selectOption('select[data-field="capture.delaySeconds"]', '10');
    await waitFor(() => saves(h) === 2, 'the select saved');
    assert.equal(lastSave(h).capture.delaySeconds, 10);

    await tab.fill('input[data-field="capture.fixedSizes"]', '1280x720, ,1920x1080,');
    await tab.press('input[data-field="capture.fixedSizes"]', 'Tab');
    await waitFor(() => saves(h) === 3, 'the text field saved');
    assert.deepEqual(lastSave(h).capture.fixedSizes, ['1280x720', '1920x1080']);

    await show(tab, 'output');
    await tab.fill('input[data-img="maxWidth"]', '20000');
    await tab.press('input[data-img="maxWidth"]', 'Tab');
    await waitFor(() => saves(h) === 4, 'the max width saved');
    assert.equal(lastSave(h).output.image.maxWidth, 16384);
    await tab.fill('input[data-field="output.filePattern"]', 'shot-{yyyy}');
    await tab.waitForSelector('[data-pattern-example]:has-text("Example: shot-2026.png")');
    await tab.waitForSelector('[data-estimate]:has-text("last capture 1920×1080")');
    await tab.close();
  });

  test('the hotkey recorder: refusals, a combination, PrintScreen, unbinding, cancelling', LIMIT,
    async () => {
      const h = await host();
      const tab = await openMain(browser.context, h, '#hotkeys');
      await tab.waitForSelector('[data-section="hotkeys"]');
      const button = (action) => `[data-action="hotkey-record"][data-value="${action}"]`;

      await tab.click(button('region'));
      await tab.waitForSelector(`${button('region')}:has-text("Press keys…")`);
      assert.deepEqual(h.callsOf('suspend_hotkeys').at(-1), { suspend: true });
      await tab.keyboard.press('a');
      await tab.waitForSelector('.zv-toast:has-text("Invalid — A")');
      await tab.keyboard.press('Shift+A');
      await tab.waitForSelector('.zv-toast:has-text("Invalid — Shift+A")');
      assert.equal(saves(h), 0, 'refused combinations are not saved and recording goes on');
      await tab.keyboard.press('Control+Shift+K');
      await waitFor(() => saves(h) === 1, 'the combination saved');
      assert.equal(lastSave(h).hotkeys.region, 'Ctrl+Shift+K');
      await waitFor(() => h.callsOf('suspend_hotkeys').length === 2, 'hotkeys resumed');
      assert.deepEqual(h.callsOf('suspend_hotkeys').at(-1), { suspend: false });
      await tab.waitForSelector(`${button('region')} .zv-kbd:has-text("K")`);

      // PrintScreen arrives as a key-up only.
      await tab.click(button('fullscreen'));
      await tab.waitForSelector(`${button('fullscreen')}:has-text("Press keys…")`);
      await tab.evaluate(() => window.dispatchEvent(new KeyboardEvent('keyup',
        { code: 'PrintScreen', key: 'PrintScreen', bubbles: true })));
      await waitFor(() => saves(h) === 2, 'PrintScreen saved');
      assert.equal(lastSave(h).hotkeys.fullscreen, 'PrintScreen');
      await tab.waitForSelector(`${button('fullscreen')} .zv-kbd:has-text("Print")`);

      await tab.click(button('gif'));
      await tab.keyboard.press('Backspace');
      await waitFor(() => saves(h) === 3, 'unbound');
      assert.equal(lastSave(h).hotkeys.gif, null);
      await tab.waitForSelector(`${button('gif')}:has-text("Not set")`);

      const suspends = h.callsOf('suspend_hotkeys').length;
      await tab.click(button('text'));
      await tab.keyboard.press('Escape');
      await waitFor(() => h.callsOf('suspend_hotkeys').length === suspends + 2, 'cancelled');
      assert.deepEqual(h.callsOf('suspend_hotkeys').at(-1), { suspend: false });
      assert.equal(saves(h), 3);
      assert.equal(await tab.evaluate(() => window.zvMain.route), 'hotkeys',
        'Escape went to the recorder, nothing else');
      await tab.waitForSelector(`${button('text')}:not(:has-text("Press keys…"))`);
      await tab.close();
    });

  test('a new watermark preset and a workflow from a template are saved whole', LIMIT, async () => {
    const h = await host({ configure: (c) => { c.watermark.presets = []; c.watermark.autoPreset = '';
      c.workflows = []; } });
    const tab = await openMain(browser.context, h, '#watermark');
    await tab.waitForSelector('[data-section="watermark"]');
    await tab.click('[data-action="wm-new"]');
    await tab.waitForSelector('.dlg-watermark textarea[data-wm="text"]');
    assert.equal(await tab.inputValue('.dlg-watermark textarea[data-wm="text"]'), '© My company');
    await tab.fill('.dlg-watermark textarea[data-wm="text"]', '   ');
    await tab.waitForSelector('.dlg-watermark [data-wm="save"]:disabled');
    await tab.fill('.dlg-watermark textarea[data-wm="text"]', 'Orrindale\nline 2');
    await tab.click('.dlg-watermark [data-wm="pos-tile"]');
    await tab.fill('.dlg-watermark input[aria-label="Name"]', '  Brand  ');
    await tab.click('.dlg-watermark [data-wm="save"]');
    await waitFor(() => saves(h) === 1, 'the preset saved');
    const wm = lastSave(h).watermark;
    assert.equal(wm.presets.length, 1);
    assert.deepEqual([wm.presets[0].id, wm.presets[0].name, wm.presets[0].spec.text,
      wm.presets[0].spec.position], ['wm-1', 'Brand', 'Orrindale\nline 2', 'tile']);
    assert.equal(wm.autoPreset, 'wm-1', 'the first preset becomes the automatic one');
    await tab.waitForSelector('.zv-preset[data-id="wm-1"]');
    assert.equal(await tab.locator('.dlg-watermark').count(), 0);

    await show(tab, 'workflows');
    await tab.click('[data-action="wf-template"][data-value="text"]');
    await waitFor(() => saves(h) === 2, 'the workflow saved');
    const [wf] = lastSave(h).workflows;
    assert.deepEqual([wf.id, wf.name, wf.enabled, wf.steps], ['wf-1', 'Copy text right away', true,
      [{ kind: 'ocr' }, { kind: 'copyText' }]]);
    await tab.selectOption('[data-wf="wf-1"] select[data-field="wf-add"]', 'resize');
    await waitFor(() => saves(h) === 3, 'the step saved');
    assert.deepEqual(lastSave(h).workflows[0].steps.at(-1), { kind: 'resize', max: 1920 });
    await tab.close();
  });

  test('colours: adding keeps the saved list through colors_set; contrast shows its ratio', LIMIT,
    async () => {
      const h = await host({ configure: (c) => { c.state.colors = ['#111111']; } });
      const tab = await openMain(browser.context, h, '#colors');
      await tab.waitForSelector('[data-section="colors"]');
      await tab.fill('[data-field="colors-add"]', 'rgb(59 130 246 / 50%)');
      await tab.press('[data-field="colors-add"]', 'Enter');
      await waitFor(() => h.callsOf('colors_set').length === 1, 'colors_set called');
      assert.deepEqual(h.callsOf('colors_set')[0], { colors: ['#3B82F6', '#111111'] });
      await tab.waitForSelector('.zv-color-item[data-hex="#3B82F6"]');
      assert.equal(await tab.inputValue('[data-field="colors-add"]'), '', 'the added colour cleared');
      // The program's change notice redraws the view while the next colour is being typed.
      await tab.fill('[data-field="colors-add"]', '#2');
      h.state.config.state.colors = ['#222222', '#3B82F6', '#111111'];
      h.emit('colors:changed', null);
      await tab.waitForSelector('.zv-color-item[data-hex="#222222"]');
      assert.equal(await tab.inputValue('[data-field="colors-add"]'), '#2', 'what was typed kept');
      await tab.fill('[data-field="colors-add"]', 'not a colour');
      await tab.click('[data-action="colors-add"]');
      await tab.waitForSelector('.zv-toast:has-text("Enter a color like")');
      await tab.fill('[data-field="contrast-fg"]', '#767676');
      await tab.press('[data-field="contrast-fg"]', 'Tab');
      await tab.fill('[data-field="contrast-bg"]', 'white');
      await tab.fill('[data-field="contrast-bg"]', '#FFFFFF');
      await tab.press('[data-field="contrast-bg"]', 'Tab');
      await tab.waitForSelector('[data-ratio]:has-text("4.54:1")');
      await tab.close();
    });
});
