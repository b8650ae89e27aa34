// The steps view and the interval dialog against the real program on a private Xvfb. The page
// starts the recorder; xdotool's click and shortcut on the X server become steps the page shows
// with the program's own screenshots; the caption edit, the move and the delete reach the program
// (the next read of the guide has them); the Markdown export is a ZIP that unzip checks; discard
// empties the view. In a guide of four clicks the middle steps move one place down and up. An
// interval run started from the dialog over the still screen ends with one capture taken and the
// rest skipped, gathered in the run's own collection.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startApp, startXvfb } from './harness.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const shots = path.join(buildDir, 'screenshots', 'steps');
// Above the page waits' own bound (PAGE_WAIT_LIMIT), so a wait that fails says which it was.
const LIMIT = { timeout: 300_000 };

async function tool(name, pkg) {
  try {
    await run('sh', ['-c', `command -v ${name}`]);
  } catch {
    throw new Error(`${name} is missing (Debian package ${pkg}): scripts/setup installs it`);
  }
}

describe('steps view and interval dialog on the real program', () => {
  let x;
  let app;
  let tab;
  let home;
  const dialogAnswers = [];
  const xdotool = (...args) => run('xdotool', args, { env: { ...process.env, DISPLAY: x.display } });
  const stepsShown = (n) => tab.waitForFunction((count) =>
    document.querySelectorAll('.zv-step').length === count, n);

  before(async () => {
    await tool('Xvfb', 'xvfb');
    await tool('xdotool', 'xdotool');
    await tool('unzip', 'unzip');
    await mkdir(shots, { recursive: true });
    x = await startXvfb({ width: 1280, height: 800 });
    home = await mkdtemp(path.join(tmpdir(), 'zv-steps-home-'));
    const config = path.join(home, 'config', 'com.orrindale.zarvelle');
    await mkdir(config, { recursive: true });
    await mkdir(path.join(home, 'out'), { recursive: true });
    await writeFile(path.join(config, 'config.json'),
      JSON.stringify({ version: 1, state: { firstRunDone: true, setupDone: true },
        capture: { showPreview: false } }));
    // xdotool's input is synthesised: the program takes it as the user's only with this switch.
    app = await startApp({ home, display: x.display, env: { ZV_STEPS_ACCEPT_INJECTED: '1' } });
    tab = await app.openWindow('main', '/index.html');
    await tab.setViewportSize({ width: 1100, height: 900 });
    await tab.route('**/shell/dialog', async (route) => {
      const args = JSON.parse(route.request().postData() ?? '{}');
      const answer = args.kind === 'message' ? true : dialogAnswers.shift() ?? null;
      await route.fulfill({ status: 200, headers: { 'content-type': 'application/json',
        'x-zv-answer': 'json' }, body: JSON.stringify(answer) });
    });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  after(async () => {
    if (app) assert.equal(await app.stop(), 0);
    await x?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  test('a recording from the page: real steps, edits, order, export and discard', LIMIT,
    async () => {
      await tab.evaluate(() => window.zvMain.navigate('steps'));
      await tab.waitForSelector('.zv-steps-hero');
      await tab.click('[data-action="steps-start"]');
      await tab.waitForSelector('.zv-steps-running');
      assert.equal(await tab.textContent('.zv-steps-count'), 'Recording · 0 steps');

      await xdotool('mousemove', '320', '200', 'click', '1');
      await xdotool('key', 'ctrl+shift+s');
      await tab.waitForFunction(() => document.querySelector('.zv-steps-count')?.textContent
        === 'Recording · 2 steps');
      await tab.click('[data-action="steps-stop"]');
      await stepsShown(2);
      // The program's own screenshots of the whole screen, the click marked where it was.
      await tab.waitForFunction(() => [...document.querySelectorAll('.zv-step-shot img')]
        .every((img) => img.complete && img.naturalWidth === 1280));
      await tab.screenshot({ path: path.join(shots, 'app-recorded.png') });
      const marker = await tab.locator('.zv-step-marker')
        .evaluate((m) => [m.style.left, m.style.top]);
      assert.deepEqual(marker, ['25%', '25%']);
      assert.equal(await tab.textContent('.zv-step:nth-child(2) kbd'), 'Ctrl+Shift+S');
      assert.equal(await tab.inputValue('.zv-step:nth-child(2) textarea'), 'Press Ctrl+Shift+S');
      const [first, second] = await tab.locator('.zv-step')
        .evaluateAll((items) => items.map((i) => i.dataset.uid));

      await tab.fill(`.zv-step[data-uid="${first}"] textarea`, 'Pick the <b>place</b>');
      await tab.locator(`.zv-step[data-uid="${first}"] textarea`).blur();
      await tab.click(`.zv-step[data-uid="${second}"] [data-value="up"]`);
      await tab.waitForFunction((uid) => document.querySelector('.zv-step')?.dataset.uid === uid,
        second);
      // A fresh read of the guide has both changes.
      await tab.evaluate(() => window.zvMain.navigate('home'));
      await tab.evaluate(() => window.zvMain.navigate('steps'));
      await stepsShown(2);
      assert.deepEqual(await tab.locator('.zv-step').evaluateAll((items) =>
        items.map((i) => i.dataset.uid)), [second, first]);
      assert.equal(await tab.inputValue(`.zv-step[data-uid="${first}"] textarea`),
        'Pick the <b>place</b>');

      const zip = path.join(home, 'out', 'guide.zip');
      dialogAnswers.push(zip);
      await tab.click('[data-action="steps-export"]');
      await tab.click('.dlg-choice .choice:has-text("Markdown")');
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
        === 'Exported: guide.zip');
      const tested = await run('unzip', ['-t', zip]);
      assert.match(tested.stdout, /No errors detected/);
      const md = (await run('unzip', ['-p', zip, 'steps.md'])).stdout;
      assert.match(md, /Press Ctrl\+Shift\+S/);
      assert.match(md, /Pick the/);
      assert.ok(md.indexOf('Press Ctrl+Shift+S') < md.indexOf('Pick the'), md);

      await tab.click(`.zv-step[data-uid="${second}"] [data-action="steps-delete"]`);
      await stepsShown(1);
      await tab.click('[data-action="steps-discard"]');
      await tab.click('.dlg-confirm .btn.danger');
      await tab.waitForSelector('.zv-steps-hero');
      await tab.waitForFunction(() => !document.querySelector('.zv-step'));
    });

  test('middle steps of a four-step guide move one place each way in the program', LIMIT,
    async () => {
      await tab.evaluate(() => window.zvMain.navigate('steps'));
      await tab.waitForSelector('.zv-steps-hero');
      await tab.click('[data-action="steps-start"]');
      await tab.waitForSelector('.zv-steps-running');
      // Four clicks far apart (never a double click), each a step of its own.
      for (const [px, py] of [[100, 100], [400, 300], [700, 500], [1000, 700]]) {
        await xdotool('mousemove', String(px), String(py), 'click', '1');
      }
      await tab.waitForFunction(() => document.querySelector('.zv-steps-count')?.textContent
        === 'Recording · 4 steps');
      await tab.click('[data-action="steps-stop"]');
      await stepsShown(4);
      const order = () => tab.locator('.zv-step').evaluateAll((items) =>
        items.map((i) => i.dataset.uid));
      const [a, b, c, d] = await order();
      // The page draws the guide the program answers after each move; a wrong order fails with
      // the order drawn.
      const moved = async (uid, direction, want) => {
        await tab.click(`.zv-step[data-uid="${uid}"] [data-value="${direction}"]`);
        await tab.waitForFunction((w) => [...document.querySelectorAll('.zv-step')]
          .map((i) => i.dataset.uid).join() === w.join(), want).catch(() => {});
        assert.deepEqual(await order(), want, `step ${uid} ${direction}`);
      };
      await moved(b, 'down', [a, c, b, d]);
      await moved(b, 'up', [a, b, c, d]);
      await moved(c, 'up', [a, c, b, d]);
      await moved(c, 'down', [a, b, c, d]);
      // A fresh read of the guide has the same order, numbered afresh.
      await tab.evaluate(() => window.zvMain.navigate('home'));
      await tab.evaluate(() => window.zvMain.navigate('steps'));
      await stepsShown(4);
      assert.deepEqual(await order(), [a, b, c, d]);
      assert.deepEqual(await tab.locator('.zv-step-num').allTextContents(), ['1', '2', '3', '4']);

      await tab.click('[data-action="steps-discard"]');
      await tab.click('.dlg-confirm .btn.danger');
      await tab.waitForSelector('.zv-steps-hero');
    });

  test('an interval run from the dialog over a still screen', LIMIT, async () => {
    await tab.evaluate(() => window.zvMain.navigate('home'));
    await tab.click('.tile[data-action="interval"]');
    await tab.waitForSelector('.dlg-interval');
    await tab.selectOption('[data-field="every"]', '1');
    await tab.selectOption('[data-field="count"]', '5');
    await tab.selectOption('[data-field="area"]', 'all');
    await tab.click('.dlg-interval [data-act="start"]');
    await tab.waitForSelector('.dlg-interval', { state: 'detached' });
    await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
      === 'Interval capture finished: 1/5 · 4 unchanged skipped');
    const answer = await tab.evaluate(async () => {
      const reply = await fetch('/ipc/history_list', { method: 'POST',
        headers: { 'content-type': 'application/json', 'x-zv-label': 'main' },
        body: JSON.stringify({ query: {} }) });
      return reply.json();
    });
    const collections = answer.collections ?? [];
    assert.equal(collections.length, 1, JSON.stringify(answer));
    assert.match(collections[0].name, /^Interval \d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.equal(collections[0].count, 1);
    assert.equal(answer.items.length, 1);
  });
});
