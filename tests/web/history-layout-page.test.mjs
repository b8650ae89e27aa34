// The history view's layout as the user meets it, on a scripted native side, in the engine of the
// run (WebKitGTK with ZV_PAGE_ENGINE=webkit, the program's own): a click on a card opens the detail
// panel beside the list without changing the list's columns or taking the card away from under
// the pointer, and a tag entered at the foot of a long panel leaves the panel where it was, so
// the next click reaches what the user sees.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildDir, startBrowser, waitFor } from './harness.mjs';
import { openMain, startScriptedHost } from './main-host.mjs';

const LIMIT = { timeout: 180_000 };
const shots = path.join(buildDir, 'screenshots', 'history-layout');

function library(n) {
  const now = new Date();
  const pad = (v) => String(v).padStart(2, '0');
  const day = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
  return Array.from({ length: n }, (_, i) => ({
    id: n - i, createdMs: now.getTime() - i * 60_000, localTime: `${day} 09:30:00`,
    width: 1920, height: 1080, source: 'region', app: 'code.exe', title: `Window ${n - i}`,
    monitor: 0, bytes: 2048, sha256: '', savedPath: `/home/u/Pictures/Zarvelle_${n - i}.png`,
    favorite: false, tags: '', pinned: 0, copied: 0, hasText: false, editable: false,
  }));
}

// The columns of the grid holding card `id`, where the card lies in the scrolled content, and
// the content's visible box.
const cardPlace = (tab, id) => tab.evaluate((cardId) => {
  const body = document.querySelector(`.history-card-body[data-id="${cardId}"]`);
  const grid = body.closest('.history-grid');
  const box = document.getElementById('content').getBoundingClientRect();
  const r = body.getBoundingClientRect();
  return {
    columns: getComputedStyle(grid).gridTemplateColumns.trim().split(/\s+/).length,
    top: r.top, bottom: r.bottom, left: r.left, right: r.right,
    view: { top: box.top, bottom: box.bottom, left: box.left, right: box.right },
  };
}, id);

describe('history layout', () => {
  let browser;
  let host;
  let tab;
  let items;

  before(async () => {
    await mkdir(shots, { recursive: true });
    items = library(60);
    host = await startScriptedHost({
      configure: (c) => { c.state.setupDone = true; },
      commands: {
        history_list: ({ query }) => ({ items: items.slice(query.offset, query.offset + query.limit),
          apps: [{ app: 'code.exe', count: items.length }], collections: [], enabled: true }),
        collections_of: () => [],
        history_tags: ({ id, tags }) => {
          const item = items.find((x) => x.id === id);
          if (item) item.tags = tags;
          return null;
        },
      },
    });
    browser = await startBrowser();
    tab = await openMain(browser.context, host, '#history');
    await tab.setViewportSize({ width: 1280, height: 720 });
    await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 60);
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('a clicked card keeps the list\'s columns and its place under the pointer', LIMIT, async () => {
    // A card of the fourth row, brought to the middle of the content.
    const id = 40;
    await tab.evaluate((cardId) => {
      const content = document.getElementById('content');
      const r = document.querySelector(`.history-card-body[data-id="${cardId}"]`).getBoundingClientRect();
      content.scrollTop += r.top - content.getBoundingClientRect().top - 250;
    }, id);
    const before = await cardPlace(tab, id);
    assert.ok(before.columns >= 4, `${before.columns} columns`);
    await tab.click(`.history-card-body[data-id="${id}"]`);
    await tab.waitForFunction((cardId) => document.querySelector('.history-detail')?.dataset.id
      === String(cardId), id);
    const open = await cardPlace(tab, id);
    await tab.screenshot({ path: path.join(shots, 'selected.png') });
    assert.equal(open.columns, before.columns, 'the list keeps its columns');
    assert.ok(open.top >= open.view.top && open.bottom <= open.view.bottom,
      `the card is in view: ${JSON.stringify(open)}`);
    assert.ok(Math.abs(open.top - before.top) <= 2, `the card's row stays: ${before.top} → ${open.top}`);
    // The panel does not cover the card.
    const panel = await tab.evaluate(() => ({
      x: document.querySelector('.history-detail').getBoundingClientRect().left }));
    assert.ok(panel.x >= open.right, `panel at ${panel.x}, card ends at ${open.right}`);
    // Closed again with Escape: the card stays where it is too.
    await tab.keyboard.press('Escape');
    await tab.waitForFunction(() => !document.querySelector('.history-detail'));
    const closed = await cardPlace(tab, id);
    assert.equal(closed.columns, before.columns);
    assert.ok(Math.abs(closed.top - before.top) <= 2, `after closing: ${before.top} → ${closed.top}`);
  });

  test('a tag entered at the foot of the panel leaves the panel where it was', LIMIT, async () => {
    const id = 58;
    await tab.click(`.history-card-body[data-id="${id}"]`);
    await tab.waitForFunction((cardId) => document.querySelector('.history-detail')?.dataset.id
      === String(cardId), id);
    // The panel holds more than it shows: it is scrolled to its tags field, as the user does.
    const scrolled = await tab.evaluate(() => {
      const panel = document.querySelector('.history-detail');
      const field = panel.querySelector('[data-field="hist-tags"]');
      panel.scrollTop = panel.scrollHeight;
      return { overflow: panel.scrollHeight - panel.clientHeight, top: panel.scrollTop,
        field: field.getBoundingClientRect().top,
        button: panel.querySelector('[data-action="hist-delete"]').getBoundingClientRect().top };
    });
    assert.ok(scrolled.overflow > 100, `the panel scrolls: ${JSON.stringify(scrolled)}`);
    const saves = host.callsOf('history_tags').length;
    await tab.fill('[data-field="hist-tags"]', 'bug, login');
    await tab.press('[data-field="hist-tags"]', 'Enter');
    await waitFor(() => host.callsOf('history_tags').length > saves, 'the tags saved');
    await tab.waitForFunction(() => document.querySelector('[data-field="hist-tags"]')?.value
      === 'bug, login' && document.querySelector('.zv-toast:not([hidden])'));
    const after = await tab.evaluate(() => {
      const panel = document.querySelector('.history-detail');
      return { top: panel.scrollTop,
        field: panel.querySelector('[data-field="hist-tags"]').getBoundingClientRect().top,
        button: panel.querySelector('[data-action="hist-delete"]').getBoundingClientRect().top };
    });
    await tab.screenshot({ path: path.join(shots, 'tagged.png') });
    assert.ok(Math.abs(after.top - scrolled.top) <= 2, `the panel's scroll: ${scrolled.top} → ${after.top}`);
    assert.ok(Math.abs(after.button - scrolled.button) <= 2,
      `the Delete button stays under the pointer: ${scrolled.button} → ${after.button}`);
    assert.deepEqual(host.callsOf('history_tags').at(-1), { id, tags: 'bug, login' });
  });
});
