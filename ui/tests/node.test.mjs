// The node panel: hardware and tier, the model rows, downloads, start and stop, node events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

const GiB = 1073741824;
const MiB = 1048576;

const catalogue = (over = {}) => ({
  models: [
    { id: 'Qwen3-0.6B-Q8_0', file: 'a.gguf', size_mb: 640, tier: 'light', desc: 'tiny <fast>', downloaded: true },
    { id: 'Qwen2.5-7B-Instruct-Q4_K_M', file: 'b.gguf', size_mb: 4400, tier: 'standard', desc: 'solid', downloaded: true },
    { id: 'gemma-4-12B-it-QAT-Q4_0', file: 'c.gguf', size_mb: 7000, tier: 'light', desc: 'big', downloaded: false },
  ],
  phase: 'stopped', model_id: null, tasks_done: 0, tokens: 0, error: null, llama_server: false,
  peer_id: null, service_refusal: null,
  ...over,
});

const panel = () => ({
  tier: document.getElementById('node-tier').textContent,
  hw: Array.from(document.querySelectorAll('#node-hw .hw-row'), (r) => [r.children[0].textContent, r.children[1].textContent]),
  rows: Array.from(document.querySelectorAll('#node-models .nm-row'), (r) => {
    const btn = r.querySelector('.nm-btn');
    const bar = r.querySelector('.nm-progress > div');
    return {
      name: r.querySelector('.nm-name').textContent,
      meta: r.querySelector('.nm-meta').textContent,
      btn: [btn.textContent, btn.disabled, btn.classList.contains('stop')],
      bar: bar ? bar.style.width : null,
      pct: r.querySelector('.nm-pct')?.textContent ?? null,
    };
  }),
  status: getComputedStyle(document.getElementById('node-run-status')).display === 'none' ? null : document.getElementById('node-run-status').textContent,
  statusBold: document.querySelector('#node-run-status b')?.textContent ?? null,
});

const info = (over = {}) => ({ value: { tier: 2, tier_name: 'T2 · pro', recommended_model: 'Qwen2.5-7B', ram_gb: 31.2, max_vram_gb: 16, tiers: [], gpus: [{ name: 'RTX 4080', vram_bytes: 16 * GiB }], ...over } });

async function openNode(t, replies) {
  const p = await openPage(t, { replies: { get_node_info: info(), node_catalog: { value: catalogue() }, ...replies } });
  await p.page.click('.node-btn');
  await p.called('node_catalog');
  await p.until(() => document.querySelectorAll('#node-models .nm-row').length > 0);
  return p;
}

test('tier and hardware rows from the probe', async (t) => {
  const cases = [
    { info: info(), tier: 'T2 · pro · can serve Qwen2.5-7B', hw: [['GPU', 'RTX 4080 · 16.0 GB'], ['RAM', '31.2 GB']] },
    { info: info({ tier: 0, tier_name: 'not eligible yet', recommended_model: '', gpus: { name: 'Intel UHD', vram_bytes: 1.5 * GiB }, ram_gb: 8 }),
      tier: 'CPU-only (light models)', hw: [['GPU', 'Intel UHD · 1.5 GB'], ['RAM', '8 GB']] },
    { info: info({ gpus: [{ name: '', vram_bytes: GiB }, { name: 'no memory', vram_bytes: 0 }, { vram_bytes: 2 * GiB }, { name: '<i>A</i>', vram_bytes: 24 * GiB }] }),
      tier: 'T2 · pro · can serve Qwen2.5-7B', hw: [['GPU', '<i>A</i> · 24.0 GB'], ['RAM', '31.2 GB']] },
    { info: { error: 'probe exploded' }, tier: '—', hw: [['hardware detection failed', 'probe exploded']] },
  ];
  for (const c of cases) {
    const p = await openNode(t, { get_node_info: c.info });
    const v = await p.js(panel);
    assert.equal(v.tier, c.tier);
    assert.deepEqual(v.hw, c.hw);
    assert.equal(await p.js(() => document.querySelectorAll('#node-hw i').length), 0);
    p.noErrors();
  }
});

