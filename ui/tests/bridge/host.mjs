// Shared set-up of the bridge tests: the page served by cv_bridge_host (the real desktop
// commands, the fakes of the outside services behind them) in Debian's chromium.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, observedPage } from '../browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..', '..');

const hostBin = process.env.BRIDGE_HOST || path.join(root, 'build', 'desktop', 'cv_bridge_host');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn (async or not) until it gives a truthy value.
export async function eventually(fn, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`never happened: ${what}; last value ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

// Starts a host for the test (stopped with it: its stdin is closed). `args`: e.g. ['--no-key'].
export async function startHost(t, { args = [] } = {}) {
  const child = spawn(hostBin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.on('exit', r));
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error('bridge host ended with ' + code)));
    child.once('error', reject);
  });
  const { url, home } = JSON.parse(first);
  t.after(async () => {
    child.stdin.end();
    await exited;
  });
  // A failed fetch says only "fetch failed"; its cause says what the connection did. Each
  // control request has a connection of its own, so none goes out on a kept-alive socket that
  // the host is closing (seen as "other side closed" on a loaded machine).
  const fetchOr = async (p, init) => {
    try {
      return await fetch(url + p, { ...init, headers: { connection: 'close' } });
    } catch (e) {
      throw new Error(`${init?.method ?? 'GET'} ${p}: ${e.message}: ${e.cause?.code ?? ''} ${e.cause?.message ?? e.cause ?? ''}`);
    }
  };
  const get = async (p) => {
    const r = await fetchOr(p);
    assert.equal(r.status, 200, `GET ${p}`);
    return r.json();
  };
  const post = async (p, body) => {
    const r = await fetchOr(p, { method: 'POST', body: JSON.stringify(body ?? {}) });
    const v = await r.json();
    assert.equal(r.status, 200, `POST ${p}: ${JSON.stringify(v)}`);
    return v;
  };
  return {
    url,
    home,
    child,
    // The fake hosted service's reply for a route (login, keys, earnings, models, balance, order,
    // order_status, chat): {status, body, pieces} used from now on, or queued once (`queue`).
    // A piece {hold: name} waits there until release(name).
    reply: (route, r) => post('/control/hosted', { route, mode: 'set', ...r }),
    queue: (route, r) => post('/control/hosted', { route, mode: 'queue', ...r }),
    release: (name) => post('/control/release', { name }),
    hostedRequests: () => get('/control/hosted/requests'),
    // The node service's next poll answer ({status, body}); polls answer idle once none is left.
    nodePoll: (r) => post('/control/node/poll', r),
    // The answer to every poll once those queued are used up ({status, body}).
    nodePollAlways: (r) => post('/control/node/poll', { ...r, always: true }),
    // The node service's answer to a post ("/register", …): {path, status, body}.
    nodePost: (r) => post('/control/node/post', r),
    nodeRequests: () => get('/control/node/requests'),
    fileRequests: () => get('/control/files/requests'),
    // A file under the temporary home: {exists, text}.
    file: (rel) => get('/control/file?path=' + encodeURIComponent(rel)),
    info: () => get('/control/info'),
    closeWindow: () => post('/control/close'),
  };
}

// The requests the hosted fake got on one path (query left out), in order.
export async function requestsTo(host, p) {
  return (await host.hostedRequests()).filter((r) => r.path.split('?')[0] === p);
}

// Opens the host's page. With `clock`, the page's timers and Date are fake and move only
// through run(ms).
export async function openPage(t, host, { clock = false } = {}) {
  const { context, page, errors, dialogs } = await observedPage(browser, { clock });
  t.after(() => context.close());
  await page.goto(host.url + '/index.html');
  const p = {
    page,
    errors,
    dialogs,
    js: (fn, arg) => page.evaluate(fn, arg),
    text: (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel),
    texts: (sel) => page.evaluate((s) => Array.from(document.querySelectorAll(s), (e) => e.textContent), sel),
    // Polls the page until fn gives a truthy value.
    until: (fn, arg, what = String(fn)) => eventually(() => page.evaluate(fn, arg), what),
    run: (ms) => page.clock.runFor(ms),
    noErrors() {
      assert.deepEqual(errors, []);
    },
  };
  return p;
}

// The page settled after start-up: the session list was asked for and the models are in.
export async function settled(p) {
  await p.until(() => document.querySelectorAll('#model-select option').length > 0, null, 'models listed');
}

// Every call of the page's start-up was answered (the balance too), so requests counted after
// this are the test's own. Not part of settled(): some tests hold a start-up answer back.
export async function startupDone(p) {
  await p.until(() => performance.getEntriesByName('startup-done').length > 0, null, 'start-up done');
}

// Sends a message from the composer and waits for the turn to end (the send button is enabled
// again).
export async function turn(p, text) {
  await p.page.fill('#input', text);
  await p.page.click('#send');
  await p.until(() => !document.getElementById('send').disabled, null, 'the turn ended');
}
