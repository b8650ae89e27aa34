// The editor's side of automatic redaction without a browser: the lines it hands to the program's
// finder (the finder itself is tested with the program: tests/zv-ocr/redact_test.cpp, and through
// `redact_find` in the command sweep and the editor's page test), every category the finder
// answers named in the catalogue, and grown face boxes.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { KIND_KEYS, growFace, linesForFinder } from '../../web/editor/redact.js';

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

  test('faces grow by 15 % sideways, 20 % up, and never past the top-left edge', () => {
    assert.deepEqual(growFace({ x: 100, y: 100, w: 100, h: 50 }), { x: 85, y: 90, w: 130, h: 70 });
    assert.deepEqual(growFace({ x: 5, y: 2, w: 100, h: 50 }), { x: 0, y: 0, w: 130, h: 70 });
  });
});
