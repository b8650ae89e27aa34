// The pages reflow to the window they are in, against the real program on the simulated desktop:
// at 640×480 (the smallest window a page is made for) and at 1366×768 (a laptop's screen), in
// English and in German (the catalogue's longest words), every view of the main window, the
// editor with each family of tool options, the image viewer and History with a capture; the
// after-capture card at its own size. On each, every button, field and tab shown is inside the viewport once
// scrolled to (in its own scrolling box where it has one) and is what a click at its middle
// reaches; nothing runs past the window's right edge; no name is cut short with an ellipsis
// where the window has room for it. Screenshots go to <build>/screenshots/layout-fit.
// ZV_PAGE_ENGINE=webkit runs the same in WebKitGTK.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PAGE_ENGINE, PAST_SETUP, buildDir, startApp, waitFor, writeSettings } from './harness.mjs';

const LIMIT = { timeout: 600_000 };
const shots = path.join(buildDir, 'screenshots', 'layout-fit');
const SIZES = [{ width: 640, height: 480 }, { width: 1366, height: 768 }];
const LANGUAGES = ['en', 'de'];
const MAIN_ROUTES = ['home', 'history', 'steps', 'colors', 'general', 'windows', 'phone', 'capture',
  'hotkeys', 'output', 'workflows', 'watermark', 'privacy', 'about'];
// The editor's tools whose option rows differ: none, colours and widths with fill and corners,
// text sizes and backgrounds, strengths, stamps.
const EDITOR_TOOLS = ['select', 'rect', 'text', 'blur', 'stamp', 'magnify'];

