// The phone receiver of the real program, listening on 127.0.0.1: the upload page it serves sends
// PNG, JPEG and WebP files from headless Chromium one after another, each arriving as a capture;
// a failed post shows "failed", a file the receiver cannot decode "unsupported"; without a key the
// picker is off; peers without the key, silent, trickling or announcing bodies they never send,
// do not keep the page from sending. The settings page's phone section shows what the program's
// phone_status answers and forgets the devices through phone_forget_devices.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startApp, startBrowser, waitFor } from './harness.mjs';

const LIMIT = { timeout: 90_000 };
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build');
// Screenshots written for a look.
const shots = path.join(buildDir, 'screenshots', 'phone');
const KEY = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const en = JSON.parse(readFileSync(new URL('../../zv-core/locales/en.json', import.meta.url), 'utf8'));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

describe('the phone receiver of the real program', () => {
  let app;
  let tab;
  let home;
  let browser;
  let port;
  let files;
  const images = {};

  before(async () => {
    port = await freePort();
    home = await mkdtemp(path.join(tmpdir(), 'zv-phone-home-'));
    const config = path.join(home, 'config', 'com.orrindale.zarvelle');
    const data = path.join(home, 'data', 'com.orrindale.zarvelle');
    await mkdir(config, { recursive: true });
    await mkdir(data, { recursive: true });
    await writeFile(path.join(config, 'config.json'), JSON.stringify({ version: 1,
      state: { firstRunDone: true, setupDone: true }, phone: { enabled: true, port } }));
    // A key as a paired phone holds it.
    await writeFile(path.join(data, 'phone.json'), JSON.stringify({ key: KEY, devices: [] }));
    files = await mkdtemp(path.join(tmpdir(), 'zv-phone-files-'));
    for (const [name, size] of [['a.png', '8x6'], ['b.jpg', '10x4']]) {
      execFileSync('convert', ['-size', size, 'xc:#3366cc', path.join(files, name)]);
    }
    execFileSync('cwebp', ['-quiet', path.join(files, 'a.png'), '-o', path.join(files, 'c.webp')]);
    for (const name of ['a.png', 'b.jpg', 'c.webp']) images[name] = await readFile(path.join(files, name));
    app = await startApp({ home, args: [], env: { ZV_PHONE_ADDRESS: '127.0.0.1' } });
    tab = await app.openWindow('main');
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    if (app) assert.equal(await app.stop(), 0);
    await rm(home, { recursive: true, force: true });
    await rm(files, { recursive: true, force: true });
  });

  const invoke = (name, args) => tab.evaluate(([n, a]) => window.zvBridge.invoke(n, a), [name, args]);
  const items = (phone) => phone.$$eval('#log li', (lis) => lis.map((li) =>
    [li.querySelector('.n').textContent, li.querySelector('.s').textContent, li.className]));

  test('the upload page sends PNG, JPEG and WebP files one after another', LIMIT, async () => {
    const phone = await browser.context.newPage();
    await phone.setViewportSize({ width: 390, height: 700 });
    await phone.goto(`http://127.0.0.1:${port}/#v=1&k=${KEY}`);
    assert.equal(await phone.title(), en['phone.page.title']);
    await phone.setInputFiles('#f', [
      { name: 'a.png', mimeType: 'image/png', buffer: images['a.png'] },
      { name: 'b photo.jpg', mimeType: 'image/jpeg', buffer: images['b.jpg'] },
      { name: 'c.webp', mimeType: 'image/webp', buffer: images['c.webp'] },
    ]);
    await waitFor(async () => (await items(phone)).filter(([, , c]) => c === 'ok').length === 3, 'three sent');
    // The newest at the top.
    assert.deepEqual(await items(phone), [
      ['c.webp', en['phone.page.sent'], 'ok'],
      ['b photo.jpg', en['phone.page.sent'], 'ok'],
      ['a.png', en['phone.page.sent'], 'ok'],
    ]);
    await mkdir(shots, { recursive: true });
    await phone.screenshot({ path: path.join(shots, 'upload-page.png') });
    const status = await invoke('phone_status', {});
    assert.equal(status.running, true);
    assert.equal(status.port, port);
    assert.deepEqual(status.devices.map((d) => [d.name, d.count]), [['Browser', 3]]);
    // The WebP went as a PNG of its own size.
    const log = await readFile(app.log, 'utf8');
    assert.equal(log.match(/phone: 8x6 from 'Browser'/g)?.length, 2, log);
    assert.match(log, /phone: 10x4 from 'Browser'/);
    await phone.close();
  });

  test('peers without the key on the network hold nothing the upload page needs', LIMIT, async () => {
    // Each from an address of its own: silent connections, heads that never end, and sealed
    // uploads without a proof that announce 64 MiB and send none of it.
    const open = (from, first) => new Promise((resolve, reject) => {
      const socket = net.connect({ host: '127.0.0.1', port, localAddress: from }, () => {
        if (first) socket.write(first);
        resolve(socket);
      });
      socket.on('error', () => {});
      socket.once('error', reject);
    });
    const answer = (socket) => new Promise((resolve) => {
      let text = '';
      socket.on('data', (d) => { text += d; });
      socket.on('close', () => resolve(text));
    });
    const peers = [];
    for (let i = 0; i < 12; i++) peers.push(await open('127.0.0.41', ''));
    for (let i = 0; i < 12; i++) peers.push(await open('127.0.0.42', 'POST /zv/v1/sealed HTTP/1.1\r\nX-Pad: '));
    const keyless = [];
    for (let i = 0; i < 8; i++) {
      const socket = await open('127.0.0.43', `POST /zv/v1/sealed HTTP/1.1\r\nX-ZV-Time: ${Date.now()}\r\n` +
        'X-ZV-Nonce: AAAAAAAAAAAAAAAA\r\nContent-Length: 67108864\r\n\r\n');
      keyless.push(answer(socket));
      peers.push(socket);
    }
    const trickle = setInterval(() => { for (const s of peers.slice(12, 24)) if (!s.destroyed) s.write('x'); }, 50);
    try {
      // Answered without a byte of their bodies.
      for (const text of await Promise.all(keyless)) assert.match(text, /^HTTP\/1\.1 401 /);
      const phone = await browser.context.newPage();
      await phone.goto(`http://127.0.0.1:${port}/#v=1&k=${KEY}`);
      await phone.setInputFiles('#f', [{ name: 'held.png', mimeType: 'image/png', buffer: images['a.png'] }]);
      await waitFor(async () => (await items(phone))[0]?.[2] === 'ok', 'sent past the hostile peers');
      await phone.close();
    } finally {
      clearInterval(trickle);
      for (const s of peers) s.destroy();
    }
  });

  test('refusals, failed posts and a missing key show on the page', LIMIT, async () => {
    const phone = await browser.context.newPage();
    await phone.goto(`http://127.0.0.1:${port}/#k=${KEY}`);
    // Bytes the receiver cannot decode, and bytes the browser cannot decode.
    await phone.setInputFiles('#f', [
      { name: 'bad.jpg', mimeType: 'image/jpeg', buffer: Buffer.from([0xff, 0xd8, 0xff, 0, 1, 2]) },
      { name: 'bad.webp', mimeType: 'image/webp', buffer: Buffer.from('not a picture') },
    ]);
    await waitFor(async () => (await items(phone)).length === 2 &&
      !(await items(phone)).some(([, s]) => s === en['phone.page.sending']), 'two answered');
    assert.deepEqual(await items(phone), [
      ['bad.webp', en['phone.page.unsupported'], 'err'],
      ['bad.jpg', en['phone.page.unsupported'], 'err'],
    ]);
    // A post that does not reach the PC.
    await phone.route('**/zv/v1/image', (route) => route.abort('connectionrefused'));
    await phone.setInputFiles('#f', [{ name: 'lost.png', mimeType: 'image/png', buffer: images['a.png'] }]);
    await waitFor(async () => (await items(phone))[0]?.[2] === 'err', 'the failed post');
    assert.deepEqual((await items(phone))[0], ['lost.png', en['phone.page.failed'], 'err']);
    // Without a key the picker is off.
    await phone.goto(`http://127.0.0.1:${port}/#v=1`);
    await phone.reload();
    assert.equal(await phone.textContent('#hint'), en['phone.page.noKey']);
    assert.equal(await phone.isDisabled('#f'), true);
    await phone.close();
  });

  test('the settings page shows the receiver and forgets the devices', LIMIT, async () => {
    await tab.evaluate(() => { location.hash = 'phone'; });
    await tab.waitForSelector('[data-section="phone"] .zv-devices');
    const status = await invoke('phone_status', {});
    assert.equal(await tab.locator('.zv-device-name').first().textContent(), 'Browser');
    if (status.link) {
      // A private address was found: the code and the hosts are shown.
      await tab.waitForSelector('img.zv-qr');
      assert.equal(await tab.locator('.zv-hosts').textContent(), status.hosts.join(' · '));
      assert.match(status.link, new RegExp(`#v=1&h=[0-9.,]+&p=${port}&k=${KEY}&n=`));
    } else {
      assert.equal(status.error, 'phone.noNetwork');
      await tab.waitForSelector(`text=${en['phone.noNetwork']}`);
    }
    await tab.screenshot({ path: path.join(shots, 'settings-phone.png'), fullPage: true });
    await tab.click('[data-action="phone-forget"]');
    await tab.waitForSelector(`text=${en['phone.noDevices']}`);
    assert.deepEqual((await invoke('phone_status', {})).devices, []);
  });
});
