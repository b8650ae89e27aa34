// Preview-card logic without a browser: the query forms, shortened saved names, sizes and the
// recording head, the status line's order, the auto-close durations and their stops, the keys,
// the save names, trimming, the text views with the table share, the Markdown rebuilt from lines,
// table copies, the chips and the click swallowing after a drag.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  captureSaveOptions, captureStatus, chipAction, clampTrim, closeDelayMs, cutValue,
  defaultTextView, failureText, keyAction, markdownFromLines, parseQuery, recordingHead,
  recordingSaveOptions, recordingStatus, savesSlowly, shorten, sizeText, tableCopy, tableSize,
  textViews, timerAllowed, trimRequest, viewText,
} from '../../web/preview/logic.js';
import { pressStarts, swallowUntil } from '../../web/main/modules/dragout.js';
import { hasKey, messageText, tr } from '../../web/core/i18n.js';

const texts = { tr, messageText, hasKey };

describe('query', () => {
  test('each form the native side builds', () => {
    const mode = encodeURIComponent(JSON.stringify({ kind: 'monitor', index: 1 }));
    const cases = [
      ['id=7', { kind: 'capture', id: 7, text: false }],
      ['?id=7&view=text', { kind: 'capture', id: 7, text: true }],
      ['id=7&view=image', { kind: 'capture', id: 7, text: false }],
      ['gif=3', { kind: 'gif', id: 3 }],
      [`error=error.capture&mode=${mode}`,
        { kind: 'error', key: 'error.capture', mode: { kind: 'monitor', index: 1 } }],
      ['error=error.capture', { kind: 'error', key: 'error.capture', mode: null }],
      ['error=error.capture&mode=%7Bbroken', { kind: 'error', key: 'error.capture', mode: null }],
      ['error=x&mode=%5B1%5D', { kind: 'error', key: 'x', mode: null }],
      ['id=7x', { kind: 'capture', id: null, text: false }],
      ['id=-1', { kind: 'capture', id: null, text: false }],
      ['', { kind: 'capture', id: null, text: false }],
      ['gif=', { kind: 'gif', id: null }],
    ];
    for (const [query, expected] of cases) assert.deepEqual(parseQuery(query), expected, query);
  });
});