test('a second opening asks for nothing and shows the last drawing', async (t) => {
  const p = await openNode(t, { get_node_info: { error: 'once' } });
  await p.page.click('#node-panel #node-close');
  await p.clearCalls();
  await p.page.click('.node-btn');
  assert.ok(await p.js(() => document.getElementById('node-overlay').classList.contains('open')));
  assert.deepEqual(await p.names(), []);
  assert.deepEqual((await p.js(panel)).hw, [['hardware detection failed', 'once']]);
  p.noErrors();
});

test('row buttons and the status box follow the phase', async (t) => {
  const cases = [
    { st: {}, btns: [['▶ run', false, false], ['▶ run', false, false], ['↓ 7000MB', false, false]], status: null },
    // The peer is the name the node registered with, from the status (not the page's own host).
    { st: { phase: 'online', model_id: 'Qwen3-0.6B-Q8_0', tasks_done: 3, tokens: 120, peer_id: 'desk-study-pc' },
      btns: [['■ stop', false, true], ['▶ run', true, false], ['↓ 7000MB', false, false]],
      status: '◈ node online as desk-study-pc · model Qwen3-0.6B-Q8_0 · 3 tasks · 120 tokens served', bold: 'desk-study-pc' },
    { st: { phase: 'starting', model_id: 'Qwen3-0.6B-Q8_0' }, btns: [['▶ run', true, false], ['▶ run', true, false], ['↓ 7000MB', false, false]], status: '◌ starting…' },
    { st: { phase: 'downloading' }, btns: [['▶ run', false, false], ['▶ run', false, false], ['↓ 7000MB', false, false]], status: '◌ downloading…' },
    { st: { phase: 'ready', model_id: 'Qwen3-0.6B-Q8_0' }, btns: [['▶ run', false, false], ['▶ run', false, false], ['↓ 7000MB', false, false]], status: null },
    { st: { phase: 'error', error: 'llama-server start timeout <x>' }, btns: [['▶ run', false, false], ['▶ run', false, false], ['↓ 7000MB', false, false]], status: '✗ llama-server start timeout <x>' },
    { st: { phase: 'stopped', error: '' }, btns: [['▶ run', false, false], ['▶ run', false, false], ['↓ 7000MB', false, false]], status: null },
  ];
  for (const c of cases) {
    const p = await openNode(t, { node_catalog: { value: catalogue(c.st) } });
    const v = await p.js(panel);
    assert.deepEqual(v.rows.map((r) => r.btn), c.btns, JSON.stringify(c.st));
    assert.equal(v.status, c.status);
    if (c.bold) assert.equal(v.statusBold, c.bold);
    assert.deepEqual(v.rows.map((r) => r.meta), ['light · tiny <fast> · ✓ downloaded', 'standard · solid · ✓ downloaded', 'light · big']);
    p.noErrors();
  }
});

test('download: bar and amount from progress events, full past the length, done on downloaded', async (t) => {
  const p = await openNode(t, { node_download: { hold: true } });
  await p.page.click('text=↓ 7000MB');
  await p.until(() => document.querySelector('.nm-progress') !== null);
  assert.deepEqual((await p.calls()).find((c) => c.name === 'node_download').args, { modelId: 'gemma-4-12B-it-QAT-Q4_0' });
  let row = (await p.js(panel)).rows[2];
  assert.deepEqual([row.bar, row.pct, row.btn], ['0%', '0MB / …', ['↓ 7000MB', true, false]]);
  const steps = [
    [{ done: 3 * MiB, total: null }, '0%', '3MB / …'],
    [{ done: 50 * MiB }, '0%', '50MB / …'],
    [{ done: 25 * MiB, total: 100 * MiB }, '25%', '25MB / 100MB'],
    [{ done: 150 * MiB, total: 100 * MiB }, '100%', '150MB / 100MB'],
  ];
  for (const [ev, bar, pct] of steps) {
    await p.clearCalls();
    await p.emit('node-event', { kind: 'progress', model: 'gemma-4-12B-it-QAT-Q4_0', ...ev });
    await p.called('node_catalog');
    await p.until(([b, t]) => { const r = document.querySelectorAll('#node-models .nm-row')[2]; return r.querySelector('.nm-progress > div')?.style.width === b && r.querySelector('.nm-pct').textContent === t; }, [bar, pct]);
  }
  await p.settle('node_download', { value: null });
  await p.set('node_catalog', { value: catalogue({ models: catalogue().models.map((m) => ({ ...m, downloaded: true })) }) });
  await p.emit('node-event', { kind: 'downloaded', model: 'gemma-4-12B-it-QAT-Q4_0' });
  await p.until(() => document.querySelectorAll('.nm-progress').length === 0);
  row = (await p.js(panel)).rows[2];
  assert.deepEqual([row.meta, row.btn], ['light · big · ✓ downloaded', ['▶ run', false, false]]);
  p.noErrors();
});

