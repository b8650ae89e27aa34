// The steps view of the main page in Chromium against a scripted native side: a recorded guide
// with its screenshots, click markers, keys and hostile texts shown as text; edits, moves and
// deletes sent with the step's number; the export through the format choice and the save dialog,
// its failure as a translated toast; discard and record-again behind their questions; the running
// recorder's count following "steps:changed", and its stop.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowser } from './harness.mjs';
import { openMain, startScriptedHost } from './main-host.mjs';

const LIMIT = { timeout: 60_000 };
const HOSTILE = '<img src=x onerror="window.hacked=1"> & "quotes"';

const guide = () => ({
  running: false, session: true, title: 'Steps 2026-03-05 14:07', started: '2026-03-05 14:07',
  steps: [
    { index: 0, uid: 11, action: { kind: 'click', button: 'left', double: false },
      text: "Click 'Settings'", app: 'editor', title: 'Notes', time: '14:07:10', width: 1280,
      height: 720, point: { x: 640, y: 180 }, label: 'Settings' },
    { index: 1, uid: 12, action: { kind: 'key', combo: 'Ctrl+Win+S' }, text: 'Press Ctrl+Super+S',
      app: 'editor', title: 'Notes', time: '14:07:12', width: 1280, height: 720, point: null,
      label: null },
    { index: 2, uid: 13, action: { kind: 'window' }, text: HOSTILE, app: 'mailer', title: HOSTILE,
      time: '14:07:20', width: 1280, height: 720, point: null, label: null },
  ],
});

// The guide's commands as the native side keeps them.
function guideCommands() {
  const byUid = (state, uid) => state.steps.steps.findIndex((s) => s.uid === uid);
  const needUid = (uid) => {
    if (typeof uid !== 'number') throw `invalid type: uid is ${typeof uid}`;
  };
  return {
    steps_move: ({ uid, up }, state) => {
      needUid(uid);
      const list = state.steps.steps;
      const i = byUid(state, uid);
      const j = up ? i - 1 : i + 1;
      if (i >= 0 && j >= 0 && j < list.length) [list[i], list[j]] = [list[j], list[i]];
      return null;
    },
    steps_delete: ({ uid }, state) => {
      needUid(uid);
      state.steps.steps = state.steps.steps.filter((s) => s.uid !== uid);
      return null;
    },
    steps_set_text: ({ uid, text }, state) => {
      needUid(uid);
      state.steps.steps[byUid(state, uid)].text = text;
      return null;
    },
    steps_set_title: ({ title }, state) => { state.steps.title = title; return null; },
    steps_discard: (_args, state) => {
      state.steps = { running: false, session: false, title: '', started: '', steps: [] };
      return null;
    },
    steps_export: ({ format, path }) => {
      if (path.includes('full-disk')) throw 'error.save';
      return format === 'pdf' ? path : path.replace(/(\.zip)?$/, '.zip');
    },
  };
}

const texts = (tab, selector) => tab.locator(selector).allTextContents();
// Style sheets of sections not written yet are no page errors.
const pageErrors = (tab) => tab.errors.filter((e) => !/Failed to load resource/.test(String(e)));

