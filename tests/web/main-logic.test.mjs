// Main-page logic without a browser: routes and fragments, the settings store, palette scores,
// the automatic move of held hotkeys, byte sizes and application names, the monitor map, the
// interval choices, the shortcut sheet's rows and the onboarding list.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ROUTES, loadView, modulePath, routeForDigit, routeFromHash } from '../../web/main/routes.js';
import { SettingsStore } from '../../web/main/store.js';
import { filterEntries, paletteScore } from '../../web/main/modules/palette.js';
import {
  candidatesFor, captureCommand, chooseFreeKeys, commandRows, hotkeysUnavailable,
  normalizeBinding, reassignHotkeys,
} from '../../web/main/hotkeys.js';
import { appName, formatBytes } from '../../web/main/format.js';
import { monitorLayout } from '../../web/main/monitors.js';
import {
  everyText, offeredAreas, progressText, readIntervalChoice,
} from '../../web/main/modules/interval.js';
import { isKeyCap, parseOverlayHint, shortcutGroups } from '../../web/main/modules/shortcuts.js';
import { keyRows } from '../../web/main/modules/setup.js';
import { onboardingItems, saveAsName, saveFilters } from '../../web/main/home.js';
import { LANGUAGES, loadLanguage, setLanguage, tr } from '../../web/core/i18n.js';

const ACTIONS = ['region', 'activeWindow', 'fullscreen', 'allMonitors', 'lastRegion', 'scrolling',
  'text', 'steps', 'gif', 'pinClipboard', 'present', 'video', 'colorPicker', 'pinLast',
  'releasePins'];

function payloadWith(bindings, states = {}) {
  return {
    config: { hotkeys: { ...bindings }, state: { onboarding: {} } },
    hotkeys: ACTIONS.map((action) => ({
      action, binding: bindings[action] ?? null,
      status: { state: states[action] ?? (bindings[action] ? 'registered' : 'disabled') },
    })),
  };
}

describe('routes', () => {
  test('fourteen routes in order; fragments and Ctrl+digits name them, anything else is home',
    () => {
      assert.deepEqual(ROUTES.map((r) => r.id), ['home', 'history', 'steps', 'colors', 'general',
        'windows', 'phone', 'capture', 'hotkeys', 'output', 'workflows', 'watermark', 'privacy',
        'about']);
      const cases = [['#history', 'history'], ['steps', 'steps'], ['', 'home'], [null, 'home'],
        ['#nope', 'home'], ['#interval', 'home'], ['#HOME', 'home'], ['#about', 'about']];
      for (const [hash, id] of cases) assert.equal(routeFromHash(hash), id, String(hash));
      assert.deepEqual([1, 3, 9, 0, 10, '5'].map(routeForDigit),
        ['home', 'steps', 'hotkeys', null, null, 'general']);
    });

  test('module paths: settings sections, colours and steps modules, the history view', () => {
    assert.deepEqual(['home', 'history', 'colors', 'steps', 'general', 'hotkeys', 'bogus']
      .map(modulePath), [null, './history.js', './modules/colors.js', './modules/steps.js',
      './settings/general.js', './settings/hotkeys.js', null]);
  });

  test('a missing module gives null and is tried again; a loaded one is kept', async () => {
    let calls = 0;
    const failing = async () => { calls += 1; throw new Error('missing'); };
    const warn = console.warn;
    console.warn = () => {};
    try {
      assert.equal(await loadView('privacy', failing), null);
      assert.equal(await loadView('privacy', failing), null);
    } finally {
      console.warn = warn;
    }
    assert.equal(calls, 2);
    const module = { render: () => null };
    let loads = 0;
    const ok = async () => { loads += 1; return module; };
    assert.equal(await loadView('about', ok), module);
    assert.equal(await loadView('about', ok), module);
    assert.equal(loads, 1);
  });
});

