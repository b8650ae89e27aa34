// Settings sections and feature modules without a browser: colour parsing and formats, contrast,
// the saved-colour rules, the watermark description operations and preview layer bytes, the hotkey
// recorder's combinations, the workflow editor's limits, backup names, image-format values and
// the settings store handlers of the plain controls.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  MAX_SAVED, addSaved, contrastRatio, formatColor, normalizeSaved, paletteCss, parseColor, passes,
  ratioText, textOn,
} from '../../web/main/modules/colors.js';
import {
  DEFAULT_SPEC, cleanText, displayName, editSpec, isEmptySpec, newPresetId, normalizeOptions,
  normalizeSpec, parseLayer,
} from '../../web/core/watermark.js';
import {
  MAX_STEPS, MAX_WORKFLOWS, addStep, addWorkflow, moveItem, needsText, newStep, newWorkflowId,
  stepText, templates,
} from '../../web/main/modules/workflows.js';
import { exportFileName, markerAt } from '../../web/main/modules/steps.js';
import { keyCaps, recorderStep, statusText } from '../../web/main/settings/hotkeys.js';
import { backupLabel, exchangeErrorText, groupChanges, parseBackupName, settingLabel, valueText }
  from '../../web/main/settings/backup.js';
import { clampSide, estimateText, imageOptions, isLossless, offeredFormats }
  from '../../web/main/settings/output.js';
import { cleanOptions, overlayOptions } from '../../web/main/settings/capture.js';
import { duplicatePreset, savePreset } from '../../web/main/settings/watermark.js';
import { controls, getPath, setPath, splitList } from '../../web/main/settings/ui.js';
import { mattingLine } from '../../web/main/settings/privacy.js';
import { tr } from '../../web/core/i18n.js';

describe('colours', () => {
  test('parsing: hex forms, functional forms, prefixes and refusals', () => {
    const blue = { r: 59, g: 130, b: 246 };
    const cases = [
      ['#3B82F6', blue], ['3b82f6', blue], ['0x3B82F6', blue], ['#38f', { r: 51, g: 136, b: 255 }],
      ['rgb(59, 130, 246)', blue], ['rgb(59 130 246 / 50%)', blue], ['RGBA(59,130,246,0.5)', blue],
      ['rgb(59.4, 129.6, 2.46e2)', blue], ['color: #3B82F6;', blue], ['--brand: rgb(59,130,246);', blue],
      ['hsl(217, 91%, 60%)', { r: 60, g: 131, b: 246 }], ['hsl(0 0% 100%)', { r: 255, g: 255, b: 255 }],
      ['hsla(120deg, 100%, 25%, 1)', { r: 0, g: 128, b: 0 }],
      ['#3B82F', null], ['rgb(300, 0, 0)', null], ['hsl(10, 120%, 50%)', null], ['blue', null],
      ['rgb(1, 2)', null], ['', null], ['background: #fff', null],
    ];
    for (const [text, expected] of cases) assert.deepEqual(parseColor(text), expected, text);
  });

  test('formats of one colour', () => {
    const c = parseColor('#3b82f6');
    assert.deepEqual(['hex', 'hexBare', 'rgb', 'hsl', 'css'].map((f) => formatColor(c, f)),
      ['#3B82F6', '3B82F6', 'rgb(59, 130, 246)', 'hsl(217, 91%, 60%)', '--color: #3B82F6;']);
    // A hue that rounds to 360 is written as 0.
    assert.equal(formatColor({ r: 255, g: 0, b: 1 }, 'hsl'), 'hsl(0, 100%, 50%)');
  });

  test('saved list: hex, no duplicates, invalid dropped, newest first, at most 20', () => {
    assert.deepEqual(normalizeSaved(['#fff', 'nope', '#FFFFFF', 'rgb(0,0,0)']), ['#FFFFFF', '#000000']);
    let list = [];
    for (let i = 0; i < MAX_SAVED; i += 1) list = addSaved(list, `#0000${i.toString(16).padStart(2, '0')}`);
    assert.equal(list.length, 20);
    assert.equal(list[19], '#000000');
    list = addSaved(list, '#ABCDEF');
    assert.equal(list.length, 20);
    assert.equal(list[0], '#ABCDEF');
    assert.ok(!list.includes('#000000'), 'the 21st colour pushes the oldest out');
    assert.deepEqual(addSaved(['#111111', '#222222'], '#222222'), ['#222222', '#111111']);
    assert.equal(paletteCss(['#111111', '#ABCDEF']),
      ':root {\n  --color-1: #111111;\n  --color-2: #ABCDEF;\n}');
  });

  test('contrast ratio, its text and the pass marks', () => {
    const white = parseColor('#FFFFFF');
    const grey = parseColor('#767676');
    const ratio = contrastRatio(grey, white);
    assert.equal(ratioText(ratio), '4.54:1');
    assert.deepEqual(passes(ratio), { normalAA: true, normalAAA: false, largeAA: true,
      largeAAA: true, uiComponents: true });
    assert.equal(ratioText(contrastRatio(parseColor('#000'), white)), '21.00:1');
    assert.equal(ratioText(contrastRatio(white, white)), '1.00:1');
    assert.equal(textOn(parseColor('#FFFF00')), '#000000');
    assert.equal(textOn(parseColor('#1E1E1E')), '#FFFFFF');
  });
});

