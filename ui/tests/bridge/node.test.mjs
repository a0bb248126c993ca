// The node panel through the real node commands: the catalogue, a download from the file fake
// (its first source breaks, the second resumes it), start until online through the node
// service with the fake llama-server serving a task, stop, and a window close that stops it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import path from 'node:path';
import { startHost, openPage, settled, eventually, turn, requestsTo, startupDone } from './host.mjs';

const model = 'Qwen3-0.6B-Q8_0';

const row = (p) => p.js((id) => {
  const r = Array.from(document.querySelectorAll('#node-models .nm-row')).find((x) => x.querySelector('.nm-name').textContent === id);
  return r && {
    meta: r.querySelector('.nm-meta').textContent,
    pct: r.querySelector('.nm-pct')?.textContent ?? null,
    button: r.querySelector('.nm-btn').textContent,
    disabled: r.querySelector('.nm-btn').disabled,
  };
}, model);

async function serverUp(port) {
  try {
    return (await fetch(`http://127.0.0.1:${port}/health`)).status === 200;
  } catch {
    return false;
  }
}

test('node panel: catalogue, download with progress, run until online and serving, stop, close', async (t) => {
  const host = await startHost(t);
  await host.reply('models', { body: { data: [{ id: 'vane-lite' }] } });
  const info = await host.info();
  const p = await openPage(t, host);
  await settled(p);
  await p.js(() => {
    window.__nodeEvents = [];
    corvane.event.listen('node-event', (e) => window.__nodeEvents.push(e.payload));
  });
  await p.page.click('.header-right button:text("⬡ node")');
  await p.until(() => document.querySelectorAll('#node-models .nm-row').length > 3);
  const panel = await p.js(() => ({
    names: Array.from(document.querySelectorAll('#node-models .nm-name'), (n) => n.textContent),
    hw: Array.from(document.querySelectorAll('#node-hw .hw-row .k'), (k) => k.textContent),
    status: document.getElementById('node-run-status').style.display,
  }));
  // The panel lists what the selector's local group lists, from the same catalogue.
  assert.deepEqual(panel.names,
    await p.js(() => Array.from(document.querySelectorAll('#model-select optgroup')[0].children, (o) => o.value.slice(6))));
  assert.equal(panel.hw.at(-1), 'RAM');
  assert.equal(panel.status, 'none');
  assert.deepEqual(await row(p), { meta: 'light · 最小,CPU 可跑,冒烟首选', pct: null, button: '↓ 640MB', disabled: false });

  await p.page.click('#node-models .nm-row:first-child .nm-btn');
  await p.until((id) => document.querySelector('#node-models .nm-row:first-child .nm-meta').textContent.endsWith('✓ downloaded'), model);
  assert.deepEqual(await row(p), { meta: 'light · 最小,CPU 可跑,冒烟首选 · ✓ downloaded', pct: null, button: '▶ run', disabled: false });
  // The selector offers the model at once, its choice unchanged.
  const option = () => p.js((id) => {
    const o = document.querySelector(`#model-select option[value="local:${id}"]`);
    return [o.text, o.disabled, document.getElementById('model-select').value];
  }, model);
  await p.until((id) => !document.querySelector(`#model-select option[value="local:${id}"]`).disabled, model);
  assert.deepEqual(await option(), [`${model} · ✓`, false, 'vane-lite']);
  const events = await p.js(() => window.__nodeEvents);
  const progress = events.filter((e) => e.kind === 'progress');
  assert.ok(progress.some((e) => e.model === model && e.done > 0 && e.done < e.total), JSON.stringify(progress));
  assert.deepEqual(events.filter((e) => e.kind === 'downloaded'), [{ kind: 'downloaded', model }]);
  const file = path.join(host.home, '.corvane', 'node', 'models', 'Qwen3-0.6B-Q8_0.gguf');
  assert.equal(statSync(file).size, info.served_model_bytes);
  const fetched = (await host.fileRequests()).filter((r) => r.path.endsWith('/Qwen3-0.6B-Q8_0.gguf'));
  assert.equal(fetched.length, 2);
  assert.ok(fetched[0].path.startsWith('/regional/'));
  assert.ok(fetched[1].path.startsWith('/mirror/'));
  assert.equal(fetched[1].range, `bytes=${info.served_model_bytes / 2}-`);

  // One task waits at the node service.
  await host.nodePoll({ body: { task_id: 't-1', messages: [{ role: 'user', content: 'hi' }] } });
  // A double click registers the node once.
  await p.page.dblclick('#node-models .nm-row:first-child .nm-btn');
  await p.until(() => document.getElementById('node-run-status').textContent.includes('1 tasks'));
  assert.equal((await row(p)).button, '■ stop');
  assert.ok(await serverUp(info.local_port));
  const service = await host.nodeRequests();
  const register = service.filter((r) => r.path === '/register');
  assert.equal(register.length, 1);
  assert.equal(JSON.parse(register[0].body).model_name, model);
  // The peer shown is the one the node registered with.
  const peer = JSON.parse(register[0].body).peer_id;
  assert.match(peer, /^desk-./);
  assert.equal(await p.text('#node-run-status'),
    `◈ node online as ${peer} · model ${model} · 1 tasks · 2 tokens served`);
  const result = service.find((r) => r.path === '/task/result');
  assert.ok(result && result.body.includes('Hello world'), JSON.stringify(result));
  assert.ok((await p.js(() => window.__nodeEvents.map((e) => e.kind))).includes('runtime'));

  await p.page.click('#node-models .nm-row:first-child .nm-btn');
  await p.until(() => document.getElementById('node-run-status').style.display === 'none');
  assert.equal((await row(p)).button, '▶ run');
  await eventually(async () => !(await serverUp(info.local_port)), 'the local server stopped');

  // Running again, then the window closes: the close hook stops the server. The start shows
  // from the click itself, its button disabled.
  const clicked = await p.js(() => {
    document.querySelector('#node-models .nm-row:first-child .nm-btn').click();
    const b = document.querySelector('#node-models .nm-row:first-child .nm-btn');
    return [document.getElementById('node-run-status').textContent, b.textContent, b.disabled];
  });
  assert.deepEqual(clicked, ['◌ starting…', '▶ run', true]);
  await p.until(() => document.getElementById('node-run-status').textContent.startsWith('◈ node online'));
  assert.ok(await serverUp(info.local_port));
  await host.closeWindow();
  await eventually(async () => !(await serverUp(info.local_port)), 'the close stopped the local server');
  assert.equal((await host.info()).window, false);
  p.noErrors();
});