test('a rejected download alerts, frees the row and redraws', async (t) => {
  const p = await openNode(t, { node_download: { error: 'unknown model' } });
  await p.page.click('text=↓ 7000MB');
  await p.until(() => document.querySelectorAll('.nm-progress').length === 0 && !document.querySelectorAll('.nm-btn')[2].disabled);
  assert.deepEqual(p.dialogs, ['download failed: unknown model']);
  p.noErrors();
});

test('a failed download event with its model frees the row, even while the panel is closed', async (t) => {
  const p = await openNode(t, { node_download: { value: null } });
  await p.page.click('text=↓ 7000MB');
  await p.emit('node-event', { kind: 'progress', model: 'gemma-4-12B-it-QAT-Q4_0', done: 10 * MiB, total: 100 * MiB });
  await p.until(() => document.querySelector('.nm-pct')?.textContent === '10MB / 100MB');
  await p.page.click('#node-panel #node-close');
  await p.set('node_catalog', { value: catalogue({ phase: 'error', error: 'all download sources failed' }) });
  // An error without a model (inference, or an older sender) frees nothing and, closed, redraws nothing.
  await p.clearCalls();
  await p.emit('node-event', { kind: 'error', where: 'infer', message: 'x' });
  assert.deepEqual(await p.names(), []);
  await p.emit('node-event', { kind: 'error', where: 'download', message: 'all download sources failed', model: 'gemma-4-12B-it-QAT-Q4_0' });
  await p.called('node_catalog');
  await p.until(() => document.querySelectorAll('.nm-progress').length === 0);
  const v = await p.js(panel);
  assert.deepEqual(v.rows[2].btn, ['↓ 7000MB', false, false]);
  assert.equal(v.status, '✗ all download sources failed');
  p.noErrors();
});