describe('settings store', () => {
  function fixture({ saveFails = false, lang = 'en', loaded = ['en'], savedLang } = {}) {
    const log = [];
    let stored = { version: '0.4.9', lang, config: { general: { theme: 'dark', language: 'system' },
      state: { setupDone: false }, list: [1, 2] } };
    const commands = {
      getBootstrap: async () => { log.push('get'); return structuredClone(stored); },
      saveConfig: async ({ config }) => {
        log.push(['save', structuredClone(config)]);
        if (saveFails) throw 'disk full';
        stored = { ...stored, config, lang: savedLang ?? stored.lang };
        return structuredClone(stored);
      },
    };
    const langs = new Set(loaded);
    let current = 'en';
    let release;
    const pending = new Promise((resolve) => { release = resolve; });
    const deps = {
      commands,
      loadLanguage: async (code) => { await pending; langs.add(code); },
      isLoaded: (code) => langs.has(code),
      setLanguage: (code) => {
        log.push(['lang', langs.has(code) ? code : `${code}?`]);
        if (langs.has(code)) current = code;
      },
      applyTheme: (theme) => log.push(['theme', theme]),
      tr: (key) => ({ 'common.saved': current === 'de' ? 'Gespeichert' : 'Saved',
        'error.config': 'Settings could not be saved.' })[key],
      toast: (text, kind = 'ok') => log.push(['toast', text, kind]),
    };
    return { store: new SettingsStore(deps), log, release, get stored() { return stored; } };
  }

  test('update sends a deep copy of the whole document and sets the answer', async () => {
    const f = fixture();
    f.release();
    await f.store.load();
    const before = f.store.get();
    const seen = [];
    f.store.subscribe((p) => seen.push(p.config.general.theme));
    assert.equal(await f.store.update((c) => { c.general.theme = 'light'; c.list.push(3); }), true);
    assert.equal(before.config.general.theme, 'dark', 'the old payload is untouched');
    assert.deepEqual(before.config.list, [1, 2]);
    const saved = f.log.find((e) => e[0] === 'save')[1];
    assert.deepEqual(saved, { general: { theme: 'light', language: 'system' },
      state: { setupDone: false }, list: [1, 2, 3] });
    assert.deepEqual(seen, ['light']);
    assert.deepEqual(f.log.filter((e) => e[0] === 'toast'), [['toast', 'Saved', 'ok']]);
    assert.deepEqual(f.log.filter((e) => e[0] === 'theme').at(-1), ['theme', 'light']);
    assert.equal(await f.store.update(() => {}, true), true);
    assert.equal(f.log.filter((e) => e[0] === 'toast').length, 1, 'quiet saves show no toast');
  });

  test('a failed save shows error.config with the text, reloads and gives false', async () => {
    const f = fixture({ saveFails: true });
    f.release();
    await f.store.load();
    const gets = f.log.filter((e) => e === 'get').length;
    assert.equal(await f.store.update((c) => { c.general.theme = 'light'; }, true), false);
    assert.deepEqual(f.log.filter((e) => e[0] === 'toast'),
      [['toast', 'Settings could not be saved. (disk full)', 'error']]);
    assert.equal(f.log.filter((e) => e === 'get').length, gets + 1);
    assert.equal(f.store.get().config.general.theme, 'dark');
  });

  test('set with a language not loaded yet notifies twice, once its texts arrive', async () => {
    const f = fixture({ lang: 'de' });
    let calls = 0;
    f.store.subscribe(() => { calls += 1; });
    f.store.set({ lang: 'de', config: { general: { theme: 'system' } } });
    assert.equal(calls, 1);
    f.release();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(calls, 2);
    assert.deepEqual(f.log.filter((e) => e[0] === 'lang'), [['lang', 'de?'], ['lang', 'de']]);
  });

  test('a save that switches to a language not loaded yet says "Saved" in it', async () => {
    const f = fixture({ savedLang: 'de' });
    f.release();
    await f.store.load();
    assert.equal(await f.store.update((c) => { c.general.language = 'de'; }), true);
    assert.deepEqual(f.log.filter((e) => e[0] === 'toast'), [['toast', 'Gespeichert', 'ok']]);
  });

  test('a payload replaced before its language arrives is not redrawn again', async () => {
    const f = fixture();
    let calls = 0;
    f.store.subscribe(() => { calls += 1; });
    f.store.set({ lang: 'ja', config: {} });
    f.store.set({ lang: 'en', config: {} });
    f.release();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(calls, 2);
  });

  test('subscribe gives the function that removes the listener', () => {
    const f = fixture();
    let calls = 0;
    const stop = f.store.subscribe(() => { calls += 1; });
    f.store.set({ lang: 'en', config: {} });
    stop();
    f.store.set({ lang: 'en', config: {} });
    assert.equal(calls, 1);
  });
});

