// The settings sections against the real program on the simulated desktop: closing the first-run
// wizard stores "setupDone" through save_config, a switch and a recorded hotkey land in
// "config.json", and a change saved by another page comes back to this one after
// "config:changed".

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startBrowser } from './harness.mjs';

const LIMIT = { timeout: 90_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');
const APP_ID = 'com.orrindale.zarvelle';

async function waitFor(fn, what, tries = 400) {
  for (let i = 0; i < tries; i += 1) {
    const value = await fn().catch(() => null);
    if (value) return value;
    await new Promise((resolve) => { setTimeout(resolve, 25); });
  }
  throw new Error(`never happened: ${what}`);
}

// The program in a home of its own; resolves once it serves and has written its entry address.
async function startProgram() {
  const home = await mkdtemp(path.join(tmpdir(), 'zv-settings-native-'));
  const entryFile = path.join(home, 'entry');
  const env = {
    ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'), ZV_TEMP_DIR: path.join(home, 'tmp'),
    ZV_ENTRY_FILE: entryFile, LANG: 'en_US.UTF-8', LC_ALL: '',
  };
  const child = spawn(path.join(buildDir, 'app/zarvelle'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await waitFor(async () => /main page served at/.test(output), `the program serving:\n${output}`);
  const entry = (await waitFor(() => readFile(entryFile, 'utf8'), 'the entry address')).trim();
  const secret = new URLSearchParams(new URL(entry).hash.slice(1)).get('secret');
  const base = new URL(entry).origin;
  return {
    entry, base, home,
    configFile: path.join(home, 'config', APP_ID, 'config.json'),
    async config() { return JSON.parse(await readFile(this.configFile, 'utf8')); },
    // A command as another page would send it.
    async invoke(command, args, label = 'other') {
      const response = await fetch(`${base}/ipc/${command}`, {
        method: 'POST', body: JSON.stringify(args),
        headers: { 'content-type': 'application/json', 'x-zv-secret': secret, 'x-zv-label': label },
      });
      const answer = await response.json();
      if (response.headers.get('x-zv-answer') === 'error') throw new Error(String(answer));
      return answer;
    },
    async stop() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
      await rm(home, { recursive: true, force: true });
    },
  };
}

describe('settings sections against the running program', () => {
  let browser;
  let program;
  let tab;

  before(async () => {
    program = await startProgram();
    browser = await startBrowser();
    tab = await browser.context.newPage();
    tab.errors = [];
    tab.on('pageerror', (error) => tab.errors.push(error));
    await tab.goto(program.entry);
    await tab.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  test('the first-run wizard, once closed, stays done in config.json', LIMIT, async () => {
    assert.equal((await program.config()).state.setupDone, false);
    await tab.waitForSelector('[aria-modal="true"]');
    await tab.keyboard.press('Escape');
    await waitFor(async () => (await program.config()).state.setupDone === true,
      'setupDone saved by the page');
    await tab.waitForSelector('[aria-modal="true"]', { state: 'detached' });
  });

  test('a switch lands in config.json; another page\'s change comes back', LIMIT, async () => {
    await tab.evaluate(() => { location.hash = '#capture'; });
    await tab.waitForSelector('[data-section="capture"]');
    const before = (await program.config()).capture.showCrosshair;
    const toggle = '[data-action="toggle:capture.showCrosshair"]';
    assert.equal(await tab.getAttribute(toggle, 'aria-checked'), String(before));
    await tab.click(toggle);
    await waitFor(async () => (await program.config()).capture.showCrosshair === !before,
      'the switch saved to config.json');
    await tab.waitForSelector(`${toggle}[aria-checked="${!before}"]`);

    // Another page saves the whole document with a different delay.
    const payload = await program.invoke('get_bootstrap', {});
    const config = { ...payload.config, capture: { ...payload.config.capture, delaySeconds: 10 } };
    await program.invoke('save_config', { config });
    await tab.waitForFunction(() =>
      document.querySelector('select[data-field="capture.delaySeconds"]')?.value === '10');
    assert.equal((await program.config()).capture.delaySeconds, 10);
    assert.equal((await program.config()).capture.showCrosshair, !before, 'the earlier change kept');
  });

  test('a recorded hotkey lands in config.json and is registered', LIMIT, async () => {
    await tab.evaluate(() => { location.hash = '#hotkeys'; });
    await tab.waitForSelector('[data-section="hotkeys"]');
    const button = '[data-action="hotkey-record"][data-value="pinLast"]';
    await tab.click(button);
    await tab.waitForSelector(`${button}:has-text("Press keys…")`);
    await tab.keyboard.press('Control+Alt+KeyJ');
    await waitFor(async () => (await program.config()).hotkeys.pinLast === 'Ctrl+Alt+J',
      'the hotkey saved to config.json');
    await tab.waitForSelector(`${button} .zv-kbd:has-text("J")`);
    const payload = await program.invoke('get_bootstrap', {});
    const row = payload.hotkeys.find((h) => h.action === 'pinLast');
    assert.deepEqual(row, { action: 'pinLast', binding: 'Ctrl+Alt+J', status: { state: 'registered' } });
    assert.deepEqual(tab.errors.map(String), []);
  });
});
