// Debian's chromium through playwright-core (testing/npm), shared by the page tests and the
// bridge tests. No browser is downloaded.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const npmDir = process.env.PAGE_NPM_DIR || path.join(root, 'testing', 'npm');
const require = createRequire(path.join(npmDir, 'package.json'));
const { chromium } = require('playwright-core');

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A fresh context and page in the window's size, recording page errors, requests and dialogs
// (dismissed). With `clock`, the page's timers and Date are fake, paused: its time moves only
// by page.clock.runFor(ms), however slow the machine is.
export async function observedPage(browser, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 980, height: 720 } });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  const dialogs = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => requests.push(r.url()));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  if (clock) {
    await page.clock.install({ time: new Date('2026-03-01T00:00:00Z') });
    // The fake clock runs from install to the pause: a minute's room, so a slow machine never
    // finds the pause in its past.
    await page.clock.pauseAt(new Date('2026-03-01T00:01:00Z'));
  }
  return { context, page, errors, requests, dialogs };
}