describe('palette', () => {
  test('scores: literal position, skipped characters, blanks, no match', () => {
    const cases = [
      ['', 'History', 0], ['   ', 'History', 0], ['hst', 'History', 101], ['h s t', 'History', 101],
      ['tor', 'History', 3], ['HIS', 'History', 0], [' story ', 'History', 2],
      ['hy', 'History', 105], ['xyz', 'History', null], ['yh', 'History', null],
      ['set gen', 'Settings › General', 108],
    ];
    for (const [query, label, score] of cases) {
      assert.equal(paletteScore(query, label), score, `${query} in ${label}`);
    }
  });

  test('entries sort by score, equal scores keep their order, skipped matches come last', () => {
    const entries = ['History', 'Step recorder', 'Capture region', 'Hist', 'Colors', 'Home']
      .map((label) => ({ label }));
    assert.deepEqual(filterEntries(entries, 'his').map((e) => e.label), ['History', 'Hist']);
    assert.deepEqual(filterEntries(entries, 'o').map((e) => e.label),
      ['Colors', 'Home', 'History', 'Step recorder', 'Capture region']);
    assert.deepEqual(filterEntries(entries, 'hst').map((e) => e.label), ['History', 'Hist']);
    assert.deepEqual(filterEntries(entries, 're').map((e) => e.label),
      ['Step recorder', 'Capture region'], 'both at 5: the table order stays');
    assert.equal(filterEntries(entries, 'qqq').length, 0);
    assert.equal(filterEntries(entries, '').length, entries.length);
  });
});