// Two downloads, one failing on every source while the other runs: the status box says
// downloading while any runs, and the failed row says it failed, with the reason, whatever the
// other download does after, until it is tried again.
test('each download row keeps its own outcome; the status says downloading while any runs', async (t) => {
  const [small, big] = ['Qwen2.5-1.5B-Instruct-Q4_K_M', 'gemma-4-12B-it-QAT-Q4_0'];
  const failure = 'all mirrors failed: https://model-hub.example/Qwen/x/resolve/main/q.gguf: HTTP 404 Not Found';
  const models = (over = {}) => [
    catalogue().models[0],
    { id: small, file: 's.gguf', size_mb: 980, tier: 'light', desc: 'small', downloaded: false, ...over[small] },
    { id: big, file: 'c.gguf', size_mb: 7000, tier: 'light', desc: 'big', downloaded: false, ...over[big] },
  ];
  const p = await openNode(t, { node_catalog: { value: catalogue({ models: models() }) }, node_download: { value: null } });
  const rowOf = async (id) => (await p.js(panel)).rows.find((r) => r.name === id);
  const failLine = (id) => p.js((i) => {
    const r = Array.from(document.querySelectorAll('#node-models .nm-row')).find((x) => x.querySelector('.nm-name').textContent === i);
    return r.querySelector('.nm-fail')?.textContent ?? null;
  }, id);
  await p.page.click('text=↓ 7000MB');
  await p.page.click('text=↓ 980MB');
  await p.called('node_download', 2);
  await p.set('node_catalog', { value: catalogue({ phase: 'downloading', models: models() }) });
  await p.emit('node-event', { kind: 'progress', model: big, done: 10 * MiB, total: 100 * MiB });
  await p.until(() => document.getElementById('node-run-status').textContent === '◌ downloading…');

  // The small one fails while the big one runs; the program said "error" before it kept a
  // failure per model: the box stays "downloading" either way.
  await p.set('node_catalog', { value: catalogue({ phase: 'error', error: failure, models: models({ [small]: { download_error: failure } }) }) });
  await p.emit('node-event', { kind: 'error', where: 'download', message: failure, model: small });
  await p.until((id) => Array.from(document.querySelectorAll('.nm-row')).some((r) => r.querySelector('.nm-name').textContent === id && r.querySelector('.nm-fail')), small);
  assert.equal((await p.js(panel)).status, '◌ downloading…');
  // The row says the mirror's host and the reason; the whole text is its tooltip.
  const shown = '✗ all mirrors failed: model-hub.example: HTTP 404 Not Found';
  assert.equal(await failLine(small), shown);
  assert.equal(await p.js(() => document.querySelector('.nm-fail').title), failure);
  assert.deepEqual((await rowOf(small)).btn, ['↓ 980MB', false, false]);
  assert.equal((await rowOf(big)).pct, '10MB / 100MB');

  // The big one ends: the failure stays on its row.
  await p.set('node_catalog', { value: catalogue({ phase: 'stopped', models: models({ [small]: { download_error: failure }, [big]: { downloaded: true } }) }) });
  await p.emit('node-event', { kind: 'downloaded', model: big });
  await p.until(() => document.querySelectorAll('.nm-progress').length === 0);
  assert.equal((await p.js(panel)).status, null);
  assert.equal(await failLine(small), shown);
  assert.deepEqual((await rowOf(small)).btn, ['↓ 980MB', false, false]);
  assert.equal(await failLine(big), null);

  // Tried again: the row shows the new download, not the old failure (even while the status
  // still has it).
  await p.page.click('text=↓ 980MB');
  await p.until(() => document.querySelectorAll('.nm-progress').length === 1);
  assert.equal(await failLine(small), null);
  assert.equal((await p.js(panel)).status, '◌ downloading…');
  p.noErrors();
});

// A node service that refuses: the node is online, polling, and the box says so with the
// service's last refusal under it, until a poll succeeds (the program's "service" event).
test('a refusing node service is said under the online line until it answers again', async (t) => {
  const online = { phase: 'online', model_id: 'Qwen3-0.6B-Q8_0', peer_id: 'desk-study-pc' };
  const refusal = 'HTTP 500 Internal Server Error: {"error":"<db> down"}';
  const p = await openNode(t, { node_catalog: { value: catalogue({ ...online, service_refusal: refusal }) } });
  const box = () => ({
    text: document.getElementById('node-run-status').firstChild?.textContent,
    refused: document.querySelector('#node-run-status .node-refused')?.textContent ?? null,
    color: document.querySelector('#node-run-status .node-refused') && getComputedStyle(document.querySelector('#node-run-status .node-refused')).color,
  });
  assert.deepEqual(await p.js(box), { text: '◈ node online as ', refused: '✗ node service refused: ' + refusal, color: 'rgb(255, 107, 107)' });
  assert.equal(await p.text('#node-run-status b'), 'desk-study-pc');
  assert.equal(await p.js(() => document.querySelectorAll('#node-run-status b, #node-run-status i').length), 1);
  await p.set('node_catalog', { value: catalogue(online) });
  await p.emit('node-event', { kind: 'service', refusal: null });
  await p.until(() => document.querySelector('#node-run-status .node-refused') === null);
  assert.equal((await p.js(panel)).status, '◈ node online as desk-study-pc · model Qwen3-0.6B-Q8_0 · 0 tasks · 0 tokens served');
  p.noErrors();
});

