// Starts the test host (the shell with its router and the page fixtures) and Debian's Chromium,
// and opens page windows on it the way the shell opens them: through the entry document, with the
// window's label and the session secret in the address's fragment.

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ZV_BUILD_DIR || path.resolve(here, '../../build');

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function startHost() {
  const program = path.join(buildDir, 'tests/shell/shell_test_host');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test host ended early (${code})`)));
    lines.once('line', resolve);
  });
  const { port, secret } = JSON.parse(first);
  return {
    base: `http://127.0.0.1:${port}`,
    secret,
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      return ended;
    },
  };
}

export async function startBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'zv-page-tests-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A page window with the label, on a page of the host (a fixture by default).
export async function openWindow(context, host, label, page = '/fixtures/page.html') {
  const tab = await context.newPage();
  tab.on('pageerror', (error) => console.error(`[${label}]`, error));
  const fragment = new URLSearchParams({ label, secret: host.secret, to: page });
  await tab.goto(`${host.base}/session#${fragment}`);
  await tab.waitForURL(`${host.base}${page}`);
  await tab.waitForFunction(() => window.fixtureReady === true);
  return tab;
}