describe('short texts', () => {
  test('saved names: 22 characters whole, longer ones as 9 + … + 12', () => {
    const thirty = 'Screenshot_2026-12-15_0712.png';
    assert.equal(thirty.length, 30);
    assert.equal(shorten(thirty, 22), 'Screensho…-15_0712.png');
    assert.equal(Array.from(shorten(thirty, 22)).length, 22);
    assert.equal(shorten('a'.repeat(22), 22), 'a'.repeat(22));
    assert.equal(shorten('', 22), '');
    // Characters outside the basic plane are never split.
    const wide = '😀'.repeat(30);
    assert.equal(shorten(wide, 22), `${'😀'.repeat(9)}…${'😀'.repeat(12)}`);
  });

  test('values are cut after 39 characters', () => {
    assert.equal(cutValue('x'.repeat(40)), 'x'.repeat(40));
    assert.equal(cutValue('x'.repeat(41)), `${'x'.repeat(39)}…`);
  });

  test('sizes: whole kilobytes, at least 1, megabytes with one decimal from 1 MiB', () => {
    const cases = [[0, '1 KB'], [100, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'],
      [1048576, '1.0 MB'], [2621440, '2.5 MB']];
    for (const [bytes, text] of cases) assert.equal(sizeText(bytes), text, String(bytes));
  });

  test('recording heads name the kind, seconds, pixels and size', () => {
    const base = { width: 640, height: 360, durationMs: 4250, bytes: 2621440 };
    assert.equal(recordingHead({ ...base, kind: 'gif' }, tr), 'GIF · 4.3 s · 640 × 360 · 2.5 MB');
    assert.equal(recordingHead({ ...base, kind: 'mp4', audio: false }, tr),
      'Video · 4.3 s · 640 × 360 · 2.5 MB');
    assert.equal(recordingHead({ ...base, kind: 'mp4', audio: true, bytes: 900 }, tr),
      'Video with sound · 4.3 s · 640 × 360 · 1 KB');
  });
});

describe('status line', () => {
  const saved = { copied: true, savedName: 'Screenshot_2026-12-15_0712.png',
    savedPath: '/home/u/Pictures/Screenshots/Screenshot_2026-12-15_0712.png' };
  test('the first that applies wins', () => {
    const cases = [
      ['own message', { ...saved, notice: 'error.save' }, { kind: 'ok', text: 'Done' },
        { kind: 'ok', text: 'Done', title: null }],
      ['good notice', { ...saved, notice: 'ocr.copied:12' }, null,
        { kind: 'ok', text: 'Copied 12 characters', title: null }],
      ['other notice warns, seams dropped', { ...saved, notice: 'scroll.partial:3;seams=v:1,2' },
        null, { kind: 'warn', text: tr('scroll.partial', { n: '3' }), title: null }],
      ['duplicate', { ...saved, duplicateOf: 4 }, null,
        { kind: 'info', text: 'Same image as an earlier capture', title: null }],
      ['copied and saved', saved, null, { kind: 'ok',
        text: 'Copied to clipboard · Saved · Screensho…-15_0712.png', title: saved.savedPath }],
      ['copied only', { copied: true }, null,
        { kind: 'ok', text: 'Copied to clipboard', title: null }],
      ['nothing', { copied: false, duplicateOf: null, notice: null }, null, null],
    ];
    for (const [name, capture, status, expected] of cases) {
      assert.deepEqual(captureStatus(capture, status, texts), expected, name);
    }
  });

  test('recordings: message, notice, copied', () => {
    assert.deepEqual(recordingStatus({ copied: true, notice: 'gif.skipped:3' }, null, texts).kind,
      'warn');
    assert.equal(recordingStatus({ copied: true, notice: null }, null, texts).text,
      tr('gif.copied'));
    assert.equal(recordingStatus({ copied: false, notice: null }, null, texts), null);
  });

  test('failures show a known key, a key with its value, or the fallback', () => {
    assert.equal(failureText('error.save', texts), tr('error.save'));
    assert.equal(failureText('disk full', texts), tr('error.unknown'));
    assert.equal(failureText(new Error('x'), texts, 'dragout.failed'), tr('dragout.failed'));
    assert.equal(failureText('gif.skipped:4', texts), tr('gif.skipped', { n: '4' }));
  });
});

describe('auto-close', () => {
  test('durations: none at 0 or below, twice as long for text', () => {
    assert.equal(closeDelayMs(0, false), 0);
    assert.equal(closeDelayMs(-2, true), 0);
    assert.equal(closeDelayMs(6, false), 6000);
    assert.equal(closeDelayMs(6, true), 12000);
    assert.equal(closeDelayMs('x', false), 0);
  });

  test('anything holding the card stops the timer', () => {
    const free = { seconds: 6, qrOpen: false, pointerInside: false, dragging: false,
      trimOpen: false, saveDialogOpen: false, errorView: false };
    assert.equal(timerAllowed(free), true);
    for (const flag of ['qrOpen', 'pointerInside', 'dragging', 'trimOpen', 'saveDialogOpen',
      'errorView']) {
      assert.equal(timerAllowed({ ...free, [flag]: true }), false, flag);
    }
    assert.equal(timerAllowed({ ...free, seconds: 0 }), false);
  });
});

describe('keys', () => {
  const picture = { view: 'picture', inTextArea: false, inField: false, hasSelection: false,
    hasSavedPath: true };
  const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false,
    altKey: false, repeat: false, ...mods });
  test('the table of keys', () => {
    const cases = [
      ['Escape anywhere', key('Escape'), { ...picture, view: 'error', inField: true }, 'close'],
      ['Ctrl+C copies', key('c', { ctrlKey: true }), picture, 'copy'],
      ['Cmd+C copies', key('c', { metaKey: true }), picture, 'copy'],
      ['Ctrl+Shift+C copies the file', key('C', { ctrlKey: true, shiftKey: true }), picture,
        'copyFile'],
      ['Ctrl+C in text mode', key('c', { ctrlKey: true }), { ...picture, view: 'text' },
        'copyText'],
      ['Ctrl+C on a recording', key('c', { ctrlKey: true }), { ...picture, view: 'recording' },
        'copyFile'],
      ['Ctrl+C in the text area is the browser\'s', key('c', { ctrlKey: true }),
        { ...picture, view: 'text', inTextArea: true }, null],
      ['Ctrl+C with a selection is the browser\'s', key('c', { ctrlKey: true }),
        { ...picture, hasSelection: true }, null],
      ['Ctrl+S saves', key('s', { ctrlKey: true }), picture, 'save'],
      ['held Ctrl+S is not repeated', key('s', { ctrlKey: true, repeat: true }), picture, null],
      ['Ctrl+S on a recording', key('s', { ctrlKey: true }), { ...picture, view: 'recording' },
        'saveAs'],
      ['E edits', key('e'), picture, 'edit'],
      ['P pins', key('P'), picture, 'pin'],
      ['T extracts text', key('t'), picture, 'extractText'],
      ['F shows the folder', key('f'), picture, 'reveal'],
      ['F without a saved file', key('f'), { ...picture, hasSavedPath: false }, null],
      ['letters in a field', key('e'), { ...picture, inField: true }, null],
      ['letters outside the picture view', key('e'), { ...picture, view: 'text' }, null],
      ['letters with a modifier', key('e', { altKey: true }), picture, null],
      ['Ctrl+C on the error view', key('c', { ctrlKey: true }), { ...picture, view: 'error' },
        null],
    ];
    for (const [name, event, ctx, expected] of cases) {
      assert.equal(keyAction(event, ctx), expected, name);
    }
  });
});