describe('automatic hotkey reassignment', () => {
  test('bindings normalise with sorted modifiers and the key last', () => {
    const cases = [['Ctrl+Shift+A', 'ctrl+shift+a'], [' shift + CTRL+a ', 'ctrl+shift+a'],
      ['Alt+Ctrl+F1', 'alt+ctrl+f1'], ['PrintScreen', 'printscreen'], [null, ''], ['', '']];
    for (const [binding, normal] of cases) assert.equal(normalizeBinding(binding), normal);
    assert.deepEqual(candidatesFor('region'), ['Ctrl+Alt+1', 'Ctrl+Alt+Shift+1']);
    assert.deepEqual(candidatesFor('present'), [], 'no own candidates: nothing to propose');
  });

  test('the keys the desktop keeps are never proposed', () => {
    // Ctrl+Alt+F1 to F12 switch virtual terminals; the Print combinations are the desktops'
    // screenshot keys.
    const kept = [...Array.from({ length: 12 }, (_, i) => `alt+ctrl+f${i + 1}`), 'printscreen',
      'printscreen+shift', 'alt+printscreen', 'ctrl+printscreen', 'printscreen+win'];
    for (const action of ACTIONS) {
      for (const c of candidatesFor(action)) {
        assert.ok(!kept.includes(normalizeBinding(c)), `${action}: ${c}`);
      }
    }
    for (const chosen of Object.values(chooseFreeKeys({}, ACTIONS))) {
      assert.ok(!kept.includes(normalizeBinding(chosen)), chosen);
    }
  });

  test('a round skips taken bindings, in any spelling, and earlier choices', () => {
    const hotkeys = { region: 'PrintScreen', activeWindow: 'alt+CTRL+2', fullscreen: 'Ctrl+Alt+1' };
    assert.deepEqual(chooseFreeKeys(hotkeys, ['region', 'activeWindow', 'present'],
      ['Ctrl+Alt+Shift+2']), { region: 'Ctrl+Alt+Shift+1' },
    'activeWindow: both own keys taken; present: none of its own');
  });

  function nativeSide(held) {
    // A scripted native side: every binding in `held` stays "inUse" wherever it is put.
    let payload = payloadWith({ region: 'PrintScreen', activeWindow: 'Alt+PrintScreen',
      present: 'Ctrl+P', video: 'Ctrl+Alt+8' }, { region: 'inUse', present: 'failed',
      video: 'registered' });
    const saves = [];
    const store = {
      get: () => payload,
      update: async (change, quiet) => {
        const config = structuredClone(payload.config);
        change(config);
        saves.push({ hotkeys: structuredClone(config.hotkeys), quiet });
        payload = payloadWith(config.hotkeys, Object.fromEntries(Object.entries(config.hotkeys)
          .map(([a, b]) => [a, held.has(normalizeBinding(b)) ? 'inUse' : 'registered'])));
        return true;
      },
    };
    return { store, saves };
  }

  test('held shortcuts move to their own free keys in one quiet save', async () => {
    const { store, saves } = nativeSide(new Set(['ctrl+p']));
    assert.deepEqual(await reassignHotkeys(store), { moved: 1, left: 1 });
    assert.equal(saves.length, 1, 'present has no free key of its own: nothing to undo');
    assert.equal(saves[0].quiet, true);
    assert.equal(saves[0].hotkeys.region, 'Ctrl+Alt+1');
    assert.equal(saves[0].hotkeys.present, 'Ctrl+P', 'no key is proposed for it');
    assert.equal(saves[0].hotkeys.video, 'Ctrl+Alt+8', 'a working key is left alone');
  });

  test('a candidate that is held too is replaced in the next round', async () => {
    const { store, saves } = nativeSide(new Set(['alt+ctrl+1', 'ctrl+p']));
    assert.deepEqual(await reassignHotkeys(store), { moved: 1, left: 1 });
    assert.deepEqual(saves.map((s) => s.hotkeys.region), ['Ctrl+Alt+1', 'Ctrl+Alt+Shift+1']);
  });

  test('a shortcut that found no free key keeps its own; the count says so', async () => {
    const { store, saves } = nativeSide(new Set(['alt+ctrl+1', 'alt+ctrl+shift+1', 'ctrl+p']));
    assert.deepEqual(await reassignHotkeys(store), { moved: 0, left: 2 });
    assert.deepEqual(saves.map((s) => s.hotkeys.region),
      ['Ctrl+Alt+1', 'Ctrl+Alt+Shift+1', 'PrintScreen'], 'the last save gives it back');
    assert.equal(store.get().config.hotkeys.region, 'PrintScreen');
    assert.ok(saves.every((s) => s.quiet));
  });

  test('where the desktop gives no global hotkeys nothing is rebound', async () => {
    const store = { get: () => payloadWith({ region: 'PrintScreen', present: 'Ctrl+P' },
      { region: 'unavailable', present: 'unavailable' }),
    update: async () => { throw new Error('no save expected'); } };
    assert.deepEqual(await reassignHotkeys(store), { moved: 0, left: 0 });
  });

  test('a failed save stops the rounds', async () => {
    const store = { get: () => payloadWith({ region: 'PrintScreen' }, { region: 'inUse' }),
      update: async () => false };
    assert.deepEqual(await reassignHotkeys(store), { moved: 0, left: 1 });
  });

  test('the commands to bind where the desktop has no global hotkeys', () => {
    const cases = [['region', 'zarvelle capture region'], ['activeWindow', 'zarvelle capture window'],
      ['fullscreen', 'zarvelle capture fullscreen'], ['allMonitors', 'zarvelle capture all'],
      ['lastRegion', 'zarvelle capture last'], ['scrolling', 'zarvelle capture scroll'],
      ['text', 'zarvelle capture text'], ['gif', 'zarvelle capture gif'],
      ['video', 'zarvelle capture video'], ['present', null], ['colorPicker', null]];
    for (const [action, command] of cases) assert.equal(captureCommand(action), command, action);
    const payload = payloadWith({ region: 'PrintScreen' }, { region: 'unavailable' });
    assert.equal(hotkeysUnavailable(payload), true);
    assert.equal(hotkeysUnavailable(payloadWith({ region: 'PrintScreen' })), false);
    assert.deepEqual(commandRows(payload).map((r) => r.action), ['region', 'activeWindow',
      'fullscreen', 'allMonitors', 'lastRegion', 'scrolling', 'text', 'gif', 'video']);
  });

  test('"invalid" is a problem for the banner but not one the move handles', async () => {
    const store = { get: () => payloadWith({ region: 'Nope+' }, { region: 'invalid' }),
      update: async () => { throw new Error('no save expected'); } };
    assert.deepEqual(await reassignHotkeys(store), { moved: 0, left: 0 });
  });
});

