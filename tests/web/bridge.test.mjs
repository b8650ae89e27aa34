// The bridge against the real native side: commands, raw bodies and binary answers, events by
// window label, the exact rejection texts, concurrent calls, and the shell's own services.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openWindow, startBrowser, startHost } from './harness.mjs';

const LIMIT = { timeout: 60_000 };

describe('bridge', () => {
  let host;
  let browser;
  let alpha;
  let beta;

  before(async () => {
    host = await startHost();
    browser = await startBrowser();
    alpha = await openWindow(browser.context, host, 'alpha');
    beta = await openWindow(browser.context, host, 'beta');
  });

  after(async () => {
    await browser?.close();
    assert.equal(await host?.stop(), 0);
  });

  test('a page calls a command and gets its JSON', LIMIT, async () => {
    const value = { n: 1, text: 'grüße', list: [true, null, 2.5], nested: { empty: {} } };
    const answer = await alpha.evaluate((v) => window.bridge.invoke('echo', { value: v }), value);
    assert.deepEqual(answer, { window: 'alpha', value });
    const fromBeta = await beta.evaluate(() => window.bridge.invoke('echo', { value: 'b' }));
    assert.deepEqual(fromBeta, { window: 'beta', value: 'b' });
  });

  test('a raw PNG body and a binary answer round-trip', LIMIT, async () => {
    const result = await alpha.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 7;
      canvas.height = 5;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#c0ffee';
      ctx.fillRect(0, 0, 7, 5);
      ctx.fillStyle = '#102030';
      ctx.fillRect(2, 1, 3, 2);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      const sent = new Uint8Array(await blob.arrayBuffer());
      const headers = { 'x-zv-action': 'copy', 'x-zv-path': '/tmp/Bildschirmfoto ü|1.png' };
      const back = await window.bridge.invoke('raw_echo', sent, { headers });
      const info = await window.bridge.invoke('raw_info', blob, { headers });
      const image = await createImageBitmap(new Blob([back], { type: 'image/png' }));
      const notPng = await window.bridge.invoke('raw_echo', new Uint8Array([1, 2, 3]))
        .then(() => 'answered', (error) => error);
      return {
        isBytes: back instanceof Uint8Array,
        same: back.length === sent.length && back.every((b, i) => b === sent[i]),
        size: sent.length,
        info,
        width: image.width,
        height: image.height,
        notPng,
      };
    });
    assert.equal(result.isBytes, true);
    assert.equal(result.same, true);
    assert.equal(result.width, 7);
    assert.equal(result.height, 5);
    assert.deepEqual(result.info, {
      raw: true,
      size: result.size,
      headers: { 'x-zv-action': 'copy', 'x-zv-path': '/tmp/Bildschirmfoto ü|1.png' },
    });
    assert.equal(result.notPng, 'error.invalidImage');
  });

  test('an event emitted natively reaches the page of its label only', LIMIT, async () => {
    for (const tab of [alpha, beta]) {
      await tab.evaluate(() => {
        window.pings = [];
        return window.bridge.listen('ping', (e) => window.pings.push([e.event, e.payload]));
      });
    }
    const emit = (target, payload) => alpha.evaluate(
      ([t, p]) => window.bridge.invoke('emit_native', { target: t, event: 'ping', payload: p }),
      [target, payload]);
    await emit('alpha', { to: 'alpha' });
    await emit('nobody', { to: 'nobody' });
    await emit(null, { to: 'all' });
    await alpha.waitForFunction(() => window.pings.length >= 2);
    await beta.waitForFunction(() => window.pings.length >= 1);
    // Each stream is in order: beta's first event being the one for all shows that neither the
    // event for alpha nor the one for nobody was ever sent to it.
    assert.deepEqual(await alpha.evaluate(() => window.pings),
      [['ping', { to: 'alpha' }], ['ping', { to: 'all' }]]);
    assert.deepEqual(await beta.evaluate(() => window.pings), [['ping', { to: 'all' }]]);
  });

  test('a window whose earlier pages just closed still gets events on its next page', LIMIT, async () => {
    // More pages than one window may hold streams at once, each closed at once after it listened.
    for (let n = 0; n < 6; n += 1) {
      const tab = await openWindow(browser.context, host, 'gamma');
      await tab.evaluate(() => window.bridge.listen('ping', () => {}));
      await tab.close();
    }
    const last = await openWindow(browser.context, host, 'gamma');
    await last.evaluate(() => {
      window.pings = [];
      return window.bridge.listen('ping', (e) => window.pings.push(e.payload));
    });
    await alpha.evaluate(() => window.bridge.invoke('emit_native', { target: 'gamma', event: 'ping', payload: 7 }));
    await last.waitForFunction(() => window.pings.length === 1);
    assert.deepEqual(await last.evaluate(() => window.pings), [7]);
    await last.close();
  });

  test('pages send events to one window or to all, and once hears one', LIMIT, async () => {
    await alpha.evaluate(() => {
      window.notes = [];
      window.firstNote = [];
      window.bridge.once('note', (e) => window.firstNote.push(e.payload));
      return window.bridge.listen('note', (e) => window.notes.push(e.payload));
    });
    await beta.evaluate(async () => {
      await window.bridge.emitTo('alpha', 'note', 1);
      await window.bridge.emit('note', 2);
    });
    await alpha.waitForFunction(() => window.notes.length >= 2);
    assert.deepEqual(await alpha.evaluate(() => window.notes), [1, 2]);
    assert.deepEqual(await alpha.evaluate(() => window.firstNote), [1]);
  });

  test('unknown commands and bad arguments give the exact rejection texts', LIMIT, async () => {
    const cases = [
      ['unknown name', 'no_such_command', {}, 'command no_such_command not found'],
      ['letter case differs', 'Echo', { value: 1 }, 'command Echo not found'],
      ['trailing blank', 'echo ', { value: 1 }, 'command echo  not found'],
      ['missing key', 'typed_args', { count: 1 },
        'invalid args `name` for command `typed_args`: command typed_args missing required key name'],
      ['first argument decides', 'typed_args', { count: 'x' },
        'invalid args `name` for command `typed_args`: command typed_args missing required key name'],
      ['wrong type', 'typed_args', { name: 5, count: 1 },
        'invalid args `name` for command `typed_args`: invalid type: integer `5`, expected a string'],
      ['null for a required string', 'typed_args', { name: null, count: 1 },
        'invalid args `name` for command `typed_args`: invalid type: null, expected a string'],
      ['negative count', 'typed_args', { name: 'a', count: -1 },
        'invalid args `count` for command `typed_args`: invalid value: integer `-1`, expected u32'],
      ['count out of range', 'typed_args', { name: 'a', count: 4294967296 },
        'invalid args `count` for command `typed_args`: invalid value: integer `4294967296`, expected u32'],
      ['fractional count', 'typed_args', { name: 'a', count: 1.5 },
        'invalid args `count` for command `typed_args`: invalid type: floating point `1.5`, expected u32'],
      ['optional of the wrong type', 'typed_args', { name: 'a', count: 1, flag: 'yes' },
        'invalid args `flag` for command `typed_args`: invalid type: string "yes", expected a boolean'],
      ['body failure', 'fail_with', { key: 'error.save' }, 'error.save'],
    ];
    for (const [name, command, args, expected] of cases) {
      const outcome = await alpha.evaluate(
        ([c, a]) => window.bridge.invoke(c, a).then((v) => ({ answer: v }), (e) => ({ error: e })),
        [command, args]);
      assert.deepEqual(outcome, { error: expected }, name);
    }
    const fine = await alpha.evaluate(
      () => window.bridge.invoke('typed_args', { name: 'a', count: 4294967295, flag: null }));
    assert.deepEqual(fine, { name: 'a', count: 4294967295, flag: null });
  });

  test('two calls of one command run at the same time', LIMIT, async () => {
    // Each call waits inside its body until the other has arrived: only two bodies running at
    // once can both answer that they met.
    const answers = await alpha.evaluate(() => Promise.all([
      window.bridge.invoke('rendezvous', { key: 'together', count: 2 }),
      window.bridge.invoke('rendezvous', { key: 'together', count: 2 }),
    ]));
    assert.deepEqual(answers.map((a) => a.met), [true, true]);
    assert.deepEqual(answers.map((a) => a.arrival).sort(), [1, 2]);
    assert.deepEqual(answers.map((a) => a.thread), ['zv-async', 'zv-async']);
  });

  test('the shell serves zv addresses, dialogs and window operations', LIMIT, async () => {
    const result = await alpha.evaluate(async () => {
      const b = window.bridge;
      const address = b.zvAddress('capture', 'shot 1.png', { v: 2 });
      const served = await (await fetch(address)).text();
      const picked = await b.dialog.open({ multiple: true });
      const folder = await b.dialog.open({ directory: true });
      const yes = await b.dialog.ask('Delete?');
      const cancelled = await b.dialog.save({ defaultPath: 'x.png' });
      const me = b.currentWindow();
      await me.setTitle('Renamed');
      await me.setSize(640, 480);
      const info = await me.info();
      const other = await b.getWindow('beta');
      const none = await b.getWindow('nobody');
      const ping = await b.invoke('selftest_ping', { label: 'alpha', detail: 'fine' });
      return {
        address, served, picked, folder, yes, cancelled, title: info.title, size: info.innerSize,
        scale: info.scaleFactor, monitor: info.monitor?.name, other: other?.label, none, ping,
      };
    });
    assert.deepEqual(result, {
      address: '/zv/capture/shot%201.png?v=2',
      served: 'zv:/capture/shot 1.png?v=2',
      picked: ['/tmp/first.png', '/tmp/second.png'],
      folder: '/tmp/Shots',
      yes: true,
      cancelled: null,
      title: 'Renamed',
      size: { width: 640, height: 480 },
      scale: 1,
      monitor: 'primary',
      other: 'beta',
      none: null,
      ping: null,
    });
  });

  test('the native side runs a script in one page', LIMIT, async () => {
    await beta.evaluate(() => window.bridge.listen('unused', () => {}));
    await alpha.evaluate(() => window.bridge.invoke('eval_in',
      { target: 'beta', script: 'window.evaluated = 6 * 7' }));
    await beta.waitForFunction(() => window.evaluated === 42);
    assert.equal(await alpha.evaluate(() => window.evaluated), undefined);
  });
});
