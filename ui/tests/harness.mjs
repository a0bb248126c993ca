// Shared set-up of the page tests: Debian's chromium driven by playwright-core, the page served
// from 127.0.0.1, and a mock of the shell's bridge that records every command call and lets a
// test script the replies and send window events.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, observedPage } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');

export const pageFile = process.env.PAGE_HTML || path.join(root, 'ui', 'index.html');
export const shotDir = process.env.PAGE_SHOT_DIR || path.join(root, 'build');

// The build's addresses as get_config names them (the default build's).
export const addresses = { web_app_origin: 'https://corvane.example', key_page_host: 'corvane.example', key_prefix: 'cvn-' };

// Replies every page gets unless a test says otherwise: a configured key, no models, no
// sessions, signed out. Commands not listed answer null; `hold` keeps a call pending.
const defaults = {
  get_config: { value: { base_url: 'http://127.0.0.1:9/v1', has_api_key: true, model: 'vane-lite', ...addresses } },
  get_models: { value: { cloud: { data: [] }, custom: [], local: [] } },
  get_balance: { value: { balance: 100 } },
  get_account: { value: { custom_providers: [], logged_in: false, username: '' } },
  list_sessions: { value: { sessions: [] } },
  agent_run: { hold: true },
};

// Runs in the page before its own script. A reply entry is {value}, {error} or {hold}; an array
// of entries is used one per call, its last entry for every further call.
function mockBridge(cfg) {
  const calls = [];
  const handlers = {};
  const pending = [];
  const replies = cfg.replies;
  const answer = (o, resolve, reject) => {
    if ('error' in o) reject(o.error);
    else resolve(o.value === undefined ? null : structuredClone(o.value));
  };
  window.__mock = {
    calls,
    pending,
    emit(name, payload) {
      for (const h of handlers[name] || []) h({ payload });
    },
    // Settles the nth (from 0) pending call of the command.
    settle(name, outcome, nth = 0) {
      let i = -1;
      for (let k = 0; k <= nth; k++) {
        i = pending.findIndex((p, j) => j > i && p.name === name);
        if (i < 0) throw new Error('no pending call of ' + name);
      }
      const p = pending.splice(i, 1)[0];
      answer(outcome, p.resolve, p.reject);
    },
    set(name, outcome) {
      replies[name] = outcome;
    },
  };
  window.corvane = {
    core: {
      invoke(name, args) {
        calls.push(args === undefined ? { name } : { name, args: JSON.parse(JSON.stringify(args)) });
        return new Promise((resolve, reject) => {
          let o = replies[name];
          if (Array.isArray(o)) o = o.length > 1 ? o.shift() : o[0];
          if (o === undefined) o = { value: null };
          if (o.hold) pending.push({ name, args, resolve, reject });
          else answer(o, resolve, reject);
        });
      },
    },
    event: {
      listen(name, handler) {
        (handlers[name] ||= []).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
}

let browser;
let server;
let pageUrl;

before(async () => {
  const html = readFileSync(pageFile);
  server = http.createServer((req, res) => {
    if (req.url === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  pageUrl = `http://127.0.0.1:${server.address().port}/index.html`;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens the page with the given replies. With `clock`, the page's timers and Date are fake and
// move only through `run(ms)`.
export async function openPage(t, { replies = {}, clock = false } = {}) {
  const { context, page, errors, requests, dialogs } = await observedPage(browser, { clock });
  await page.addInitScript(mockBridge, { replies: { ...defaults, ...replies } });
  t.after(async () => {
    await context.close();
  });
  await page.goto(pageUrl);

  const p = {
    page,
    errors,
    requests,
    dialogs,
    // Polls the page until fn gives a truthy value (commands answer through promises).
    async until(fn, arg, what = String(fn)) {
      let last;
      for (let i = 0; i < 500; i++) {
        last = await page.evaluate(fn, arg);
        if (last) return last;
        await sleep(20);
      }
      throw new Error(`page never satisfied ${what}; last value ${JSON.stringify(last)}`);
    },
    calls: () => page.evaluate(() => window.__mock.calls),
    names: () => page.evaluate(() => window.__mock.calls.map((c) => c.name)),
    clearCalls: () => page.evaluate(() => { window.__mock.calls.length = 0; }),
    pendingNames: () => page.evaluate(() => window.__mock.pending.map((c) => c.name)),
    emit: (name, payload) => page.evaluate(([n, pl]) => window.__mock.emit(n, pl), [name, payload]),
    agent: (type, data) => page.evaluate(([ty, d]) => window.__mock.emit('agent-event', { type: ty, data: d }), [type, data]),
    settle: (name, outcome, nth = 0) => page.evaluate(([n, o, k]) => window.__mock.settle(n, o, k), [name, outcome, nth]),
    set: (name, outcome) => page.evaluate(([n, o]) => window.__mock.set(n, o), [name, outcome]),
    text: (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel),
    texts: (sel) => page.evaluate((s) => Array.from(document.querySelectorAll(s), (e) => e.textContent), sel),
    js: (fn, arg) => page.evaluate(fn, arg),
    async run(ms) {
      await page.clock.runFor(ms);
    },
    // Waits until a command has been called n times in all.
    async called(name, n = 1) {
      return p.until(([nm, k]) => window.__mock.calls.filter((c) => c.name === nm).length >= k,
        [name, n], `${n} call(s) of ${name}`);
    },
    async settleWhenPending(name, outcome) {
      await p.until((nm) => window.__mock.pending.some((c) => c.name === nm), name, `pending ${name}`);
      await p.settle(name, outcome);
    },
    // The test's own check that the page threw nothing.
    noErrors() {
      assert.deepEqual(errors, []);
    },
  };
  // The start-up routine ends with loadSessions; wait for it so tests start from a settled page.
  if (!replies.get_account?.hold && !replies.list_sessions?.hold) await p.called('list_sessions');
  return p;
}

// Starts a turn from the composer and waits until the reply element exists. As the program
// does, the turn then begins with its TurnStarted, in the session the page shows (or a session
// of its own), unless `started` is false.
let turns = 0;
export async function startTurn(p, text = 'hello', { started = true } = {}) {
  await p.page.fill('#input', text);
  await p.page.click('#send');
  await p.until(() => window.__mock.pending.some((c) => c.name === 'agent_run'), null, 'agent_run pending');
  if (!started) return;
  const session = (await p.js(() => pageSession)) || 'session-1';
  await p.agent('TurnStarted', { session_id: session, turn_id: `turn-${++turns}`, input: text });
}
