// The history view's and the shared modules' rules without a browser: the paged fetch, chunks of
// 500 with real counts, day headings, export and report names, the word boxes; the comparison's
// changed areas on fixture pairs; the QR generator's memory, content, file names and its
// newest-only preview; the scanned-code card's host, hidden characters and link rules.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  bugReportName, captureLabel, chunks, collectionFileName, dayHeading, fetchPages, groupByDay,
  inChunks, wordBoxes,
} from '../../web/main/history.js';
import { diffImages, diffStatus, handleAfterKey, orderPair, shareText } from '../../web/main/modules/compare.js';
import { contentOf, newestOnly, readMemory, suggestedName } from '../../web/main/modules/qrgen.js';
import { hostSpan, maskedPassword, openableLink, vcardName, visibleParts } from '../../web/main/modules/qrscan.js';
import { formatFilters, imageOptions, isLossless, qualityKey } from '../../web/main/modules/formats.js';
import { progressText, sizeMb } from '../../web/main/modules/matting.js';
import { tr } from '../../web/core/i18n.js';

describe('history rules', () => {
  test('the paged fetch', async () => {
    const cases = [
      { name: '1,200 of 5,000', total: 5000, limit: 1200, pages: [[0, 500], [500, 500], [1000, 200]], got: 1200 },
      { name: '500 then an empty page', total: 500, limit: 620, pages: [[0, 500], [500, 120]], got: 500 },
      { name: 'short first page', total: 90, limit: 1200, pages: [[0, 500]], got: 90 },
      { name: 'exactly the limit', total: 5000, limit: 500, pages: [[0, 500]], got: 500 },
    ];
    for (const c of cases) {
      const calls = [];
      const list = async (q) => {
        calls.push([q.offset, q.limit]);
        const n = Math.max(0, Math.min(q.limit, c.total - q.offset));
        return { items: Array.from({ length: n }, (_, i) => ({ id: q.offset + i })), apps: [],
          collections: [], enabled: true };
      };
      const page = await fetchPages(list, { text: '' }, c.limit);
      assert.deepEqual(calls, c.pages, c.name);
      assert.equal(page.items.length, c.got, c.name);
      assert.deepEqual(page.items.slice(0, 3).map((i) => i.id), [0, 1, 2].slice(0, c.got), c.name);
    }
  });

  test('chunks of 500 and the counts the commands answer', async () => {
    const ids = Array.from({ length: 1201 }, (_, i) => i);
    assert.deepEqual(chunks(ids).map((p) => p.length), [500, 500, 201]);
    assert.deepEqual(chunks([]), []);
    const seen = [];
    const total = await inChunks(ids, async (part) => {
      seen.push(part.length);
      return part.length - 1;  // one of each chunk was there already
    });
    assert.deepEqual(seen, [500, 500, 201]);
    assert.equal(total, 1198);
  });

  test('day headings', () => {
    const now = new Date(2026, 0, 1, 10, 0);
    const cases = [
      ['2026-01-01', 'Today'], ['2025-12-31', 'Yesterday'],
      ['2026-01-01', 'Today'],
    ];
    for (const [day, want] of cases) assert.equal(dayHeading(day, tr, now), want, day);
    assert.match(dayHeading('2025-12-30', tr, now), /2025/);
    const later = new Date(2026, 5, 10);
    assert.doesNotMatch(dayHeading('2026-03-02', tr, later), /2026/);
    assert.match(dayHeading('2026-03-02', tr, later), /March/);
    assert.deepEqual(groupByDay([{ localTime: '2026-01-02 10:00:00' }, { localTime: '2026-01-02 09:00:00' },
      { localTime: '2026-01-01 23:59:59' }]).map((g) => [g.day, g.items.length]),
    [['2026-01-02', 2], ['2026-01-01', 1]]);
  });

  test('a capture without application or title is named by its kind, never "History"', () => {
    const time = '2026-12-16 14:05:09';
    const cases = [
      [{ source: 'region', localTime: time }, 'Region capture', 'Region capture · 2026-12-16 14:05'],
      [{ source: 'monitor', localTime: time }, 'Full-screen capture',
        'Full-screen capture · 2026-12-16 14:05'],
      [{ source: 'all', localTime: time }, 'All screens', 'All screens · 2026-12-16 14:05'],
      [{ source: 'phone', localTime: time }, 'Photo from phone', 'Photo from phone · 2026-12-16 14:05'],
      [{ source: 'unknown' }, 'Capture', 'Capture'],
      [{ source: 'window', title: 'Report.odt', localTime: time }, 'Report.odt', 'Report.odt'],
      [{ source: 'window', app: '/usr/bin/gedit', title: 'x', localTime: time }, 'Gedit', 'Gedit'],
    ];
    for (const [item, card, detail] of cases) {
      assert.equal(captureLabel(item, tr), card, JSON.stringify(item));
      assert.equal(captureLabel(item, tr, true), detail, JSON.stringify(item));
      assert.notEqual(captureLabel(item, tr, true), tr('history.title'));
    }
  });

  test('export and report names', () => {
    const cases = [
      ['a/b:c', 'pdf', 'a_b_c.pdf'], ['a/b:c', 'md', 'a_b_c_markdown.zip'],
      ['a/b:c', 'html', 'a_b_c_web.zip'], ['x<>|"?*y', 'pdf', 'x_y.pdf'], ['', 'pdf', 'collection.pdf'],
      ['n'.repeat(70), 'pdf', `${'n'.repeat(60)}.pdf`],
    ];
    for (const [name, format, want] of cases) assert.equal(collectionFileName(name, format), want);
    assert.equal(bugReportName(new Date(2026, 1, 3, 4, 5, 6)), 'bug-report_20260203_040506.zip');
  });

  test('words over the image in per cent of its size', () => {
    const lines = [{ text: 'a b', words: [{ text: 'a', x: 10, y: 20, w: 30, h: 40 },
      { text: 'b', x: 50, y: 20, w: 5, h: 40 }] }, { text: 'no boxes', words: [] }];
    const boxes = wordBoxes(lines, 240, 80);
    assert.equal(boxes.length, 1);
    assert.deepEqual(boxes[0].map((w) => [w.left, w.top, w.width, w.height]),
      [['4.167%', '25.000%', '12.500%', '50.000%'], ['20.833%', '25.000%', '2.083%', '50.000%']]);
    assert.deepEqual(wordBoxes(lines, 0, 80), []);
  });
});

