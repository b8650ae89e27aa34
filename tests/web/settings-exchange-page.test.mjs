// The backup card on a scripted native side: the preview names every notice with the members the
// program sends (workflow, appVersion, path, binding), a refusal shows its own text with the
// section named, apply sends the previewed path; and a page that loads while the payload says
// the hotkeys are suspended gives them back.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowser, waitFor } from './harness.mjs';
import { openMain, startScriptedHost } from './main-host.mjs';

const LIMIT = { timeout: 60_000 };

const PREVIEW = {
  source: 'export', appVersion: '0.5.0', exportedAt: '2026-12-01T10:00:00Z',
  sections: ['general', 'hotkeys', 'workflows'],
  changes: [{ key: 'general.theme', from: 'system', to: 'dark' },
    { key: 'hotkeys.region', from: 'PrintScreen', to: 'Nonsense' }],
  notices: [
    { kind: 'stepDropped', workflow: 'Daily receipts' },
    { kind: 'pathMissing', key: 'output.saveDir', path: '/mnt/gone' },
    { kind: 'hotkeyInvalid', action: 'region', binding: 'Nonsense' },
    { kind: 'newerApp', appVersion: '0.5.0' },
  ],
};

describe('backup card on a scripted native side', () => {
  let browser;
  const hosts = [];
  const host = async (options = {}) => {
    const h = await startScriptedHost({
      configure: (c) => { c.state.setupDone = true; },
      ...options,
    });
    hosts.push(h);
    return h;
  };

  before(async () => { browser = await startBrowser(); });
  after(async () => {
    await browser?.close();
    for (const h of hosts) await h.stop();
  });

  test('the preview names every notice and apply sends the previewed path', LIMIT, async () => {
    const h = await host({
      commands: {
        settings_import_preview: () => PREVIEW,
        settings_import_apply: (_args, state) => ({ ...h.bootstrap(), config: state.config }),
      },
    });
    const tab = await openMain(browser.context, h, '#general');
    h.state.dialogAnswers.push('/home/u/moving.zvsettings');
    await tab.click('[data-action="backup-import"]');
    await tab.waitForSelector('.dlg-import');
    const notices = await tab.$$eval('.zv-preview-notices li', (items) => items.map((li) => li.textContent));
    assert.equal(notices.length, 4);
    assert.ok(notices[0].includes('Daily receipts'), notices[0]);
    assert.ok(notices[1].includes('/mnt/gone'), notices[1]);
    assert.ok(notices[2].includes('Nonsense'), notices[2]);
    assert.ok(notices[3].includes('0.5.0'), notices[3]);
    assert.equal(await tab.$$eval('.dlg-import .zv-change', (rows) => rows.length), 2);
    await tab.click('[data-import="apply"]');
    await waitFor(() => h.callsOf('settings_import_apply').length === 1, 'the apply');
    assert.deepEqual(h.callsOf('settings_import_apply')[0], { path: '/home/u/moving.zvsettings' });
    // The scripted host serves no icon; everything else loads.
    assert.deepEqual(tab.errors.map(String).filter((e) => !/Failed to load resource/.test(e)), []);
  });

  test('a refused file shows its text with the section named', LIMIT, async () => {
    const h = await host({
      commands: {
        settings_import_preview: () => { throw 'settingsBackup.error.invalid|capture'; },
      },
    });
    const tab = await openMain(browser.context, h, '#general');
    h.state.dialogAnswers.push('/home/u/broken.json');
    await tab.click('[data-action="backup-import"]');
    const text = await waitFor(() => tab.evaluate(() => {
      const el = document.querySelector('.zv-toast');
      return el && !el.hidden && el.dataset.kind === 'error' ? el.textContent : null;
    }), 'the error toast');
    assert.ok(/invalid values/.test(text) && /Capture/.test(text), text);
    assert.equal(await tab.$('.dlg-import'), null);
    assert.equal(h.callsOf('settings_import_apply').length, 0);
  });

  test('a page that loads with the hotkeys suspended gives them back', LIMIT, async () => {
    const h = await host({
      commands: {
        get_bootstrap: (_args, state) => ({ ...h.bootstrap(), config: state.config,
          hotkeysSuspended: h.callsOf('suspend_hotkeys').length === 0 }),
        suspend_hotkeys: () => null,
      },
    });
    await openMain(browser.context, h, '#home');
    await waitFor(() => h.callsOf('suspend_hotkeys').length === 1, 'the resumption');
    assert.deepEqual(h.callsOf('suspend_hotkeys')[0], { suspend: false });
  });
});