test('a downloaded model chats locally: the local server starts, the meta line says local and free', async (t) => {
  const host = await startHost(t);
  const p = await openPage(t, host);
  await settled(p);
  await p.page.click('.header-right button:text("⬡ node")');
  await p.until(() => document.querySelectorAll('#node-models .nm-row').length > 3);
  await p.page.click('#node-models .nm-row:first-child .nm-btn');
  await p.until(() => document.querySelector('#node-models .nm-row:first-child .nm-meta').textContent.endsWith('✓ downloaded'));

  // A new page asks for the models again: the local one is now offered.
  await p.page.close();
  const q = await openPage(t, host);
  await settled(q);
  const option = await q.js(() => {
    const o = document.querySelector('#model-select option[value="local:Qwen3-0.6B-Q8_0"]');
    return [o.text, o.disabled];
  });
  assert.deepEqual(option, [`${model} · ✓`, false]);
  await q.page.selectOption('#model-select', `local:${model}`);
  await startupDone(q);
  const balanceBefore = (await requestsTo(host, '/v1/balance')).length;
  await turn(q, 'hi there');
  assert.equal(await q.text('.msg.assistant .body'), 'Hello world');
  assert.match(await q.text('.msg.assistant .msg-meta'), new RegExp(`^⌂ ${model} · \\d+ tokens · \\d+\\.\\ds · local · free$`));
  assert.equal((await requestsTo(host, '/v1/chat/completions')).length, 0);
  // No balance refresh after a local turn.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await requestsTo(host, '/v1/balance')).length, balanceBefore);
  assert.ok(await serverUp((await host.info()).local_port));
  q.noErrors();
});

async function openNodePanel(p) {
  await p.page.click('.header-right button:text("⬡ node")');
  await p.until(() => document.querySelectorAll('#node-models .nm-row').length > 3);
}