function image(w, h, paint = () => [255, 255, 255]) {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) {
      const [r, g, b] = paint(x, y);
      data.set([r, g, b, 255], (y * w + x) * 4);
    }
  }
  return { width: w, height: h, data };
}

const block = (x0, y0, side, color) => (x, y) => (x >= x0 && x < x0 + side && y >= y0 && y < y0 + side
  ? color : [255, 255, 255]);

describe('compare', () => {
  test('changed areas of fixture pairs', () => {
    const white = image(160, 100);
    const cases = [
      { name: 'identical', after: image(160, 100), areas: [], changed: 0, status: 'The two captures are identical' },
      { name: 'a difference of 24 is no change', after: image(160, 100, () => [231, 231, 231]),
        areas: [], changed: 0 },
      { name: 'one pixel', after: image(160, 100, block(20, 20, 1, [0, 0, 0])),
        areas: [[16, 16, 16, 16, 1]], changed: 1, status: '<0.1% changed · 1 changed areas' },
      { name: 'two blocks apart, same size, reading order',
        after: image(160, 100, (x, y) => (block(16, 16, 32, [239, 68, 68])(x, y)[1] !== 255
          ? [239, 68, 68] : block(112, 48, 32, [239, 68, 68])(x, y))),
        areas: [[16, 16, 32, 32, 4], [112, 48, 32, 32, 4]], changed: 2048,
        status: '13% changed · 2 changed areas' },
      { name: 'diagonal cells join, the larger area first',
        after: image(160, 100, (x, y) => ((x < 16 && y < 16) || (x >= 16 && x < 32 && y >= 16 && y < 32)
          || (x >= 128 && y >= 80 && x < 136 && y < 84) ? [0, 0, 0] : [255, 255, 255])),
        areas: [[0, 0, 32, 32, 2], [128, 80, 16, 16, 1]], changed: 512 + 32 },
      { name: 'an area at the edge is clipped to the image',
        after: image(150, 100, block(148, 98, 2, [0, 0, 0])), before: image(150, 100),
        areas: [[144, 96, 6, 4, 1]], changed: 4, status: '<0.1% changed · 1 changed areas' },
    ];
    for (const c of cases) {
      const d = diffImages(c.before ?? white, c.after);
      assert.deepEqual(d.areas.map((a) => [a.x, a.y, a.w, a.h, a.cells]), c.areas, c.name);
      assert.equal(d.changed, c.changed, c.name);
      if (c.status) assert.equal(diffStatus(d, tr), c.status, c.name);
    }
  });

  test('different sizes compare the shared top-left area only', () => {
    const small = image(100, 50);
    const big = image(200, 140, (x, y) => (x >= 100 || y >= 50 ? [0, 0, 0] : [255, 255, 255]));
    const d = diffImages(small, big);
    assert.equal(d.changed, 0);
    assert.deepEqual([d.width, d.height, d.total], [100, 50, 5000]);
  });

  test('share text, order and the slider keys', () => {
    assert.deepEqual([[0, 100], [9, 10000], [1, 1000], [99, 1000], [101, 1000], [1000, 1000]]
      .map(([n, t]) => shareText(n, t)), ['<0.1', '<0.1', '0.1', '9.9', '10', '100']);
    const a = { id: 2, createdMs: 5 };
    const b = { id: 1, createdMs: 5 };
    const c = { id: 3, createdMs: 4 };
    assert.deepEqual(orderPair(a, b).map((i) => i.id), [1, 2]);
    assert.deepEqual(orderPair(a, c).map((i) => i.id), [3, 2]);
    assert.deepEqual([['ArrowLeft', false, 50], ['ArrowRight', true, 50], ['ArrowLeft', true, 10],
      ['ArrowRight', false, 98], ['Home', false, 40]].map(([k, s, p]) => handleAfterKey(p, k, s)),
    [45, 70, 0, 100, 40]);
  });
});

