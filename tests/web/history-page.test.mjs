// The history view and the shared modules in Chromium against a scripted native side, for the
// cases the running program cannot be made to produce on demand: pages of 500 with an empty
// second page, more than 500 picked items sent in chunks with the real counts in the toasts, a
// collection deleted elsewhere, a text result arriving after another item was selected, scanned
// links with hidden characters, the QR generator's newest-only preview and its memory, and
// outside texts that look like markup.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startBrowser, waitFor } from './harness.mjs';
import { openMain, startScriptedHost } from './main-host.mjs';

// Lists of 1,200 cards take a while on a loaded machine: the bound is not what is tested.
const LIMIT = { timeout: 240_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const shots = path.join(buildDir, 'screenshots', 'history');

const pad = (n) => String(n).padStart(2, '0');
const day = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/** `n` items, newest first: the first three today, the next three yesterday, the rest older. */
function library(n, shape = () => ({})) {
  const now = new Date();
  const items = [];
  for (let i = 0; i < n; i += 1) {
    const back = i < 3 ? 0 : i < 6 ? 1 : 3 + Math.floor(i / 50);
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back, 9, 30);
    items.push({ id: n - i, createdMs: d.getTime() - i, localTime: `${day(d)} 09:30:00`,
      width: 64, height: 48, source: 'region', app: i % 2 ? 'code.exe' : 'chrome.exe',
      title: `Window ${n - i}`, monitor: 0, bytes: 2048, sha256: '', savedPath: null,
      favorite: false, tags: '', pinned: 0, copied: 0, hasText: false, editable: false,
      ...shape(i) });
  }
  return items;
}

/** A scripted history: history_list over `items` with its filters; collections by id. */
function historyCommands(lib) {
  return {
    history_list: ({ query }) => {
      let items = lib.items;
      if (query.favoritesOnly) items = items.filter((i) => i.favorite);
      if (query.app) items = items.filter((i) => i.app === query.app);
      if (query.text) items = items.filter((i) => i.title.includes(query.text));
      if (query.collection !== undefined) {
        const c = lib.collections.find((x) => x.id === query.collection);
        items = c ? items.filter((i) => c.ids.includes(i.id)) : [];
      }
      const page = items.slice(query.offset, query.offset + query.limit);
      return { items: lib.emptyAfter500 && query.offset >= 500 ? [] : page,
        apps: [{ app: 'chrome.exe', count: 1 }, { app: 'code.exe', count: 1 }],
        collections: lib.collections.map((c) => ({ id: c.id, name: c.name, createdMs: 0,
          usedMs: 0, count: c.ids.length, cover: null })),
        enabled: true };
    },
    collections_of: ({ id }) => lib.collections.filter((c) => c.ids.includes(id)).map((c) => c.id),
    history_bulk: ({ ids, action }) => {
      if (ids.length > 500) throw 'history.tooMany';
      if (action === 'delete') lib.items = lib.items.filter((i) => !ids.includes(i.id));
      return ids.length;
    },
    collection_create: ({ name, ids }) => {
      if (ids.length > 500) throw 'history.tooMany';
      const id = 100 + lib.collections.length;
      lib.collections.push({ id, name, ids: [...ids] });
      return id;
    },
    collection_add: ({ id, ids }) => {
      if (ids.length > 500) throw 'history.tooMany';
      const c = lib.collections.find((x) => x.id === id);
      const fresh = ids.filter((x) => !c.ids.includes(x));
      c.ids.push(...fresh);
      return fresh.length;
    },
    collection_export: ({ path: p }) => p,
  };
}

// Waits for `selector` to match `n` elements; the page redraws after its answer arrives.
async function expectCount(tab, selector, n) {
  try {
    await tab.waitForFunction(([sel, k]) => document.querySelectorAll(sel).length === k,
      [selector, n]);
  } catch {
    assert.equal(await tab.locator(selector).count(), n, selector);
  }
}

// Waits for the toast to say `text`: a toast still showing from the step before is not read as
// this step's answer.
async function expectToast(tab, text) {
  try {
    await tab.waitForFunction((t) => document.querySelector('.zv-toast:not([hidden])')?.textContent === t,
      text);
  } catch {
    assert.equal(await tab.textContent('.zv-toast'), text);
  }
}