describe('saving and trimming', () => {
  test('save names and filters follow the configured format', () => {
    const jpeg = captureSaveOptions(12, 'jpeg');
    assert.equal(jpeg.defaultPath, 'Screenshot_12.jpg');
    assert.deepEqual(jpeg.filters[0], { name: 'JPEG', extensions: ['jpg', 'jpeg'] });
    assert.equal(jpeg.filters.length, 6);
    assert.equal(captureSaveOptions(3, 'tiff').defaultPath, 'Screenshot_3.tif');
    assert.equal(captureSaveOptions(3, 'nonsense').defaultPath, 'Screenshot_3.png');
    assert.deepEqual(recordingSaveOptions({ id: 4, kind: 'mp4', savedName: null }),
      { defaultPath: 'Recording_4.mp4', filters: [{ name: 'MP4', extensions: ['mp4'] }] });
    assert.deepEqual(recordingSaveOptions({ id: 4, kind: 'gif', savedName: 'a.gif' }),
      { defaultPath: 'a.gif', filters: [{ name: 'GIF', extensions: ['gif'] }] });
    // With the suggestion of the native side: the pattern's name in the save folder, titled.
    const named = captureSaveOptions(12, 'png', { folder: '/home/u/Pictures/Screenshots',
      name: 'Screenshot_20261216_140509.png' }, 'Save screenshot as');
    assert.equal(named.title, 'Save screenshot as');
    assert.equal(named.defaultPath, '/home/u/Pictures/Screenshots/Screenshot_20261216_140509.png');
    assert.equal(captureSaveOptions(3, 'png', { folder: '/', name: 'a.png' }).defaultPath, '/a.png');
    assert.deepEqual(recordingSaveOptions({ id: 4, kind: 'gif', savedName: null }, '/srv/shots', 'T'),
      { title: 'T', defaultPath: '/srv/shots/Recording_4.gif',
        filters: [{ name: 'GIF', extensions: ['gif'] }] });
    assert.equal(recordingSaveOptions({ id: 4, kind: 'mp4', savedName: 'v.mp4',
      savedPath: '/tmp/kept/v.mp4' }, '/srv/shots').defaultPath, '/tmp/kept/v.mp4');
    assert.equal(savesSlowly({ savedPath: null }, 'webp'), true);
    assert.equal(savesSlowly({ savedPath: '/x.avif' }, 'avif'), false);
    assert.equal(savesSlowly({ savedPath: null }, 'png'), false);
  });

  test('typed trim values are held in range; under 0.2 s is refused', () => {
    assert.equal(clampTrim(-1, 4.2), 0);
    assert.equal(clampTrim(9, 4.2), 4.2);
    assert.equal(clampTrim('1.26', 4.2), 1.3);
    assert.equal(clampTrim('abc', 4.2), 0);
    assert.deepEqual(trimRequest(1.1, 1.2), { error: 'trim.tooShort' });
    assert.deepEqual(trimRequest(1.1, 1.3), { startMs: 1100, endMs: 1300 });
    assert.deepEqual(trimRequest(0.3, 0.1), { error: 'trim.tooShort' });
    // The field's 4.3 of a 4.25 s recording ends at its end.
    assert.equal(clampTrim(99, 4.25), 4.3);
    assert.deepEqual(trimRequest(1, 4.3, 4250), { startMs: 1000, endMs: 4250 });
  });
});