describe('watermark specs', () => {
  test('normalising a spec and the options', () => {
    assert.deepEqual(normalizeSpec({}), { ...DEFAULT_SPEC });
    const spec = normalizeSpec({ kind: 'image', text: 'a\r\nb\u0007', font: 'comic', bold: 'yes',
      fontSize: 4000, color: '#abcdef', image: 'logo-ABC.png', opacity: -5, angle: 500, gap: 20.6 });
    assert.equal(spec.kind, 'image');
    assert.equal(spec.text, 'a\nb');
    assert.equal(spec.font, 'sans');
    assert.equal(spec.bold, true);
    assert.equal(spec.fontSize, 512);
    assert.equal(spec.color, '#ABCDEF');
    assert.equal(spec.image, '', 'a logo name the program did not make is dropped');
    assert.equal(spec.opacity, 0);
    assert.equal(spec.angle, 90);
    assert.equal(spec.gap, 21);
    assert.equal(normalizeSpec({ image: 'logo-0123abcd.png' }).image, 'logo-0123abcd.png');
    assert.equal(cleanText('1\n2\n3\n4\n5'), '1\n2\n3\n4');
    assert.equal([...cleanText('x'.repeat(300))].length, 200);

    const presets = Array.from({ length: 25 }, (_, i) => ({ id: `p${i}`, name: 'n', spec: {} }));
    const o = normalizeOptions({ presets: [{ id: '', spec: {} }, ...presets], autoPreset: 'gone',
      onSave: 'true', onCopy: true });
    assert.equal(o.presets.length, 20);
    assert.equal(o.presets[0].id, 'p0');
    assert.equal(o.autoPreset, '');
    assert.equal(o.onSave, false);
    assert.equal(o.onCopy, true);
  });

  test('new ids, names and the empty spec', () => {
    assert.equal(newPresetId([]), 'wm-1');
    assert.equal(newPresetId([{ id: 'wm-2' }, { id: 'wm-3' }]), 'wm-4');
    assert.equal(newPresetId([{ id: 'wm-3' }, { id: 'x' }, { id: 'wm-4' }]), 'wm-5');
    assert.equal(displayName({ kind: 'image' }, tr), 'Logo');
    assert.equal(displayName({ kind: 'text', text: '  ' }, tr), 'Watermark');
    assert.equal(displayName({ kind: 'text', text: 'x'.repeat(28) }, tr), 'x'.repeat(28));
    assert.equal(displayName({ kind: 'text', text: `${'y'.repeat(29)}\nsecond` }, tr), `${'y'.repeat(27)}…`);
    const cases = [
      [{ ...DEFAULT_SPEC, text: 'hi' }, false], [{ ...DEFAULT_SPEC, text: ' ' }, true],
      [{ ...DEFAULT_SPEC, text: 'hi', opacity: 0 }, true], [{ ...DEFAULT_SPEC, kind: 'image' }, true],
      [{ ...DEFAULT_SPEC, kind: 'image', image: 'logo-12345678.png' }, false],
    ];
    for (const [spec, empty] of cases) assert.equal(isEmptySpec(spec), empty, JSON.stringify(spec));
  });

  test('editing one value: allowed values, clamped sliders, unknown values ignored', () => {
    const base = { ...DEFAULT_SPEC, text: 'x' };
    assert.equal(editSpec(base, 'fontSize', 999).fontSize, 200);
    assert.equal(editSpec(base, 'opacity', 1).opacity, 5);
    assert.equal(editSpec(base, 'angle', -44.6).angle, -45);
    assert.equal(editSpec(base, 'color', '#a855f7').color, '#A855F7');
    assert.equal(editSpec(base, 'position', 'tile').position, 'tile');
    assert.equal(editSpec(base, 'bold', false).bold, false);
    assert.equal(editSpec(base, 'shadow').shadow, false);
    for (const [field, value] of [['color', 'red'], ['position', 'middle'], ['font', 'comic'],
      ['kind', 'video'], ['fontSize', 'abc'], ['nonsense', 3]]) {
      assert.equal(editSpec(base, field, value), base, `${field}=${value}`);
    }
  });

  test('preview layer bytes', () => {
    const layer = (x, y, w, h, extra = 0) => {
      const bytes = new Uint8Array(16 + w * h * 4 + extra);
      const view = new DataView(bytes.buffer);
      [x, y, w, h].forEach((v, i) => view.setUint32(i * 4, v, true));
      bytes.fill(7, 16);
      return bytes;
    };
    const ok = parseLayer(layer(10, 20, 2, 3));
    assert.deepEqual([ok.x, ok.y, ok.w, ok.h, ok.pixels.length, ok.pixels[0]], [10, 20, 2, 3, 24, 7]);
    assert.equal(parseLayer(layer(0, 0, 0, 3)), null);
    assert.equal(parseLayer(layer(0, 0, 2, 2, 1)), null);
    assert.equal(parseLayer(new Uint8Array(15)), null);
    assert.equal(parseLayer(null), null);
    // A huge claimed size with few bytes is no layer (no allocation follows the header).
    assert.equal(parseLayer(layer(0, 0, 1, 1).fill(255, 8, 16)), null);
  });

  test('saving, duplicating presets and the automatic preset', () => {
    const spec = { ...DEFAULT_SPEC, text: 'Brand' };
    let o = savePreset({}, { id: null, name: '  Mine  ', spec });
    assert.equal(o.presets[0].id, 'wm-1');
    assert.equal(o.presets[0].name, 'Mine');
    assert.equal(o.autoPreset, 'wm-1');
    o = savePreset(o, { id: 'wm-1', name: 'x'.repeat(80), spec: { ...spec, opacity: 40 } });
    assert.equal(o.presets.length, 1);
    assert.equal(o.presets[0].name.length, 60);
    assert.equal(o.presets[0].spec.opacity, 40);
    const full = { presets: Array.from({ length: 20 }, (_, i) => ({ id: `wm-${i + 1}`, name: '', spec })) };
    assert.equal(savePreset(full, { id: null, name: 'one more', spec }), null);
    const copy = duplicatePreset(o.presets, { ...o.presets[0], name: 'Brand' });
    assert.equal(copy.name, 'Brand (copy)');
    assert.equal(copy.id, 'wm-2');
  });
});

