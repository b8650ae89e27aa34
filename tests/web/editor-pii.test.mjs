// The editor's side of automatic redaction without a browser: the lines and face boxes it hands to
// the program (the finder and the faces' covers are tested with the program: tests/zv-ocr, and
// through `redact_find` in tests/app/ocr, the command sweep and the editor's page test), and every
// category the finder answers named in the catalogue.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { KIND_KEYS, boxesForFinder, linesForFinder } from '../../web/editor/redact.js';

const catalogue = JSON.parse(readFileSync(new URL('../../zv-core/locales/en.json', import.meta.url), 'utf8'));

describe('automatic redaction in the editor', () => {
  test('lines go to the finder with their text and whole words only', () => {
    const word = { text: 'a', x: 1, y: 2, w: 3, h: 4 };
    assert.deepEqual(linesForFinder([
      { words: [{ ...word, extra: 1 }, { text: 'b', x: 1, y: 2, w: NaN, h: 4 }, { x: 1, y: 2, w: 3, h: 4 }, null] },
      { text: 'line', words: 'no' },
      null,
    ]), [{ text: '', words: [word] }, { text: 'line', words: [] }, { text: '', words: [] }]);
    assert.deepEqual(linesForFinder(undefined), []);
  });

  test("every category the program's finder answers has its catalogue text", () => {
    const names = ['nationalId', 'paymentCard', 'email', 'phone', 'bankAccount', 'ipAddress', 'face'];
    assert.deepEqual(Object.keys(KIND_KEYS).sort(), [...names].sort());
    for (const name of names) assert.equal(typeof catalogue[KIND_KEYS[name]], 'string', name);
  });

  test('face boxes go with their four numbers only', () => {
    const box = { x: 1, y: 2, w: 3, h: 4 };
    assert.deepEqual(boxesForFinder([{ ...box, score: 0.9 }, { ...box, h: null }, 'face', null]), [box]);
    assert.deepEqual(boxesForFinder({ faces: [box] }), []);
  });
});
