// The editor document without a browser: cuts from drags and their application to shapes and
// crop, the source segments that draw the working image, boxes mapped through cuts, the frame and
// torn-edge geometry, the output size, and the stored form's round trip and its bounded reader
// (a damaged or tampered stored text never yields a document that costs unbounded work).

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  LIMITS, applyCut, clipRect, cutFromDrag, frameGeometry, mapBox, newDocument, nextShapeId,
  outputSize, readDocument, segments, serialise, sizeText, tornOutline, validShape,
} from '../../web/editor/doc.js';

const rect = (id, box, extra = {}) => ({ id, type: 'rect', color: '#EF4444', width: 4, box,
  rounded: true, fill: false, ...extra });

describe('cuts', () => {
  test('a drag gives rows when wide, columns when tall, and nothing too small', () => {
    const cases = [
      // [what, start, end, W, H, cut]
      ['wide drag: rows', { x: 10, y: 40.4 }, { x: 90, y: 60.6 }, 100, 100, { axis: 'y', at: 40, size: 21 }],
      ['square drag counts as wide', { x: 0, y: 0 }, { x: 10, y: 10 }, 100, 100, { axis: 'y', at: 0, size: 10 }],
      ['tall drag: columns', { x: 30, y: 0 }, { x: 40, y: 90 }, 100, 100, { axis: 'x', at: 30, size: 10 }],
      ['drag beyond the image is held to it', { x: -20, y: 90 }, { x: 200, y: 150 }, 100, 100, { axis: 'y', at: 90, size: 10 }],
      ['backwards drag', { x: 90, y: 60 }, { x: 10, y: 40 }, 100, 100, { axis: 'y', at: 40, size: 20 }],
      ['a one-row band is found', { x: 0, y: 50 }, { x: 100, y: 51 }, 100, 100, { axis: 'y', at: 50, size: 1 }],
      ['nothing across less than a row', { x: 0, y: 50.2 }, { x: 100, y: 50.4 }, 100, 100, null],
      ['8 rows must stay', { x: 0, y: 0 }, { x: 100, y: 93 }, 100, 100, null],
      ['exactly 8 rows stay', { x: 0, y: 0 }, { x: 100, y: 92 }, 100, 100, { axis: 'y', at: 0, size: 92 }],
    ];
    for (const [what, a, b, w, h, want] of cases) assert.deepEqual(cutFromDrag(a, b, w, h), want, what);
  });

  test('applying a cut collapses points and boxes, and shrinks or clears the crop', () => {
    const doc = newDocument(200, 100);
    doc.shapes = [
      { id: 1, type: 'arrow', color: '#000000', width: 2, a: { x: 5, y: 10 }, b: { x: 5, y: 80 } },
      rect(2, { x: 10, y: 30, w: 50, h: 20 }),     // inside the band: kept 1 high
      rect(3, { x: 10, y: 20, w: 50, h: 60 }),     // spans the band
      { id: 4, type: 'pen', color: '#000000', width: 2, points: [{ x: 1, y: 35 }, { x: 2, y: 90 }] },
    ];
    doc.crop = { x: 0, y: 0, w: 200, h: 100 };
    const cut = { axis: 'y', at: 25, size: 30 };
    const next = applyCut(doc, cut);
    assert.equal(next.height, 70);
    assert.equal(next.width, 200);
    assert.deepEqual(next.shapes[0].a, { x: 5, y: 10 });
    assert.deepEqual(next.shapes[0].b, { x: 5, y: 50 });
    assert.deepEqual(next.shapes[1].box, { x: 10, y: 25, w: 50, h: 1 });
    assert.deepEqual(next.shapes[2].box, { x: 10, y: 20, w: 50, h: 30 });
    assert.deepEqual(next.shapes[3].points, [{ x: 1, y: 25 }, { x: 2, y: 60 }]);
    assert.deepEqual(next.crop, { x: 0, y: 0, w: 200, h: 70 });
    assert.deepEqual(next.cuts, [cut]);
    assert.equal(doc.height, 100, 'the given document is not changed');

    // A crop lying inside the band collapses to nothing and is cleared.
    const inside = { ...newDocument(200, 100), crop: { x: 10, y: 30, w: 50, h: 10 } };
    assert.equal(applyCut(inside, cut).crop, null);
  });

  test('source segments skip every band, in the order the cuts were made', () => {
    const cases = [
      ['no cut', 100, [], [{ src: 0, len: 100 }]],
      ['one band', 100, [{ axis: 'y', at: 20, size: 10 }], [{ src: 0, len: 20 }, { src: 30, len: 70 }]],
      ['other axis ignored', 100, [{ axis: 'x', at: 20, size: 10 }], [{ src: 0, len: 100 }]],
      // The second cut is in the coordinates left by the first: rows 20..30 of the working image
      // are source rows 20 and 41..50.
      ['second band across the first join', 100,
        [{ axis: 'y', at: 20, size: 20 }, { axis: 'y', at: 19, size: 2 }],
        [{ src: 0, len: 19 }, { src: 41, len: 59 }]],
      ['band at the start', 50, [{ axis: 'y', at: 0, size: 5 }], [{ src: 5, len: 45 }]],
      ['band at the end', 50, [{ axis: 'y', at: 40, size: 10 }], [{ src: 0, len: 40 }]],
    ];
    for (const [what, extent, cuts, want] of cases) assert.deepEqual(segments(extent, cuts, 'y'), want, what);
  });

  test('boxes of the uncut image map through the cuts or vanish', () => {
    const cuts = [{ axis: 'y', at: 20, size: 10 }, { axis: 'x', at: 0, size: 5 }];
    const cases = [
      ['below the band moves up', { x: 10, y: 40, w: 20, h: 10 }, { x: 5, y: 30, w: 20, h: 10 }],
      ['across the band shrinks', { x: 10, y: 15, w: 20, h: 20 }, { x: 5, y: 15, w: 20, h: 10 }],
      ['inside the band vanishes', { x: 10, y: 21, w: 20, h: 8 }, null],
      ['one pixel left vanishes', { x: 10, y: 19, w: 20, h: 5 }, null],
      ['two pixels left survive', { x: 10, y: 18, w: 20, h: 5 }, { x: 5, y: 18, w: 20, h: 2 }],
    ];
    for (const [what, box, want] of cases) assert.deepEqual(mapBox(box, cuts), want, what);
  });
});

