// The text-recognition commands the pages call, answered by the real program through the pages'
// bridge: the recognisable languages (Tesseract's data installed by setup), clearing stored text,
// and the refusals of the text actions, the rich copy and the recognition of captures that are
// not kept.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PAST_SETUP, startApp, writeSettings } from './harness.mjs';

const LIMIT = { timeout: 90_000 };

describe('text recognition commands on the real program', () => {
  let app;
  let tab;
  let home;

  before(async () => {
    home = await mkdtemp(path.join(tmpdir(), 'zv-ocr-home-'));
    await writeSettings(home, PAST_SETUP);
    app = await startApp({ home, args: [] });
    tab = await app.openWindow('main');
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  after(async () => {
    if (app) assert.equal(await app.stop(), 0);
    await rm(home, { recursive: true, force: true });
  });

  const invoke = (name, args) => tab.evaluate(([n, a]) => window.zvBridge.invoke(n, a).then(
    (value) => ({ value }), (error) => ({ error: String(error?.message ?? error) })), [name, args]);

  test('the languages are the installed ones, the preferred one follows the interface',
    LIMIT, async () => {
      const { value } = await invoke('ocr_languages', {});
      assert.deepEqual(Object.keys(value), ['available', 'preferred']);
      for (const tag of ['en-US', 'ko', 'ja']) assert.ok(value.available.includes(tag), tag);
      assert.equal(value.preferred, 'en-US');
    });

  test('clearing stored text counts the changed items', LIMIT, async () => {
    assert.deepEqual(await invoke('privacy_clear_text', {}), { value: 0 });
  });

  test('refusals come back as their texts', LIMIT, async () => {
    const cases = [
      ['open_text_action', { kind: 'url', value: 'ftp://example.com' }, 'error.notAllowed'],
      ['open_text_action', { kind: 'date', value: '2024-01-02' }, 'error.notAllowed'],
      ['open_text_action', { kind: 'phone', value: '010-1234-5678' }, 'error.notAllowed'],
      ['copy_text_rich', { text: 'a'.repeat(8_388_609), html: null }, 'ocr.tooLarge'],
      ['ocr_capture', { id: 987654 }, 'error.unknown'],
      ['faces_detect', { capture: null, history: null }, 'error.unknown'],
      ['ocr_history', { id: 987654, force: false }, 'error.history'],
    ];
    for (const [name, args, text] of cases) {
      const answer = await invoke(name, args);
      assert.ok(answer.error, `${name} answered ${JSON.stringify(answer.value)}`);
      assert.ok(answer.error.includes(text), `${name}: ${answer.error}`);
    }
  });
});
