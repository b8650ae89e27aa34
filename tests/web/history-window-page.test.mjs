// The history list of a long library drawn in full only near the view, on a scripted native side,
// in the engine of the run (WebKitGTK with ZV_PAGE_ENGINE=webkit, the program's own): a jump to
// either end shows that end's card and the list keeps its height; picks reach cards that are not
// drawn in full; Tab goes on past the cards drawn in full; captures that come or go above the view
// leave the cards in view where they are.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildDir, startBrowser, waitFor } from './harness.mjs';
import { openMain, startScriptedHost } from './main-host.mjs';

const LIMIT = { timeout: 240_000 };
const shots = path.join(buildDir, 'screenshots', 'history-window');
const pad = (v) => String(v).padStart(2, '0');

// `n` captures, newest first, ids from `top` down, twenty a day from today back.
function captures(n, top = n) {
  const now = new Date();
  return Array.from({ length: n }, (_, i) => {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - Math.floor(i / 20), 9, 30);
    const id = top - i;
    return { id, createdMs: d.getTime() - i, localTime: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} 09:30:00`,
      width: 64, height: 48, source: 'region', app: id % 2 ? 'code.exe' : 'chrome.exe',
      title: `Window ${id}`, monitor: 0, bytes: 2048, sha256: '', savedPath: null, favorite: false,
      tags: '', pinned: 0, copied: 0, hasText: false, editable: false };
  });
}

// Where card `id` lies against the content's visible box (null when it is not drawn in full),
// with the content's scroll.
const place = (tab, id) => tab.evaluate(async (cardId) => {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const content = document.getElementById('content');
  const view = content.getBoundingClientRect();
  const body = document.querySelector(`button.history-card-body[data-id="${cardId}"]`);
  const r = body?.getBoundingClientRect();
  return { card: r ? { top: r.top - view.top, bottom: r.bottom - view.top } : null,
    height: content.clientHeight, scrollTop: content.scrollTop, scrollHeight: content.scrollHeight,
    full: document.querySelectorAll('button.history-card-body').length,
    rows: document.querySelectorAll('.history-card').length };
}, id);

const inView = (p) => p.card !== null && p.card.top >= -1 && p.card.bottom <= p.height + 1;

describe('history list drawn near the view', () => {
  let browser;
  let host;
  let tab;
  let lib;

  before(async () => {
    await mkdir(shots, { recursive: true });
    lib = { items: captures(590) };
    host = await startScriptedHost({
      configure: (c) => { c.state.setupDone = true; },
      commands: {
        history_list: ({ query }) => ({ items: lib.items.slice(query.offset, query.offset + query.limit),
          apps: [], collections: [], enabled: true }),
        collections_of: () => [],
      },
    });
    browser = await startBrowser();
    tab = await openMain(browser.context, host, '#history');
    await tab.setViewportSize({ width: 1280, height: 860 });
    await tab.waitForSelector('.history-card');
    for (let i = 0; i < 4; i += 1) {
      await tab.click('[data-action="hist-more"]');
      await tab.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
    }
    await tab.waitForFunction(() => document.querySelectorAll('.history-card').length === 590);
    // "Load more" stands at the list's end: back to its start.
    await tab.evaluate(() => { document.getElementById('content').scrollTop = 0; });
    await waitFor(async () => inView(await place(tab, 590)), 'the first card in view');
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('a jump to the end shows the last card and to the start the first; the height holds',
    LIMIT, async () => {
      const top = await place(tab, 590);
      assert.ok(inView(top), `the first card at the start: ${JSON.stringify(top)}`);
      assert.equal(top.rows, 590);
      assert.ok(top.full > 0 && top.full < 300, `${top.full} of 590 cards drawn in full`);
      // A card far from the view takes the room of one drawn in full, at any width.
      const sameHeights = async (what) => {
        const heights = await tab.evaluate(async () => {
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const of = (sel) => [...document.querySelectorAll(sel)].map((e) => e.getBoundingClientRect().height);
          return { shells: of('.history-shell'), cards: of('.history-card:not(.history-shell)') };
        });
        const all = [...heights.shells, ...heights.cards];
        assert.ok(heights.shells.length > 0 && heights.cards.length > 0, what);
        assert.ok(Math.max(...all) - Math.min(...all) <= 1,
          `${what}: card heights ${Math.min(...all)}–${Math.max(...all)}`);
      };
      await sameHeights('at the start');
      await tab.focus('#content');
      await tab.keyboard.press('End');
      await waitFor(async () => inView(await place(tab, 1)), 'the last card in view');
      const end = await place(tab, 1);
      await tab.screenshot({ path: path.join(shots, 'end.png') });
      assert.ok(end.scrollTop + end.height >= end.scrollHeight - 1, `at the end: ${JSON.stringify(end)}`);
      assert.ok(Math.abs(end.scrollHeight - top.scrollHeight) <= 2,
        `the list's height: ${top.scrollHeight} → ${end.scrollHeight}`);
      assert.equal((await place(tab, 590)).card, null, 'the first card is no longer drawn in full');
      await tab.keyboard.press('Home');
      await waitFor(async () => inView(await place(tab, 590)), 'the first card in view');
      assert.equal((await place(tab, 590)).scrollTop, 0);
      await sameHeights('back at the start');
      await tab.setViewportSize({ width: 1000, height: 860 });
      await sameHeights('in a narrower window');
      await tab.setViewportSize({ width: 1280, height: 860 });
      await sameHeights('in the window as it was');
    });

  test('picks reach cards not drawn in full: two ends, select all, the dragged set', LIMIT,
    async () => {
      await tab.click('.history-card-body[data-id="590"]', { modifiers: ['Control'] });
      await tab.focus('#content');
      await tab.keyboard.press('End');
      await waitFor(async () => inView(await place(tab, 1)), 'the last card in view');
      await tab.click('.history-card-body[data-id="1"]', { modifiers: ['Control'] });
      assert.equal(await tab.textContent('.bulk-count'), '2 selected');
      assert.equal(await tab.locator('[data-action="bulk-compare"]').count(), 1);
      assert.equal(await tab.getAttribute('.history-card-body[data-id="1"] img', 'data-drag-ids'), '590,1');
      // A click that reaches a card before the list drew it in full counts as a click on it.
      await tab.evaluate(() => document.querySelector('.history-shell [data-id="300"]')
        .dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true })));
      await tab.waitForFunction(() => document.querySelector('.bulk-count')?.textContent === '3 selected');
      assert.equal(await tab.getAttribute('.history-card-body[data-id="1"] img', 'data-drag-ids'), '590,300,1');
      await tab.evaluate(() => document.querySelector('.history-shell [data-id="300"]')
        .dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true })));
      await tab.waitForFunction(() => document.querySelector('.bulk-count')?.textContent === '2 selected');
      await tab.focus('#content');
      await tab.keyboard.press('Home');
      await tab.waitForSelector('.history-card.picked button[data-id="590"]');
      assert.equal(await tab.evaluate(() => document.querySelector('.history-pick[data-id="590"]').checked), true);
      // The far card is marked picked too, as a shell.
      assert.deepEqual(await tab.evaluate(() => [...document.querySelectorAll('.history-card.picked')]
        .map((c) => [c.classList.contains('history-shell'), c.querySelector('[data-id]').dataset.id])),
      [[false, '590'], [true, '1']]);
      await tab.click('[data-action="hist-select-all"]');
      assert.equal(await tab.textContent('.bulk-count'), '590 selected');
      await tab.focus('#content');
      await tab.keyboard.press('End');
      await waitFor(async () => inView(await place(tab, 1)), 'the last card in view');
      const picks = await tab.evaluate(() => ({
        full: document.querySelectorAll('button.history-card-body').length,
        picked: document.querySelectorAll('.history-card.picked .history-pick:checked').length,
        dragged: document.querySelector('.history-card-body[data-id="1"] img').dataset.dragIds.split(',').length,
      }));
      assert.deepEqual(picks, { full: picks.full, picked: picks.full, dragged: 590 });
      await tab.click('[data-action="hist-clear-pick"]');
      await tab.waitForFunction(() => !document.querySelector('.bulk-bar'));
      await tab.focus('#content');
      await tab.keyboard.press('Home');
      await waitFor(async () => inView(await place(tab, 590)), 'the first card in view');
    });

  test('a press on a card not drawn in full, drawn in full before the release, is a click on it',
    LIMIT, async () => {
      await tab.focus('#content');
      await tab.keyboard.press('End');
      await waitFor(async () => inView(await place(tab, 1)), 'the last card in view');
      // The page's frames are held while the list jumps to its start, so the first card is still
      // a shell under the press, as when the list has not followed a fast scroll yet; the press
      // takes the focus from the search field.
      const at = await tab.evaluate(() => {
        document.querySelector('[data-field="history-search"]').focus({ preventScroll: true });
        window.heldFrames = [];
        window.ownFrame = window.requestAnimationFrame;
        window.requestAnimationFrame = (fn) => window.heldFrames.push(fn);
        document.getElementById('content').scrollTop = 0;
        const r = document.querySelector('.history-shell [data-id="590"]').getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      });
      await tab.mouse.move(at.x, at.y);
      await tab.keyboard.down('Control');
      await tab.mouse.down();
      // The list asked for a frame once the scroll reached it; it draws its start in full now.
      await waitFor(() => tab.evaluate(() => window.heldFrames.length > 0), 'the list asking for a frame',
        { limitMs: 60_000 });
      assert.equal(await tab.evaluate(() => {
        window.requestAnimationFrame = window.ownFrame;
        for (const fn of window.heldFrames.splice(0)) fn(performance.now());
        return document.querySelectorAll('button.history-card-body[data-id="589"]').length;
      }), 1, 'the cards around the press drawn in full');
      await tab.mouse.up();
      await tab.keyboard.up('Control');
      await tab.waitForFunction(() => document.querySelector('.bulk-count')?.textContent === '1 selected');
      await tab.waitForSelector('.history-card.picked button[data-id="590"]');
      await tab.click('[data-action="hist-clear-pick"]');
      await tab.waitForFunction(() => !document.querySelector('.bulk-bar'));
      await waitFor(async () => inView(await place(tab, 590)), 'the first card in view');
    });

  test('Tab goes from the last card drawn in full to the next, which comes into view', LIMIT,
    async () => {
      // The focus is put on the last card drawn in full without scrolling, as when the list has
      // not followed the view yet.
      const last = await tab.evaluate(() => {
        const pick = [...document.querySelectorAll('.history-pick')].at(-1);
        pick.focus({ preventScroll: true });
        return Number(pick.dataset.id);
      });
      assert.ok(last > 1 && last < 590, `the last card drawn in full: ${last}`);
      await tab.keyboard.press('Tab');
      await tab.waitForFunction((id) => document.activeElement?.matches(`.history-card-body[data-id="${id}"]`),
        last - 1);
      await waitFor(async () => inView(await place(tab, last - 1)), 'the focused card in view');
      await tab.keyboard.press('Shift+Tab');
      await tab.waitForFunction((id) => document.activeElement?.matches(`.history-pick[data-id="${id}"]`), last);
      await tab.focus('#content');
      await tab.keyboard.press('Home');
      await waitFor(async () => inView(await place(tab, 590)), 'the first card in view');
    });

  test('captures that come or go above the view leave the cards in view where they are', LIMIT,
    async () => {
      await tab.evaluate(() => {
        const content = document.getElementById('content');
        content.scrollTop = content.scrollHeight / 2;
      });
      await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      // The first card wholly in view.
      const id = await tab.evaluate(() => {
        const view = document.getElementById('content').getBoundingClientRect();
        return Number([...document.querySelectorAll('button.history-card-body')]
          .find((b) => b.getBoundingClientRect().top >= view.top).dataset.id);
      });
      const before = await place(tab, id);
      assert.ok(inView(before), JSON.stringify(before));
      const cases = [
        { name: 'seven new captures', change: () => { lib.items = [...captures(7, 597), ...lib.items]; }, rows: 597 },
        { name: 'nine deleted', change: () => { lib.items = lib.items.slice(9); }, rows: 588 },
      ];
      for (const c of cases) {
        c.change();
        host.emit('capture:done', { id: lib.items[0].id });
        await tab.waitForFunction((n) => document.querySelectorAll('.history-card').length === n, c.rows);
        const now = await place(tab, id);
        assert.ok(now.card && Math.abs(now.card.top - before.card.top) <= 2,
          `${c.name}: card ${id} at ${before.card.top} → ${now.card?.top}`);
      }
    });
});
