// The editor's editing rules without a browser: the undo history's 100 states, style presets
// read from storage slot by slot, the style a preset saves, pasting with its shift back inside
// and its offset retry, the shape clipboard's stored form, angle snapping, drag boxes, the
// too-small rule, hit tests, crop aspects, align and distribute.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { newDocument } from '../../web/editor/doc.js';
import {
  DEFAULT_PRESETS, UNDO_LIMIT, UndoHistory, alignShapes, aspectRect, clipboardShapes, clipboardText,
  distributeShapes, dragBox, hitTest, nearestWidth, pasteShapes, readPresets, snapAngle, styleToSave,
  tooSmall,
} from '../../web/editor/tools.js';

const rect = (id, x, y, w = 20, h = 10, extra = {}) => ({ id, type: 'rect', color: '#EF4444', width: 4,
  box: { x, y, w, h }, rounded: false, fill: false, ...extra });

describe('undo', () => {
  test('100 earlier states; a new change clears what was undone', () => {
    const undo = new UndoHistory();
    let doc = newDocument(10, 10);
    for (let i = 1; i <= UNDO_LIMIT + 5; i += 1) {
      undo.take(doc);
      doc = { ...doc, shapes: [...doc.shapes, rect(i, 0, 0)] };
    }
    let steps = 0;
    for (let back = undo.undo(doc); back; back = undo.undo(doc)) {
      doc = back;
      steps += 1;
    }
    assert.equal(steps, UNDO_LIMIT);
    assert.equal(doc.shapes.length, 5);
    doc = undo.redo(doc);
    assert.equal(doc.shapes.length, 6);
    undo.take(doc);
    assert.equal(undo.redo(doc), null, 'a change drops the redo list');
  });

  test('states are copies: changing the document later does not change them', () => {
    const undo = new UndoHistory();
    const doc = newDocument(10, 10);
    undo.take(doc);
    doc.shapes.push(rect(1, 0, 0));
    assert.deepEqual(undo.undo(doc).shapes, []);
  });
});

describe('presets', () => {
  test('each slot without a valid preset takes its default', () => {
    const good = { tool: 'callout', color: '#00ff00', width: 64, textSize: 8 };
    const cases = [
      ['nothing stored', null, DEFAULT_PRESETS],
      ['not JSON', '{', DEFAULT_PRESETS],
      ['not a list', '{"tool":"arrow"}', DEFAULT_PRESETS],
      ['one good, the rest broken', JSON.stringify([
        good, { ...good, tool: 'blur' }, { ...good, color: 'red' }, { ...good, width: 65 }, { ...good, textSize: 7 },
      ]), [good, ...DEFAULT_PRESETS.slice(1)]],
    ];
    for (const [what, text, want] of cases) assert.deepEqual(readPresets(text), want, what);
  });

  test('the style saved: the selected shape (a callout by its tail), else the tool', () => {
    const settings = { color: '#ef4444', width: 4, textSize: 24 };
    const callout = { id: 1, type: 'text', color: '#a855f7', width: 2, at: { x: 0, y: 0 }, text: 'x', size: 32,
      bg: true, tail: { x: 5, y: 5 } };
    assert.deepEqual(styleToSave(callout, 'select', settings), { tool: 'callout', color: '#A855F7', width: 2, textSize: 32 });
    assert.deepEqual(styleToSave(rect(2, 0, 0), 'select', settings), { tool: 'rect', color: '#EF4444', width: 4, textSize: 24 });
    assert.deepEqual(styleToSave(null, 'pen', settings), { tool: 'pen', color: '#EF4444', width: 4, textSize: 24 });
    assert.deepEqual([1, 3, 5, 6, 64].map(nearestWidth), [2, 2, 4, 4, 8]);
  });
});

describe('pasting shapes', () => {
  test('in place: offset 16 px per copy already there, new ids, bounded retry', () => {
    const doc = newDocument(1000, 1000);
    doc.shapes = [rect(4, 100, 100)];
    const first = pasteShapes(doc, [rect(4, 100, 100)]);
    assert.deepEqual(first.ids, [5]);
    assert.deepEqual(first.doc.shapes[1].box, { x: 116, y: 116, w: 20, h: 10 });
    const second = pasteShapes(first.doc, [rect(4, 100, 100)]);
    assert.equal(second.offset, 32);
    // A rectangle of another type on the same box does not count.
    const other = pasteShapes(doc, [{ ...rect(9, 100, 100), type: 'highlight' }]);
    assert.equal(other.offset, 0);
    // Every offset taken: the retry stops at 320 px.
    const full = newDocument(2000, 2000);
    full.shapes = Array.from({ length: 25 }, (_, i) => rect(i + 1, 100 + 16 * i, 100 + 16 * i));
    assert.equal(pasteShapes(full, [rect(1, 100, 100)]).offset, 320);
  });

  test('shapes leaving the image are shifted back inside; invalid ones are left out', () => {
    const doc = newDocument(200, 100);
    const pasted = pasteShapes(doc, [rect(1, 190, 95), { type: 'rect' }, rect(2, 150, 50)]);
    assert.deepEqual(pasted.doc.shapes.map((s) => s.box), [{ x: 180, y: 90, w: 20, h: 10 }, { x: 140, y: 45, w: 20, h: 10 }]);
    assert.deepEqual(pasteShapes(newDocument(10, 10), [rect(1, -30, -20)]).doc.shapes[0].box, { x: 0, y: 0, w: 20, h: 10 });
    assert.equal(pasteShapes(doc, [{ type: 'rect' }]), null);
    assert.equal(pasteShapes(doc, 'nonsense'), null);
  });

  test('the clipboard keeps at most 200 shapes and reads only its own form', () => {
    const many = Array.from({ length: 250 }, (_, i) => rect(i + 1, 0, 0));
    assert.equal(clipboardShapes(clipboardText(many)).length, 200);
    for (const text of [null, '', '[]', '{"v":2,"shapes":[]}', '{"v":1,"shapes":{}}']) {
      assert.deepEqual(clipboardShapes(text), [], String(text));
    }
  });
});