describe('geometry', () => {
  test('clipping to the image', () => {
    assert.deepEqual(clipRect({ x: -5, y: 5, w: 20, h: 200 }, 10, 100), { x: 0, y: 5, w: 10, h: 95 });
    assert.equal(clipRect({ x: 10, y: 0, w: 5, h: 5 }, 10, 100), null);
  });

  test('frame padding and radius follow the result size', () => {
    const cases = [
      // [frame, w, h, pad, radius]
      [{ pad: 1, rounded: true }, 1000, 500, 90, 10],
      [{ pad: 0, rounded: true }, 100, 100, 16, 6],          // padding never below 16, radius 6
      [{ pad: 2, rounded: false }, 5000, 300, 480, 0],       // never above 480
      [{ pad: 7, rounded: true }, 1000, 2000, 180, 20],      // an unknown index takes 0.09
      [{ pad: 1, rounded: true }, 4000, 4000, 360, 32],      // radius never above 32
    ];
    for (const [frame, w, h, pad, radius] of cases) {
      assert.deepEqual(frameGeometry(frame, w, h), { pad, radius, width: w + 2 * pad, height: h + 2 * pad },
        JSON.stringify([frame, w, h]));
    }
  });

  test('the torn outline is fixed by the size, and stays within its amplitude of the edge', () => {
    const bottom = tornOutline('bottom', 400, 300);
    assert.deepEqual(bottom.slice(0, 2), [{ x: 0, y: 0 }, { x: 400, y: 0 }]);
    assert.deepEqual(tornOutline('bottom', 400, 300), bottom);
    const amp = Math.max(4, Math.min(14, 300 * 0.015));  // 4.5
    const edge = bottom.slice(2);
    assert.equal(edge.length, Math.max(2, Math.round(400 / (1.7 * amp))) + 1);
    assert.deepEqual({ x: edge[0].x, last: edge.at(-1).x }, { x: 400, last: 0 });
    for (const [j, p] of edge.entries()) {
      assert.ok(p.y <= 300 && p.y >= 300 - amp, `point ${j} at ${p.y}`);
      // Odd points go deep, even points shallow (at most 0.35 of the amplitude).
      if (j % 2 === 0) assert.ok(p.y >= 300 - 0.35 * amp - 1e-9);
      else assert.ok(p.y <= 300 - 0.25 * amp + 1e-9);
    }
    const all = tornOutline('all', 400, 300);
    const k = (len) => Math.max(2, Math.round(len / (1.7 * amp))) + 1;
    assert.equal(all.length, 2 * k(400) + 2 * k(300));
    for (const p of all) assert.ok(p.x >= 0 && p.x <= 400 && p.y >= 0 && p.y <= 300);
  });

  test('output size: crop rounded, then canvas, then frame', () => {
    const doc = newDocument(800, 600);
    assert.equal(sizeText(outputSize(doc)), '800 × 600');
    doc.crop = { x: 10, y: 10, w: 199.6, h: 100.4 };
    assert.deepEqual(outputSize(doc), { w: 200, h: 100 });
    doc.expand = { top: 10, right: 20, bottom: 30, left: 40, color: '#FFFFFF' };
    assert.deepEqual(outputSize(doc), { w: 260, h: 140 });
    doc.frame = { bg: 0, pad: 0, rounded: true, shadow: true };
    assert.deepEqual(outputSize(doc), { w: 292, h: 172 });
    doc.expand = { top: 0, right: 0, bottom: 0, left: 0, color: '#000000' };
    assert.deepEqual(outputSize(doc), { w: 232, h: 132 });
  });

  test('new shape ids: one more than the largest', () => {
    const doc = newDocument(10, 10);
    assert.equal(nextShapeId(doc), 1);
    doc.shapes = [rect(7, { x: 0, y: 0, w: 1, h: 1 }), rect(3, { x: 0, y: 0, w: 1, h: 1 })];
    assert.equal(nextShapeId(doc), 8);
  });
});