describe('QR generator', () => {
  test('the memory keeps only allowed values', () => {
    const cases = [
      [null, { type: 'url', style: { ecc: 'M', size: 1024, margin: 4, fg: '#000000', bg: '#ffffff' } }],
      [{ type: 'wifi', style: { ecc: 'H', size: 256, margin: 0, fg: '#12AB34', bg: 'transparent' } },
        { type: 'wifi', style: { ecc: 'H', size: 256, margin: 0, fg: '#12AB34', bg: 'transparent' } }],
      [{ type: 'sms', style: { ecc: 'X', size: 300, margin: 3, fg: 'red', bg: '#fff' } },
        { type: 'url', style: { ecc: 'M', size: 1024, margin: 4, fg: '#000000', bg: '#ffffff' } }],
      [{ type: 'text', style: { fg: 'transparent' } },
        { type: 'text', style: { ecc: 'M', size: 1024, margin: 4, fg: '#000000', bg: '#ffffff' } }],
    ];
    for (const [stored, want] of cases) assert.deepEqual(readMemory(stored), want, JSON.stringify(stored));
  });

  test('the content sent for each kind', () => {
    assert.deepEqual(contentOf('wifi', { ssid: 'Home', auth: 'nopass', password: 'left over' }),
      { type: 'wifi', ssid: 'Home', auth: 'nopass', hidden: false });
    assert.deepEqual(contentOf('wifi', { ssid: 'Home', auth: 'wpa', password: 'pw', hidden: true }),
      { type: 'wifi', ssid: 'Home', auth: 'wpa', hidden: true, password: 'pw' });
    assert.deepEqual(contentOf('contact', { firstName: 'Ann', phone: ' 123 ', email: '' }),
      { type: 'contact', firstName: 'Ann', lastName: '', fullName: '', org: '', title: '',
        phones: ['123'], emails: [], urls: [], address: '', note: '' });
    assert.deepEqual(contentOf('phone', { number: '+1' }), { type: 'phone', number: '+1' });
  });

  test('suggested file names', () => {
    const cases = [
      ['url', { url: 'https://user@example.com:8080/a/b?q=1#x' }, 'QR_example.com'],
      ['url', { url: 'https://example.com/path?query' }, 'QR_example.com'],
      ['wifi', { ssid: 'Café / Net' }, 'QR_Café Net'],
      ['contact', { firstName: 'Ann', lastName: 'Lee', org: 'Acme' }, 'QR_Ann Lee'],
      ['contact', { org: 'Acme' }, 'QR_Acme'],
      ['email', { to: 'ann@example.com' }, 'QR_ann'],
      ['text', { text: 'first line...\nsecond' }, 'QR_first line'],
      ['text', { text: `${'x'.repeat(45)}` }, `QR_${'x'.repeat(40)}`],
      ['text', { text: '  ' }, 'QR'],
      ['phone', { number: '+1 555' }, 'QR_+1 555'],
    ];
    for (const [type, fields, want] of cases) assert.equal(suggestedName(type, fields), want, want);
  });

  test('a burst of edits previews once; only the newest answer counts', async () => {
    const timers = [];
    const fake = { setTimeout: (fn) => { timers.push(fn); return timers.length; },
      clearTimeout: (id) => { if (id) timers[id - 1] = null; } };
    const answers = [];
    const pending = [];
    let runs = 0;
    const p = newestOnly(() => { runs += 1; return new Promise((r) => { pending.push(r); }); },
      (a) => answers.push(a.value), 90, fake);
    for (let i = 0; i < 5; i += 1) p.schedule();
    const live = timers.filter(Boolean);
    assert.equal(live.length, 1);
    live[0]();
    p.schedule();
    timers.filter(Boolean).at(-1)();
    assert.equal(runs, 2);
    pending[1]('newest');
    pending[0]('stale');
    await new Promise((r) => { setImmediate(r); });
    assert.deepEqual(answers, ['newest']);
  });
});