test('node events redraw by kind: progress and others only while open, downloaded always', async (t) => {
  const p = await openNode(t, {});
  const redraws = async (payload) => {
    await p.clearCalls();
    await p.emit('node-event', payload);
    // Anything the handler does happens in this task; one more round trip settles it.
    await p.js(() => null);
    return (await p.names()).filter((n) => n === 'node_catalog').length;
  };
  for (const kind of ['online', 'stopped', 'done', 'error', 'task', 'runtime', 'service']) assert.equal(await redraws({ kind }), 1, kind);
  assert.equal(await redraws({ kind: 'progress', model: 'Qwen3-0.6B-Q8_0', done: 1, total: 2 }), 1);
  for (const payload of [{ kind: 'progress', done: 1 }, { kind: 'nonsense' }, null]) assert.equal(await redraws(payload), 0, JSON.stringify(payload));
  await p.page.click('#node-panel #node-close');
  for (const kind of ['online', 'stopped', 'done', 'error', 'task', 'runtime', 'service']) assert.equal(await redraws({ kind }), 0, kind);
  // Closed, progress still updates the entry, which shows at the next redraw.
  assert.equal(await redraws({ kind: 'progress', model: 'gemma-4-12B-it-QAT-Q4_0', done: 5 * MiB, total: 10 * MiB }), 0);
  assert.equal(await redraws({ kind: 'downloaded', model: 'Qwen3-0.6B-Q8_0' }), 1);
  await p.until(() => document.querySelectorAll('.nm-progress').length === 1);
  assert.equal((await p.js(panel)).rows[2].pct, '5MB / 10MB');
  p.noErrors();
});

test('start and stop call their commands, alert a failed start and redraw after each', async (t) => {
  const p = await openNode(t, { node_start: [{ error: 'model not downloaded yet' }, { hold: true }], node_stop: { value: null } });
  await p.clearCalls();
  await p.page.click('.nm-row >> nth=1 >> text=▶ run');
  await p.called('node_catalog');
  assert.deepEqual((await p.calls()).map((c) => [c.name, c.args]), [['node_start', { modelId: 'Qwen2.5-7B-Instruct-Q4_K_M' }], ['node_catalog', undefined]]);
  assert.deepEqual(p.dialogs, ['start failed: model not downloaded yet']);
  // A start that takes long: events redraw meanwhile, and the starting phase disables the run buttons.
  await p.clearCalls();
  await p.page.click('.nm-row >> nth=0 >> text=▶ run');
  assert.deepEqual(await p.names(), ['node_start']);
  await p.set('node_catalog', { value: catalogue({ phase: 'starting', model_id: 'Qwen3-0.6B-Q8_0' }) });
  await p.emit('node-event', { kind: 'runtime', message: 'downloading llama.cpp runtime...' });
  await p.until(() => document.getElementById('node-run-status').textContent === '◌ starting…');
  assert.deepEqual((await p.js(panel)).rows.map((r) => r.btn[1]), [true, true, false]);
  await p.set('node_catalog', { value: catalogue({ phase: 'online', model_id: 'Qwen3-0.6B-Q8_0' }) });
  await p.settle('node_start', { value: null });
  await p.until(() => document.querySelector('.nm-btn.stop') !== null);
  await p.clearCalls();
  await p.set('node_catalog', { value: catalogue() });
  await p.page.click('text=■ stop');
  await p.called('node_catalog');
  assert.deepEqual(await p.names(), ['node_stop', 'node_catalog']);
  await p.until(() => document.querySelector('.nm-btn.stop') === null);
  assert.equal(p.dialogs.length, 1);
  p.noErrors();
});

test('a rejected node_catalog keeps the rows and status box', async (t) => {
  const p = await openNode(t, { node_catalog: [{ value: catalogue({ phase: 'error', error: 'e1' }) }, { error: 'busy' }] });
  const before = await p.js(panel);
  await p.emit('node-event', { kind: 'downloaded', model: 'x' });
  await p.called('node_catalog', 2);
  assert.deepEqual(await p.js(panel), before);
  p.noErrors();
});

// The panel's box in the window, and whether its heading and close button are inside it.
const fit = () => {
  const panel = document.getElementById('node-panel').getBoundingClientRect();
  const inside = (sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return r.top >= panel.top && r.bottom <= panel.bottom;
  };
  return {
    top: panel.top, bottom: panel.bottom, height: innerHeight,
    heading: inside('#node-panel .panel-title'), close: inside('#node-panel #node-close'),
    scrollTop: document.getElementById('node-panel').scrollTop,
  };
};