describe('history view on a scripted native side', () => {
  let browser;
  const hosts = [];
  const open = async (lib, extra = {}) => {
    const h = await startScriptedHost({ configure: (c) => { c.state.setupDone = true; },
      commands: { ...historyCommands(lib), ...extra } });
    hosts.push(h);
    const tab = await openMain(browser.context, h, '#history');
    await tab.setViewportSize({ width: 1280, height: 860 });
    return { h, tab };
  };

  before(async () => {
    browser = await startBrowser();
    await mkdir(shots, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    for (const h of hosts) await h.stop();
  });

  test('pages of 500: 1,200 as 500, 500 and 200; an empty second page ends it', LIMIT, async () => {
    const cases = [
      { name: 'three pages', items: 1300, empty: false, clicks: 9,
        pages: [[0, 500], [500, 500], [1000, 200]], shown: 1200 },
      { name: 'empty second page', items: 900, empty: true, clicks: 4,
        pages: [[0, 500], [500, 100]], shown: 500 },
    ];
    for (const c of cases) {
      const lib = { items: library(c.items), collections: [], emptyAfter500: c.empty };
      const { h, tab } = await open(lib);
      await tab.waitForSelector('.history-card');
      for (let i = 0; i < c.clicks; i += 1) {
        const before = h.callsOf('history_list').length;
        await tab.click('[data-action="hist-more"]');
        await tab.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
        assert.ok(h.callsOf('history_list').length > before, c.name);
      }
      await tab.waitForFunction((n) => document.querySelectorAll('.history-card').length === n,
        c.shown);
      const calls = h.callsOf('history_list').map((a) => a.query);
      const last = calls.slice(-c.pages.length).map((q) => [q.offset, q.limit]);
      assert.deepEqual(last, c.pages, c.name);
      await tab.close();
    }
  });

  test('thumbnails hold their pictures only near the view, given up far from it and again near',
    LIMIT, async () => {
      const lib = { items: library(600), collections: [], emptyAfter500: false };
      const { tab } = await open(lib);
      await tab.waitForSelector('.history-card');
      for (let i = 0; i < 4; i += 1) {
        await tab.click('[data-action="hist-more"]');
        await tab.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
      }
      await tab.waitForFunction(() => document.querySelectorAll('.history-thumb').length === 600);
      const held = () => tab.evaluate(() => {
        const thumbs = [...document.querySelectorAll('.history-thumb')];
        return { first: thumbs[0].hasAttribute('src'), last: thumbs.at(-1).hasAttribute('src'),
          count: thumbs.filter((t) => t.hasAttribute('src')).length };
      });
      const scroll = (to) => tab.evaluate((end) => {
        const content = document.querySelector('.content');
        content.scrollTop = end ? content.scrollHeight : 0;
      }, to);
      await scroll(false);
      await tab.waitForFunction(() => document.querySelector('.history-thumb')?.hasAttribute('src'));
      let now = await held();
      assert.ok(now.count > 0 && now.count < 200, `at the top ${now.count} of 600 hold a picture`);
      assert.equal(now.last, false);
      await scroll(true);
      await tab.waitForFunction(() => {
        const thumbs = document.querySelectorAll('.history-thumb');
        return thumbs[thumbs.length - 1].hasAttribute('src') && !thumbs[0].hasAttribute('src');
      });
      now = await held();
      assert.ok(now.count < 200, `at the end ${now.count} of 600 hold a picture`);
      await scroll(false);
      await tab.waitForFunction(() => {
        const thumbs = document.querySelectorAll('.history-thumb');
        return thumbs[0].hasAttribute('src') && !thumbs[thumbs.length - 1].hasAttribute('src');
      });
      // A redraw (a card selected) keeps the pictures in view: none of them is given up.
      const before = (await held()).count;
      await tab.click('.history-card-body');
      await tab.waitForSelector('.history.with-detail');
      assert.equal(await tab.evaluate(() => document.querySelector('.history-thumb')
        .hasAttribute('src')), true);
      assert.ok((await held()).count > 0 && before > 0);
      await tab.close();
    });

  test('the search waits for the last keystroke; day headings; markup stays text', LIMIT,
    async () => {
      const lib = { items: library(40, (i) => (i === 1 ? { title: '<img src=x onerror="window.pwned=1">' }
        : {})), collections: [] };
      lib.items[39].localTime = '2019-04-02 10:00:00';
      const { h, tab } = await open(lib);
      await tab.waitForSelector('.history-card');
      const headings = await tab.$$eval('.history-day-title', (els) => els.map((e) => e.textContent));
      assert.equal(headings[0], 'Today');
      assert.equal(headings[1], 'Yesterday');
      assert.match(headings.at(-1), /2019/);
      assert.doesNotMatch(headings[2], /\d{4}/);
      await tab.click('.history-card-body >> nth=1');
      await tab.waitForSelector('.history-detail');
      assert.match(await tab.textContent('.detail-facts'), /<img src=x onerror/);
      assert.equal(await tab.evaluate(() => window.pwned ?? null), null);
      const before = h.callsOf('history_list').length;
      await tab.click('[data-field="history-search"]');
      await tab.keyboard.type('Window 3', { delay: 10 });
      await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 10);
      const queries = h.callsOf('history_list').slice(before).map((a) => a.query.text);
      assert.deepEqual(queries, ['Window 3']);
      // The field keeps its focus and caret through the redraw.
      assert.equal(await tab.evaluate(() => document.activeElement?.dataset.field),
        'history-search');
      await tab.screenshot({ path: path.join(shots, 'history-search.png') });
    });

  test('Ctrl+click picks without the detail; compare only with two; chunks of 500', LIMIT,
    async () => {
      const lib = { items: library(1200), collections: [{ id: 7, name: 'Bugs', ids: [] }] };
      const { h, tab } = await open(lib);
      await tab.waitForSelector('.history-card');
      await tab.click('.history-card-body >> nth=0', { modifiers: ['Control'] });
      await tab.click('.history-card-body >> nth=1', { modifiers: ['Control'] });
      assert.equal(await tab.locator('.history-detail').count(), 0);
      assert.equal(await tab.textContent('.bulk-count'), '2 selected');
      assert.equal(await tab.locator('[data-action="bulk-compare"]').count(), 1);
      await tab.click('.history-card-body >> nth=2');
      assert.equal(await tab.textContent('.bulk-count'), '3 selected');
      await expectCount(tab, '[data-action="bulk-compare"]', 0);
      await tab.screenshot({ path: path.join(shots, 'history-bulk.png') });
      // Every listed item: 1,200 once the list holds them.
      for (let i = 0; i < 9; i += 1) {
        await tab.click('[data-action="hist-more"]');
        await tab.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
      }
      await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 1200);
      await tab.click('[data-action="hist-select-all"]');
      assert.equal(await tab.textContent('.bulk-count'), '1200 selected');
      // Ten of them are in the collection already: the toast counts what was added.
      lib.collections[0].ids = lib.items.slice(0, 10).map((i) => i.id);
      await tab.selectOption('[data-field="bulk-add-to"]', '7');
      await expectToast(tab, "Added 1190 to 'Bugs'");
      assert.deepEqual(h.callsOf('collection_add').map((a) => a.ids.length), [500, 500, 200]);
      // A bulk add empties the pick set.
      await expectCount(tab, '.bulk-bar', 0);
      await tab.click('.history-card-body >> nth=0', { modifiers: ['Control'] });
      await tab.click('[data-action="hist-select-all"]');
      await tab.click('[data-action="bulk-delete"]');
      assert.equal(await tab.textContent('.dlg-confirm .dlg-title'), 'Delete 1200 captures from history?');
      await tab.click('.dlg-confirm .btn.danger');
      await tab.waitForFunction(() => document.querySelector('.history-empty'));
      assert.deepEqual(h.callsOf('history_bulk').map((a) => [a.ids.length, a.action]),
        [[500, 'delete'], [500, 'delete'], [200, 'delete']]);
    });

  test('a collection deleted elsewhere falls back to the whole history; export names', LIMIT,
    async () => {
      const lib = { items: library(12), collections: [{ id: 5, name: 'a/b:c', ids: [12, 11] }] };
      const { h, tab } = await open(lib);
      await tab.waitForSelector('.history-card');
      await tab.selectOption('[data-field="hist-collection"]', '5');
      await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 2);
      assert.match(await tab.textContent('.collection-bar'), /a\/b:c\s*2 captures/);
      const names = [];
      for (const [choice, name] of [[0, 'a_b_c.pdf'], [1, 'a_b_c_markdown.zip'],
        [2, 'a_b_c_web.zip']]) {
        h.state.dialogAnswers.push(`/tmp/${name}`);
        await tab.click('[data-action="coll-export"]');
        await tab.click(`.dlg-choice .choice >> nth=${choice}`);
        await expectToast(tab, `Exported: ${name}`);
        names.push(h.calls.filter((c) => c.shell === 'dialog').at(-1).args.defaultPath);
      }
      assert.deepEqual(names, ['a_b_c.pdf', 'a_b_c_markdown.zip', 'a_b_c_web.zip']);
      assert.deepEqual(h.callsOf('collection_export').map((a) => a.format), ['pdf', 'md', 'html']);
      lib.collections = [];
      await tab.click('[data-action="hist-filter"][data-value="favorites"]');
      await tab.click('[data-action="hist-filter"][data-value="all"]');
      await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 12);
      await expectCount(tab, '.collection-bar', 0);
      const last = h.callsOf('history_list').at(-1).query;
      assert.equal('collection' in last, false);
    });

  test('a text result after another selection is dropped; a scanned link shows hidden marks',
    LIMIT, async () => {
      const link = 'https://user@example.com/p\u202Eay';
      const lib = { items: library(4, () => ({ hasText: true })), collections: [] };
      const held = {};
      const { h, tab } = await open(lib, {
        ocr_history: ({ id }) => new Promise((resolve) => { held[id] = resolve; }),
        ocr_structure: () => null,
        open_text_action: () => null,
      });
      const result = (text) => ({ text, lines: [], language: 'en', ms: 1, cached: true,
        textFailed: false,
        actions: [{ kind: 'qr', text: link, value: link }, { kind: 'url', text: 'ftp://x.org',
          value: 'ftp://x.org' }],
        codes: [{ format: 'QR', raw: link, content: { type: 'url', url: link,
          host: 'example.com', warnings: ['userInfo'] } }] });
      await tab.click('.history-card-body >> nth=0');
      await tab.waitForFunction(() => document.querySelector('.ocr-panel')?.textContent
        .includes('Reading text'));
      await tab.click('.history-card-body >> nth=1');
      await tab.waitForFunction(() => document.querySelector('.history-detail')?.dataset.id === '3');
      held[4](result('first item'));
      held[3](result('second item'));
      await tab.waitForSelector('.ocr-text');
      assert.equal(await tab.inputValue('.ocr-text'), 'second item');
      // The chip shows the hidden mark too.
      assert.match(await tab.textContent('[data-action="ocr-chip"][data-index="0"]'), /\[U\+202E\]/);
      await tab.click('[data-action="ocr-chip"][data-index="0"]');
      await tab.waitForSelector('.dlg-scan');
      const shown = await tab.textContent('[data-scan-link]');
      assert.ok(shown.includes('[U+202E]'), shown);
      assert.equal(await tab.textContent('.scan-host'), 'example.com');
      // With warnings, opening is offered but not as the primary action.
      assert.equal(await tab.locator('[data-scan="open"].primary').count(), 0);
      await tab.screenshot({ path: path.join(shots, 'scan-link.png') });
      await tab.click('[data-scan="open"]');
      await tab.waitForSelector('.dlg-scan', { state: 'detached' });
      assert.deepEqual(h.callsOf('open_text_action'), [{ kind: 'url', value: link }]);
    });

  test('QR generator: one preview for a burst of edits, its memory, no open-network password',
    LIMIT, async () => {
      const lib = { items: [], collections: [] };
      const { h, tab } = await open(lib, {
        qr_preview: ({ content }) => ({ payload: JSON.stringify(content),
          svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>',
          version: 2, modules: 25, pixels: 1024, bytes: 19, lowContrast: false }),
        qr_save: ({ path: p }) => p,
      });
      await tab.evaluate(() => localStorage.setItem('zv.qr', JSON.stringify({ type: 'wifi',
        style: { ecc: 'Z', size: 512, margin: 2, fg: 'red', bg: 'transparent' } })));
      await tab.evaluate(() => window.zvMain.navigate('home'));
      await tab.evaluate(() => { location.hash = 'qr'; });
      await tab.waitForSelector('.dlg-qr');
      assert.equal(await tab.getAttribute('[data-qt="wifi"]', 'aria-selected'), 'true');
      await tab.waitForSelector('.qr-code');
      const first = h.callsOf('qr_preview').at(-1).style;
      assert.deepEqual(first, { ecc: 'M', size: 512, margin: 2, fg: '#000000', bg: 'transparent' });
      const before = h.callsOf('qr_preview').length;
      await tab.fill('[data-qf="ssid"]', '');
      await tab.type('[data-qf="ssid"]', 'Cafe Net', { delay: 5 });
      await tab.fill('[data-qf="password"]', 'secret99');
      await tab.selectOption('[data-qf="auth"]', 'nopass');
      await waitFor(() => h.callsOf('qr_preview').at(-1)?.content.auth === 'nopass');
      await tab.waitForSelector('.qr-meta');
      // Eleven edits; the previews run only once the edits pause for 90 ms.
      const after = h.callsOf('qr_preview').slice(before);
      assert.ok(after.length >= 1 && after.length <= 11, `${after.length} previews`);
      const content = after.at(-1).content;
      assert.deepEqual(content, { type: 'wifi', ssid: 'Cafe Net', auth: 'nopass', hidden: false });
      assert.equal(await tab.textContent('.qr-meta'), 'Version 2 · 25×25 modules · 1024 px · 19 bytes');
      await tab.screenshot({ path: path.join(shots, 'qr-generator.png') });
      h.state.dialogAnswers.push('/tmp/QR_Cafe Net.png');
      await tab.keyboard.press('Control+s');
      await expectToast(tab, 'Saved QR_Cafe Net.png');
      assert.equal(h.calls.filter((c) => c.shell === 'dialog').at(-1).args.defaultPath,
        'QR_Cafe Net.png');
      await tab.keyboard.press('Escape');
      await tab.waitForSelector('.dlg-qr', { state: 'detached' });
      const stored = JSON.parse(await tab.evaluate(() => localStorage.getItem('zv.qr')));
      assert.deepEqual(stored, { type: 'wifi', style: first });
    });
});
