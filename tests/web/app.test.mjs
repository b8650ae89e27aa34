// The real program serves its main page: the entry address of the main window leads to the
// page compiled into the executable, which reaches the native side.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startApp } from './harness.mjs';

const LIMIT = { timeout: 60_000 };

describe('the running program', () => {
  let app;

  before(async () => {
    app = await startApp();
  });

  after(async () => {
    assert.equal(await app?.stop(), 0);
  });

  test('the main page address answers with the main page', LIMIT, async () => {
    const main = await app.openWindow('main');
    assert.equal(new URL(main.url()).pathname, '/index.html');
    assert.equal(await main.title(), 'Zarvelle');
    // The page's own start: the bootstrap payload from the native side.
    const version = await main.evaluate(
      () => fetch('/ipc/get_bootstrap', { method: 'POST', headers: { 'x-zv-label': 'main',
        'content-type': 'application/json' }, body: '{}' }).then((r) => r.json())
        .then((b) => b.version));
    assert.equal(version, '0.4.9');
  });
});
