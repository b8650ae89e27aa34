// The page core's document side in the browser: elements built with outside text as text, theme,
// toasts and announcements as text, icons, the text-scale keys with their stored value, and arrow
// keys in a radio group.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openWindow, startBrowser, startHost } from './harness.mjs';

const LIMIT = { timeout: 60_000 };

describe('page core in the document', () => {
  let host;
  let browser;
  let tab;

  before(async () => {
    host = await startHost();
    browser = await startBrowser();
    tab = await openWindow(browser.context, host, 'core');
    await tab.evaluate(async () => {
      window.core = await import('/core/dom.js');
      window.core.initPage({ textScale: true });
    });
  });

  after(async () => {
    await browser?.close();
    assert.equal(await host?.stop(), 0);
  });

  test('theme attribute follows the setting', LIMIT, async () => {
    const seen = await tab.evaluate(() => ['dark', 'light', 'system', 'bogus'].map((t) => {
      window.core.applyTheme(t);
      return document.documentElement.getAttribute('data-theme');
    }));
    assert.deepEqual(seen, ['dark', 'light', null, null]);
  });

  // Each page's palette: the system's scheme decides unless the setting names one, for the main
  // window's and the preview card's own colours and the ones they share alike.
  test('the palette follows the system unless the setting names one', LIMIT, async () => {
    const cases = [
      // [stylesheet, system scheme, setting, background, the root's color-scheme, text colour]
      ['/main/main.css', 'light', 'system', 'rgb(246, 247, 249)', 'light dark', 'rgb(27, 30, 36)'],
      ['/main/main.css', 'dark', 'system', 'rgb(21, 23, 28)', 'light dark', 'rgb(232, 234, 239)'],
      ['/main/main.css', 'light', 'dark', 'rgb(21, 23, 28)', 'dark', 'rgb(232, 234, 239)'],
      ['/main/main.css', 'dark', 'light', 'rgb(246, 247, 249)', 'light', 'rgb(27, 30, 36)'],
      ['/preview/preview.css', 'light', 'system', 'rgb(255, 255, 255)', 'light dark', 'rgb(27, 30, 36)'],
      ['/preview/preview.css', 'dark', 'system', 'rgb(27, 30, 37)', 'light dark', 'rgb(232, 234, 239)'],
      ['/preview/preview.css', 'light', 'dark', 'rgb(27, 30, 37)', 'dark', 'rgb(232, 234, 239)'],
      ['/preview/preview.css', 'dark', 'light', 'rgb(255, 255, 255)', 'light', 'rgb(27, 30, 36)'],
    ];
    // WebKitGTK's driver cannot change the system's scheme: there only the named settings count.
    const emulates = typeof tab.emulateMedia === 'function';
    const expected = emulates ? cases : cases.filter((c) => c[2] !== 'system')
      .map(([sheet, , setting, ...seen]) => [sheet, null, setting, ...seen]);
    const seen = [];
    for (const [sheet, system, setting] of cases) {
      if (emulates) await tab.emulateMedia({ colorScheme: system });
      else if (setting === 'system') continue;
      seen.push(await tab.evaluate(async ([href, theme, emulated]) => {
        const link = Object.assign(document.createElement('link'), { rel: 'stylesheet', href });
        const loaded = new Promise((resolve) => { link.onload = resolve; });
        document.head.append(link);
        await loaded;
        window.core.applyTheme(theme);
        const probe = document.createElement('div');
        probe.style.background = 'var(--bg)';
        probe.style.color = 'var(--text)';  // from core/palette.css, which the sheet imports
        document.body.append(probe);
        const root = getComputedStyle(document.documentElement);
        const dark = matchMedia('(prefers-color-scheme: dark)').matches;
        const out = [href, emulated ? (dark ? 'dark' : 'light') : null, theme,
          getComputedStyle(probe).backgroundColor, root.colorScheme.trim(),
          getComputedStyle(probe).color];
        probe.remove();
        link.remove();
        return out;
      }, [sheet, setting, emulates]));
    }
    if (emulates) await tab.emulateMedia({ colorScheme: 'light' });
    await tab.evaluate(() => window.core.applyTheme('system'));
    assert.deepEqual(seen, expected);
  });

  test('a toast shows outside text as text and is announced by kind', LIMIT, async () => {
    const text = '<img src=x onerror="window.hit=1">';
    await tab.evaluate((t) => window.core.toast(t, 'error'), text);
    await tab.waitForFunction(() => document.querySelector('[data-live="assertive"]').textContent);
    const state = await tab.evaluate(() => {
      const el = document.querySelector('.zv-toast');
      return { text: el.textContent, kind: el.dataset.kind, hidden: el.hidden,
        children: el.children.length, hit: window.hit ?? null,
        alert: document.querySelector('[data-live="assertive"]').getAttribute('role'),
        said: document.querySelector('[data-live="assertive"]').textContent };
    });
    assert.deepEqual(state, { text, kind: 'error', hidden: false, children: 0, hit: null,
      alert: 'alert', said: text });
  });

  test('h() builds elements whose outside texts stay text, with classes, properties and attributes',
    LIMIT, async () => {
      const built = await tab.evaluate(() => {
        const { h, replaceChildren, iconElement } = window.core;
        const outside = '<img src=x onerror="window.hit=1">';
        const button = h('button', {
          class: ['btn', null, 'primary', false], disabled: 1, 'data-action': 'copy',
          'aria-pressed': true, title: outside, hidden: false, id: undefined,
        }, outside, 7, null, [h('span', {}, 'a'), ['b', false]]);
        const svg = h('svg:svg', { viewBox: '0 0 24 24', class: 'icon' }, h('svg:path', { d: 'M0 0' }));
        const box = h('div', {}, 'old');
        const same = replaceChildren(box, 'new', h('b', {}, outside)) === box;
        const icon = iconElement('copy', 20, 'x');
        const own = iconElement('any', 12, '', (name, size) =>
          `<svg width="${size}" data-name="${name}"></svg>`);
        return {
          attributes: button.getAttributeNames(),
          class: button.getAttribute('class'), action: button.dataset.action,
          pressed: button.getAttribute('aria-pressed'), title: button.title === outside,
          disabled: button.disabled, children: button.children.length, text: button.textContent,
          svg: [svg.namespaceURI, svg.getAttribute('viewBox'), svg.firstChild.namespaceURI],
          box: [box.childNodes.length, box.firstChild.nodeType, box.textContent, same],
          icon: [icon.tagName, icon.getAttribute('width'), icon.getAttribute('class')],
          own: [own.getAttribute('width'), own.dataset.name],
          hit: window.hit ?? null,
        };
      });
      assert.equal(built.hit, null);
      assert.deepEqual(built.attributes.sort(),
        ['aria-pressed', 'class', 'data-action', 'disabled', 'title'], 'false and null are left out');
      assert.deepEqual([built.class, built.action, built.pressed, built.title, built.disabled],
        ['btn primary', 'copy', '', true, true]);
      assert.equal(built.children, 1, 'only the span is an element');
      assert.equal(built.text, '<img src=x onerror="window.hit=1">7ab');
      assert.deepEqual(built.svg, ['http://www.w3.org/2000/svg', '0 0 24 24',
        'http://www.w3.org/2000/svg']);
      assert.deepEqual(built.box, [2, 3 /* a text node */, 'new<img src=x onerror="window.hit=1">', true]);
      assert.deepEqual(built.icon, ['svg', '20', 'icon x']);
      assert.deepEqual(built.own, ['12', 'any']);
    });

  test('icons: known names, and info for an unknown one', LIMIT, async () => {
    const [copy, unknown, info] = await tab.evaluate(() =>
      [window.core.icon('copy', 20), window.core.icon('nope'), window.core.icon('info')]);
    assert.match(copy, /width="20"/);
    assert.match(copy, /aria-hidden="true"/);
    assert.equal(unknown, info);
  });

  test('Ctrl with + and - walk the steps, stored under zv.textScale, removed at 1', LIMIT,
    async () => {
      const read = () => tab.evaluate(() => [localStorage.getItem('zv.textScale'),
        document.documentElement.getAttribute('data-text-scale')]);
      await tab.keyboard.press('Control+Equal');
      assert.deepEqual(await read(), ['1.1', '110']);
      for (let i = 0; i < 6; i += 1) await tab.keyboard.press('Control+Equal');
      assert.deepEqual(await read(), ['2', '200']);
      await tab.keyboard.press('Control+Minus');
      assert.deepEqual(await read(), ['1.75', '175']);
      await tab.keyboard.press('Control+Digit0');
      assert.deepEqual(await read(), [null, null]);
    });

  test('arrow keys move through a radio group, skipping disabled items and wrapping', LIMIT,
    async () => {
      await tab.evaluate(() => {
        const group = document.createElement('div');
        group.setAttribute('role', 'radiogroup');
        for (const [v, disabled] of [['a', false], ['b', true], ['c', false]]) {
          const b = document.createElement('button');
          b.setAttribute('role', 'radio');
          b.dataset.v = v;
          b.disabled = disabled;
          b.textContent = v;
          b.addEventListener('click', () => { window.clicked = v; });
          group.appendChild(b);
        }
        document.body.appendChild(group);
        group.firstChild.focus();
      });
      const focused = () => tab.evaluate(() => [document.activeElement.dataset.v, window.clicked]);
      await tab.keyboard.press('ArrowRight');
      assert.deepEqual(await focused(), ['c', 'c']);
      await tab.keyboard.press('ArrowDown');
      assert.deepEqual(await focused(), ['a', 'a']);
      await tab.keyboard.press('End');
      assert.deepEqual(await focused(), ['c', 'c']);
    });

  test('the core module: commands through the bridge, image addresses, error toasts', LIMIT,
    async () => {
      const seen = await tab.evaluate(async () => {
        const core = await import('/core/index.js');
        const failure = await core.invoke('no_such_command').catch((e) => String(e));
        core.showError('disk full');
        return {
          capture: core.images.capture(7),
          thumb: core.images.historyThumb(5),
          viewer: core.images.viewer(3, 0),
          methods: typeof core.commands.getBootstrap,
          failure: typeof failure,
          toast: document.querySelector('.zv-toast').textContent,
          unknown: core.tr('error.unknown'),
        };
      });
      assert.equal(seen.capture, '/zv/capture/7.png');
      assert.equal(seen.thumb, '/zv/history/5/thumb.png');
      assert.equal(seen.viewer, '/zv/viewer/3/0');
      assert.equal(seen.methods, 'function');
      assert.equal(seen.failure, 'string');
      assert.equal(seen.toast, `${seen.unknown} (disk full)`);
    });

  test('a modal makes the rest inert, keeps Tab inside and gives the focus back', LIMIT,
    async () => {
      await tab.evaluate(() => {
        const opener = document.createElement('button');
        opener.id = 'opener';
        opener.textContent = 'open';
        document.body.appendChild(opener);
        opener.focus();
        const dialog = document.createElement('div');
        dialog.setAttribute('role', 'dialog');
        dialog.setAttribute('aria-modal', 'true');
        dialog.innerHTML = '<button data-act="one">1</button><button data-act="two">2</button>';
        document.body.appendChild(dialog);
        window.dialogEl = dialog;
      });
      await tab.waitForFunction(() => document.activeElement?.dataset.act === 'one');
      const inert = await tab.evaluate(() => [document.getElementById('opener').inert,
        document.querySelector('.zv-live').inert]);
      assert.deepEqual(inert, [true, false]);
      await tab.keyboard.press('Tab');
      await tab.keyboard.press('Tab');
      assert.equal(await tab.evaluate(() => document.activeElement.dataset.act), 'one');
      await tab.keyboard.press('Shift+Tab');
      assert.equal(await tab.evaluate(() => document.activeElement.dataset.act), 'two');
      await tab.evaluate(() => window.dialogEl.remove());
      await tab.waitForFunction(() => document.activeElement?.id === 'opener');
      assert.equal(await tab.evaluate(() => document.getElementById('opener').inert), false);
    });

  test('focus and caret survive a redraw that replaces the element', LIMIT, async () => {
    const after = await tab.evaluate(async () => {
      const { keepFocus, focusSelector } = await import('/core/dom.js');
      const box = document.createElement('div');
      const draw = () => {
        box.innerHTML = '<input data-field="name" value="hello world">';
      };
      document.body.appendChild(box);
      draw();
      const input = box.querySelector('input');
      input.focus();
      input.setSelectionRange(2, 5);
      keepFocus(draw);
      const now = document.activeElement;
      return [now !== input, now.dataset.field, now.selectionStart, now.selectionEnd,
        focusSelector(now)];
    });
    assert.deepEqual(after, [true, 'name', 2, 5, 'input[data-field="name"]']);
  });
});
