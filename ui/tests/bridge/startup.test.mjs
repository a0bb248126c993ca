// Start-up against the real commands: the configuration, the model list and the balance from
// the hosted fake, and the setup overlay of a configuration without a key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, openPage, settled, requestsTo } from './host.mjs';

const models = {
  data: [
    { id: 'vane-lite', name: 'Vane Lite', pricing: { cloud_in: 10, cloud_out: 20, edge_in: 7, edge_out: 14 }, edge_class: 'edge-7b' },
    { id: 'vane-pro', name: 'Vane Pro', pricing: { cloud_in: 100, cloud_out: 200, edge_in: 0, edge_out: 0 } },
  ],
};

test('start-up: selector groups and price parts from the model list, the balance chip, signed out', async (t) => {
  const host = await startHost(t);
  await host.reply('models', { body: models });
  await host.reply('balance', { body: { balance: 1234, username: 'ada' } });
  const p = await openPage(t, host, { clock: true });
  await settled(p);
  await p.until(() => document.getElementById('balance-chip').textContent !== '… credits');
  const view = await p.js(() => ({
    groups: Array.from(document.querySelectorAll('#model-select optgroup'), (g) => g.label),
    cloud: Array.from(document.querySelectorAll('#model-select optgroup')[1].children, (o) => [o.value, o.text, o.title]),
    local: Array.from(document.querySelectorAll('#model-select optgroup')[0].children, (o) => [o.value, o.disabled]),
    selected: document.getElementById('model-select').value,
    chip: [document.getElementById('balance-chip').textContent, document.getElementById('balance-chip').title],
    account: document.getElementById('account-btn').textContent,
    sessions: document.querySelectorAll('#session-list .sess-item').length,
    setup: document.getElementById('setup-overlay').classList.contains('open'),
  }));
  assert.deepEqual(view.groups, ['⌂ local · your machine · free', '◈ cloud · corvane network · credits']);
  assert.deepEqual(view.cloud, [
    ['vane-lite', 'vane-lite · ¢0.30/¢0.21 · edge-7b', 'Vane Lite'],
    ['vane-pro', 'vane-pro · free', 'Vane Pro'],
  ]);
  // The node's catalogue, none downloaded yet.
  assert.ok(view.local.length > 3);
  assert.deepEqual(view.local[0], ['local:Qwen3-0.6B-Q8_0', true]);
  assert.equal(view.selected, 'vane-lite');
  assert.deepEqual(view.chip, ['1234 credits · $12.34', 'ada · 100 credits = $1']);
  assert.equal(view.account, '👤 sign in');
  assert.equal(view.sessions, 0);
  assert.equal(view.setup, false);

  const balance = await requestsTo(host, '/v1/balance');
  assert.equal(balance.length, 1);
  assert.equal(balance[0].headers.Authorization, 'Bearer cvn-bridge-test-key');
  assert.equal((await requestsTo(host, '/v1/models')).length, 1);

  // The real bridge script and the shell's own rejections, over the host's channel.
  const odd = await p.js(async () => {
    const out = [];
    for (const call of [() => corvane.core.invoke('no_such_command', { a: 1 }),
      () => corvane.core.invoke('set_model', {}),
      () => corvane.core.invoke('get_config', new Uint8Array([1, 2]))]) {
      try {
        out.push(['ok', await call()]);
      } catch (e) {
        out.push(['rejected', e]);
      }
    }
    return out;
  });
  assert.deepEqual(odd[0], ['rejected', 'command no_such_command not found']);
  assert.equal(odd[1][0], 'rejected');
  assert.match(odd[1][1], /set_model/);
  assert.equal(odd[2][0], 'ok');
  p.noErrors();
});

test('no key: the setup overlay; a malformed key is refused, a good one is written to config.toml', async (t) => {
  const host = await startHost(t, { args: ['--no-key'] });
  await host.reply('models', { body: models });
  await host.reply('balance', { body: { balance: 77 } });
  const p = await openPage(t, host, { clock: true });
  await settled(p);
  assert.ok(await p.js(() => document.getElementById('setup-overlay').classList.contains('open')));
  // Without a key the balance is not asked for.
  await p.until(() => document.getElementById('balance-chip').textContent === '— credits');
  assert.equal(await p.js(() => document.getElementById('balance-chip').title), 'no API key configured');
  assert.equal((await requestsTo(host, '/v1/balance')).length, 0);

  // The key typed and Enter pressed at once, as a new user does: the key field has it and Enter
  // saves it as the button does (this one is refused); it reaches neither the model nor the store.
  await p.page.keyboard.type('sk-wrong');
  await p.page.keyboard.press('Enter');
  assert.equal(await p.page.inputValue('#setup-key'), 'sk-wrong');
  await p.until(() => document.getElementById('setup-err').textContent !== '');
  assert.equal(await p.text('#setup-err'), 'key 应以 cvn- 开头(在 127.0.0.1/app/keys 创建)');
  // The links above and the key's placeholder name the same addresses as the program's message
  // and its top-up requests (the host's settings, not the page's own copies).
  const origin = (await p.js(() => corvane.core.invoke('get_config'))).web_app_origin;
  assert.match(origin, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.deepEqual(await p.js(() => [document.getElementById('keys-link').textContent,
    document.getElementById('keys-link').getAttribute('href'), document.getElementById('register-link').getAttribute('href'),
    document.getElementById('setup-key').placeholder]),
  ['127.0.0.1/app/keys →', 'http://127.0.0.1/app/keys', origin + '/app/', 'cvn-xxxxxxxxxxxxxxxx']);
  assert.match((await host.file('.corvane/config.toml')).text, /api_key = ""/);

  await p.page.fill('#setup-key', '  cvn-saved-key-42 ');
  await p.page.click('#setup-save');
  await p.until(() => !document.getElementById('setup-overlay').classList.contains('open'));
  await p.until(() => document.getElementById('balance-chip').textContent === '77 credits · $0.77');
  const config = (await host.file('.corvane/config.toml')).text;
  assert.match(config, /\napi_key = "cvn-saved-key-42"\n/);
  assert.match(config, /\nbase_url = "http:\/\/127\.0\.0\.1:\d+\/v1"\n/);
  const balance = await requestsTo(host, '/v1/balance');
  assert.equal(balance.length, 1);
  assert.equal(balance[0].headers.Authorization, 'Bearer cvn-saved-key-42');
  assert.deepEqual(await p.texts('.msg.system-note'), ['// key saved — welcome to the network']);
  assert.deepEqual(await p.texts('#messages .msg'), ['// key saved — welcome to the network']);
  assert.deepEqual(await requestsTo(host, '/v1/chat/completions'), []);
  // Nor is anything stored: the program holds no session.
  assert.deepEqual(await p.js(() => corvane.core.invoke('list_sessions')), { sessions: [] });
  p.noErrors();
});