// What of the page a user cannot reach or read, as lines naming each fault. Runs in the page.
function faults() {
  const out = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const name = (e) => (e.getAttribute('aria-label') || e.textContent || e.getAttribute('placeholder')
    || e.getAttribute('title') || e.getAttribute('name') || e.className || e.tagName).trim().replace(/\s+/g, ' ').slice(0, 48);
  const where = (r) => `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)}`;
  const shown = (e) => {
    if (!e.getClientRects().length || e.closest('[hidden], [inert]')) return false;
    for (let a = e; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.visibility === 'hidden' || s.display === 'none' || Number(s.opacity) === 0) return a !== e || !e.matches('input');
    }
    return true;
  };
  // Controls the page makes invisible on purpose (an input under its own styled label).
  const reachedThrough = (e, hit) => hit && (hit === e || e.contains(hit)
    || [...(e.labels ?? [])].some((l) => l === hit || l.contains(hit))
    || (e.closest('label') && e.closest('label').contains(hit)));
  if (document.documentElement.scrollWidth > vw + 1) {
    out.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${vw} px window`);
  }
  const controls = document.querySelectorAll('button, select, textarea, a[href], [role="tab"], [role="button"], '
    + 'input:not([type="hidden"]):not([type="file"])');
  // A box that clips without a scroll bar can be scrolled by a script, not by the user.
  const clipping = (a) => {
    const s = getComputedStyle(a);
    return { x: /hidden|clip/.test(s.overflowX), y: /hidden|clip/.test(s.overflowY) };
  };
  for (const e of controls) {
    if (!shown(e)) continue;
    // The skip link shows above the page only while it has the keyboard's focus.
    if (e.closest('.zv-live, .zv-toast, canvas, .skip-link')) continue;
    e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const scrolledHidden = [];
    for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const clip = clipping(a);
      if ((clip.x && a.scrollLeft) || (clip.y && a.scrollTop)) scrolledHidden.push(a);
    }
    const r = e.getBoundingClientRect();
    if (scrolledHidden.length) {
      const a = scrolledHidden[0];
      out.push(`${name(e)}: at ${where(r)} only once ${a.tagName}.${a.className} is scrolled, which has no scroll bar`);
      for (const b of scrolledHidden) { b.scrollLeft = 0; b.scrollTop = 0; }
      continue;
    }
    if (r.width < 2 || r.height < 2) continue;
    if (r.left < -1 || r.top < -1 || r.right > vw + 1 || r.bottom > vh + 1) {
      out.push(`${name(e)}: at ${where(r)}, outside the ${vw}×${vh} window`);
      continue;
    }
    // What a control holds stays inside its border (a long word wraps, "Intervallaufnahme").
    const inner = [...e.querySelectorAll('*')].find((c) => {
      const cr = c.getBoundingClientRect();
      return cr.width > 0 && c.textContent.trim() && (cr.right > r.right + 1 || cr.left < r.left - 1);
    });
    if (inner) {
      out.push(`${name(e)}: its "${name(inner)}" runs over its border`);
      continue;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!reachedThrough(e, hit)) {
      out.push(`${name(e)}: at ${where(r)}, a click there reaches ${hit ? `${hit.tagName}.${hit.className} "${name(hit)}"` : 'nothing'}`);
    }
  }
  // Texts shortened with an ellipsis, and placeholders wider than their field.
  const measure = document.createElement('canvas').getContext('2d');
  for (const e of document.querySelectorAll('body *')) {
    if (!shown(e) || e.closest('.zv-live')) continue;
    const s = getComputedStyle(e);
    if (s.textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth + 1 && e.textContent.trim()) {
      out.push(`"${name(e)}": cut short (${e.scrollWidth} px of text in ${e.clientWidth} px)`);
    }
    if (e.matches('input[placeholder]') && e.placeholder) {
      measure.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      const wide = measure.measureText(e.placeholder).width;
      if (wide > room + 1) out.push(`placeholder "${e.placeholder}": ${Math.round(wide)} px in ${Math.round(room)} px`);
    }
  }
  return out;
}

// The page's faults at each size, each language's screenshots named by `label`; `arrange` puts
// the page into the state looked at once the size is set.
async function check(tab, label, arrange = async () => {}, sizes = SIZES) {
  const found = [];
  for (const size of sizes) {
    await tab.setViewportSize(size);
    await arrange();
    // Two frames, so that the layout and any observer of the size have run.
    await tab.evaluate(() => new Promise((resolve) => { requestAnimationFrame(() => requestAnimationFrame(resolve)); }));
    const seen = await tab.evaluate(faults);
    await tab.evaluate(() => {
      for (const e of document.querySelectorAll('*')) { if (e.scrollTop) e.scrollTop = 0; if (e.scrollLeft) e.scrollLeft = 0; }
    });
    // WebKitWebDriver's screenshot does not return for some of these pages (the editor's, the
    // card's); the Chromium run photographs every page.
    if (PAGE_ENGINE !== 'webkit') await tab.screenshot({ path: path.join(shots, `${label}-${size.width}x${size.height}.png`) });
    found.push(...seen.map((f) => `${label} at ${size.width}×${size.height}: ${f}`));
  }
  return found;
}

describe('pages at 640×480 and 1366×768, in English and German', () => {
  let app;
  let main;
  let captureId;
  const invoke = (name, args) => main.evaluate(([n, a]) => zvBridge.invoke(n, a), [name, args]);
  const windowInfo = (label) => main.evaluate((l) => zvBridge.getWindow(l).then((w) => (w ? w.info() : null)), label);
  const setLanguage = async (tab, language) => {
    const boot = await invoke('get_bootstrap');
    if (boot.config.general.language !== language) {
      boot.config.general.language = language;
      await invoke('save_config', { config: boot.config });
    }
    await main.waitForFunction((l) => document.documentElement.lang === l, language);
    if (tab && tab !== main) {
      await tab.reload();
      await tab.waitForFunction((l) => document.documentElement.lang === l && document.readyState === 'complete', language);
    }
  };

  before(async () => {
    await mkdir(shots, { recursive: true });
    const { mkdtemp } = await import('node:fs/promises');
    const { tmpdir } = await import('node:os');
    const home = await mkdtemp(path.join(tmpdir(), 'zv-layout-fit-'));
    await writeSettings(home, PAST_SETUP);
    app = await startApp({ home });
    main = await app.openWindow('main');
    await main.waitForFunction(() => !!globalThis.zvBridge && document.documentElement.dataset.ready === 'true');
    await invoke('capture', { mode: { kind: 'fullscreen' } });
    const preview = await waitFor(() => windowInfo('preview'), 'the preview card');
    captureId = Number(new URLSearchParams(preview.page.split('?')[1]).get('id'));
  });

  after(async () => {
    await app?.stop();
  });

  test('every view of the main window', LIMIT, async () => {
    const found = [];
    for (const language of LANGUAGES) {
      await setLanguage(main, language);
      for (const route of MAIN_ROUTES) {
        found.push(...await check(main, `main-${route}-${language}`, async () => {
          await main.evaluate((r) => zvMain.navigate(r), route);
          await main.waitForFunction((r) => zvMain.route === r && !document.querySelector('[aria-busy="true"]'), route);
        }));
      }
    }
    assert.deepEqual(found, []);
  });

  test('History with a capture, its tiles and its search', LIMIT, async () => {
    const found = [];
    for (const language of LANGUAGES) {
      await setLanguage(main, language);
      found.push(...await check(main, `history-${language}`, async () => {
        await main.evaluate(() => zvMain.navigate('history'));
        await main.waitForFunction(() => document.querySelector('.history-card-body'));
        // The capture chosen: its detail panel, the view's third column, beside or below the list.
        await main.evaluate(() => { if (!document.querySelector('.history-detail')) document.querySelector('.history-card-body').click(); });
        await main.waitForFunction(() => document.querySelector('.history-detail .detail-actions button'));
      }));
    }
    assert.deepEqual(found, []);
  });

  test('the after-capture card, its saved file named whole', LIMIT, async () => {
    const info = await waitFor(() => windowInfo('preview'), 'the preview card');
    const tab = await app.openWindow('preview', `/${info.page}`);
    const found = [];
    for (const language of LANGUAGES) {
      await setLanguage(tab, language);
      await tab.waitForFunction(() => document.querySelector('.shot img')?.naturalWidth > 0);
      found.push(...await check(tab, `card-${language}`, async () => {
        // Saved by hand where the settings do not save each capture.
        await tab.evaluate(() => document.querySelector('[data-action="save"]')?.click());
        await tab.waitForFunction(() => document.querySelector('.status')?.textContent.includes('.png'));
      }, [{ width: 360, height: 268 }]));
    }
    await tab.close();
    assert.deepEqual(found, []);
  });

  test('the editor with each family of tool options', LIMIT, async () => {
    await invoke('editor_open', { capture: captureId, seams: null, history: null });
    const info = await waitFor(() => windowInfo('editor'), 'the editor window');
    const tab = await app.openWindow('editor', `/${info.page}`);
    const found = [];
    for (const language of LANGUAGES) {
      await setLanguage(tab, language);
      await tab.waitForFunction(() => globalThis.zvEditor?.state().ready);
      for (const tool of EDITOR_TOOLS) {
        found.push(...await check(tab, `editor-${tool}-${language}`, async () => {
          await tab.evaluate((t) => document.querySelector(`.tools [data-tool="${t}"]`).click(), tool);
          await tab.waitForFunction((t) => zvEditor.state().tool === t, tool);
        }));
      }
    }
    await tab.close();
    assert.deepEqual(found, []);
  });

  test('the image viewer', LIMIT, async () => {
    const { writeFile } = await import('node:fs/promises');
    const folder = path.join(app.home, 'Pictures');
    await mkdir(folder, { recursive: true });
    const file = path.join(folder, 'Bildschirmfoto vom Wochenende mit einem langen Namen.png');
    const png = Buffer.from(await main.evaluate(async () => {
      const c = new OffscreenCanvas(1600, 900);
      const g = c.getContext('2d');
      g.fillStyle = '#3b82f6';
      g.fillRect(0, 0, 1600, 900);
      const bytes = new Uint8Array(await (await c.convertToBlob({ type: 'image/png' })).arrayBuffer());
      return btoa(String.fromCharCode(...bytes));
    }), 'base64');
    await writeFile(file, png);
    await invoke('viewer_launch', { path: file });
    await waitFor(() => windowInfo('viewer'), 'the viewer window');
    const tab = await app.openWindow('viewer', '/viewer.html');
    const found = [];
    for (const language of LANGUAGES) {
      await setLanguage(tab, language);
      await tab.waitForFunction(() => globalThis.zvViewer?.image().width > 0);
      found.push(...await check(tab, `viewer-${language}`));
    }
    await tab.close();
    assert.deepEqual(found, []);
  });
});
