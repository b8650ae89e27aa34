// Every command of the pages' client (web/core/client.js) called on the real program as the README
// starts it, on a private Xvfb, with the arguments its page sends: ids of real captures, history
// items, collections, recordings and steps made here, paths in the test's home. No answer is
// "not found", "error.unknown" or a not-available key; each command that writes is checked for
// its effect (the file, the settings, the library, the clipboard); the commands that need the
// network or a model answer their documented refusal.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { COMMAND_NAMES } from '../../web/core/client.js';
import { startApp, startXvfb, waitFor } from './harness.mjs';

const run = promisify(execFile);
const LIMIT = { timeout: 600_000 };
// The QR generator's default style and a text watermark as the settings keep them, as the pages
// send them.
const QR_STYLE = Object.freeze({ ecc: 'M', size: 1024, margin: 4, fg: '#000000', bg: '#ffffff' });
const WATERMARK_SPEC = Object.freeze({ kind: 'text', text: 'Sweep', font: 'sans', bold: true,
  fontSize: 32, color: '#FFFFFF', shadow: true, image: '', scale: 20, opacity: 70,
  position: 'bottomRight', margin: 24, angle: -30, gap: 100 });
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// Answers no command with valid arguments may give.
const FORBIDDEN = [/not found/, /^error\.unknown$/, /notAvailable/, /not available/i];

async function tool(name, pkg) {
  try {
    await run('sh', ['-c', `command -v ${name}`]);
  } catch {
    throw new Error(`${name} is missing (Debian package ${pkg}): scripts/setup installs it`);
  }
}

const isPng = (file) => {
  const head = readFileSync(file).subarray(0, 8);
  return PNG_SIGNATURE.every((b, i) => head[i] === b);
};