describe('hotkey recorder', () => {
  const key = (code, mods = {}, type = 'keydown', k = '') => ({
    type, code, key: k, ctrlKey: !!mods.ctrl, altKey: !!mods.alt, shiftKey: !!mods.shift,
    metaKey: !!mods.win,
  });
  test('combinations, refusals, unbinding and cancelling', () => {
    const cases = [
      [key('KeyA'), 'refuse', 'A'],
      [key('KeyA', { shift: true }), 'refuse', 'Shift+A'],
      [key('KeyA', { ctrl: true }), 'bind', 'Ctrl+A'],
      [key('Digit5', { win: true, shift: true }), 'bind', 'Shift+Win+5'],
      [key('Digit1', { alt: true, ctrl: true, shift: true }), 'bind', 'Ctrl+Alt+Shift+1'],
      [key('Space'), 'refuse', 'Space'],
      [key('Comma', { shift: true }), 'refuse', 'Shift+Comma'],
      [key('Enter'), 'refuse', 'Enter'],
      [key('Tab', { shift: true }), 'bind', 'Shift+Tab'],
      [key('F13'), 'bind', 'F13'],
      [key('F24', { ctrl: true }), 'bind', 'Ctrl+F24'],
      [key('Numpad7', { ctrl: true }), 'bind', 'Ctrl+Numpad7'],
      [key('ArrowUp', { ctrl: true, alt: true }), 'bind', 'Ctrl+Alt+Up'],
      [key('Delete', { ctrl: true, alt: true }), 'bind', 'Ctrl+Alt+Delete'],
      [key('PrintScreen', {}, 'keyup'), 'bind', 'PrintScreen'],
      [key('PrintScreen', { ctrl: true }, 'keyup'), 'bind', 'Ctrl+PrintScreen'],
      [key('KeyA', { ctrl: true }, 'keyup'), 'ignore', undefined],
      [key('ShiftLeft', { shift: true }), 'ignore', undefined],
      [key('ControlRight', { ctrl: true }), 'ignore', undefined],
      [key('IntlBackslash', { ctrl: true }), 'ignore', undefined],
      [key('Backspace'), 'unbind', undefined],
      [key('Delete'), 'unbind', undefined],
      [key('Escape', {}, 'keydown', 'Escape'), 'cancel', undefined],
      [key('Escape', { ctrl: true }, 'keydown', 'Escape'), 'ignore', undefined],
    ];
    for (const [event, kind, combination] of cases) {
      const step = recorderStep(event);
      assert.equal(step.kind, kind, `${event.code} ${JSON.stringify(event)}`);
      assert.equal(step.combination, combination, event.code);
    }
  });

  test('key caps and state texts', () => {
    // The desktop's key names; the stored spelling is only read.
    assert.deepEqual(keyCaps('Ctrl+Shift+PrintScreen'), ['Ctrl', 'Shift', 'Print']);
    assert.deepEqual(keyCaps('Shift+Win+T'), ['Shift', 'Super', 'T']);
    assert.deepEqual(keyCaps('Alt+PageUp'), ['Alt', 'Page Up']);
    assert.deepEqual(keyCaps('Ctrl+Left'), ['Ctrl', '←']);
    assert.deepEqual(keyCaps('ctrl+prtsc'), ['Ctrl', 'Print']);
    assert.deepEqual(keyCaps(null), []);
    assert.equal(statusText({ state: 'invalid', detail: 'duplicate' }), 'Used twice');
    assert.equal(statusText({ state: 'failed', detail: 'code 5' }), 'Failed (code 5)');
    assert.equal(statusText({ state: 'inUse' }), 'Hotkey already in use');
  });
});

