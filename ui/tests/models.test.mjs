// The model selector and the custom providers of the account panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

const selector = () => {
  const sel = document.getElementById('model-select');
  return {
    value: sel.value,
    groups: Array.from(sel.children, (g) => [g.label, Array.from(g.children, (o) => [o.value, o.text, o.title, o.disabled])]),
  };
};

const full = {
  local: [
    { id: 'local:Qwen3-0.6B-Q8_0', name: 'Qwen3-0.6B-Q8_0', downloaded: true, size_mb: 640, tier: 'light' },
    { id: 'local:gemma-4-12B-it-QAT-Q4_0', name: 'gemma-4-12B-it-QAT-Q4_0', downloaded: false, size_mb: 7000, tier: 'light' },
  ],
  cloud: {
    data: [
      { id: 'vane-lite', name: 'vane-lite (edge-first)', pricing: { edge_in: 0, edge_out: 0, cloud_in: 50, cloud_out: 150 }, edge_class: 'edge' },
      { id: 'vane-pro', pricing: { edge_in: 12, edge_out: 30.6, cloud_in: 100, cloud_out: 345 }, edge_class: '' },
      { id: 'deepseek-v4-flash', name: '' },
      { id: '<b>m</b>', name: '"q"' },
    ],
  },
  custom: [{ id: 'custom:0', name: 'gpt-5 (travik)' }, { id: 'custom:1', name: "o'3 (<x>)" }],
};

test('selector groups: local with state and size, hosted with price parts, custom only when listed', async (t) => {
  const p = await openPage(t, { replies: { get_models: { value: full }, get_config: { value: { has_api_key: true, model: 'vane-pro', base_url: '' } } } });
  await p.until(() => document.getElementById('model-select').options.length > 0);
  assert.deepEqual(await p.js(selector), {
    value: 'vane-pro',
    groups: [
      ['⌂ local · your machine · free', [
        ['local:Qwen3-0.6B-Q8_0', 'Qwen3-0.6B-Q8_0 · ✓', 'runs locally, free & private', false],
        ['local:gemma-4-12B-it-QAT-Q4_0', 'gemma-4-12B-it-QAT-Q4_0 · ↓ 6.8GB', 'download first (node panel)', true],
      ]],
      ['◈ cloud · corvane network · credits', [
        ['vane-lite', 'vane-lite · free · edge', 'vane-lite (edge-first)', false],
        ['vane-pro', 'vane-pro · ¢4.45/¢0.43', 'vane-pro', false],
        ['deepseek-v4-flash', 'deepseek-v4-flash', 'deepseek-v4-flash', false],
        ['<b>m</b>', '<b>m</b>', '"q"', false],
      ]],
      ['⚡ custom provider · commercial', [
        ['custom:0', 'gpt-5 (travik)', '', false],
        ['custom:1', "o'3 (<x>)", '', false],
      ]],
    ],
  });
  // Picking an option tells the program; the selector's value is what the page sends.
  await p.clearCalls();
  await p.page.selectOption('#model-select', 'custom:1');
  await p.called('set_model');
  assert.deepEqual(await p.calls(), [{ name: 'set_model', args: { model: 'custom:1' } }]);
  p.noErrors();
});

test('empty groups stay, a missing model falls to the first enabled option without set_model', async (t) => {
  const cases = [
    { models: { local: [], cloud: { data: [] }, custom: [] }, groups: 2, value: '' },
    { models: {}, groups: 2, value: '' },
    { models: { local: full.local.slice(1), cloud: { data: [{ id: 'vane-lite' }] }, custom: [] }, groups: 2, value: 'vane-lite' },
    { models: { local: full.local, cloud: full.cloud, custom: [] }, groups: 2, value: 'local:Qwen3-0.6B-Q8_0' },
  ];
  for (const c of cases) {
    const p = await openPage(t, { replies: { get_models: { value: c.models }, get_config: { value: { has_api_key: true, model: 'gone', base_url: '' } } } });
    await p.until(() => document.getElementById('model-select').children.length > 0);
    const s = await p.js(selector);
    assert.equal(s.groups.length, c.groups);
    assert.deepEqual(s.groups.map((g) => g[0]), ['⌂ local · your machine · free', '◈ cloud · corvane network · credits']);
    assert.equal(s.value, c.value);
    assert.ok(!(await p.names()).includes('set_model'));
    p.noErrors();
  }
});

