// The self-test on the simulated desktop (no display): `zarvelle --selftest` with ZV_SELFTEST_OUT,
// its page windows opened in the browser as the program creates them (the log names each window
// nothing shows, with its page), so the real pages answer the run's checks over the page-test
// transport. Every check passes, the report is written and the program ends with 0.

import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { startApp } from './harness.mjs';

const CHECKS = ['ui thread (start)', 'main window', 'capture', 'preview window', 'editor window',
  'viewer window', 'pin clipboard image', 'toolbar mode', 'full window again',
  'viewer registration', 'interval capture', 'phone receiver on', 'main window actions',
  'ui thread (end)'];

// Opens in the browser each window the program creates, closes it when the program closes it,
// until stop() is called.
function hostWindows(app) {
  const tabs = new Map();
  let offset = 0;
  let chain = Promise.resolve();
  let stopped = false;
  const opened = [];
  const act = (line) => {
    const shown = /window `([^`]+)` not shown: (\S+)$/.exec(line);
    const closed = /window `([^`]+)` closed$/.exec(line);
    if (!shown && !closed) return;
    chain = chain.then(async () => {
      const label = (shown ?? closed)[1];
      await tabs.get(label)?.close().catch(() => {});
      tabs.delete(label);
      if (!shown || stopped) return;
      opened.push(`${label} ${shown[2]}`);
      tabs.set(label, await app.openWindow(label, `/${shown[2]}`));
    }).catch((error) => { console.error('window host', error); });
  };
  const timer = setInterval(async () => {
    let text;
    try { text = await readFile(app.log, 'utf8'); } catch { return; }
    const end = text.lastIndexOf('\n') + 1;
    if (end <= offset) return;
    const fresh = text.slice(offset, end);
    offset = end;
    for (const line of fresh.split('\n')) act(line);
  }, 100);
  return {
    opened,
    async stop() { stopped = true; clearInterval(timer); await chain; },
  };
}

test('the self-test passes on the simulated desktop with its pages in the browser',
  { timeout: 300_000 }, async () => {
    // The browser stands in for the window engine, which runs the run's scripts in a page outside
    // the page's own policy.
    const app = await startApp({ args: ['--selftest'], bypassCSP: true,
      env: { ZV_SELFTEST_OUT: 'selftest.json' } });
    const host = hostWindows(app);
    const code = await app.exited;
    await host.stop();
    const out = path.join(app.home, 'selftest.json');
    const text = await readFile(out, 'utf8');
    const report = JSON.parse(text);
    const log = await readFile(app.log, 'utf8');
    assert.deepEqual(report.checks.map((c) => c.check), CHECKS);
    assert.deepEqual(report.checks.filter((c) => !c.ok), [], text);
    assert.equal(report.ok, true);
    assert.equal(code, 0);
    assert.ok(text.startsWith('{\n  "checks": ['), text.slice(0, 40));
    // The pages answered the run themselves: the toolbar bar, the viewer's two images, the main
    // page's own round of commands and clicks.
    const detail = (name) => report.checks.find((c) => c.check === name).detail;
    assert.match(detail('toolbar mode'), /^bar \d+x\d+, window 900x56$/);
    assert.match(detail('viewer window'), /^1 \/ 2 \d+px$/);
    assert.equal(detail('main window actions'), ['get_bootstrap ok', 'diagnostics ok',
      'phone_status ok', 'update_status ok', 'phone page ok', 'copy diagnostics ok',
      'capture tile ok'].join(' | '));
    for (const key of ['main', 'preview', 'editor']) {
      assert.equal(typeof report.perf[key]?.scripts, 'number', `${key}: ${JSON.stringify(report.perf)}`);
    }
    assert.ok(host.opened.some((w) => w.startsWith('editor editor.html?capture=')), host.opened.join('\n'));
    assert.ok(log.includes('selftest: {"checks":'));
    // What the run switched is back as it was.
    const config = JSON.parse(await readFile(path.join(app.home, 'config', 'com.orrindale.zarvelle',
      'config.json'), 'utf8'));
    assert.equal(config.general.toolbarMode, false);
    assert.equal(config.phone.enabled, false);
    assert.ok((await stat(out)).size > 0);
    await app.stop();
  });