describe('steps view on a scripted native side', () => {
  let browser;
  const hosts = [];
  const open = async () => {
    const h = await startScriptedHost({ configure: (c) => { c.state.setupDone = true; },
      commands: guideCommands() });
    hosts.push(h);
    h.state.steps = guide();
    const tab = await openMain(browser.context, h, '#steps');
    await tab.waitForSelector('.zv-step');
    return { h, tab };
  };

  before(async () => { browser = await startBrowser(); });
  after(async () => {
    await browser?.close();
    for (const h of hosts) await h.stop();
  });

  test('the guide: screenshots, the click marker, the key and outside texts as text', LIMIT,
    async () => {
      const { tab } = await open();
      assert.deepEqual(await texts(tab, '.zv-step-num'), ['1', '2', '3']);
      assert.deepEqual(await tab.locator('.zv-step-shot img').evaluateAll((imgs) =>
        imgs.map((i) => new URL(i.src).pathname)), ['/zv/steps/11.png', '/zv/steps/12.png',
        '/zv/steps/13.png']);
      // One marker, at the click's place in the picture.
      assert.equal(await tab.locator('.zv-step-marker').count(), 1);
      const marker = await tab.locator('.zv-step[data-uid="11"] .zv-step-marker')
        .evaluate((m) => [m.style.left, m.style.top]);
      assert.deepEqual(marker, ['50%', '25%']);
      // The key cap names the keys as the desktop does; the stored combination keeps its form.
      assert.equal(await tab.textContent('.zv-step[data-uid="12"] kbd'), 'Ctrl+Super+S');
      assert.equal(await tab.textContent('.zv-step[data-uid="11"] .zv-step-label'), '“Settings”');
      // The hostile caption and title are text: no element came from them.
      assert.equal(await tab.inputValue('.zv-step[data-uid="13"] textarea'), HOSTILE);
      assert.match(await tab.textContent('.zv-step[data-uid="13"] .zv-step-meta'),
        /14:07:20 · mailer · <img src=x/);
      assert.equal(await tab.locator('.zv-step img:not(.zv-step-shot img)').count(), 0);
      assert.equal(await tab.evaluate(() => window.hacked), undefined);
      assert.equal(await tab.textContent('.zv-row-title'), '3 steps');
      // The first step cannot move up, the last not down.
      assert.equal(await tab.isDisabled('.zv-step[data-uid="11"] [data-value="up"]'), true);
      assert.equal(await tab.isDisabled('.zv-step[data-uid="13"] [data-value="down"]'), true);
      assert.deepEqual(pageErrors(tab), []);
    });

  test('moves, deletes and edits name the step by its number', LIMIT, async () => {
    const { h, tab } = await open();
    await tab.click('.zv-step[data-uid="13"] [data-value="up"]');
    await tab.waitForFunction(() => document.querySelector('.zv-step:nth-child(2)')
      ?.dataset.uid === '13');
    assert.deepEqual(h.callsOf('steps_move'), [{ uid: 13, up: true }]);
    await tab.click('.zv-step[data-uid="12"] [data-action="steps-delete"]');
    await tab.waitForFunction(() => document.querySelectorAll('.zv-step').length === 2);
    assert.deepEqual(h.callsOf('steps_delete'), [{ uid: 12 }]);

    const answered = (command) => tab.waitForResponse((r) => r.url().endsWith(`/ipc/${command}`));
    await tab.fill('.zv-step[data-uid="11"] textarea', 'Open the settings');
    let reply = answered('steps_set_text');
    await tab.locator('.zv-step[data-uid="11"] textarea').blur();
    await reply;
    assert.deepEqual(h.callsOf('steps_set_text'), [{ uid: 11, text: 'Open the settings' }]);
    await tab.fill('[data-field="steps-title"]', `${'T'.repeat(130)}`);
    reply = answered('steps_set_title');
    await tab.locator('[data-field="steps-title"]').blur();
    await reply;
    assert.deepEqual(h.callsOf('steps_set_title'), [{ title: 'T'.repeat(120) }]);
    assert.deepEqual(pageErrors(tab), []);
  });

  test('export: the format, the save dialog and the written name; a failure says why', LIMIT,
    async () => {
      const { h, tab } = await open();
      h.state.dialogAnswers.push('/home/user/Guides/notes');
      await tab.click('[data-action="steps-export"]');
      await tab.waitForSelector('.dlg-choice');
      assert.deepEqual(await texts(tab, '.dlg-choice .choice-label'),
        ['Web page (ZIP)', 'PDF', 'Markdown', 'Images (ZIP)']);
      await tab.click('.dlg-choice .choice:has-text("Markdown")');
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.textContent
        === 'Exported: notes.zip');
      const dialog = h.calls.find((c) => c.shell === 'dialog' && c.args.kind !== 'message');
      assert.equal(dialog.args.defaultPath ?? dialog.args.options?.defaultPath,
        'Steps 2026-03-05 14_07.zip');
      assert.deepEqual(h.callsOf('steps_export'), [{ format: 'md', path: '/home/user/Guides/notes' }]);

      h.state.dialogAnswers.push('/full-disk/guide.pdf');
      await tab.click('[data-action="steps-export"]');
      await tab.click('.dlg-choice .choice:has-text("PDF")');
      await tab.waitForFunction(() => document.querySelector('.zv-toast')?.dataset.kind === 'error');
      assert.match(await tab.textContent('.zv-toast'), /could not be saved|save/i);
      // A cancelled save dialog exports nothing.
      await tab.click('[data-action="steps-export"]');
      await tab.click('.dlg-choice .choice:has-text("PDF")');
      await tab.waitForFunction(() => !document.querySelector('.dlg-backdrop'));
      assert.equal(h.callsOf('steps_export').length, 2);
    });

  test('discard and record again ask first; the running recorder counts and stops', LIMIT,
    async () => {
      const { h, tab } = await open();
      await tab.click('[data-action="steps-discard"]');
      await tab.waitForSelector('.dlg-confirm');
      await tab.click('.dlg-confirm .btn:not(.danger)');
      assert.equal(h.callsOf('steps_discard').length, 0, 'cancelled');
      await tab.click('[data-action="steps-start"]');
      await tab.waitForSelector('.dlg-confirm');
      assert.match(await tab.textContent('.dlg-confirm'), /replaces the current steps/);
      await tab.click('.dlg-confirm .btn.primary');
      await tab.waitForSelector('.zv-steps-running');
      assert.equal(h.callsOf('steps_start').length, 1);
      assert.equal(await tab.textContent('.zv-steps-count'), 'Recording · 3 steps');

      // Each new step is told with "steps:changed".
      h.state.steps.steps.push({ ...guide().steps[1], uid: 14, index: 3 });
      h.emit('steps:changed', null);
      await tab.waitForFunction(() => document.querySelector('.zv-steps-count')?.textContent
        === 'Recording · 4 steps');
      await tab.click('[data-action="steps-stop"]');
      await tab.waitForSelector('.zv-step[data-uid="14"]');
      assert.equal(h.callsOf('steps_stop').length, 1);

      await tab.click('[data-action="steps-discard"]');
      await tab.click('.dlg-confirm .btn.danger');
      // The hero stands above a kept guide too ("New recording"); without one it offers the start.
      await tab.waitForSelector('.zv-steps-hero .zv-btn-primary:has-text("Start recording")');
      assert.equal(await tab.locator('.zv-step').count(), 0);
      assert.equal(await tab.textContent('.zv-steps-hero .zv-btn-primary'), 'Start recording');
      assert.deepEqual(pageErrors(tab), []);
    });
});