test('a configured model that is listed only as a disabled local option is still the one shown', async (t) => {
  const p = await openPage(t, { replies: { get_models: { value: full }, get_config: { value: { has_api_key: true, model: 'local:gemma-4-12B-it-QAT-Q4_0', base_url: '' } } } });
  await p.until(() => document.getElementById('model-select').options.length > 0);
  assert.equal((await p.js(selector)).value, 'local:gemma-4-12B-it-QAT-Q4_0');
  p.noErrors();
});

const providers = [
  { name: 'travik', base_url: 'https://api.travik.example/v1', model: 'gpt-5', idx: 0 },
  { name: `it's "quoted" <b>`, base_url: 'http://127.0.0.1:1/v1', model: 'm<1>', idx: 1 },
];

test('the provider list is text; each row removes its own provider, quotes and all', async (t) => {
  const p = await openPage(t, {
    replies: {
      get_account: { value: { logged_in: false, username: '', custom_providers: providers } },
      get_models: { value: full },
      remove_custom_provider: [{ error: 'cannot write custom_providers.json: No space left on device; nothing was changed' }, { value: null }],
    },
  });
  await p.page.click('#account-btn');
  await p.until(() => document.querySelectorAll('.cp-row').length === 2);
  const rows = await p.js(() => Array.from(document.querySelectorAll('.cp-row'), (r) => Array.from(r.children, (c) => [c.className, c.textContent, c.children.length])));
  assert.deepEqual(rows[1], [['cp-name', `it's "quoted" <b>`, 0], ['cp-model', 'm<1> · http://127.0.0.1:1/v1', 0], ['acc-btn ghost', '✕', 0]]);
  assert.deepEqual(rows[0][1], ['cp-model', 'gpt-5 · https://api.travik.example/v1', 0]);
  // A rejected removal refreshes nothing and says why, where the add's refusal is said.
  await p.clearCalls();
  await p.page.click('.cp-row >> nth=1 >> text=✕');
  await p.called('remove_custom_provider');
  await p.until(() => document.getElementById('cp-err').textContent !== '', null, 'the refusal said');
  assert.equal(await p.text('#cp-err'), 'cannot write custom_providers.json: No space left on device; nothing was changed');
  assert.deepEqual(await p.names(), ['remove_custom_provider']);
  await p.page.selectOption('#model-select', 'custom:1');
  // The program still uses custom:1, which still names a provider.
  await p.set('get_config', { value: { has_api_key: true, model: 'custom:1', base_url: '' } });
  await p.clearCalls();
  await p.page.click('.cp-row >> nth=1 >> text=✕');
  await p.called('get_models');
  const calls = await p.calls();
  assert.deepEqual(calls[0], { name: 'remove_custom_provider', args: { name: `it's "quoted" <b>` } });
  assert.deepEqual(calls.slice(1).map((c) => c.name).sort(), ['get_account', 'get_config', 'get_models']);
  // The refill keeps the value when an option still has it.
  await p.until(() => document.getElementById('model-select').options.length > 0);
  assert.equal((await p.js(selector)).value, 'custom:1');
  assert.equal(await p.text('#cp-err'), '', 'the removal that went through left the earlier refusal');
  assert.ok(!(await p.names()).includes('set_model'));
  p.noErrors();
});

