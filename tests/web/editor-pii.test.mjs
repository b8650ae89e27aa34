// The editor's personal-data finder without a browser: every pattern with a number whose check
// passes and the same number with one wrong check digit, the rules against numbers that run on
// into other digits, overlaps, the normalised word forms, words joined tightly for split e-mail
// addresses, words used once per line, and grown face boxes.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { findInLines, findInText, growFace, normalizeWord } from '../../web/editor/pii.js';

const kinds = (text) => findInText(text).map((m) => [m.kind, m.text]);

describe('finding in a text', () => {
  test('each pattern: a valid number is found, a wrong check digit is not', () => {
    const cases = [
      // [what, kind, valid, invalid]
      ['birth-date identity number', 'rrn', '900101-1234567', '901301-1234567'],
      ['18-digit identity with X check', 'rrn', '11010519491231002X', '11010519491231002Y'],
      ['letter and nine digits', 'rrn', 'A123456789', 'A123456788'],
      ['social security with control key', 'rrn', '2 55 08 14 168 025 38', '2 55 08 14 168 025 39'],
      ['dotted eleven digits', 'rrn', '529.982.247-25', '529.982.247-26'],
      ['dotted eleven equal digits', 'rrn', null, '111.111.111-11'],
      ['nine digits and two checks', 'rrn', '112-233-445 95', '112-233-445 96'],
      ['eight digits and a letter', 'rrn', '12345678Z', '12345678A'],
      ['foreigner letter, digits, letter', 'rrn', 'X1234567L', 'X1234567M'],
      ['identity card, weights 7 3 1', 'rrn', 'T220001293', 'T220001294'],
      ['16 digits with a day field', 'rrn', '3201014512900001', '3201013512900001'],
      ['12 digits from 0', 'rrn', '001099012345', null],
      ['12 digits in groups', 'rrn', '1234 5678 9018', '1234 5678 9019'],
      ['three-two-four', 'rrn', '123-45-6789', '666-12-3456'],
      ['three-two-four, 9xx area', 'rrn', null, '912-45-6789'],
      ['bank account with MOD 97', 'account', 'GB82 WEST 1234 5698 7654 32', 'GB83 WEST 1234 5698 7654 32'],
      ['card in four groups', 'card', '4111 1111 1111 1111', '4111 1111 1111 1112'],
      ['card of 15 digits', 'card', '3782 822463 10005', '3782 822463 10006'],
      ['e-mail', 'email', 'Ana.Lee+x@Mail.Example.COM', 'ana@localhost'],
      ['international phone', 'phone', '+44 20 7946 0958', null],
      ['local phone', 'phone', '010-1234-5678', null],
      ['dashed account', 'account', '123-456-789012', '12-34-5678'],
      ['IP address', 'ip', '192.168.0.1', '256.1.1.1'],
    ];
    for (const [what, kind, valid, invalid] of cases) {
      if (valid) assert.deepEqual(kinds(`see ${valid} here`), [[kind, valid]], `${what}: ${valid}`);
      if (invalid) {
        assert.ok(!kinds(`see ${invalid} here`).some(([k]) => k === kind), `${what}: ${invalid}`);
      }
    }
  });

  test('an identity number that runs on into other digits is rejected', () => {
    const cases = [
      ['followed by a hyphen and a digit', '900101-1234567-1', []],
      ['followed by a space and a digit', '900101-1234567 1', []],
      ['preceded by a digit and a dot', '1.900101-1234567', []],
      ['followed by a hyphen and a letter', '900101-1234567-a', [['rrn', '900101-1234567']]],
    ];
    for (const [what, text, want] of cases) assert.deepEqual(kinds(text).filter(([k]) => k === 'rrn'), want, what);
  });

  test('matches are sorted by start, and a later pattern never overlaps an earlier one', () => {
    const found = findInText('mail 10.0.0.1 then 4111-1111-1111-1111 or a@b.io');
    assert.deepEqual(found.map((m) => m.kind), ['ip', 'card', 'email']);
    assert.deepEqual(found.map((m) => m.start), [5, 19, 42]);
    // The card's digits would also make a dashed account; only the card is kept.
    assert.deepEqual(kinds('4111-1111-1111-1111'), [['card', '4111-1111-1111-1111']]);
  });
});

describe('finding in lines', () => {
  const word = (text, x, y = 10, w = 40, h = 12) => ({ text, x, y, w, h });

  test('full-width forms and dashes are matched like ASCII', () => {
    assert.equal(normalizeWord('\uFF10\uFF11\uFF10\u2212\uFF11\uFF12\uFF13\uFF14\u3000x'), '010-1234 x');
    const lines = [{ words: [word('\uFF10\uFF11\uFF10\u2010\uFF11\uFF12\uFF13\uFF14\u2015\uFF15\uFF16\uFF17\uFF18', 10)] }];
    assert.deepEqual(findInLines(lines).map((f) => [f.kind, f.text]), [['phone', '010-1234-5678']]);
  });

  test('an e-mail split at "@" and "." is found tightly, its box over every part', () => {
    const lines = [{ words: [word('write', 0), word('ana', 50), word('@', 95, 10, 10), word('mail', 110),
      word('.', 155, 10, 4), word('com', 162, 12, 30, 12)] }];
    const found = findInLines(lines);
    assert.deepEqual(found.map((f) => [f.kind, f.text]), [['email', 'ana@mail.com']]);
    assert.deepEqual(found[0].box, { x: 47, y: 7, w: 148, h: 20 });
  });

  test('words already covered in a line are not used again, whatever the kind', () => {
    // "10.0.0.1" is an IP address in the first pass; the tight pass would read "x@10.0.0.1.io"
    // as an e-mail address over the same word and must leave it.
    const lines = [
      { words: [word('x@', 0), word('10.0.0.1', 50), word('.io', 100)] },
      { words: [] },
      { words: [word('4111', 0, 40), word('1111', 50, 40), word('1111', 100, 40), word('1111', 150, 40)] },
    ];
    const found = findInLines(lines);
    assert.deepEqual(found.map((f) => f.kind), ['ip', 'card']);
    assert.deepEqual(found[1].box, { x: -3, y: 37, w: 196, h: 18 });
  });

  test('a 16-digit number failing its check is no card', () => {
    const lines = [{ words: ['4111', '1111', '1111', '1112'].map((t, i) => word(t, i * 50)) }];
    assert.deepEqual(findInLines(lines), []);
  });

  test('faces grow by 15 % sideways, 20 % up, and never past the top-left edge', () => {
    assert.deepEqual(growFace({ x: 100, y: 100, w: 100, h: 50 }), { x: 85, y: 90, w: 130, h: 70 });
    assert.deepEqual(growFace({ x: 5, y: 2, w: 100, h: 50 }), { x: 0, y: 0, w: 130, h: 70 });
  });
});
