// The account panel through the real commands: custom providers in their file, sign-in with
// the key it provisions, earnings, a top-up order and its status poll, sign-out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, openPage, settled, requestsTo, eventually, turn } from './host.mjs';

async function openAccount(p) {
  await p.page.click('#account-btn');
  await p.until(() => document.getElementById('account-overlay').classList.contains('open'));
}

async function addProvider(p, { name, url, key, model }) {
  await p.page.fill('#cp-name', name);
  await p.page.fill('#cp-url', url);
  await p.page.fill('#cp-key', key);
  await p.page.fill('#cp-model', model);
  await p.page.click('#account-panel button:text("+ add provider")');
}

const customOptions = (p) => p.js(() => {
  const g = Array.from(document.querySelectorAll('#model-select optgroup')).find((x) => x.label.startsWith('⚡'));
  return g ? Array.from(g.children, (o) => [o.value, o.text]) : [];
});

test('custom providers: a name with quotes is written to the file, listed, and removed by its own button', async (t) => {
  const host = await startHost(t);
  const p = await openPage(t, host);
  await settled(p);
  await openAccount(p);
  const quoted = 'my "quoted" <prov>';
  await addProvider(p, { name: quoted, url: 'http://127.0.0.1:9/v1', key: 'sk-one', model: 'gpt-x' });
  await p.until(() => document.querySelectorAll('#cp-list .cp-row').length === 1);
  await addProvider(p, { name: 'plain', url: 'http://127.0.0.1:9/v2', key: '', model: 'gpt-y' });
  await p.until(() => document.querySelectorAll('#cp-list .cp-row').length === 2);

  const file = JSON.parse((await host.file('.corvane/custom_providers.json')).text);
  assert.deepEqual(file, [
    { name: quoted, base_url: 'http://127.0.0.1:9/v1', api_key: 'sk-one', model: 'gpt-x' },
    { name: 'plain', base_url: 'http://127.0.0.1:9/v2', api_key: '', model: 'gpt-y' },
  ]);
  assert.deepEqual(await p.texts('#cp-list .cp-name'), [quoted, 'plain']);
  await eventually(async () => (await customOptions(p)).length === 2, 'custom options');
  assert.deepEqual(await customOptions(p), [['custom:0', `gpt-x (${quoted})`], ['custom:1', 'gpt-y (plain)']]);
  assert.deepEqual(await p.js(() => Array.from(document.querySelectorAll('#cp-list .cp-row button'), (b) => b.getAttribute('onclick'))), [null, null]);

  await p.page.click('#cp-list .cp-row:first-child button');
  await p.until(() => document.querySelectorAll('#cp-list .cp-row').length === 1);
  assert.deepEqual(JSON.parse((await host.file('.corvane/custom_providers.json')).text),
    [{ name: 'plain', base_url: 'http://127.0.0.1:9/v2', api_key: '', model: 'gpt-y' }]);
  await eventually(async () => (await customOptions(p)).length === 1, 'one custom option left');
  assert.deepEqual(await customOptions(p), [['custom:0', 'gpt-y (plain)']]);
  p.noErrors();
});