describe('pointer geometry', () => {
  test('Shift snaps the angle to multiples of 15 degrees and keeps the length', () => {
    for (const [dx, dy] of [[100, 7], [100, 40], [-30, 100], [-100, -1], [3, -100]]) {
      const b = snapAngle({ x: 10, y: 10 }, { x: 10 + dx, y: 10 + dy });
      const deg = Math.atan2(b.y - 10, b.x - 10) * 180 / Math.PI;
      assert.ok(Math.abs(deg - Math.round(deg / 15) * 15) < 1e-9, `${dx},${dy}: ${deg}`);
      assert.ok(Math.abs(Math.hypot(b.x - 10, b.y - 10) - Math.hypot(dx, dy)) < 1e-9);
    }
  });

  test('drag boxes, squares, and what is too small to keep', () => {
    assert.deepEqual(dragBox({ x: 50, y: 50 }, { x: 10, y: 30 }), { x: 10, y: 30, w: 40, h: 20 });
    assert.deepEqual(dragBox({ x: 50, y: 50 }, { x: 10, y: 30 }, true), { x: 10, y: 10, w: 40, h: 40 });
    const cases = [
      ['arrow of 3.9 px', { type: 'arrow', a: { x: 0, y: 0 }, b: { x: 3.9, y: 0 } }, true],
      ['line of 4 px', { type: 'line', a: { x: 0, y: 0 }, b: { x: 0, y: 4 } }, false],
      ['pen of one point', { type: 'pen', points: [{ x: 0, y: 0 }] }, true],
      ['marker of two points', { type: 'marker', points: [{ x: 0, y: 0 }, { x: 1, y: 0 }] }, false],
      ['box 2.9 wide', { type: 'blur', box: { x: 0, y: 0, w: 2.9, h: 50 } }, true],
      ['box 3 x 3', { type: 'rect', box: { x: 0, y: 0, w: 3, h: 3 } }, false],
    ];
    for (const [what, s, small] of cases) assert.equal(tooSmall(s), small, what);
  });

  test('hit tests: outline of an open rectangle, area of a filled one, topmost first', () => {
    const open = rect(1, 100, 100, 100, 100);
    const filled = rect(2, 300, 100, 100, 100, { fill: true });
    const line = { id: 3, type: 'line', color: '#000', width: 2, a: { x: 0, y: 0 }, b: { x: 50, y: 0 } };
    const shapes = [open, filled, line];
    const cases = [
      ['on the open outline', { x: 102, y: 150 }, 1],
      ['inside the open one', { x: 150, y: 150 }, null],
      ['inside the filled one', { x: 350, y: 150 }, 2],
      ['near the line', { x: 25, y: 5 }, 3],
      ['just beyond the tolerance', { x: 25, y: 5.5 }, null],
      ['beyond the line end', { x: 60, y: 0 }, null],
    ];
    for (const [what, p, id] of cases) assert.equal(hitTest(shapes, p, 4)?.id ?? null, id, what);
    assert.equal(hitTest([open, rect(9, 95, 95, 20, 20, { fill: true })], { x: 100, y: 100 }, 4).id, 9);
  });

  test('crop aspects: the largest centred rectangle in whole pixels', () => {
    assert.deepEqual(aspectRect({ x: 0, y: 0, w: 1920, h: 1080 }, 1, 1), { x: 420, y: 0, w: 1080, h: 1080 });
    assert.deepEqual(aspectRect({ x: 10, y: 10, w: 400, h: 400 }, 16, 9), { x: 10, y: 98, w: 400, h: 225 });
    assert.equal(aspectRect({ x: 0, y: 0, w: 100, h: 3 }, 1, 1), null);
  });

  test('align to a box and distribute with equal gaps', () => {
    const shapes = [rect(1, 0, 0, 10, 10), rect(2, 50, 20, 30, 10), rect(3, 200, 40, 10, 10), rect(4, 90, 5, 10, 10)];
    const right = alignShapes(shapes, { x: 0, y: 0, w: 300, h: 100 }, 'right');
    assert.deepEqual(right.map((s) => s.box.x + s.box.w), [300, 300, 300, 300]);
    const middle = alignShapes(shapes, { x: 0, y: 0, w: 300, h: 100 }, 'vcenter');
    assert.deepEqual(middle.map((s) => s.box.y + s.box.h / 2), [50, 50, 50, 50]);
    const spread = distributeShapes(shapes, true);
    // Ordered by left edge: 1 (0..10), 2 (50..80), 4 (90..100), 3 (200..210); the gaps are equal.
    const boxes = [1, 2, 4, 3].map((id) => spread.find((s) => s.id === id).box);
    const gaps = boxes.slice(1).map((b, i) => b.x - (boxes[i].x + boxes[i].w));
    assert.ok(gaps.every((g) => Math.abs(g - gaps[0]) < 1e-9), JSON.stringify(gaps));
    assert.deepEqual([boxes[0].x, boxes[3].x], [0, 200]);
    assert.deepEqual(distributeShapes(shapes.slice(0, 2), true), shapes.slice(0, 2));
  });
});