describe('workflow editor', () => {
  test('ids, templates and the two limits', () => {
    assert.equal(newWorkflowId([]), 'wf-1');
    assert.equal(newWorkflowId([{ id: 'wf-2' }, { id: 'wf-1' }]), 'wf-3');
    const [bug, error, text] = templates(tr);
    assert.deepEqual(bug.steps.map((s) => s.kind), ['redact', 'resize', 'ocr', 'tag', 'save', 'copyPath']);
    assert.equal(error.when.textContains, 'error');
    assert.deepEqual(text.steps, [{ kind: 'ocr' }, { kind: 'copyText' }]);
    let list = [];
    for (let i = 0; i < MAX_WORKFLOWS; i += 1) list = addWorkflow(list, i % 2 ? bug : null, tr);
    assert.equal(list.length, 20);
    assert.equal(list[0].name, 'New workflow');
    assert.equal(list[0].enabled, true);
    assert.deepEqual(list[0].when, { app: '', titleContains: '', textContains: '', sources: [] });
    assert.equal(addWorkflow(list, bug, tr), null);
    // A template's steps are copies, so editing one workflow leaves the template alone.
    list[1].steps[0].kind = 'pin';
    assert.equal(templates(tr)[0].steps[0].kind, 'redact');

    let wf = list[0];
    for (let i = 0; i < MAX_STEPS; i += 1) wf = addStep(wf, 'favorite', null, tr);
    assert.equal(wf.steps.length, 12);
    assert.equal(addStep(wf, 'favorite', null, tr), null);
    assert.equal(addStep(list[0], 'teleport', null, tr), null);
  });

  test('new steps, moving, text needs and step texts', () => {
    assert.deepEqual(newStep('resize'), { kind: 'resize', max: 1920 });
    assert.deepEqual(newStep('collection', null, tr), { kind: 'collection', name: 'Quick collection' });
    assert.deepEqual(newStep('watermark', { autoPreset: 'wm-2', presets: [{ id: 'wm-1' }] }),
      { kind: 'watermark', preset: 'wm-2' });
    assert.deepEqual(newStep('watermark', { autoPreset: '', presets: [{ id: 'wm-1' }] }),
      { kind: 'watermark', preset: 'wm-1' });
    assert.deepEqual(newStep('watermark', {}), { kind: 'watermark', preset: '' });
    assert.deepEqual(moveItem([1, 2, 3], 1, true), [2, 1, 3]);
    assert.deepEqual(moveItem([1, 2, 3], 2, false), [1, 2, 3]);
    assert.equal(needsText({ when: { textContains: ' ' }, steps: [{ kind: 'pin' }] }), false);
    assert.equal(needsText({ when: { textContains: 'err' }, steps: [] }), true);
    assert.equal(needsText({ steps: [{ kind: 'copyText' }] }), true);
    assert.equal(stepText('   ', 40), undefined);
    assert.equal(stepText(` ${'t'.repeat(50)} `, 40).length, 40);
  });

  test('steps export names and click markers', () => {
    assert.equal(exportFileName('a/b:c*?"<>|d', 'pdf'), 'a_b_c_d.pdf');
    assert.equal(exportFileName('', 'html'), 'steps.zip');
    assert.equal(exportFileName('x'.repeat(80), 'md'), `${'x'.repeat(60)}.zip`);
    assert.deepEqual(markerAt({ point: { x: 50, y: 25 }, width: 200, height: 100 }), { left: 25, top: 25 });
    assert.equal(markerAt({ point: null, width: 200, height: 100 }), null);
  });
});