test('sign in provisions the key, earnings rows, a top-up order with markup polled until paid, sign out', async (t) => {
  const host = await startHost(t, { args: ['--no-key'] });
  await host.reply('login', { body: { token: 'tok-1', user: { username: 'ada' } } });
  await host.reply('keys', { body: { key: 'cvn-from-login' } });
  await host.reply('balance', { body: { balance: 2500 } });
  await host.reply('earnings', {
    body: { earnings: [
      { amount: 0.1, node_id: 'desk-1', created_at: '2026-03-01T10:20:30Z' },
      { amount: 0.2, node_id: 'desk-2', created_at: '2026-03-02T11:21:31Z' },
    ] },
  });
  const address = 'T<b>addr</b>&amp;"x"';
  await host.reply('order', { body: { success: true, orderId: 'ord/1?x', address, amount: 20.5, credits: 2000 } });
  await host.queue('order_status', { body: { status: 'pending' } });
  await host.reply('order_status', { body: { status: 'paid' } });
  const p = await openPage(t, host, { clock: true });
  await settled(p);
  // From the setup overlay to the sign-in form.
  await p.page.click('#setup-panel a:text("sign in with your account")');
  await p.until(() => document.getElementById('account-overlay').classList.contains('open'));
  await p.page.fill('#login-email', 'ada@example.test');
  await p.page.fill('#login-pass', 'pw "1"');
  await p.page.click('#acc-login button');
  await p.until(() => document.getElementById('acc-user').style.display === '');
  await p.until(() => document.querySelectorAll('#earnings-list div').length === 3);
  assert.deepEqual(await p.texts('.msg.system-note'), ['// signed in as ada — API key auto-provisioned']);
  assert.equal(await p.text('#account-btn'), '👤 ada');
  assert.equal(await p.text('#acc-username'), 'ada');
  assert.deepEqual(await p.texts('#earnings-list div'),
    ['total: 0.3 credits ($0.00)', '+0.1 · desk-1 · 03-01 10:20', '+0.2 · desk-2 · 03-02 11:21']);
  await p.until(() => document.getElementById('balance-chip').textContent === '2500 credits · $25.00');
  // Signed in, the password is not kept in the form.
  assert.equal(await p.page.inputValue('#login-pass'), '');

  const login = await requestsTo(host, '/api/auth/login');
  assert.deepEqual(JSON.parse(login[0].body), { email: 'ada@example.test', password: 'pw "1"' });
  const keys = await requestsTo(host, '/api/keys');
  assert.equal(keys[0].headers.Authorization, 'Bearer tok-1');
  assert.match((await host.file('.corvane/config.toml')).text, /\napi_key = "cvn-from-login"\n/);
  assert.equal((await requestsTo(host, '/v1/balance')).at(-1).headers.Authorization, 'Bearer cvn-from-login');
  assert.equal((await requestsTo(host, '/api/my/earnings'))[0].headers.Authorization, 'Bearer tok-1');

  await p.page.click('.topup-row button:text("$20 → 2000")');
  await p.until(() => document.querySelector('#order-slot .order-box') !== null);
  const box = await p.js(() => ({
    addr: document.querySelector('#order-slot .addr').textContent,
    inner: document.querySelectorAll('#order-slot .addr *').length,
    lines: Array.from(document.querySelectorAll('#order-slot .meta'), (m) => m.textContent),
    status: document.getElementById('order-status').textContent,
  }));
  assert.deepEqual(box, {
    addr: address,
    inner: 0,
    lines: ['send exactly 20.5 USDT (TRC-20) to:', '→ 2000 credits on confirmation (auto, ~1 min) · order ord/1?x'],
    status: '◌ waiting for payment…',
  });
  const order = await requestsTo(host, '/api/usdt/order');
  assert.equal(order[0].headers.Authorization, 'Bearer tok-1');
  assert.deepEqual(JSON.parse(order[0].body), { amountUsd: 20.0, app: 'corvane', username: 'ada' });

  // Closed to go and pay, the panel checks nothing; reopened, the 5 s poll resumes: pending,
  // then paid; then it stops.
  const statusPath = '/api/usdt/status/ord%2F1%3Fx';
  await p.page.click('#account-panel #node-close');
  await p.run(20000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await requestsTo(host, statusPath)).length, 0);
  await openAccount(p);
  assert.equal(await p.text('#order-status'), '◌ waiting for payment…');
  await eventually(async () => {
    await p.run(5000);
    return (await p.text('#order-status')) === '✓ paid — 2000 credits added';
  }, 'the order paid');
  const polls = await requestsTo(host, statusPath);
  assert.equal(polls.length, 2);
  await p.run(20000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await requestsTo(host, statusPath)).length, 2);

  await p.page.click('#acc-user button:text("sign out")');
  await p.until(() => document.getElementById('account-btn').textContent === '👤 sign in');
  assert.equal(await p.js(() => document.getElementById('account-overlay').classList.contains('open')), false);
  await openAccount(p);
  await p.until(() => document.getElementById('acc-login').style.display === '' &&
    document.getElementById('acc-user').style.display === 'none');
  // Nothing of the account is left: the form is empty, so "sign in →" signs nobody in.
  assert.deepEqual([await p.page.inputValue('#login-email'), await p.page.inputValue('#login-pass')], ['', '']);
  await p.page.click('#acc-login button');
  assert.equal(await p.text('#login-err'), 'email + password required');
  assert.equal((await requestsTo(host, '/api/auth/login')).length, 1);

  // The next account signs in and sees no order box and its own earnings.
  await host.reply('login', { body: { token: 'tok-2', user: { username: 'bob' } } });
  await host.reply('earnings', { body: { earnings: [] } });
  await p.page.fill('#login-email', 'bob@example.test');
  await p.page.fill('#login-pass', 'pw-2');
  await p.page.click('#acc-login button');
  await p.until(() => document.getElementById('acc-username').textContent === 'bob');
  await p.until(() => document.getElementById('earnings-list').textContent.startsWith('no earnings yet'));
  assert.equal(await p.js(() => document.querySelectorAll('#order-slot > *').length), 0);
  assert.equal((await requestsTo(host, '/api/my/earnings')).at(-1).headers.Authorization, 'Bearer tok-2');
  p.noErrors();
});

test('removing the custom provider in use: the selector shows the model the program uses, and the next message is answered', async (t) => {
  const host = await startHost(t);
  await host.reply('models', { body: { data: [{ id: 'vane-lite' }, { id: 'vane-pro' }] } });
  await host.reply('balance', { body: { balance: 500 } });
  const p = await openPage(t, host);
  await settled(p);
  await openAccount(p);
  await addProvider(p, { name: 'gone-soon', url: 'http://127.0.0.1:9/v1', key: '', model: 'gpt-x' });
  await eventually(async () => (await customOptions(p)).length === 1, 'the custom option');
  await p.page.click('#account-panel #node-close');
  await p.page.selectOption('#model-select', 'custom:0');
  await eventually(async () => (await p.js(() => corvane.core.invoke('get_config'))).model === 'custom:0', 'the pick reached the program');

  await openAccount(p);
  await p.until(() => document.querySelectorAll('#cp-list .cp-row').length === 1);
  await p.page.click('#cp-list .cp-row button');
  await p.until(() => document.querySelectorAll('#cp-list .cp-row').length === 0);
  await eventually(async () => (await customOptions(p)).length === 0, 'the custom group gone');
  await eventually(async () => {
    const shown = await p.js(() => document.getElementById('model-select').value);
    const used = (await p.js(() => corvane.core.invoke('get_config'))).model;
    return shown !== '' && shown === used;
  }, 'the selector shows the model the program uses');
  await p.page.click('#account-panel #node-close');

  await host.queue('chat', { pieces: [{ text: 'answered' }, { finish: 'stop' }, { done: true }] });
  await turn(p, 'still there?');
  assert.deepEqual(await p.texts('.msg.error'), []);
  assert.equal(await p.text('.msg.assistant .body'), 'answered');
  const chat = await requestsTo(host, '/v1/chat/completions');
  assert.equal(chat.length, 1);
  assert.equal(JSON.parse(chat[0].body).model, await p.js(() => document.getElementById('model-select').value));
  p.noErrors();
});