test('adding a provider trims the fields, clears them and refreshes; a refusal keeps them', async (t) => {
  const after = { ...full, custom: [{ id: 'custom:0', name: 'gpt-5 (travik)' }] };
  const p = await openPage(t, {
    replies: {
      get_models: [{ value: { ...full, custom: [] } }, { value: after }],
      get_account: [
        { value: { logged_in: false, username: '', custom_providers: [] } },
        { value: { logged_in: false, username: '', custom_providers: [] } },
        { value: { logged_in: false, username: '', custom_providers: providers.slice(0, 1) } },
      ],
      add_custom_provider: [{ error: 'name, baseUrl and model are required' }, { value: null }],
    },
  });
  assert.equal((await p.js(selector)).groups.length, 2);
  await p.page.click('#account-btn');
  await p.called('get_account', 2);
  assert.match(await p.js(() => document.getElementById('cp-url').placeholder), /^base_url \(e\.g\. https:\/\/[^ ]+\/v1\)$/);
  await p.page.fill('#cp-name', ' travik ');
  await p.page.fill('#cp-url', '\thttps://api.travik.example/v1 ');
  await p.page.fill('#cp-key', ' sk-1 ');
  await p.page.click('text=+ add provider');
  await p.until(() => document.getElementById('cp-err').textContent !== '');
  assert.equal(await p.text('#cp-err'), 'name, baseUrl and model are required');
  assert.equal(await p.page.inputValue('#cp-name'), ' travik ');
  await p.page.fill('#cp-model', 'gpt-5 ');
  await p.clearCalls();
  await p.page.click('text=+ add provider');
  await p.until(() => document.querySelectorAll('.cp-row').length === 1);
  const calls = await p.calls();
  assert.deepEqual(calls[0], { name: 'add_custom_provider', args: { name: 'travik', baseUrl: 'https://api.travik.example/v1', apiKey: 'sk-1', model: 'gpt-5' } });
  assert.equal(await p.text('#cp-err'), '');
  assert.deepEqual(await p.js(() => ['cp-name', 'cp-url', 'cp-key', 'cp-model'].map((id) => document.getElementById(id).value)), ['', '', '', '']);
  await p.until(() => document.getElementById('model-select').children.length === 3);
  assert.deepEqual((await p.js(selector)).groups[2], ['⚡ custom provider · commercial', [['custom:0', 'gpt-5 (travik)', '', false]]]);
  p.noErrors();
});

test('a finished download refills the selector: the model can be chosen at once, the choice kept', async (t) => {
  const downloaded = { ...full, local: full.local.map((m) => ({ ...m, downloaded: true })) };
  const p = await openPage(t, { replies: { get_models: [{ value: full }, { value: downloaded }] } });
  await p.until(() => document.getElementById('model-select').options.length > 0);
  await p.page.selectOption('#model-select', 'vane-pro');
  const option = () => p.js(() => {
    const o = document.querySelector('#model-select option[value="local:gemma-4-12B-it-QAT-Q4_0"]');
    return [o.text, o.title, o.disabled];
  });
  assert.deepEqual(await option(), ['gemma-4-12B-it-QAT-Q4_0 · ↓ 6.8GB', 'download first (node panel)', true]);
  await p.clearCalls();
  // The node panel was never opened: the event alone refills the list.
  await p.emit('node-event', { kind: 'downloaded', model: 'gemma-4-12B-it-QAT-Q4_0' });
  await p.called('get_models');
  await p.until(() => !document.querySelector('#model-select option[value="local:gemma-4-12B-it-QAT-Q4_0"]').disabled);
  assert.deepEqual(await option(), ['gemma-4-12B-it-QAT-Q4_0 · ✓', 'runs locally, free & private', false]);
  assert.equal((await p.js(selector)).value, 'vane-pro');
  assert.ok(!(await p.names()).includes('set_model'));
  await p.page.selectOption('#model-select', 'local:gemma-4-12B-it-QAT-Q4_0');
  await p.called('set_model');
  assert.deepEqual((await p.calls()).find((c) => c.name === 'set_model').args, { model: 'local:gemma-4-12B-it-QAT-Q4_0' });
  p.noErrors();
});

test('a pick made while the selector is being refilled is the one it shows afterwards', async (t) => {
  const p = await openPage(t, { replies: { get_models: [{ value: full }, { hold: true }] } });
  await p.until(() => document.getElementById('model-select').options.length > 0);
  assert.equal((await p.js(selector)).value, 'vane-lite');
  await p.emit('node-event', { kind: 'downloaded', model: 'gemma-4-12B-it-QAT-Q4_0' });
  await p.until(() => window.__mock.pending.some((c) => c.name === 'get_models'));
  await p.page.selectOption('#model-select', 'custom:1');
  await p.called('set_model');
  await p.settle('get_models', { value: full });
  await p.until(() => window.__mock.pending.length === 0 && document.getElementById('model-select').options.length > 0);
  await p.js(() => null);
  assert.equal((await p.js(selector)).value, 'custom:1');
  // Refused, the one option left is the pick too.
  await p.set('get_models', { hold: true });
  await p.emit('node-event', { kind: 'downloaded', model: 'x' });
  await p.until(() => window.__mock.pending.some((c) => c.name === 'get_models'));
  await p.page.selectOption('#model-select', 'vane-pro');
  await p.settle('get_models', { error: 'down' });
  await p.until(() => document.getElementById('model-select').options.length === 1);
  assert.deepEqual(await p.js(() => [document.getElementById('model-select').value, document.getElementById('model-select').options[0].text]), ['vane-pro', 'vane-pro']);
  p.noErrors();
});