describe('text views', () => {
  const table = {
    cells: [[{ text: 'Name', colspan: 1 }, { text: 'Price', colspan: 1 }],
      [{ text: 'Tea', colspan: 2 }, { text: '', covered: true }]],
  };
  test('views offered and the first one shown', () => {
    assert.deepEqual(textViews(null), ['text']);
    assert.deepEqual(textViews({ tables: [] }), ['text', 'layout', 'paragraphs', 'markdown']);
    assert.deepEqual(textViews({ tables: [table] }),
      ['text', 'layout', 'paragraphs', 'table', 'markdown']);
    // 12 of the text's 15 non-blank characters sit in cells: 80 %.
    assert.equal(defaultTextView({ text: 'Name Price\nTea and 2' }, { tables: [table] }), 'table');
    // 12 of 21: under 60 %.
    assert.equal(defaultTextView({ text: 'Name Price Tea and more words' }, { tables: [table] }),
      'text');
    assert.equal(defaultTextView({ text: '   ' }, { tables: [table] }), 'text');
    assert.equal(defaultTextView({ text: 'Name' }, null), 'text');
    assert.deepEqual(tableSize({ tables: [table] }), { rows: 2, cols: 2 });
  });

  test('view texts fall back to the plain text', () => {
    const ocr = { text: 'plain', lines: [{ text: 'plain', words: [] }] };
    assert.equal(viewText('layout', ocr, { layout: 'L' }), 'L');
    assert.equal(viewText('paragraphs', ocr, {}), 'plain');
    assert.equal(viewText('table', ocr, { tsv: 'a\tb' }), 'a\tb');
    // Without word boxes the Markdown is rebuilt, not taken from the structure.
    assert.equal(viewText('markdown', ocr, { markdown: '# M' }), 'plain\n');
  });

  test('table copies', () => {
    const structure = { tables: [table], tsv: 'T', csv: 'C', tableMarkdown: 'M', html: '<t>' };
    assert.deepEqual(tableCopy('sheet', structure, tr), { text: 'T', html: '<t>',
      message: 'Copied a 2 × 2 table — paste it into Excel, Sheets or Word' });
    assert.deepEqual(tableCopy('csv', structure, tr),
      { text: 'C', html: null, message: 'Copied as CSV' });
    assert.deepEqual(tableCopy('html', structure, tr),
      { text: '<t>', html: '<t>', message: 'Copied as HTML table' });
  });

  test('chips: codes open a card, links open, the rest is copied', () => {
    const codes = [{ raw: 'https://x.test/qr' }];
    assert.equal(chipAction({ kind: 'url', value: 'https://x.test/qr' }, codes), 'card');
    assert.equal(chipAction({ kind: 'qr', value: 'WIFI:S:a;;' }, [{ raw: 'WIFI:S:a;;' }]), 'card');
    assert.equal(chipAction({ kind: 'url', value: 'https://other.test' }, codes), 'open');
    assert.equal(chipAction({ kind: 'email', value: 'a@b.test' }, codes), 'open');
    assert.equal(chipAction({ kind: 'price', value: '3 €' }, codes), 'copy');
    assert.equal(chipAction({ kind: 'qr', value: 'gone' }, codes), 'copy');
  });
});

describe('markdown from lines', () => {
  // A line of words at (x, y), each word 10 wide and `h` high.
  const line = (text, x, y, h = 10) => ({
    text,
    words: text.split(' ').map((w, i) => ({ text: w, x: x + i * 12, y, w: 10, h })),
  });
  test('headings, lists, paragraphs and escapes', () => {
    const lines = [
      line('Big Title', 0, 0, 20),
      line('Sub title', 0, 30, 13),
      line('First line of a', 0, 50),
      line('paragraph with *stars*', 0, 62),
      line('Far below', 0, 90),
      line('• one', 0, 104),
      line('- nested', 20, 116),
      line('2) two', 0, 128),
      line('after', 0, 140),
    ];
    assert.equal(markdownFromLines(lines), [
      '# Big Title', '', '## Sub title', '',
      'First line of a paragraph with \\*stars\\*', '',
      'Far below', '',
      '- one', '  - nested', '2. two', '',
      'after', '',
    ].join('\n'));
  });

  test('lines without boxes are joined by blank lines; nothing gives nothing', () => {
    assert.equal(markdownFromLines([{ text: 'a #1' }, { text: 'b' }]), 'a \\#1\n\nb\n');
    assert.equal(markdownFromLines([]), '');
  });
});

describe('drag-out', () => {
  test('only a plain left press starts; clicks stay swallowed after the drag', () => {
    const press = { button: 0, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false };
    assert.equal(pressStarts(press), true);
    assert.equal(pressStarts({ ...press, button: 2 }), false);
    assert.equal(pressStarts({ ...press, shiftKey: true }), false);
    assert.equal(swallowUntil(1000, 1100), 2500);  // a short drag: 1.5 s after its start
    assert.equal(swallowUntil(1000, 5000), 5300);  // a long one: 300 ms after its end
  });
});