test('the node panel fits the window at its default and its minimum size and scrolls under the wheel', async (t) => {
  // Six models, two of them downloading, two GPUs and the status box: the tallest panel.
  const models = Array.from({ length: 6 }, (_, i) => ({
    id: `model-${i}-Instruct-Q4_K_M`, size_mb: 1000 * (i + 1), tier: ['light', 'standard', 'heavy'][i % 3],
    desc: 'a longer description of what this model is good at, on which cards it runs', downloaded: i % 2 === 0,
  }));
  const gpus = [{ name: 'RTX 4080', vram_bytes: 16 * GiB }, { name: 'RTX 3060', vram_bytes: 12 * GiB }];
  for (const [width, height] of [[980, 720], [720, 480]]) {
    const p = await openNode(t, {
      get_node_info: info({ gpus }),
      node_catalog: { value: catalogue({ models, phase: 'error', error: 'all download sources failed' }) },
    });
    await p.page.setViewportSize({ width, height });
    for (const m of [models[1], models[3]]) await p.emit('node-event', { kind: 'progress', model: m.id, done: 5 * MiB, total: 10 * MiB });
    await p.until(() => document.querySelectorAll('.nm-progress').length === 2);
    let v = await p.js(fit);
    assert.ok(v.top >= 0 && v.bottom <= v.height, `${width}×${height}: ${JSON.stringify(v)}`);
    assert.ok(v.heading && !v.close, `${width}×${height}: ${JSON.stringify(v)}`);
    const box = await p.page.locator('#node-panel').boundingBox();
    await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 10 && !v.close; i++) {
      await p.page.mouse.wheel(0, 300);
      await p.until((top) => document.getElementById('node-panel').scrollTop > top, v.scrollTop);
      v = await p.js(fit);
    }
    assert.ok(v.close && !v.heading, `${width}×${height}: ${JSON.stringify(v)}`);
    p.noErrors();
  }
});

test('a double click runs or downloads once: one click, one call, until the first is answered', async (t) => {
  const p = await openNode(t, { node_start: { hold: true }, node_download: { hold: true } });
  const count = async (name) => (await p.names()).filter((n) => n === name).length;
  await p.clearCalls();
  await p.page.dblclick('.nm-row >> nth=0 >> text=▶ run');
  // The run buttons are disabled from the first click; a call that gets through anyway sends nothing.
  await p.page.click('.nm-row >> nth=1 >> text=▶ run', { force: true });
  await p.js(() => startNode('Qwen2.5-7B-Instruct-Q4_K_M'));
  await p.called('node_start');
  assert.equal(await count('node_start'), 1);
  // A redraw while the start is out shows the run buttons disabled.
  await p.emit('node-event', { kind: 'runtime', message: 'downloading llama.cpp runtime...' });
  await p.called('node_catalog');
  await p.until(() => Array.from(document.querySelectorAll('.nm-btn'), (b) => b.disabled).join() === 'true,true,false');
  await p.settle('node_start', { value: null });
  await p.until(() => Array.from(document.querySelectorAll('.nm-btn'), (b) => b.disabled).join() === 'false,false,false');
  await p.page.click('.nm-row >> nth=1 >> text=▶ run');
  await p.called('node_start', 2);

  // A download while the catalogue redraw is slow: the button is still enabled for the second click.
  await p.set('node_catalog', { hold: true });
  await p.clearCalls();
  await p.page.dblclick('text=↓ 7000MB');
  await p.called('node_download');
  assert.equal(await count('node_download'), 1);
  p.noErrors();
});

