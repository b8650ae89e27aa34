// Page-core logic without a browser: the catalogue and its lookups, message values with their
// decorations, the error text of a rejected command, escaping and Markdown, the text scale, the
// command client, the image paths and the page preferences.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { describe, test } from 'node:test';
import {
  LANGUAGES, currentLanguage, errorText, hasKey, isLoaded, loadLanguage, messageText, seamsOf,
  setLanguage, tr,
} from '../../web/core/i18n.js';
import { scaleForKey, readScale, scalePercent, stepScale } from '../../web/core/scale.js';
import { escapeHtml, markdown } from '../../web/core/text.js';
import { COMMAND_NAMES, makeClient } from '../../web/core/client.js';
import {
  capturePath, historyImagePath, historyThumbPath, recordingPath, stepPath, viewerPath,
} from '../../web/core/images.js';
import { readPref, writePref } from '../../web/core/prefs.js';

const nativeDir = new URL('../../zv-core/locales/', import.meta.url);
const native = (code) => JSON.parse(readFileSync(new URL(`${code}.json`, nativeDir), 'utf8'));

describe('catalogue', () => {
  test('the languages are the native catalogue\'s documents', () => {
    const codes = readdirSync(nativeDir).map((f) => f.replace(/\.json$/, '')).sort();
    assert.deepEqual(LANGUAGES.map((l) => l.code).slice().sort(), codes);
    assert.deepEqual(LANGUAGES.map((l) => l.code), ['en', 'ko', 'ja', 'zh-CN', 'zh-TW', 'es',
      'fr', 'de', 'pt-BR', 'ru', 'vi', 'id']);
    // 1403: "history.tooMany" was added for the limit on ids in one history call.
    // 1404: "error.noDisplay" for a selection asked for when no display is there.
    // 1406: "history.rebuilt" (a damaged library replaced) and "clean.noNotificationSettings";
    // 1434 with the key names, the save dialogs' titles, the history's capture kinds and the
    // silent video's notice; 1436 with "video.noWebcam" and "video.webcamStopped" for a
    // recording whose webcam failed; 1439 with "error.clipboardRefused" for a desktop that
    // refused the clipboard and "tray.background", "tray.backgroundHow" for a desktop without a
    // tray; 1440 with "steps.recordedAtOne" for a guide of one step; 1447 with the hotkey texts
    // of a desktop that gives no global hotkeys ("hotkeys.noGlobal" and its kin), assigns its own
    // triggers or refuses them; 1449 with "rec.bar.rate" for the recording bar's frame rate and
    // "history.searchShort", the search's hint where the field is narrow; 1454 with the names of
    // the tray menu's submenus ("tray.more", "tray.record", "tray.pins", "tray.tools",
    // "tray.options"); 1455 with "update.lastCheckFailed" for a check that did not succeed; 1460
    // with the texts of a desktop that shows no tray; 1462 with "rec.bar.dialog" (the bar while
    // the desktop asks what to share) and "rec.screenLost" (a recording that ended early without
    // the screen); 1465 with "error.notAllowed" (a link or address the program does not open),
    // "update.openFailed" and "clean.notificationSettingsFailed" (openings the desktop refused);
    // 1466 with "rec.bar.stopButton" (the stop button where its key is not grabbed); 1469 with
    // the scrolling, text and GIF hints of a desktop that tells no program where windows are.
    assert.equal(Object.keys(native('en')).length, 1469);
  });

  test('lookups fall back to English, then to the key; placeholders are filled everywhere',
    async () => {
      assert.equal(tr('home.noCapture', { key: 'PrtSc' }),
        'Nothing captured yet. Press PrtSc to try it.');
      assert.equal(tr('no.such.key'), 'no.such.key');
      assert.equal(tr('home.noCapture'), 'Nothing captured yet. Press {key} to try it.');
      assert.equal(hasKey('home.noCapture'), true);
      assert.equal(hasKey('toString'), false);
      assert.equal(tr('toString'), 'toString');

      assert.equal(isLoaded('ko'), false);
      await loadLanguage('ko');
      await loadLanguage('xx');
      assert.equal(isLoaded('ko'), true);
      assert.equal(isLoaded('xx'), false);
      assert.equal(setLanguage('ko'), 'ko');
      const ko = native('ko');
      const own = Object.keys(ko)[0];
      assert.equal(tr(own), ko[own]);
      const missing = Object.keys(native('en')).find((k) => !(k in ko));
      if (missing) assert.equal(tr(missing), native('en')[missing]);
      assert.equal(setLanguage('klingon'), 'en');
      assert.equal(currentLanguage(), 'en');
    });

  test('every language the pages load is its native document, key for key', async () => {
    for (const { code } of LANGUAGES) {
      await loadLanguage(code);
      assert.equal(isLoaded(code), true, code);
      setLanguage(code);
      const texts = native(code);
      for (const key of Object.keys(texts)) assert.equal(tr(key), texts[key], `${code} ${key}`);
    }
    setLanguage('en');
  });

  test('message values drop decorations and fill {n}; seams are read from the tail', () => {
    const base = native('en')['scroll.partial'];
    const notice = 'scroll.partial:3;seams=v:120,480';
    assert.equal(messageText(notice), base.replace('{n}', '3'));
    assert.equal(messageText('error.save'), native('en')['error.save']);
    assert.deepEqual(seamsOf(notice), { axis: 'v', positions: [120, 480], text: 'v:120,480' });
    for (const bad of ['scroll.partial:3', 'x;seams=v:', 'x;seams=d:1', 'x;seams=h:1,-2',
      'x;seams=h:1,', null]) {
      assert.equal(seamsOf(bad), null, String(bad));
    }
    assert.deepEqual(seamsOf('x;seams=h:007'), { axis: 'h', positions: [7], text: 'h:7' });
  });

  test('a rejected command shows its key text, or the unknown-error text with the detail', () => {
    const unknown = native('en')['error.unknown'];
    assert.equal(errorText('error.save'), native('en')['error.save']);
    assert.equal(errorText('disk full'), `${unknown} (disk full)`);
    assert.equal(errorText(new TypeError('x  \n y')), `${unknown} (TypeError: x y)`);
    assert.equal(errorText(''), unknown);
    assert.equal(errorText(undefined), unknown);
    assert.equal(errorText('a'.repeat(300)), `${unknown} (${'a'.repeat(160)})`);
  });
});