test('after a removal the selector shows the model the program uses', async (t) => {
  const two = [
    { name: 'travik', base_url: 'https://api.travik.example/v1', model: 'gpt-5', idx: 0 },
    { name: 'other', base_url: 'http://127.0.0.1:1/v1', model: 'o3', idx: 1 },
  ];
  const withCustom = (custom) => ({ value: { ...full, custom } });
  const cases = [
    // The program went back to the default provider's model: the selector follows it, although
    // custom:0 now names the other provider.
    { what: 'the default model', pick: 'custom:0', row: 0, program: { value: { has_api_key: true, model: 'vane-lite', base_url: '' } },
      after: [{ id: 'custom:0', name: 'o3 (other)' }], shown: 'vane-lite', set: null },
    // The program kept an id that no option has any more: the option shown becomes its model.
    { what: 'a model no longer listed', pick: 'custom:1', row: 1, program: { value: { has_api_key: true, model: 'custom:1', base_url: '' } },
      after: [{ id: 'custom:0', name: 'gpt-5 (travik)' }], shown: 'local:Qwen3-0.6B-Q8_0', set: 'local:Qwen3-0.6B-Q8_0' },
    // Not told, the page goes by the selector's value.
    { what: 'no answer', pick: 'custom:1', row: 1, program: { error: 'x' },
      after: [{ id: 'custom:0', name: 'gpt-5 (travik)' }], shown: 'local:Qwen3-0.6B-Q8_0', set: 'local:Qwen3-0.6B-Q8_0' },
  ];
  for (const c of cases) {
    const p = await openPage(t, {
      replies: {
        get_models: [withCustom([{ id: 'custom:0', name: 'gpt-5 (travik)' }, { id: 'custom:1', name: 'o3 (other)' }])],
        get_account: { value: { logged_in: false, username: '', custom_providers: two } },
      },
    });
    await p.until(() => document.getElementById('model-select').children.length === 3);
    await p.page.selectOption('#model-select', c.pick);
    await p.page.click('#account-btn');
    await p.until(() => document.querySelectorAll('.cp-row').length === 2);
    await p.set('get_config', c.program);
    await p.set('get_models', withCustom(c.after));
    await p.clearCalls();
    await p.page.click(`.cp-row >> nth=${c.row} >> text=✕`);
    await p.called('get_models');
    await p.until((n) => document.getElementById('model-select').children[2]?.children.length === n, c.after.length);
    if (c.set) await p.called('set_model');
    await p.js(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal((await p.js(selector)).value, c.shown, c.what);
    assert.deepEqual((await p.calls()).filter((x) => x.name === 'set_model').map((x) => x.args.model), c.set ? [c.set] : [], c.what);
    p.noErrors();
  }
});

test('after an add the selector shows the model the program uses', async (t) => {
  // The picked provider is added again (edited): it moves to the end, and the program's model
  // follows it to custom:1 while custom:0 now names the other provider.
  const withCustom = (custom) => ({ value: { ...full, custom } });
  const p = await openPage(t, {
    replies: {
      get_models: [withCustom([{ id: 'custom:0', name: 'gpt-5 (travik)' }, { id: 'custom:1', name: 'o3 (other)' }])],
      get_account: { value: { logged_in: false, username: '', custom_providers: [] } },
      add_custom_provider: { value: null },
    },
  });
  await p.until(() => document.getElementById('model-select').children.length === 3);
  await p.page.selectOption('#model-select', 'custom:0');
  await p.page.click('#account-btn');
  await p.set('get_config', { value: { has_api_key: true, model: 'custom:1', base_url: '' } });
  await p.set('get_models', withCustom([{ id: 'custom:0', name: 'o3 (other)' }, { id: 'custom:1', name: 'gpt-5.1 (travik)' }]));
  await p.page.fill('#cp-name', 'travik');
  await p.page.fill('#cp-url', 'https://api.travik.example/v1');
  await p.page.fill('#cp-model', 'gpt-5.1');
  await p.clearCalls();
  await p.page.click('text=+ add provider');
  await p.called('get_config');
  await p.until(() => document.getElementById('model-select').value === 'custom:1');
  assert.ok(!(await p.names()).includes('set_model'));
  p.noErrors();
});

test('at the default and the smallest window the selected model and a signed-in name are shown whole', async (t) => {
  const models = {
    local: [],
    cloud: { data: [{ id: 'vane-lite', pricing: { edge_in: 12, edge_out: 24, cloud_in: 40, cloud_out: 50 }, edge_class: 'edge' }] },
    custom: [],
  };
  for (const [width, height] of [[980, 720], [800, 600]]) {
    const p = await openPage(t, {
      replies: { get_models: { value: models }, get_account: { value: { logged_in: true, username: 'newuser', custom_providers: [] } } },
    });
    await p.page.setViewportSize({ width, height });
    await p.until(() => document.getElementById('model-select').options.length === 1 &&
      document.getElementById('account-btn').textContent === '👤 newuser');
    const v = await p.js(() => {
      const sel = document.getElementById('model-select');
      // The width the selector needs for its selected entry: a copy holding only that entry,
      // laid out without any limit.
      const copy = document.createElement('select');
      copy.className = sel.className;
      copy.style.cssText = 'position: absolute; max-width: none; flex: none; width: auto';
      copy.appendChild(sel.selectedOptions[0].cloneNode(true));
      document.body.appendChild(copy);
      const needed = copy.getBoundingClientRect().width;
      copy.remove();
      const name = document.querySelector('#account-btn .acc-name');
      const right = Math.max(...Array.from(document.querySelectorAll('.header-right > *'), (e) => e.getBoundingClientRect().right));
      return { text: sel.selectedOptions[0].text, needed, has: sel.getBoundingClientRect().width,
               nameCut: name.scrollWidth > name.clientWidth, inWindow: right <= innerWidth };
    });
    const at = `${width}×${height}`;
    assert.equal(v.text, 'vane-lite · ¢0.90/¢0.36 · edge', at);
    assert.ok(v.has >= v.needed - 0.5, `${at}: the selector is ${v.has} px wide, its entry needs ${v.needed}`);
    assert.equal(v.nameCut, false, `${at}: the account name is cut`);
    assert.ok(v.inWindow, `${at}: a header control is outside the window`);
    p.noErrors();
  }
});

test('at the smallest window Enter on an incomplete provider form brings its refusal into view', async (t) => {
  const p = await openPage(t, {
    replies: {
      add_custom_provider: { error: 'name / base_url / model 都是必填' },
      get_account: { value: { logged_in: true, username: 'newuser', custom_providers: providers } },
      get_earnings: { value: { earnings: [{ amount: 3, node_id: 'desk-a', created_at: '2026-03-07T14:05:09Z' }] } },
    },
  });
  await p.page.setViewportSize({ width: 800, height: 600 });
  await p.page.click('#account-btn');
  await p.until(() => document.querySelectorAll('.cp-row').length === 2);
  await p.page.click('#cp-name');
  await p.page.keyboard.type('travik');
  await p.page.keyboard.press('Enter');
  await p.until(() => document.getElementById('cp-err').textContent !== '');
  // Its line within what the panel shows (the panel scrolls; the line comes to rest in view).
  await p.until(() => {
    const line = document.getElementById('cp-err').getBoundingClientRect();
    const panel = document.getElementById('account-panel').getBoundingClientRect();
    return line.top >= panel.top && line.top + 14 <= panel.bottom && line.bottom <= innerHeight;
  }, null, 'the refusal in view');
  assert.equal(await p.text('#cp-err'), 'name / base_url / model 都是必填');
  p.noErrors();
});