test('"▶ run" shows the starting state at once and stays disabled until node_start answers; a failed start frees the rows', async (t) => {
  const p = await openNode(t, {
    node_catalog: { value: catalogue({ phase: 'error', error: 'all download sources failed' }) },
    node_start: { hold: true },
  });
  const state = () => ({
    status: document.getElementById('node-run-status').textContent,
    shown: getComputedStyle(document.getElementById('node-run-status')).display !== 'none',
    buttons: Array.from(document.querySelectorAll('#node-models .nm-btn'), (b) => [b.textContent, b.disabled]),
  });
  assert.equal((await p.js(state)).status, '✗ all download sources failed');
  // The redraw is slow: what the click shows comes from the click itself.
  await p.set('node_catalog', { hold: true });
  await p.clearCalls();
  const now = await p.js((s) => {
    document.querySelectorAll('#node-models .nm-row')[1].querySelector('.nm-btn').click();
    return (0, eval)(s)();
  }, `(${state})`);
  assert.deepEqual(now, { status: '◌ starting…', shown: true, buttons: [['▶ run', true], ['▶ run', true], ['↓ 7000MB', false]] });
  assert.deepEqual((await p.calls()).map((c) => [c.name, c.args]), [['node_start', { modelId: 'Qwen2.5-7B-Instruct-Q4_K_M' }]]);
  // A redraw while the program has not yet moved to "starting" shows the start going on.
  await p.set('node_catalog', { value: catalogue({ phase: 'stopped', error: 'all download sources failed' }) });
  await p.emit('node-event', { kind: 'runtime', message: 'downloading llama.cpp runtime...' });
  await p.called('node_catalog');
  await p.js(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await p.js(state), now);
  // The start fails; the node issue's program leaves "starting", and the rows are free again.
  await p.set('node_catalog', { value: catalogue({ phase: 'stopped', error: 'llama-server start timeout' }) });
  await p.settle('node_start', { error: 'llama-server start timeout' });
  await p.until(() => document.getElementById('node-run-status').textContent === '✗ llama-server start timeout');
  assert.deepEqual((await p.js(state)).buttons, [['▶ run', false], ['▶ run', false], ['↓ 7000MB', false]]);
  assert.deepEqual(p.dialogs, ['start failed: llama-server start timeout']);
  p.noErrors();
});

// A person's click is a press and, some 120 ms later, a release; progress events redraw the
// panel every 500 ms, so one often falls in between. Keyboard focus on a row's button is the
// same: it must still be there after a redraw.
test('a click or a key on a row button is not lost to the redraws of another download', async (t) => {
  const models = [
    { id: 'gemma-4-12B-it-QAT-Q4_0', file: 'c.gguf', size_mb: 7000, tier: 'light', desc: 'big', downloaded: false },
    { id: 'Qwen2.5-1.5B-Instruct-Q4_K_M', file: 's.gguf', size_mb: 980, tier: 'light', desc: 'small', downloaded: false },
  ];
  const ways = {
    async mouse(p, redraw) {
      const box = await p.page.locator('text=↓ 980MB').boundingBox();
      await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await p.page.mouse.down();
      await redraw();
      await new Promise((r) => setTimeout(r, 120));
      await p.page.mouse.up();
    },
    async keyboard(p, redraw) {
      await p.page.locator('text=↓ 980MB').focus();
      await redraw();
      await p.page.keyboard.press('Enter');
    },
  };
  for (const [way, act] of Object.entries(ways)) {
    const p = await openNode(t, {
      node_catalog: { value: catalogue({ phase: 'downloading', models }) },
      node_download: { hold: true },
    });
    await p.page.click('text=↓ 7000MB');
    await p.called('node_download');
    let done = 0;
    // One progress event of the running download, drawn: its row's figures and the redraw's
    // node_catalog answered.
    const redraw = async () => {
      done += 5;
      const catalogs = (await p.names()).filter((n) => n === 'node_catalog').length;
      await p.emit('node-event', { kind: 'progress', model: models[0].id, done: done * MiB, total: 100 * MiB });
      await p.called('node_catalog', catalogs + 1);
      await p.until((d) => document.querySelector('.nm-pct')?.textContent === `${d}MB / 100MB`, done);
      await p.js(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };
    await act(p, redraw);
    await p.until(() => window.__mock.calls.filter((c) => c.name === 'node_download').length === 2, null, `${way}: the second download asked for`);
    const asked = (await p.calls()).filter((c) => c.name === 'node_download').map((c) => c.args.modelId);
    assert.deepEqual(asked, [models[0].id, models[1].id], way);
    p.noErrors();
  }
});