describe('texts of the page', () => {
  test('byte sizes', () => {
    const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'],
      [1048575, '1024 KB'], [1048576, '1.0 MB'], [5 * 1048576 + 100000, '5.1 MB'],
      [-1, '—'], ['x', '—']];
    for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, String(bytes));
  });

  test('application names', () => {
    const cases = [['C:\\Program Files\\Google\\chrome.exe', 'Chrome'], ['/usr/bin/firefox', 'Firefox'],
      ['NOTEPAD.EXE', 'NOTEPAD'], ['code.Exe', 'Code'], ['app.exe.exe', 'App.exe'],
      ['édge.exe', 'Édge'], ['', ''], [null, ''], ['tool.exe.bak', 'Tool.exe.bak']];
    for (const [exe, name] of cases) assert.equal(appName(exe), name, String(exe));
  });

  test('save as: the configured format named and listed first', () => {
    assert.equal(saveAsName(7, 'jpeg'), 'Screenshot_7.jpg');
    assert.equal(saveAsName(7, 'bogus'), 'Screenshot_7.png');
    assert.deepEqual(saveFilters('webp').map((f) => f.name),
      ['WebP', 'PNG', 'JPEG', 'AVIF', 'BMP', 'TIFF']);
  });
});

describe('monitor map', () => {
  const monitor = (index, x, y, w, h, dpi = 96, primary = false) =>
    ({ index, rect: { x, y, w, h }, dpi, primary });

  test('two side by side fill the width; the taller one sets the scale when it binds', () => {
    const { scale, boxes } = monitorLayout([monitor(0, 0, 0, 1920, 1080, 144, true),
      monitor(1, 1920, 0, 1920, 1080)]);
    assert.equal(scale, Math.min(800 / 3840, 170 / 1080));
    assert.ok(Math.abs(scale - 170 / 1080) < 1e-12);
    const drawn = 3840 * scale;
    assert.ok(Math.abs(boxes[0].x - ((800 - drawn) / 2 + 3)) < 1e-9, 'centred, inset by 3');
    assert.equal(boxes[0].y, 3);
    assert.ok(Math.abs(boxes[0].w - (1920 * scale - 6)) < 1e-9);
    assert.deepEqual(boxes.map((b) => [b.percent, b.primary]), [[150, true], [100, false]]);
  });

  test('a wide strip is bound by the width; negative origins are shifted into the box', () => {
    const { scale, boxes } = monitorLayout([monitor(0, -3840, 0, 3840, 1080),
      monitor(1, 0, 0, 3840, 1080, 120)]);
    assert.equal(scale, 800 / 7680);
    assert.equal(boxes[0].x, 3);
    assert.ok(Math.abs(boxes[1].x - (400 + 3)) < 1e-9);
    assert.equal(boxes[1].percent, 125);
  });

  test('no monitors, or boxes without a size, draw nothing', () => {
    assert.deepEqual(monitorLayout([]).boxes, []);
    assert.deepEqual(monitorLayout(undefined).boxes, []);
    assert.deepEqual(monitorLayout([monitor(0, 0, 0, 0, 0)]).boxes, []);
  });
});

describe('interval capture choices', () => {
  test('remembered values are used only when offered', () => {
    const cases = [
      [null, true, { every: 5, count: 20, area: 'screen' }],
      [{ every: 7, count: 20, area: 'window' }, true, { every: 5, count: 20, area: 'window' }],
      [{ every: 600, count: 0, area: 'last' }, true, { every: 600, count: 0, area: 'last' }],
      [{ every: 600, count: 0, area: 'last' }, false, { every: 600, count: 0, area: 'screen' }],
      [{ every: '5', count: 25, area: 'everything' }, true, { every: 5, count: 20, area: 'screen' }],
      ['garbage', false, { every: 5, count: 20, area: 'screen' }],
    ];
    for (const [stored, hasLast, expected] of cases) {
      assert.deepEqual(readIntervalChoice(stored, hasLast), expected, JSON.stringify(stored));
    }
    assert.deepEqual(offeredAreas(false), ['screen', 'window', 'all']);
  });

  test('interval and progress texts', () => {
    assert.deepEqual([1, 30, 59, 60, 120, 600].map(everyText),
      ['1 s', '30 s', '59 s', '1 min', '2 min', '10 min']);
    assert.equal(progressText({ taken: 3, total: 20, skipped: 0 }), '3/20');
    assert.equal(progressText({ taken: 3, total: 0, skipped: 2 }), '3 · 2 unchanged skipped');
    assert.equal(progressText(null), '0');
  });
});