describe('scanned codes and formats', () => {
  test('the host after the user information, hidden characters shown, http and https only', () => {
    assert.deepEqual(hostSpan('https://example.com@EXAMPLE.com/x', 'example.com'), { start: 20, end: 31 });
    assert.deepEqual(hostSpan('http://a.b/example', 'a.b'), { start: 7, end: 10 });
    assert.equal(hostSpan('https://x.y/', ''), null);
    assert.deepEqual(visibleParts('a\u202Eb\u200B'), ['a', { cf: 'U+202E' }, 'b', { cf: 'U+200B' }]);
    assert.deepEqual([['https://a.b', true], ['http://a.b', true], ['javascript:alert(1)', false],
      ['ftp://a.b', false], ['file:///etc/passwd', false], ['not a link', false]]
      .map(([u]) => openableLink(u)), [true, true, false, false, false, false]);
    assert.deepEqual([0, 3, 8, 10, 30].map((n) => maskedPassword('p'.repeat(n)).length),
      [8, 8, 8, 10, 12]);
    assert.equal(vcardName({ firstName: 'A/n?n', lastName: 'Lee' }), 'Ann Lee.vcf');
    assert.equal(vcardName({}), 'contact.vcf');
  });

  test('image formats', () => {
    assert.equal(imageOptions({ output: { image: { format: 'webp', webpLossless: false } } }).webpQuality, 90);
    assert.equal(imageOptions({ output: { image: { format: 'gif' } } }).format, 'png');
    assert.deepEqual([['png', true], ['jpeg', false], ['bmp', true], ['tiff', true], ['avif', false]]
      .map(([f]) => isLossless({ format: f })), [true, false, true, true, false]);
    assert.equal(isLossless({ format: 'webp', webpLossless: false }), false);
    assert.deepEqual(['jpeg', 'avif', 'png'].map((f) => qualityKey({ format: f })),
      ['jpegQuality', 'avifQuality', null]);
    assert.equal(qualityKey({ format: 'webp', webpLossless: false }), 'webpQuality');
    assert.equal(qualityKey({ format: 'webp', webpLossless: true }), null);
    assert.deepEqual(formatFilters('jpeg').map((f) => f.name), ['JPEG', 'PNG', 'WebP', 'AVIF', 'BMP', 'TIFF']);
    assert.deepEqual(formatFilters('tiff')[0], { name: 'TIFF', extensions: ['tif', 'tiff'] });
  });

  test('background removal texts', () => {
    assert.deepEqual([0, 400_000, 29_600_000].map(sizeMb), [1, 1, 30]);
    assert.equal(progressText({ done: 12_345_678, total: 29_000_000 }), '42% · 12.3 / 29.0 MB');
    assert.equal(progressText({}), '0% · 0.0 / 0.0 MB');
  });
});