describe('every page command on the real program', () => {
  let x;
  let app;
  let tab;
  let home;
  let out;
  let shots;
  const called = new Map();  // command name -> answers
  const xdotool = (...args) => run('xdotool', args, { env: { ...process.env, DISPLAY: x.display } });
  const xclip = (...args) => run('xclip', args,
    { env: { ...process.env, DISPLAY: x.display }, encoding: 'buffer', maxBuffer: 64 << 20 });
  const configFile = () => path.join(home, 'config', 'com.orrindale.zarvelle', 'config.json');
  const settings = () => JSON.parse(readFileSync(configFile(), 'utf8'));
  const filesIn = async (dir, ext) => (await readdir(dir)).filter((f) => f.endsWith(ext));

  before(async () => {
    await tool('Xvfb', 'xvfb');
    await tool('xdotool', 'xdotool');
    await tool('xclip', 'xclip');
    await tool('unzip', 'unzip');
    await tool('pdfinfo', 'poppler-utils');
    x = await startXvfb({ width: 1280, height: 800 });
    home = await mkdtemp(path.join(tmpdir(), 'zv-sweep-home-'));
    out = path.join(home, 'out');
    shots = path.join(home, 'shots');
    await mkdir(out, { recursive: true });
    await mkdir(shots, { recursive: true });
    const config = path.dirname(path.join(home, 'config', 'com.orrindale.zarvelle', 'x'));
    await mkdir(config, { recursive: true });
    await writeFile(path.join(config, 'config.json'), JSON.stringify({
      version: 1, state: { firstRunDone: true, setupDone: true },
      capture: { showPreview: false, videoFps: 10, videoMaxSecs: 2, videoAudio: false,
        videoMic: false, videoWebcam: false },
      output: { autoSave: true, saveDir: shots },
    }));
    app = await startApp({ home, display: x.display, env: { ZV_STEPS_ACCEPT_INJECTED: '1' } });
    tab = await app.openWindow('main', '/index.html');
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  after(async () => {
    if (app) assert.equal(await app.stop(), 0);
    await x?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  // Calls a command as its page does and records the answer: {value} or {error}.
  const call = async (name, args = {}) => {
    const answer = await tab.evaluate(([n, a]) => window.zvBridge.invoke(n, a).then(
      (value) => ({ value: value instanceof Uint8Array ? { bytes: value.length } : value }),
      (error) => ({ error: String(error?.message ?? error) })), [name, args]);
    if (!called.has(name)) called.set(name, []);
    called.get(name).push({ args, answer });
    return answer;
  };
  // A raw command: the bytes as the body and its headers.
  const callRaw = async (name, bytes, headers = {}) => {
    const answer = await tab.evaluate(([n, b, h]) => window.zvBridge.invoke(n,
      new Uint8Array(b), { headers: h }).then(
      (value) => ({ value: value instanceof Uint8Array ? { bytes: value.length } : value }),
      (error) => ({ error: String(error?.message ?? error) })), [name, [...bytes], headers]);
    if (!called.has(name)) called.set(name, []);
    called.get(name).push({ args: { bytes: bytes.length, headers }, answer });
    return answer;
  };
  // A command that must succeed: its value.
  const ok = async (name, args) => {
    const answer = await call(name, args);
    assert.ok(!('error' in answer), `${name} ${JSON.stringify(args)}: ${answer.error}`);
    return answer.value;
  };
  // The newest capture's record once the capture with an id above `after` is kept.
  const newCapture = async (after) => waitFor(async () => {
    for (let id = after + 1; id < after + 6; id += 1) {
      const info = (await call('get_capture', { id })).value;
      if (info && info.id === id && info.historyId != null) return info;
    }
    return null;
  }, 'a new capture');

  let capture;     // the record of a full-screen capture
  let historyId;   // its history item
  let pngFile;     // a picture in the test's home

  test('captures and their commands', LIMIT, async () => {
    assert.equal(await ok('capture', { mode: { kind: 'fullscreen' } }), null);
    capture = await newCapture(0);
    historyId = capture.historyId;
    assert.equal(capture.width, 1280);
    const id = capture.id;
    assert.ok(existsSync(capture.savedPath), 'saved by the automatic save');
    pngFile = path.join(out, 'picture.png');

    await ok('capture_copy', { id });
    const clip = await xclip('-selection', 'clipboard', '-t', 'image/png', '-o');
    assert.deepEqual([...clip.stdout.subarray(0, 8)], PNG_SIGNATURE);
    assert.equal((await ok('capture_save', { id })).savedPath, capture.savedPath);
    await ok('capture_copy_file', { id });
    const uris = (await xclip('-selection', 'clipboard', '-t', 'text/uri-list', '-o')).stdout;
    assert.match(uris.toString(), /^file:\/\//);
    await ok('capture_reveal', { id });
    const suggestion = await ok('capture_save_name', { id });
    assert.ok(suggestion.folder && /^\S+\.\w+$/.test(suggestion.name), JSON.stringify(suggestion));
    assert.equal((await ok('capture_save_as', { id, path: pngFile })).savedPath, pngFile);
    assert.ok(isPng(pngFile));
    await ok('export_estimate', { options: { format: 'jpeg', maxWidth: 640 } });
    await ok('ocr_capture', { id });
    assert.deepEqual(await ok('capture_codes', { id }), { actions: [], codes: [] });
    await ok('faces_detect', { capture: id, history: null });
    // The editor's automatic redaction: the program's finder over the lines the page holds.
    const words = ['card', '4111', '1111', '1111', '1111'].map((text, i) => ({ text, x: 10 + 85 * i, y: 50, w: 80, h: 20 }));
    assert.deepEqual(await ok('redact_find', { lines: [{ text: 'card 4111 1111 1111 1111', words }],
      faces: [{ x: 100, y: 100, w: 100, h: 50 }] }),
    [{ kind: 'paymentCard', x: 92, y: 47, w: 341, h: 26 }, { kind: 'face', x: 85, y: 90, w: 130, h: 70 }]);
    await ok('preview_ready', { query: `capture=${id}` });
    await ok('close_preview', {});
    assert.equal(await ok('drag_capture', { id }), 'notPressed');
    const collected = await ok('capture_to_collection', { id, collection: null });
    assert.ok(collected, JSON.stringify(collected));
    await ok('capture_pin', { id });
    await ok('pin_last', {});
    await ok('pins_close_all', {});
    // The pin thread closes the pins after the command has answered: a closed pin can be reopened
    // once it has.
    await waitFor(async () => !('error' in (await call('pin_reopen', {}))), 'a closed pin reopened',
      { everyMs: 100 });
    await ok('pins_release', {});
    await ok('pins_close_all', {});
  });

  test('history and collections', LIMIT, async () => {
    const listed = await ok('history_list', { query: {} });
    assert.ok(listed.items.some((item) => item.id === historyId), JSON.stringify(listed));
    await ok('history_stats', {});
    await ok('history_copy', { id: historyId });
    await ok('history_pin', { id: historyId });
    await ok('pins_close_all', {});
    await ok('history_reveal', { id: historyId });
    await ok('history_edit_state', { id: historyId });
    await ok('history_favorite', { id: historyId, favorite: true });
    await ok('history_tags', { id: historyId, tags: 'sweep, road' });
    const item = (await ok('history_list', { query: {} })).items.find((i) => i.id === historyId);
    assert.equal(item.favorite, true);
    assert.equal(item.tags, 'sweep, road');
    // One rule for what a save dialog proposes: History's proposal for the item is the card's
    // for its capture (the file-name template in the save folder).
    assert.deepEqual(await ok('history_save_name', { id: historyId }),
      await ok('capture_save_name', { id: capture.id }));
    const saved = path.join(out, 'from history.png');
    assert.equal(await ok('history_save_as', { id: historyId, path: saved }), null);
    assert.ok(isPng(saved));
    const pdf = path.join(out, 'history.pdf');
    await ok('history_export_pdf', { ids: [historyId], path: pdf });
    assert.match((await run('pdfinfo', [pdf])).stdout, /Pages:\s+1/);
    const folder = path.join(out, 'exported');
    await mkdir(folder);
    await ok('history_export_folder', { ids: [historyId], dir: folder });
    assert.equal((await readdir(folder)).length > 0, true);
    await ok('history_copy_files', { ids: [historyId] });
    const report = path.join(out, 'report.zip');
    await ok('history_bug_report', { ids: [historyId], path: report });
    assert.match((await run('unzip', ['-t', report])).stdout, /No errors detected/);
    await ok('history_set_edit', { id: historyId, base: historyId, doc: '{"shapes":[]}' });
    await ok('ocr_history', { id: historyId, force: false });
    assert.equal(await ok('drag_history', { ids: [historyId] }), 'notPressed');
    await ok('history_bulk', { ids: [historyId], action: 'favorite' });

    const made = await ok('collection_create', { name: 'Sweep', ids: [historyId] });
    const collection = made.id ?? made;
    await ok('collection_rename', { id: collection, name: 'Sweep two' });
    await ok('collection_add', { id: collection, ids: [historyId] });
    assert.ok((await ok('collections_of', { id: historyId })).includes(collection));
    const page = path.join(out, 'collection.pdf');
    await ok('collection_export', { id: collection, format: 'pdf', path: page });
    assert.ok(statSync(page).size > 0);
    await ok('collection_remove', { id: collection, ids: [historyId] });
    await ok('collection_delete', { id: collection });
    await ok('ocr_structure', { lines: [] });
  });

  test('settings, files and the shell', LIMIT, async () => {
    const boot = await ok('get_bootstrap', {});
    await ok('diagnostics', {});
    await ok('preview_file_name', { pattern: 'Sweep_{w}x{h}' });
    const config = structuredClone(boot.config);
    config.output.filePattern = 'Sweep_{w}x{h}';
    await ok('save_config', { config });
    assert.equal(settings().output.filePattern, 'Sweep_{w}x{h}');
    await ok('suspend_hotkeys', { suspend: true });
    await ok('suspend_hotkeys', { suspend: false });
    assert.equal((await ok('reset_hotkeys', {})).config.hotkeys.region, 'PrintScreen');
    await ok('onboarding', { step: 'history' });
    assert.equal(settings().state.onboarding.openedHistory, true);
    await ok('privacy_clear_text', {});
    await ok('client_error', { context: 'sweep', message: 'a report' });
    await ok('settings_backups', {});
    const name = await ok('settings_export_name', {});
    const exported = path.join(out, String(name).split('/').pop());
    await ok('settings_export', { path: exported });
    assert.equal(JSON.parse(readFileSync(exported, 'utf8')).format, 'zarvelle-settings');
    await ok('settings_import_preview', { path: exported });
    await ok('settings_import_apply', { path: exported });
    await ok('export_formats', {});
    await ok('capture_apps', {});
    await ok('toolbar_menu', { open: true });
    await ok('toolbar_menu', { open: false });
    await ok('open_folder', { kind: 'save' });
    await ok('open_external', { target: 'mailto:support@orrindale.com' });
    await ok('copy_text', { text: 'sweep text' });
    assert.equal((await xclip('-selection', 'clipboard', '-o')).stdout.toString(), 'sweep text');
    await ok('copy_secret', { text: 'hunter2' });
    await ok('copy_text_rich', { text: 'rich', html: '<b>rich</b>' });
    await ok('open_text_action', { kind: 'email', value: 'support@orrindale.com' });
    await ok('colors_set', { colors: ['#112233', '#445566'] });
    assert.deepEqual(settings().state.colors, ['#112233', '#445566']);
  });

  test('recordings, steps, interval capture and the pins', LIMIT, async () => {
    await ok('capture', { mode: { kind: 'video' } });
    // The region is dragged once the selection overlay is on the screen.
    await waitFor(() => xdotool('search', '--onlyvisible', '--class', 'ZarvelleOverlay')
      .then(({ stdout }) => stdout.trim() !== ''), 'the selection overlay');
    await xdotool('mousemove', '100', '100', 'mousedown', '1', 'mousemove', '300', '250',
      'mousemove', '420', '340', 'mouseup', '1');
    const info = await waitFor(async () => (await call('gif_info', { id: 1 })).value,
      'the recording', { limitMs: 60_000 });
    assert.equal(info.kind, 'mp4');
    await ok('gif_copy', { id: 1 });
    await ok('gif_reveal', { id: 1 });
    const copy = path.join(out, 'rec.mp4');
    await ok('gif_save_as', { id: 1, path: copy });
    assert.ok(statSync(copy).size > 0);
    const trimmed = await ok('gif_trim', { id: 1, startMs: 0, endMs: 1000 });
    assert.ok(existsSync(trimmed.savedPath), JSON.stringify(trimmed));
    assert.equal(await ok('drag_recording', { id: 1 }), 'notPressed');
    await ok('gif_stop', {});
    await ok('gif_delete', { id: 1 });

    await ok('steps_start', {});
    // A click on the bare screen is a step once the recorder watches the input.
    const recorded = await waitFor(async () => {
      await xdotool('mousemove', '320', '200', 'click', '1');
      const state = (await call('steps_state', {})).value;
      return state?.steps?.length >= 1 ? state : null;
    }, 'a recorded step');
    await ok('steps_stop', {});
    const uid = recorded.steps[0].uid;
    await ok('steps_set_text', { uid, text: 'Click the place' });
    await ok('steps_set_title', { title: 'Sweep guide' });
    await ok('steps_move', { uid, up: false });
    const guide = path.join(out, 'guide.zip');
    await ok('steps_export', { format: 'md', path: guide });
    assert.match((await run('unzip', ['-p', guide, 'steps.md'])).stdout, /Click the place/);
    await ok('steps_delete', { uid });
    assert.ok(!(await ok('steps_state', {})).steps.some((step) => step.uid === uid));
    await ok('steps_discard', {});
    assert.deepEqual((await ok('steps_state', {})).steps, []);

    await ok('interval_start', { every: 1, count: 2, area: 'all' });
    await ok('interval_status', {});
    await ok('interval_stop', {});

    await ok('copy_text', { text: 'not a picture' });
    const pinned = await call('pin_clipboard', {});
    assert.deepEqual(pinned, { error: 'error.clipboardNoImage' });
    await ok('capture_copy', { id: capture.id });
    await ok('pin_clipboard', {});
    await ok('pins_close_all', {});
  });

  test('codes, watermarks and the editor export', LIMIT, async () => {
    const style = QR_STYLE;
    const content = { type: 'url', url: 'https://orrindale.com/' };
    await ok('qr_preview', { content, style });
    await ok('qr_copy_png', { content, style });
    await ok('qr_copy_svg', { content, style });
    const qr = path.join(out, 'code.png');
    await ok('qr_save', { content, style, path: qr, format: 'png' });
    assert.ok(isPng(qr));
    const vcf = path.join(out, 'card.vcf');
    await ok('qr_save_vcf', { vcf: 'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n', path: vcf });
    assert.match(readFileSync(vcf, 'utf8'), /FN:Ann/);
    const spec = WATERMARK_SPEC;
    await ok('watermark_layer', { spec, width: 400, height: 300 });
    const logo = await ok('watermark_import_logo', { path: pngFile });
    await ok('watermark_logo', { image: logo.image });
    const bytes = readFileSync(pngFile);
    const edited = path.join(out, 'edited.png');
    const exported = await callRaw('editor_export', bytes,
      { 'x-zv-action': 'saveAs', 'x-zv-path': edited });
    assert.ok(!exported.error, exported.error);
    assert.ok(isPng(edited));
    await ok('editor_open', { capture: capture.id, seams: null, history: null });
    await ok('editor_open', { capture: null, seams: null, history: historyId });
  });

  test('the viewer and the desktop integration', LIMIT, async () => {
    const shown = path.join(out, 'shown.png');
    await writeFile(shown, readFileSync(pngFile));
    // The stored image in the viewer, among the day's captures and never their thumbnails.
    assert.equal(await ok('history_view', { id: historyId }), null);
    const viewed = await ok('viewer_state', {});
    assert.match(viewed.path, /[\\/]library[\\/]/);
    assert.doesNotMatch(viewed.name, /\.thumb\.png$/);
    const day = (await readdir(path.dirname(viewed.path))).filter((n) => n.endsWith('.png'));
    assert.ok(day.some((n) => n.endsWith('.thumb.png')), 'the store keeps thumbnails beside');
    assert.equal(viewed.count, day.filter((n) => !n.endsWith('.thumb.png')).length);
    await ok('viewer_open', { path: shown });
    await ok('viewer_state', {});
    await ok('viewer_go', { delta: 1 });
    await ok('viewer_launch', { path: shown });
    await ok('viewer_reveal', { expect: null });
    const drag = await callRaw('drag_viewer', new Uint8Array(0));
    assert.equal(drag.value, 'notPressed', JSON.stringify(drag));
    const edit = await callRaw('viewer_edit', readFileSync(shown));
    assert.ok(!edit.error, edit.error);
    await ok('viewer_open', { path: shown });
    await ok('viewer_delete', { expect: null });
    assert.equal(existsSync(shown), false, 'moved to the trash');

    await ok('integration_set', { kind: 'viewer', on: true });
    await ok('integration_set', { kind: 'editVerb', on: true });
    assert.ok(existsSync(path.join(home, 'data', 'applications', 'zarvelle-viewer.desktop')));
    const opened = await call('open_default_apps', {});
    assert.ok(!opened.error || opened.error === 'error.openFailed', opened.error);
    const mimeapps = path.join(home, 'config', 'mimeapps.list');
    assert.match(readFileSync(mimeapps, 'utf8'), /zarvelle-viewer\.desktop/);
    await ok('integration_set', { kind: 'editVerb', on: false });
    const status = await ok('integration_set', { kind: 'viewer', on: false });
    assert.equal(status.viewer, 'off');
    assert.equal(status.defaultTypes, 0);
    assert.doesNotMatch(readFileSync(mimeapps, 'utf8'), /zarvelle/);
    await ok('integration_status', {});

    await ok('clean_status', {});
    await ok('clean_set_icons', { hidden: true });
    assert.equal((await ok('clean_status', {})).iconsHidden, true);
    await ok('clean_set_icons', { hidden: false });
    // Without a desktop the program knows (XDG_CURRENT_DESKTOP) there is no notification
    // settings page to open, and the answer says so.
    const notifications = await call('clean_open_notifications', {});
    assert.ok(!notifications.error || notifications.error === 'clean.noNotificationSettings',
      JSON.stringify(notifications));
  });

  test('the network, the model and the phone answer their documented refusals', LIMIT,
    async () => {
      await ok('update_status', {});
      assert.deepEqual(await call('update_check_now', {}), { error: 'update.error' });
      assert.deepEqual(await call('update_install_now', {}), { error: 'update.installFailed' });
      assert.equal((await ok('update_dismiss', { version: '9.9.9' })).banner, false);
      const opened = await call('update_open', { target: 'notes' });
      assert.ok(!FORBIDDEN.some((re) => re.test(opened.error ?? '')), opened.error);
      await ok('matting_status', {});
      const install = await call('matting_install', {});
      assert.ok(install.error, JSON.stringify(install));
      await ok('matting_cancel', {});
      await ok('matting_remove', {});
      await ok('matting_cutout_cancel', {});
      assert.deepEqual(await callRaw('matting_cutout', readFileSync(pngFile)),
        { error: 'matting.notInstalled' });
      await ok('phone_status', {});
      await ok('phone_new_key', {});
      await ok('phone_forget_devices', {});
      await ok('ocr_languages', {});
    });

  test('the last captures, the clearing and the reset', LIMIT, async () => {
    await ok('capture_delayed', { mode: { kind: 'fullscreen' }, seconds: 1 });
    const second = await newCapture(capture.id);
    await ok('history_delete', { id: second.historyId });
    assert.ok(!(await ok('history_list', { query: {} })).items.some((i) => i.id === second.historyId));
    const { savedPath } = await ok('get_capture', { id: capture.id });
    assert.ok(existsSync(savedPath));
    assert.equal((await ok('capture_delete_file', { id: capture.id })).savedPath, null);
    assert.equal(existsSync(savedPath), false);
    await ok('history_clear', { includeFavorites: true });
    assert.equal((await ok('history_list', { query: {} })).items.length, 0);
    await ok('color_pick', {});
    await xdotool('key', 'Escape');
    await ok('present', {});
    await xdotool('key', 'Escape');
    await ok('settings_reset', {});
    assert.equal(settings().output.filePattern, 'Screenshot_{yyyy}{MM}{dd}_{HH}{mm}{ss}');
    assert.equal(settings().output.saveDir ?? null, null);
  });

  // The last call: the main window's Exit ends the program (its answer may not outlive it).
  test('the main window\'s Exit ends the program', LIMIT, async () => {
    await call('app_quit', {});
    assert.equal(await app.exited, 0);
  });

  test('every command of the client was called and none answered a forbidden key', LIMIT,
    async () => {
      const missing = COMMAND_NAMES.filter((name) => !called.has(name));
      assert.deepEqual(missing, []);
      const forbidden = [];
      for (const [name, calls] of called) {
        for (const { args, answer } of calls) {
          if (answer.error && FORBIDDEN.some((re) => re.test(answer.error)))
            forbidden.push(`${name} ${JSON.stringify(args)}: ${answer.error}`);
        }
      }
      assert.deepEqual(forbidden, []);
      const log = readFileSync(app.log, 'utf8');
      assert.doesNotMatch(log, /not available yet/);
    });
});