const rowByName = (p, id) => p.js((i) => {
  const r = Array.from(document.querySelectorAll('#node-models .nm-row')).find((x) => x.querySelector('.nm-name').textContent === i);
  return r && {
    meta: r.querySelector('.nm-meta').textContent,
    fail: r.querySelector('.nm-fail')?.textContent ?? null,
    button: r.querySelector('.nm-btn').textContent,
    disabled: r.querySelector('.nm-btn').disabled,
  };
}, id);

test('a download failing on every source keeps its failure on its row while another model downloads and ends', async (t) => {
  const host = await startHost(t);
  const p = await openPage(t, host);
  await settled(p);
  await openNodePanel(p);
  // The file fake has no second model anywhere: every source answers 404.
  const failing = 'Qwen2.5-1.5B-Instruct-Q4_K_M';
  await p.page.click(`#node-models .nm-row:nth-child(2) .nm-btn`);
  await p.until((id) => {
    const r = document.querySelectorAll('#node-models .nm-row')[1];
    return r.querySelector('.nm-name').textContent === id && r.querySelector('.nm-fail') !== null;
  }, failing);
  const failed = await rowByName(p, failing);
  // The mirror's host and the reason; the whole text, address and all, in the tooltip.
  assert.match(failed.fail, /^✗ all mirrors failed: 127\.0\.0\.1:\d+: HTTP 404 Not Found$/);
  assert.match(await p.js(() => document.querySelectorAll('#node-models .nm-row')[1].querySelector('.nm-fail').title),
    /^all mirrors failed: http:\/\/127\.0\.0\.1:\d+\/public\/.*\/qwen2\.5-1\.5b-instruct-q4_k_m\.gguf: HTTP 404 Not Found$/);
  assert.deepEqual([failed.button, failed.disabled], ['↓ 980MB', false]);

  // The first model downloads and ends; the failed row still says it failed.
  await p.page.click('#node-models .nm-row:first-child .nm-btn');
  await p.until(() => document.querySelector('#node-models .nm-row:first-child .nm-meta').textContent.endsWith('✓ downloaded'));
  assert.deepEqual(await rowByName(p, failing), failed);
  assert.equal(await p.js(() => document.getElementById('node-run-status').style.display), 'none');
  const st = await p.js(() => corvane.core.invoke('node_catalog'));
  assert.equal(st.phase, 'stopped');
  assert.equal(st.models.find((m) => m.id === failing).download_error,
    await p.js(() => document.querySelectorAll('#node-models .nm-row')[1].querySelector('.nm-fail').title));
  p.noErrors();
});

test('a node service that refuses the registration and every poll: online, polling, and the panel says it refused', async (t) => {
  const host = await startHost(t);
  await host.nodePost({ path: '/register', status: 500, body: 'registry unavailable' });
  await host.nodePollAlways({ status: 500, body: { error: 'overloaded' } });
  const p = await openPage(t, host);
  await settled(p);
  await openNodePanel(p);
  await p.page.click('#node-models .nm-row:first-child .nm-btn');
  await p.until(() => document.querySelector('#node-models .nm-row:first-child .nm-meta').textContent.endsWith('✓ downloaded'));
  await p.page.click('#node-models .nm-row:first-child .nm-btn');
  await p.until(() => document.querySelector('#node-run-status .node-refused') !== null);
  const refused = '✗ node service refused: HTTP 500 Internal Server Error: {"error":"overloaded"}';
  await p.until((r) => document.querySelector('#node-run-status .node-refused').textContent === r, refused);
  const register = (await host.nodeRequests()).filter((r) => r.path === '/register');
  assert.equal(register.length, 1);
  const peer = JSON.parse(register[0].body).peer_id;
  assert.ok((await p.text('#node-run-status')).startsWith(`◈ node online as ${peer} · model ${model} · 0 tasks`));
  // It keeps polling.
  const polls = async () => (await host.nodeRequests()).filter((r) => r.path.startsWith('/task/poll/')).length;
  const before = await polls();
  await eventually(async () => (await polls()) > before + 2, 'more polls');

  // The service answers again: the refusal goes at the next poll.
  await host.nodePollAlways({ status: 200, body: { status: 'idle' } });
  await p.until(() => document.querySelector('#node-run-status .node-refused') === null);
  assert.ok((await p.text('#node-run-status')).startsWith(`◈ node online as ${peer} · model ${model}`));
  await p.page.click('#node-models .nm-row:first-child .nm-btn');
  await p.until(() => document.getElementById('node-run-status').style.display === 'none');
  p.noErrors();
});
