// The viewer page's rules without a browser: fitting (never enlarging), zooming about a point
// within the limits, rotation refits, the size text, the keys and the newest-answer rule.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  MAX_SCALE, MIN_SCALE, actionEnabled, firstImage, fitView, initialView, isImageName, keyAction,
  latest, rotateView, sizeText, thenOf, thumbSize, wheelFactor, zoomView,
} from '../../web/viewer/logic.js';

const STAGE = { width: 1000, height: 800 };

test('fitting never enlarges and follows the rotation', () => {
  const cases = [
    { image: { width: 100, height: 50 }, rot: 0, want: 1 },
    { image: { width: 4000, height: 2000 }, rot: 0, want: 0.25 },
    { image: { width: 4000, height: 2000 }, rot: 90, want: 0.2 },
    { image: { width: 4000, height: 2000 }, rot: 270, want: 0.2 },
    { image: { width: 0, height: 50 }, rot: 0, want: 1 },
    { image: { width: 1_000_000, height: 10 }, rot: 0, want: MIN_SCALE },
  ];
  for (const c of cases) {
    const view = fitView({ ...initialView(), rot: c.rot, x: 5, y: 7, fit: false }, c.image, STAGE);
    assert.equal(view.scale, c.want, JSON.stringify(c));
    assert.deepEqual([view.x, view.y, view.fit], [0, 0, true]);
  }
  const turned = rotateView(fitView(initialView(), { width: 4000, height: 2000 }, STAGE),
    { width: 4000, height: 2000 }, STAGE);
  assert.equal(turned.rot, 90);
  assert.equal(turned.scale, 0.2);
  // Without fit the rotation keeps the scale.
  const kept = rotateView({ ...initialView(), scale: 2, fit: false }, { width: 10, height: 10 }, STAGE);
  assert.deepEqual([kept.rot, kept.scale], [90, 2]);
  assert.equal(rotateView({ ...kept, rot: 270 }, { width: 10, height: 10 }, STAGE).rot, 0);
});

test('zooming keeps the point under the pointer and stays within the limits', () => {
  const start = { ...initialView(), scale: 1, x: 0, y: 0 };
  const zoomed = zoomView(start, 2, STAGE, { x: 700, y: 400 });
  // The stage point 200 px right of the centre stays over the same image point.
  assert.deepEqual([zoomed.scale, zoomed.x, zoomed.y, zoomed.fit], [2, -200, 0, false]);
  const back = zoomView(zoomed, 0.5, STAGE, { x: 700, y: 400 });
  assert.deepEqual([back.scale, back.x, back.y], [1, 0, 0]);
  assert.equal(zoomView({ ...start, scale: MAX_SCALE }, 1.25, STAGE).scale, MAX_SCALE);
  assert.equal(zoomView({ ...start, scale: MIN_SCALE }, wheelFactor(500), STAGE).scale, MIN_SCALE);
  assert.ok(wheelFactor(-100) > 1 && wheelFactor(100) < 1);
  // About the centre when no point is given.
  const centred = zoomView({ ...start, x: 10, y: -10 }, 2, STAGE);
  assert.deepEqual([centred.x, centred.y], [20, -20]);
});

test('size texts, thumbnails, names and the address action', () => {
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1048575, '1024 KB'],
    [1048576, '1.0 MB'], [5 * 1048576 + 524288, '5.5 MB']];
  for (const [bytes, want] of sizes) assert.equal(sizeText(bytes), want);
  assert.deepEqual(thumbSize(4000, 2000), { width: 200, height: 100 });
  assert.deepEqual(thumbSize(100, 50), { width: 100, height: 50 });
  assert.deepEqual(thumbSize(10000, 1), { width: 200, height: 1 });
  for (const [name, want] of [['a.PNG', true], ['/x/y.jfif', true], ['notes.txt', false],
    ['.png', true], ['noext', false], ['C:\\x\\a.avif', true], ['a.png.txt', false]]) {
    assert.equal(isImageName(name), want, name);
  }
  assert.equal(firstImage(['/a/notes.txt', '/a/b.webp', '/a/c.png']), '/a/b.webp');
  assert.equal(firstImage(['/a/notes.txt']), null);
  assert.equal(thenOf('?then=edit'), 'edit');
  assert.equal(thenOf('?then=print'), null);
  assert.equal(thenOf(''), null);
});

test('keys and which of them act', () => {
  const k = (key, mods = {}) => keyAction({ key, ctrlKey: false, metaKey: false, altKey: false, ...mods });
  const table = [
    ['ArrowLeft', 'prev'], ['PageUp', 'prev'], ['Backspace', 'prev'], ['ArrowRight', 'next'],
    ['PageDown', 'next'], [' ', 'next'], ['+', 'zoomIn'], ['=', 'zoomIn'], ['-', 'zoomOut'],
    ['0', 'fit'], ['1', 'actual'], ['r', 'rotate'], ['R', 'rotate'], ['p', 'pin'],
    ['Delete', 'delete'], ['F11', 'fullscreen'], ['f', 'fullscreen'], ['Escape', 'escape'],
    ['x', null],
  ];
  for (const [key, want] of table) assert.equal(k(key), want, key);
  assert.equal(k('c', { ctrlKey: true }), 'copy');
  assert.equal(k('E', { metaKey: true }), 'edit');
  assert.equal(k('o', { ctrlKey: true }), 'open');
  assert.equal(k('p', { ctrlKey: true }), 'print');
  assert.equal(k('ArrowLeft', { altKey: true }), null);
  assert.equal(keyAction({ key: ' ' }, true), null, 'Space stays with a focused button');
  assert.equal(actionEnabled('next', { count: 1, hasImage: true }), false);
  assert.equal(actionEnabled('prev', { count: 2, hasImage: false }), true);
  assert.equal(actionEnabled('zoomIn', { count: 3, hasImage: true, error: 'viewer.notFound' }), false);
  assert.equal(actionEnabled('open', {}), true);
});

test('only the newest request is taken', () => {
  const moves = latest();
  const first = moves.next();
  const second = moves.next();
  assert.equal(moves.current(first), false);
  assert.equal(moves.current(second), true);
});