describe('settings values', () => {
  test('backup names are read as UTC with their reason', () => {
    const parsed = parseBackupName('config-20260102-030405-import-2.json');
    assert.equal(parsed.date.toISOString(), '2026-01-02T03:04:05.000Z');
    assert.equal(parsed.reason, 'import');
    assert.equal(parseBackupName('config-20260102-030405-Import.json'), null);
    assert.equal(parseBackupName('settings.json'), null);
    assert.match(backupLabel('config-20260102-030405-import-2.json'), / · Before import$/);
    assert.match(backupLabel('config-20260102-030405-weird.json'), / · Backup$/);
    assert.equal(backupLabel('other.json'), 'other.json');
  });

  test('import preview labels, values, groups and errors', () => {
    assert.equal(settingLabel('hotkeys.region'), 'Capture region');
    assert.equal(settingLabel('capture.includeCursor'), 'Include the mouse pointer');
    assert.equal(settingLabel('phone.somethingNew'), 'Something new');
    assert.equal(valueText('x', ''), 'None');
    assert.equal(valueText('x', true), 'On');
    assert.equal(valueText('general.theme', 'dark'), 'Dark');
    assert.equal(valueText('general.language', 'system'), 'Same as the system');
    assert.equal(valueText('output.clipboard', 'both'), 'Image and file');
    assert.deepEqual(groupChanges([{ key: 'watermark.onSave' }, { key: 'zzz.a' }, { key: 'general.theme' },
      { key: 'capture.gifFps' }]).map((g) => g.group), ['general', 'capture', 'watermark', 'zzz']);
    assert.equal(exchangeErrorText('settingsBackup.error.invalid|capture'),
      'The file has invalid values in Capture options. Nothing was changed.');
    assert.match(exchangeErrorText('disk on fire'), /^Something went wrong/);
  });

  test('image format values', () => {
    assert.deepEqual(imageOptions({ format: 'jpeg', jpegQuality: '12' }),
      { ...imageOptions({}), format: 'jpeg' });
    const sides = [['20000', 16384], ['-5', 0], ['abc', 0], ['', 0], ['640.9', 640], ['Infinity', 0]];
    for (const [text, n] of sides) assert.equal(clampSide(text), n, text);
    assert.equal(isLossless({ format: 'webp', webpLossless: false }), false);
    assert.equal(isLossless({ format: 'tiff' }), true);
    assert.deepEqual(offeredFormats([], 'avif'), ['png', 'jpeg', 'webp', 'bmp', 'tiff', 'avif']);
    assert.deepEqual(offeredFormats(['png', 'avif'], 'png'), ['png', 'avif']);
    assert.equal(estimateText({ bytes: 2048, source: 'last', sourceWidth: 1920, sourceHeight: 1080,
      width: 960, height: 540 }), '≈ 2.0 KB · last capture 1920×1080 → 960×540');
    assert.equal(estimateText({ bytes: 500, source: 'sample', sourceWidth: 10, sourceHeight: 10,
      width: 10, height: 10 }), '≈ 500 B · sample 10×10');
    assert.equal(estimateText(null), '—');
  });

  test('overlay, clean desktop and background-removal values', () => {
    assert.deepEqual(overlayOptions({ keys: true, keysMode: 'odd', position: 'middle', size: 'huge' }),
      { clicks: false, keys: true, keysMode: 'shortcuts', position: 'bottomCenter', size: 'medium' });
    assert.equal(cleanOptions({ wallpaperColor: '#0f766e' }).wallpaperColor, '#0F766E');
    assert.equal(cleanOptions({ wallpaperColor: 'teal' }).wallpaperColor, '#2B2F36');
    assert.match(mattingLine({ installed: true, diskBytes: 100 }), /\(1 MB\)/);
    assert.match(mattingLine({ installed: false, diskBytes: 50 * 1048576 }), /^Partly downloaded \(50 MB\)/);
    assert.match(mattingLine({ installed: false, diskBytes: 0 }), /^Not installed/);
  });

  test('plain controls save the whole document through the store', async () => {
    assert.deepEqual(splitList('1280x720, ,1920x1080,'), ['1280x720', '1920x1080']);
    const doc = { capture: { delaySeconds: 3 }, general: { closeToTray: false } };
    assert.equal(getPath(doc, 'capture.delaySeconds'), 3);
    assert.deepEqual(setPath({}, 'a.b.c', 1), { a: { b: { c: 1 } } });
    const sent = [];
    const store = {
      payload: { config: doc },
      get() { return this.payload; },
      async update(fn, quiet) {
        const copy = JSON.parse(JSON.stringify(this.payload.config));
        await fn(copy);
        sent.push({ copy, quiet });
        this.payload = { config: copy };
        return true;
      },
    };
    const { actions, change } = controls({
      'capture.fixedSizes': { parse: splitList },
      'capture.delaySeconds': { parse: (t) => ([1, 2, 3, 5, 10].includes(Number(t)) ? Number(t) : undefined) },
      'general.theme': { parse: (t) => t, quiet: true },
    }, { 'general.closeToTray': {} });
    const ctx = { store };
    await actions['toggle:general.closeToTray'](null, ctx);
    change({ target: { dataset: { field: 'capture.fixedSizes' }, value: '800x600,,1024x768' } }, ctx);
    change({ target: { dataset: { field: 'capture.delaySeconds' }, value: '7' } }, ctx);
    await actions.set({ dataset: { field: 'general.theme', value: 'dark' }, getAttribute: () => 'false' }, ctx);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(sent.length, 3, 'a delay that is not offered is not saved');
    assert.equal(sent[0].copy.general.closeToTray, true);
    assert.deepEqual(sent[1].copy.capture.fixedSizes, ['800x600', '1024x768']);
    assert.equal(sent[1].copy.capture.delaySeconds, 3, 'the whole document goes with each change');
    assert.deepEqual([sent[2].copy.general.theme, sent[2].quiet], ['dark', true]);
  });
});