describe('stored form', () => {
  const full = () => {
    const doc = newDocument(300, 200);
    doc.shapes = [
      rect(1, { x: 1, y: 2, w: 30, h: 40 }),
      { id: 2, type: 'text', color: '#FFFFFF', width: 2, at: { x: 5, y: 5 }, text: 'a\nb', size: 24,
        bg: true, tail: { x: 100, y: 100 } },
      { id: 3, type: 'stamp', color: '#000000', width: 2, at: { x: 50, y: 50 }, glyph: '\u2705', size: 64 },
      { id: 4, type: 'pixelate', color: '#000000', width: 2, box: { x: 0, y: 0, w: 40, h: 40 }, cell: 16 },
    ];
    doc.crop = { x: 10, y: 10, w: 100, h: 100 };
    doc.frame = { bg: 2, pad: 0, rounded: false, shadow: true };
    return applyCut(doc, { axis: 'x', at: 200, size: 20 });
  };

  test('keys in their order, optional ones left out, and the full source size', () => {
    const doc = newDocument(300, 200);
    assert.equal(serialise(doc), '{"v":1,"width":300,"height":200,"crop":null,"shapes":[],"frame":null}');
    doc.torn = 'all';
    doc.expand = { top: 0, right: 0, bottom: 0, left: 0, color: '#FFFFFF' };
    assert.equal(serialise(doc), '{"v":1,"width":300,"height":200,"crop":null,"shapes":[],"frame":null,"torn":"all"}');
    const cut = full();
    cut.expand = { top: 1, right: 2, bottom: 3, left: 4, color: 'transparent' };
    const text = serialise(cut);
    assert.deepEqual(Object.keys(JSON.parse(text)),
      ['v', 'width', 'height', 'crop', 'shapes', 'frame', 'cuts', 'expand']);
    assert.match(text, /^\{"v":1,"width":300,"height":200,/);
    assert.doesNotMatch(text, /\s(?![^"]*"[,}\]])/);  // no white space outside strings
  });

  test('round trip: a stored document reads back unchanged against its image', () => {
    const doc = full();
    doc.torn = 'bottom';
    doc.expand = { top: 8, right: 0, bottom: 8, left: 0, color: '#ffAA00' };
    const back = readDocument(serialise(doc), 300, 200);
    assert.deepEqual(back, doc);
    assert.equal(serialise(back), serialise(doc));
  });

  test('a document for another image size, or not a document, gives nothing', () => {
    const text = serialise(full());
    const cases = [
      ['one pixel wider', text, 301, 200], ['one pixel lower', text, 300, 199],
      ['not JSON', '{"v":1', 300, 200], ['a list', '[]', 300, 200], ['no text', null, 300, 200],
      ['version 2', text.replace('"v":1', '"v":2'), 300, 200],
      ['shapes not a list', '{"v":1,"width":300,"height":200,"shapes":{}}', 300, 200],
    ];
    for (const [what, t, w, h] of cases) assert.equal(readDocument(t, w, h), null, what);
  });

  test('stored cuts: the first failing entry ends the list', () => {
    const stored = (cuts) => JSON.stringify({ v: 1, width: 100, height: 100, crop: null, shapes: [], frame: null, cuts });
    const cases = [
      ['third invalid: two kept, later dropped',
        [{ axis: 'y', at: 0, size: 10 }, { axis: 'x', at: 5, size: 5 }, { axis: 'y', at: 0, size: 0 },
          { axis: 'y', at: 0, size: 5 }], 2, { w: 95, h: 90 }],
      ['8 rows must stay', [{ axis: 'y', at: 0, size: 92 }, { axis: 'y', at: 0, size: 1 }], 1, { w: 100, h: 8 }],
      ['band past the running extent', [{ axis: 'y', at: 50, size: 40 }, { axis: 'y', at: 50, size: 11 }], 1, { w: 100, h: 60 }],
      ['not an integer', [{ axis: 'x', at: 1.5, size: 2 }], 0, { w: 100, h: 100 }],
      ['unknown axis', [{ axis: 'z', at: 1, size: 2 }], 0, { w: 100, h: 100 }],
      ['at most 64 entries', Array.from({ length: 80 }, () => ({ axis: 'x', at: 0, size: 1 })), 64, { w: 36, h: 100 }],
    ];
    for (const [what, cuts, kept, size] of cases) {
      const doc = readDocument(stored(cuts), 100, 100);
      assert.equal(doc.cuts?.length ?? 0, kept, what);
      assert.deepEqual({ w: doc.width, h: doc.height }, size, what);
    }
  });

  test('crop, frame, torn edge, expand and watermark are each checked on their own', () => {
    const base = { v: 1, width: 100, height: 80, crop: null, shapes: [], frame: null };
    const read = (extra) => readDocument(JSON.stringify({ ...base, ...extra }), 100, 80);
    assert.deepEqual(read({ crop: { x: -10, y: 10, w: 50, h: 500 } }).crop, { x: 0, y: 10, w: 40, h: 70 });
    assert.equal(read({ crop: { x: 200, y: 0, w: 5, h: 5 } }).crop, null);
    assert.equal(read({ crop: { x: 0, y: 0, w: '5', h: 5 } }).crop, null);
    assert.deepEqual(read({ frame: { bg: 5, pad: 2, rounded: false, shadow: true } }).frame,
      { bg: 5, pad: 2, rounded: false, shadow: true });
    for (const frame of [{ bg: 6, pad: 0, rounded: true, shadow: true }, { bg: 0, pad: 1.5, rounded: true, shadow: true },
      { bg: 0, pad: 0, rounded: 1, shadow: true }]) assert.equal(read({ frame }).frame, null, JSON.stringify(frame));
    assert.equal(read({ torn: 'all' }).torn, 'all');
    assert.equal(read({ torn: 'top' }).torn, undefined);
    assert.equal(read({ expand: { top: 0, right: 0, bottom: 0, left: 0, color: '#FFFFFF' } }).expand, undefined);
    assert.equal(read({ expand: { top: 4097, right: 0, bottom: 0, left: 0, color: '#FFFFFF' } }).expand, undefined);
    assert.equal(read({ expand: { top: 4, right: 0, bottom: 0, left: 0, color: 'red' } }).expand, undefined);
    assert.deepEqual(read({ expand: { top: 4096, right: 0, bottom: 0, left: 0, color: 'transparent' } }).expand,
      { top: 4096, right: 0, bottom: 0, left: 0, color: 'transparent' });
    const mark = read({ watermark: { kind: 'text', text: 'hello', opacity: 5000 } }).watermark;
    assert.equal(mark.text, 'hello');
    assert.equal(mark.opacity, 100);
  });

  test('shape check: invalid shapes are dropped, the others stay in order', () => {
    const ok = [
      rect(1, { x: 0, y: 0, w: 10, h: 10 }),
      { id: 2, type: 'text', color: '#000000', width: 2, at: { x: 0, y: 0 }, text: 'x', size: 24 },
      { id: 3, type: 'stamp', color: '#000000', width: 2, at: { x: 0, y: 0 }, glyph: '\u{1F4AF}', size: 512 },
      { id: 4, type: 'magnify', color: '#000000', width: 2, box: { x: 0, y: 0, w: 10, h: 10 }, zoom: 8 },
    ];
    const bad = [
      ['text with a string tail', { id: 10, type: 'text', color: '#000000', width: 2, at: { x: 0, y: 0 }, text: 'x', size: 24, tail: 'here' }],
      ['stamp of size 600', { id: 11, type: 'stamp', color: '#000000', width: 2, at: { x: 0, y: 0 }, glyph: '\u2705', size: 600 }],
      ['stamp of another glyph', { id: 12, type: 'stamp', color: '#000000', width: 2, at: { x: 0, y: 0 }, glyph: 'A', size: 6 }],
      ['unknown type', { ...rect(13, { x: 0, y: 0, w: 1, h: 1 }), type: 'star' }],
      ['id not a number', rect('14', { x: 0, y: 0, w: 1, h: 1 })],
      ['colour not a string', rect(15, { x: 0, y: 0, w: 1, h: 1 }, { color: 7 })],
      ['pen without points', { id: 16, type: 'pen', color: '#000000', width: 2, points: [] }],
      ['arrow without b', { id: 17, type: 'arrow', color: '#000000', width: 2, a: { x: 0, y: 0 } }],
      ['magnify zoom 9', { ...ok[3], id: 18, zoom: 9 }],
      ['blur strength missing', { id: 19, type: 'blur', color: '#000000', width: 2, box: { x: 0, y: 0, w: 5, h: 5 } }],
    ];
    const text = JSON.stringify({ v: 1, width: 100, height: 100, crop: null,
      shapes: [ok[0], ...bad.map(([, s]) => s), ...ok.slice(1)], frame: null });
    const doc = readDocument(text, 100, 100);
    assert.deepEqual(doc.shapes.map((s) => s.id), [1, 2, 3, 4]);
    for (const [what, s] of bad) assert.equal(validShape(s, 100), false, what);
  });

  test('every number that sets the work is bounded', () => {
    const E = 100;
    const at = { x: 0, y: 0 };
    const cases = [
      // [what, shape, valid]
      ['mosaic cell 0 would never end', { type: 'pixelate', box: { x: 0, y: 0, w: 10, h: 10 }, cell: 0 }, false],
      ['mosaic cell 1', { type: 'pixelate', box: { x: 0, y: 0, w: 10, h: 10 }, cell: 1 }, true],
      ['mosaic cell above its limit', { type: 'pixelate', box: { x: 0, y: 0, w: 10, h: 10 }, cell: LIMITS.pixelCell[1] + 1 }, false],
      ['blur strength at its limit', { type: 'blur', box: { x: 0, y: 0, w: 10, h: 10 }, strength: LIMITS.blurStrength }, true],
      ['blur strength above', { type: 'blur', box: { x: 0, y: 0, w: 10, h: 10 }, strength: LIMITS.blurStrength + 1 }, false],
      ['negative blur', { type: 'blur', box: { x: 0, y: 0, w: 10, h: 10 }, strength: -1 }, false],
      ['huge text', { type: 'text', at, text: 'x', size: 1e6 }, false],
      ['text size 0', { type: 'text', at, text: 'x', size: 0 }, false],
      ['overlong text', { type: 'text', at, text: 'x'.repeat(LIMITS.textChars + 1), size: 12 }, false],
      ['huge step', { type: 'step', at, n: 1, size: 1e5 }, false],
      ['stroke width 1e9', { type: 'line', a: at, b: at, width: 1e9 }, false],
      ['coordinate far outside', { type: 'line', a: at, b: { x: 1e12, y: 0 } }, false],
      ['coordinate 5 E right', { type: 'line', a: at, b: { x: 5 * E, y: -4 * E } }, true],
      ['box 1e9 wide', { type: 'rect', box: { x: 0, y: 0, w: 1e9, h: 10 } }, false],
      ['too many points', { type: 'pen', points: Array.from({ length: LIMITS.pointsPerShape + 1 }, () => at) }, false],
      ['NaN in a point', { type: 'pen', points: [{ x: NaN, y: 0 }] }, false],
      ['id far out', { type: 'rect', box: { x: 0, y: 0, w: 1, h: 1 }, id: 1e300 }, false],
    ];
    for (const [what, shape, valid] of cases) {
      assert.equal(validShape({ id: 1, color: '#000000', width: 2, ...shape }, E), valid, what);
    }

    // Shape and point totals: the document keeps the first ones within the limits.
    const many = Array.from({ length: LIMITS.shapes + 5 }, (_, i) => rect(i + 1, { x: 0, y: 0, w: 1, h: 1 }));
    const pens = Array.from({ length: 6 }, (_, i) => ({ id: i + 1, type: 'pen', color: '#000000', width: 2,
      points: Array.from({ length: LIMITS.pointsPerShape }, () => at) }));
    const read = (shapes) => readDocument(JSON.stringify({ v: 1, width: E, height: E, crop: null, shapes, frame: null }), E, E);
    assert.equal(read(many).shapes.length, LIMITS.shapes);
    assert.equal(read(pens).shapes.length, LIMITS.points / LIMITS.pointsPerShape);
    assert.equal(readDocument(`"${'x'.repeat(LIMITS.textBytes + 1)}"`, E, E), null);
  });
});