describe('text', () => {
  test('escaping covers markup and both quotes', () => {
    assert.equal(escapeHtml(`<img src=x onerror="a('b')">&`),
      '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;');
    assert.equal(escapeHtml(null), '');
  });

  test('markdown: headings one level deeper, lists, paragraphs, safe inline links', () => {
    const md = [
      '# Title', 'one', 'two', '', '- a **b**', '* `c`', '1. first', '',
      '[mail](mailto:x@y.z) [web](https://e.org) [bad](javascript:alert(1)) <b>',
    ].join('\n');
    assert.equal(markdown(md), '<h2>Title</h2><p>one two</p><ul><li>a <strong>b</strong></li>'
      + '<li><code>c</code></li></ul><ol><li>first</li></ol><p>'
      + '<a href="mailto:x@y.z" class="external" rel="noopener noreferrer" target="_blank">mail</a> '
      + '<a href="https://e.org" class="external" rel="noopener noreferrer" target="_blank">web</a>'
      + ' [bad](javascript:alert(1)) &lt;b&gt;</p>');
    assert.equal(markdown('##### five'), '<p>##### five</p>');
  });
});

describe('text scale', () => {
  test('stored values, steps and keys', () => {
    for (const [stored, scale] of [[null, 1], ['3', 1], ['0.5', 1], ['abc', 1], ['1.5', 1.5],
      ['2', 2]]) {
      assert.equal(readScale(stored), scale, String(stored));
    }
    assert.equal(stepScale(2, 1), 2);
    assert.equal(stepScale(1, -1), 1);
    assert.equal(stepScale(1.2, -1), 1.1);
    assert.equal(stepScale(1.2, 1), 1.25);
    assert.equal(stepScale(1.1, 1), 1.25);
    const key = (k, extra = {}) => ({ ctrlKey: true, altKey: false, key: k, code: '', ...extra });
    assert.equal(scaleForKey(key('+'), 1), 1.1);
    assert.equal(scaleForKey(key('='), 1.1), 1.25);
    assert.equal(scaleForKey(key('x', { code: 'NumpadAdd' }), 1), 1.1);
    assert.equal(scaleForKey(key('-'), 1.5), 1.25);
    assert.equal(scaleForKey(key('0'), 1.75), 1);
    assert.equal(scaleForKey(key('+', { altKey: true }), 1), null);
    assert.equal(scaleForKey(key('+', { ctrlKey: false }), 1), null);
    assert.equal(scalePercent(1.25), 125);
  });
});