describe('shortcut sheet and setup rows', () => {
  test('the overlay hint becomes rows with key caps or gesture words', () => {
    const rows = parseOverlayHint(tr('overlay.hint'));
    assert.deepEqual(rows.slice(0, 3), [
      { keys: 'Drag', label: 'Region', caps: false },
      { keys: 'Click', label: 'Window', caps: false },
      { keys: 'F', label: 'Monitor', caps: true },
    ]);
    assert.deepEqual(rows.at(-1), { keys: 'Esc', label: 'Cancel', caps: true });
    assert.equal(rows.length, 11);
    assert.deepEqual(parseOverlayHint('ドラッグ：範囲   Ctrl+C: copy it   broken   : x'),
      [{ keys: 'ドラッグ', label: '範囲', caps: false },
        { keys: 'Ctrl+C', label: 'Copy it', caps: true }]);
  });

  test('where a click picks no window the sheet leaves out the window click and the element key, '
    + 'in every language', async () => {
    const overlayRows = (payload) => shortcutGroups(payload).find((g) => g.id === 'overlay').rows;
    try {
      for (const { code } of LANGUAGES) {
        await loadLanguage(code);
        setLanguage(code);
        const all = overlayRows({});  // a payload that does not say: a desktop that tells windows
        assert.equal(all.length, 11, code);
        assert.deepEqual(overlayRows({ windowClick: true }), all, code);
        const dragOnly = overlayRows({ windowClick: false });
        assert.equal(dragOnly.length, 9, code);
        // What went is the click (a gesture word, not the drag) and the Tab that picks an element.
        const kept = new Set(dragOnly.map((r) => JSON.stringify(r)));
        const gone = all.filter((r) => !kept.has(JSON.stringify(r)));
        assert.equal(gone.length, 2, code);
        assert.equal(gone[0].caps, false, code);
        assert.notEqual(gone[0].keys, all[0].keys, code);
        assert.equal(gone[1].keys, 'Tab', code);
        assert.deepEqual(dragOnly[0], all[0], code);
      }
    } finally {
      setLanguage('en');
    }
    assert.deepEqual(overlayRows({ windowClick: false }).map((r) => r.keys),
      ['Drag', 'F', 'A', 'S', 'P', 'E', 'R', 'C', 'Esc']);
  });

  test('key caps: letters, digits, marks, F-keys, named keys and combinations', () => {
    const caps = ['A', '7', '?', ',', '/', 'F1', 'F12', 'Tab', 'Esc', 'Enter', 'Space', 'Delete',
      'Del', 'Home', 'End', 'PrtSc', 'Ctrl+K', 'Shift+Arrows', 'Win+T', 'Alt+F4'];
    const words = ['Drag', 'Click', 'Arrows', 'Wheel', 'F', 'AB', 'Right-click'].filter((w) => w !== 'F');
    for (const k of caps) assert.equal(isKeyCap(k), true, k);
    for (const k of words) assert.equal(isKeyCap(k), false, k);
  });

  test('the keys step lists bound capture keys with their badges', () => {
    const payload = payloadWith({ region: 'PrintScreen', text: 'Shift+Win+T', gif: 'Ctrl+G',
      present: 'Ctrl+P' }, { region: 'inUse', text: 'failed', gif: 'registered' });
    assert.deepEqual(keyRows(payload).map((r) => [r.action, r.badge]), [
      ['region', 'setup.keyHeld'], ['text', 'hotkeys.status.failed'], ['gif', 'setup.keyOk']]);
  });

  test('onboarding: the region item names its key and picks its fix', () => {
    const base = payloadWith({ region: 'PrintScreen' }, { region: 'inUse' });
    const item = (p) => onboardingItems(p, { defaultTypes: 0 }, tr)[0];
    assert.equal(item(base).text, tr('onboard.printScreen'));
    assert.equal(item(base).action, 'reassign');
    assert.equal(item({ ...base, snippingKey: true }).action, 'snipping-fix');
    const other = payloadWith({ region: 'Ctrl+Alt+1' });
    assert.equal(item(other).text, tr('onboard.regionKey', { key: 'Ctrl+Alt+1' }));
    assert.equal(item(other).done, true);
    assert.equal(item(other).route, 'hotkeys');
    const items = onboardingItems({ ...other, autostart: true,
      config: { state: { onboarding: { captured: true, pinned: false, openedHistory: true } } } },
    { defaultTypes: 2 }, tr);
    assert.deepEqual(items.map((i) => i.done), [true, true, true, false, true, true]);
  });
});