describe('command client', () => {
  const recording = () => {
    const calls = [];
    const client = makeClient(async (command, args, options) => {
      calls.push([command, args, options]);
      return 'ok';
    });
    return { calls, client };
  };

  test('one method per command, sending its named arguments and null for absent optionals',
    async () => {
      const { calls, client } = recording();
      assert.equal(COMMAND_NAMES.length, 141);
      for (const name of COMMAND_NAMES) {
        const method = name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
        assert.equal(typeof client[method], 'function', name);
      }
      await client.historyFavorite({ id: 4, favorite: true, extra: 1 });
      await client.copyTextRich({ text: 'a' });
      await client.editorOpen({ history: 9 });
      await client.ocrHistory({ id: 2 });
      await client.getBootstrap();
      await client.viewerDelete();
      assert.deepEqual(calls.map(([c, a]) => [c, a]), [
        ['history_favorite', { id: 4, favorite: true }],
        ['copy_text_rich', { text: 'a', html: null }],
        ['editor_open', { capture: null, seams: null, history: 9 }],
        ['ocr_history', { id: 2, force: false }],
        ['get_bootstrap', {}],
        ['viewer_delete', { expect: null }],
      ]);
    });

  test('raw commands send bytes with their headers; a failed error report is swallowed',
    async () => {
      const { calls, client } = recording();
      const png = new Uint8Array([137, 80]);
      await client.editorExport(png, { 'x-zv-action': 'save' });
      assert.deepEqual(calls[0], ['editor_export', png, { headers: { 'x-zv-action': 'save' } }]);
      const failing = makeClient(async () => { throw 'error.unknown'; });
      assert.equal(await failing.clientError({ context: 'x', message: 'y' }), null);
      await assert.rejects(failing.getBootstrap(), (e) => e === 'error.unknown');
    });
});

describe('image paths and preferences', () => {
  test('image paths of every route; only whole numbers become ids', () => {
    assert.equal(capturePath(7), '/capture/7.png');
    assert.equal(historyThumbPath(5), '/history/5/thumb.png');
    assert.equal(historyImagePath('5'), '/history/5/image.png');
    assert.equal(recordingPath(2), '/gif/2.gif');
    assert.equal(stepPath(3), '/steps/3.png');
    assert.equal(viewerPath(3, 0), '/viewer/3/0');
    for (const bad of ['../x', '1/2', '', '1.5', 'NaN']) assert.throws(() => capturePath(bad));
  });

  test('preferences fall back on bad JSON and storage failures, and keep to the zv. prefix', () => {
    const map = new Map();
    const store = {
      getItem: (k) => (map.has(k) ? map.get(k) : null),
      setItem: (k, v) => map.set(k, v),
      removeItem: (k) => map.delete(k),
    };
    assert.equal(readPref('zv.qr', 'dflt', store), 'dflt');
    assert.equal(writePref('zv.qr', { type: 'url' }, store), true);
    assert.deepEqual(readPref('zv.qr', null, store), { type: 'url' });
    map.set('zv.qr', '{broken');
    assert.equal(readPref('zv.qr', 'dflt', store), 'dflt');
    writePref('zv.qr', null, store);
    assert.equal(map.has('zv.qr'), false);
    const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('quota'); } };
    assert.equal(readPref('zv.interval', 1, broken), 1);
    assert.equal(writePref('zv.interval', 2, broken), false);
    assert.throws(() => readPref('other', 1, store));
    assert.throws(() => writePref('other', 1, store));
  });
});
