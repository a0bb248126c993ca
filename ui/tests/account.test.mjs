// The balance chip and the account panel: sign-in, sign-out, earnings and top-up orders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

const signedIn = { value: { logged_in: true, username: 'ada', custom_providers: [] } };
const isOpen = (id) => document.getElementById(id).classList.contains('open');
const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';

test('balance chip: credits and dollars, the user in the tooltip, the failure dim with its text', async (t) => {
  const cases = [
    { reply: { value: { balance: 5 } }, text: '5 credits · $0.05', dim: false, title: '100 credits = $1' },
    { reply: { value: { balance: 1234, username: 'ada' } }, text: '1234 credits · $12.34', dim: false, title: 'ada · 100 credits = $1' },
    { reply: { value: { balance: 0, username: '' } }, text: '0 credits · $0.00', dim: false, title: '100 credits = $1' },
    // Half a cent rounds up from the exact value, every time (1734.5 / 100 is 17.3449… in binary).
    { reply: { value: { balance: 1234.5 } }, text: '1234.5 credits · $12.35', dim: false, title: '100 credits = $1' },
    { reply: { value: { balance: 1734.5 } }, text: '1734.5 credits · $17.35', dim: false, title: '100 credits = $1' },
    { reply: { value: { balance: 0.5 } }, text: '0.5 credits · $0.01', dim: false, title: '100 credits = $1' },
    { reply: { value: { balance: 100.49 } }, text: '100.49 credits · $1.00', dim: false, title: '100 credits = $1' },
    { reply: { value: { balance: -2.5 } }, text: '-2.5 credits · $-0.03', dim: false, title: '100 credits = $1' },
    { reply: { error: 'no API key configured' }, text: '— credits', dim: true, title: 'no API key configured' },
  ];
  for (const c of cases) {
    const p = await openPage(t, { replies: { get_balance: c.reply } });
    const chip = await p.js(() => { const c = document.getElementById('balance-chip'); return { text: c.textContent, dim: c.classList.contains('dim'), title: c.title }; });
    assert.deepEqual(chip, { text: c.text, dim: c.dim, title: c.title });
    p.noErrors();
  }
});

test('the chip starts dim with "… credits" until the first refresh answers', async (t) => {
  const p = await openPage(t, { replies: { get_balance: { hold: true } } });
  assert.deepEqual(await p.js(() => { const c = document.getElementById('balance-chip'); return [c.textContent, c.className, c.title]; }),
    ['… credits', 'balance-chip dim', '100 credits = $1']);
  await p.page.click('#balance-chip');
  assert.ok(await p.js(isOpen, 'account-overlay'));
  p.noErrors();
});

test('opening signed out shows the form and providers; sign-in checks its fields, then shows the user part', async (t) => {
  const p = await openPage(t, {
    replies: {
      get_account: [{ value: { logged_in: false, username: '', custom_providers: [] } }, { value: { logged_in: false, username: '', custom_providers: [] } }, signedIn],
      account_login: [{ error: 'invalid credentials' }, { value: { username: 'ada' } }],
      get_earnings: { value: { earnings: [] } },
    },
  });
  await p.page.click('#account-btn');
  await p.called('get_account', 2);
  assert.deepEqual(await p.js(() => ['acc-login', 'acc-user', 'cp-list'].map((id) => getComputedStyle(document.getElementById(id)).display !== 'none')), [true, false, true]);
  for (const [email, pass] of [['   ', 'pw'], ['a@b.c', '']]) {
    await p.page.fill('#login-email', email);
    await p.page.fill('#login-pass', pass);
    await p.page.click('text=sign in →');
    assert.equal(await p.text('#login-err'), 'email + password required');
  }
  assert.ok(!(await p.names()).includes('account_login'));
  await p.page.fill('#login-email', '  a@b.c ');
  await p.page.fill('#login-pass', ' pw ');
  await p.page.click('text=sign in →');
  await p.until(() => document.getElementById('login-err').textContent === 'invalid credentials');
  assert.deepEqual((await p.calls()).find((c) => c.name === 'account_login').args, { email: 'a@b.c', password: ' pw ' });
  // The form stays filled (an e-mail field drops outer blanks from its value by itself).
  assert.deepEqual([await p.page.inputValue('#login-email'), await p.page.inputValue('#login-pass')], ['a@b.c', ' pw ']);
  await p.clearCalls();
  await p.page.click('text=sign in →');
  await p.until(() => document.getElementById('acc-username').textContent === 'ada');
  assert.equal(await p.text('#login-err'), '');
  assert.deepEqual(await p.texts('#messages .msg.system-note'), ['// signed in as ada — API key auto-provisioned']);
  assert.ok(await p.js(isOpen, 'account-overlay'));
  assert.deepEqual([await p.js(shown, 'acc-login'), await p.js(shown, 'acc-user')], [false, true]);
  assert.equal(await p.text('#account-btn'), '👤 ada');
  const names = await p.names();
  for (const n of ['get_account', 'get_earnings', 'get_balance']) assert.ok(names.includes(n), n);
  p.noErrors();
});

test('sign-out resets the button and closes the panel; a rejected sign-out changes nothing', async (t) => {
  const p = await openPage(t, { replies: { get_account: signedIn, get_earnings: { value: { earnings: [] } }, account_logout: [{ error: 'x' }, { value: null }] } });
  assert.equal(await p.text('#account-btn'), '👤 ada');
  await p.page.click('#account-btn');
  await p.until(() => getComputedStyle(document.getElementById('acc-user')).display !== 'none');
  await p.page.click('text=sign out');
  await p.called('account_logout');
  assert.equal(await p.text('#account-btn'), '👤 ada');
  assert.ok(await p.js(isOpen, 'account-overlay'));
  await p.clearCalls();
  await p.page.click('text=sign out');
  await p.until(() => document.getElementById('account-btn').textContent === '👤 sign in');
  assert.ok(!(await p.js(isOpen, 'account-overlay')));
  assert.deepEqual(await p.names(), ['account_logout']);
  p.noErrors();
});

test('earnings: the total of every row, eight lines listed, the empty and the failed list', async (t) => {
  const rows = Array.from({ length: 12 }, (_, i) => ({ amount: i + 1, node_id: `desk-n${i}`, created_at: `2025-03-${String(i + 1).padStart(2, '0')}T14:05:09Z` }));
  rows[1] = { amount: 2, created_at: '' };
  rows.push({ node_id: 'no-amount', created_at: '2025-04-01T00:00:00Z' });
  const cases = [
    { reply: { value: { earnings: rows } }, lines: [
      'total: 78 credits ($0.78)',
      '+1 · desk-n0 · 03-01 14:05', '+2 ·  · ', '+3 · desk-n2 · 03-03 14:05', '+4 · desk-n3 · 03-04 14:05',
      '+5 · desk-n4 · 03-05 14:05', '+6 · desk-n5 · 03-06 14:05', '+7 · desk-n6 · 03-07 14:05', '+8 · desk-n7 · 03-08 14:05'] },
    { reply: { value: { earnings: [{ amount: 0.1, node_id: '<b>n</b>', created_at: '2025-03-07T14:05:09Z' }, { amount: 0.2, node_id: 'm', created_at: '2025-03-07' }] } },
      lines: ['total: 0.3 credits ($0.00)', '+0.1 · <b>n</b> · 03-07 14:05', '+0.2 · m · 03-07'] },
    // The total is the exact sum, and its dollars round half a cent up.
    { reply: { value: { earnings: [{ amount: 1734.1, node_id: 'a', created_at: '' }, { amount: 0.4, node_id: 'b', created_at: '' }] } },
      lines: ['total: 1734.5 credits ($17.35)', '+1734.1 · a · ', '+0.4 · b · '] },
    { reply: { value: { earnings: [] } }, text: 'no earnings yet — run a node (⬡ node panel) to start earning' },
    { reply: { value: {} }, text: 'no earnings yet — run a node (⬡ node panel) to start earning' },
    { reply: { error: 'HTTP 401 Unauthorized' }, text: 'HTTP 401 Unauthorized' },
  ];
  for (const c of cases) {
    const p = await openPage(t, { replies: { get_account: signedIn, get_earnings: c.reply } });
    await p.page.click('#account-btn');
    await p.called('get_earnings');
    await p.until(() => document.getElementById('earnings-list').textContent !== '◌ loading…');
    if (c.lines) {
      assert.deepEqual(await p.js(() => Array.from(document.getElementById('earnings-list').children, (e) => [e.textContent, e.children.length])),
        c.lines.map((l) => [l, 0]));
    } else {
      assert.equal(await p.text('#earnings-list'), c.text);
    }
    p.noErrors();
  }
});

const order = (id, extra = {}) => ({ value: { amount: '5.5', address: 'T<b>addr</b>"&\'' + id, credits: 500, orderId: id, ...extra } });
const orderView = () => {
  const box = document.querySelector('#order-slot .order-box');
  if (!box) return null;
  return {
    lines: Array.from(box.children, (c) => [c.className, c.textContent]),
    bold: box.querySelector('b').textContent,
    boldColor: getComputedStyle(box.querySelector('b')).color,
    boxes: document.querySelectorAll('.order-box').length,
  };
};

test('a top-up order box shows the reply as text and the poll ends on paid', async (t) => {
  const p = await openPage(t, {
    clock: true,
    replies: {
      get_account: signedIn, get_earnings: { value: { earnings: [] } },
      topup_create: [{ error: 'HTTP 502 Bad Gateway' }, order('o-1')],
      topup_status: [{ value: { status: 'pending' } }, { error: 'timeout' }, { value: { status: 'paid' } }],
    },
  });
  await p.page.click('#account-btn');
  await p.until(() => getComputedStyle(document.getElementById('acc-user')).display !== 'none');
  await p.page.click('text=$5 → 500');
  await p.until(() => document.getElementById('topup-err').textContent === 'HTTP 502 Bad Gateway');
  assert.equal(await p.js(orderView), null);
  await p.page.click('text=$20 → 2000');
  await p.until(() => document.querySelector('.order-box') !== null);
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'topup_create').map((c) => c.args), [{ amountUsd: 5 }, { amountUsd: 20 }]);
  const v = await p.js(orderView);
  assert.deepEqual(v.lines, [
    ['meta', 'send exactly 5.5 USDT (TRC-20) to:'],
    ['addr', 'T<b>addr</b>"&\'o-1'],
    ['meta', '→ 500 credits on confirmation (auto, ~1 min) · order o-1'],
    ['order-status', '◌ waiting for payment…'],
  ]);
  assert.equal(v.bold, '5.5 USDT');
  assert.equal(v.boldColor, 'rgb(255, 176, 0)');
  assert.equal(await p.text('#topup-err'), '');
  const statusCalls = async () => (await p.calls()).filter((c) => c.name === 'topup_status');
  await p.run(4900);
  assert.equal((await statusCalls()).length, 0);
  await p.run(100);
  assert.deepEqual((await statusCalls()).map((c) => c.args), [{ orderId: 'o-1' }]);
  await p.run(5000);   // rejected check: silent, the poll goes on
  assert.equal(await p.text('#order-status'), '◌ waiting for payment…');
  await p.clearCalls();
  await p.run(5000);
  await p.until(() => document.getElementById('order-status').textContent === '✓ paid — 500 credits added');
  assert.equal(await p.js(() => getComputedStyle(document.getElementById('order-status')).color), 'rgb(0, 255, 156)');
  assert.ok((await p.names()).includes('get_balance'));
  assert.equal(await p.js(() => orderPoll), null);
  await p.clearCalls();
  await p.run(20000);
  assert.deepEqual((await p.names()).filter((n) => n === 'topup_status'), []);
  p.noErrors();
});

test('expired ends the poll; a second order replaces the box and a stale reply writes nothing', async (t) => {
  const p = await openPage(t, {
    clock: true,
    replies: {
      get_account: signedIn, get_earnings: { value: { earnings: [] } },
      topup_create: [order('o-1'), order('o-2'), order('o-3')],
      topup_status: { hold: true },
    },
  });
  await p.page.click('#account-btn');
  await p.until(() => getComputedStyle(document.getElementById('acc-user')).display !== 'none');
  await p.page.click('text=$5 → 500');
  await p.until(() => document.querySelector('.order-box') !== null);
  await p.run(5000);
  await p.called('topup_status');
  // The first order's check is out when the second order replaces it.
  await p.page.click('text=$100 → 10000');
  await p.until(() => document.querySelector('.meta:nth-child(3)')?.textContent.endsWith('order o-2'));
  await p.settle('topup_status', { value: { status: 'paid' } });
  const v = await p.js(orderView);
  assert.equal(v.boxes, 1);
  assert.equal(v.lines[3][1], '◌ waiting for payment…');
  assert.notEqual(await p.js(() => orderPoll), null);
  await p.run(5000);
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'topup_status').map((c) => c.args.orderId), ['o-1', 'o-2']);
  await p.settle('topup_status', { value: { status: 'expired' } });
  await p.until(() => document.getElementById('order-status').textContent === '✗ expired — create a new order');
  assert.equal(await p.js(() => orderPoll), null);
  p.noErrors();
});

const statusChecks = async (p) => (await p.calls()).filter((c) => c.name === 'topup_status').map((c) => c.args.orderId);

// Closing the panel stops the checks; reopening it with the order still waiting resumes them on
// the same beat as at its creation (the first 5 s after the opening), until it is paid.
test('closing the panel stops the poll; reopening resumes it until paid', async (t) => {
  const p = await openPage(t, {
    clock: true,
    replies: { get_account: signedIn, get_earnings: { value: { earnings: [] } }, topup_create: order('o-9'), topup_status: { value: { status: 'pending' } } },
  });
  await p.page.click('#account-btn');
  await p.until(() => getComputedStyle(document.getElementById('acc-user')).display !== 'none');
  await p.page.click('text=$5 → 500');
  await p.until(() => document.querySelector('.order-box') !== null);
  await p.run(5000);
  assert.deepEqual(await statusChecks(p), ['o-9']);
  await p.page.click('#account-panel #node-close');
  assert.equal(await p.js(() => orderPoll), null);
  await p.clearCalls();
  await p.run(30000);
  assert.deepEqual(await statusChecks(p), []);
  await p.page.click('#account-btn');
  await p.called('get_account');
  await p.run(4900);
  assert.deepEqual(await statusChecks(p), []);
  await p.run(100);
  assert.deepEqual(await statusChecks(p), ['o-9']);
  assert.equal(await p.text('#order-status'), '◌ waiting for payment…');
  // A refresh of the open panel (after a provider change) keeps the beat.
  await p.run(2500);
  await p.js(() => toggleAccount(true));
  await p.set('topup_status', { value: { status: 'paid' } });
  await p.run(2500);
  await p.until(() => document.getElementById('order-status').textContent === '✓ paid — 500 credits added');
  assert.deepEqual(await statusChecks(p), ['o-9', 'o-9']);
  assert.equal(await p.js(() => orderPoll), null);
  // Paid, it is not checked again at the next opening.
  await p.page.keyboard.press('Escape');
  await p.page.click('#account-btn');
  await p.clearCalls();
  await p.run(20000);
  assert.deepEqual(await statusChecks(p), []);
  p.noErrors();
});

test('an order answered after the panel was closed shows its box on reopening and is checked from then on', async (t) => {
  const p = await openPage(t, {
    clock: true,
    replies: { get_account: signedIn, get_earnings: { value: { earnings: [] } }, topup_create: { hold: true }, topup_status: { value: { status: 'expired' } } },
  });
  await p.page.click('#account-btn');
  await p.until(() => getComputedStyle(document.getElementById('acc-user')).display !== 'none');
  await p.page.click('text=$5 → 500');
  await p.called('topup_create');
  await p.page.click('#account-panel #node-close');
  await p.settle('topup_create', order('o-late'));
  await p.until(() => document.querySelector('.order-box') !== null);
  assert.equal(await p.js(() => orderPoll), null);
  await p.run(60000);
  assert.deepEqual(await statusChecks(p), []);
  await p.page.click('#account-btn');
  await p.called('get_account', 3);
  assert.equal(await p.text('#order-status'), '◌ waiting for payment…');
  await p.run(5000);
  await p.until(() => document.getElementById('order-status').textContent === '✗ expired — create a new order');
  assert.deepEqual(await statusChecks(p), ['o-late']);
  p.noErrors();
});

// Signing out forgets everything of the account in the page: the form's e-mail and password (the
// password already after the sign-in), the order box and its checks, the earnings, and replies
// that were still out. A click on "sign in →" then signs nobody in, and the next account sees
// nothing of the last one.
test('sign-out forgets the account: the form, the order and its checks, the earnings, late replies', async (t) => {
  const signedOut = { value: { logged_in: false, username: '', custom_providers: [] } };
  const p = await openPage(t, {
    clock: true,
    replies: {
      get_account: signedOut,
      account_login: { value: { username: 'ada' } },
      account_logout: { value: null },
      get_earnings: { value: { earnings: [{ amount: 7, node_id: 'desk-ada', created_at: '2026-03-01T10:00:00Z' }] } },
      topup_create: order('o-ada'),
      topup_status: { value: { status: 'pending' } },
    },
  });
  const type = async (sel, text) => {
    await p.page.click(sel);
    await p.page.keyboard.type(text);
  };
  await p.page.click('#account-btn');
  await p.until(() => getComputedStyle(document.getElementById('acc-login')).display !== 'none');
  await p.set('get_account', signedIn);
  await type('#login-email', 'ada@example.test');
  await type('#login-pass', 'ada-secret');
  await p.page.keyboard.press('Enter');
  await p.until(() => document.getElementById('acc-username').textContent === 'ada');
  assert.deepEqual((await p.calls()).find((c) => c.name === 'account_login').args, { email: 'ada@example.test', password: 'ada-secret' });
  assert.equal(await p.page.inputValue('#login-pass'), '');
  await p.until(() => document.getElementById('earnings-list').textContent.startsWith('total: 7 credits'));
  await p.page.click('text=$5 → 500');
  await p.until(() => document.querySelector('.order-box') !== null);
  await p.run(5000);
  assert.deepEqual(await statusChecks(p), ['o-ada']);

  // Replies still out at the sign-out: an earnings reload and a second order.
  await p.set('get_earnings', { hold: true });
  await p.page.keyboard.press('Escape');
  await p.page.click('#account-btn');
  await p.called('get_earnings', 2);
  await p.set('topup_create', { hold: true });
  await p.page.click('text=$20 → 2000');
  await p.called('topup_create', 2);
  await p.set('get_account', signedOut);
  await p.page.click('text=sign out');
  await p.until(() => document.getElementById('account-btn').textContent === '👤 sign in');
  await p.settle('get_earnings', { value: { earnings: [{ amount: 9, node_id: 'late', created_at: '' }] } });
  await p.settle('topup_create', order('o-late'));
  await p.clearCalls();
  await p.run(30000);
  assert.deepEqual(await statusChecks(p), []);
  const left = () => ({
    email: document.getElementById('login-email').value,
    pass: document.getElementById('login-pass').value,
    loginErr: document.getElementById('login-err').textContent,
    orderBoxes: document.querySelectorAll('#order-slot > *').length,
    topupErr: document.getElementById('topup-err').textContent,
    earnings: document.getElementById('earnings-list').textContent,
    user: document.getElementById('acc-username').textContent,
    poll: orderPoll,
  });
  const nothing = { email: '', pass: '', loginErr: '', orderBoxes: 0, topupErr: '', earnings: '◌ loading…', user: '—', poll: null };
  assert.deepEqual(await p.js(left), nothing);

  // The form is empty: "sign in →" asks for the fields and signs nobody in.
  await p.page.click('#account-btn');
  await p.until(() => getComputedStyle(document.getElementById('acc-login')).display !== 'none');
  await p.page.click('text=sign in →');
  assert.equal(await p.text('#login-err'), 'email + password required');
  assert.ok(!(await p.names()).includes('account_login'));

  // The next account sees nothing of the last one.
  await p.set('get_account', { value: { logged_in: true, username: 'bob', custom_providers: [] } });
  await p.set('account_login', { value: { username: 'bob' } });
  await p.set('get_earnings', { value: { earnings: [] } });
  await type('#login-email', 'bob@example.test');
  await type('#login-pass', 'bob-secret');
  await p.page.keyboard.press('Enter');
  await p.until(() => document.getElementById('acc-username').textContent === 'bob');
  await p.until(() => document.getElementById('earnings-list').textContent.startsWith('no earnings yet'));
  assert.equal(await p.js(() => document.querySelectorAll('#order-slot > *').length), 0);
  await p.run(30000);
  assert.deepEqual(await statusChecks(p), []);
  p.noErrors();
});

// Signed out in the program (another window, an expired session) while the page still shows the
// account and an order waits: the panel's next look at the account, whether it is opened again or
// refreshed while open, forgets the order and stops its checks, and a later sign-in finds nothing
// of it to check.
test('signed out in the program: the panel forgets the waiting order and stops its checks', async (t) => {
  const signedOut = { value: { logged_in: false, username: '', custom_providers: [] } };
  const cases = [
    { how: 'opened again', look: async (p) => { await p.page.keyboard.press('Escape'); await p.page.click('#account-btn'); } },
    { how: 'refreshed while open', look: async (p) => { await p.js(() => { toggleAccount(true); }); } },
  ];
  for (const c of cases) {
    await t.test(c.how, async (t) => {
      const p = await openPage(t, {
        clock: true,
        replies: { get_account: signedIn, get_earnings: { value: { earnings: [] } }, topup_create: order('o-gone'), topup_status: { value: { status: 'pending' } } },
      });
      await p.page.click('#account-btn');
      await p.until(() => getComputedStyle(document.getElementById('acc-user')).display !== 'none');
      await p.page.click('text=$5 → 500');
      await p.until(() => document.querySelector('.order-box') !== null);
      await p.run(5000);
      assert.deepEqual(await statusChecks(p), ['o-gone']);

      await p.set('get_account', signedOut);
      await p.clearCalls();
      await c.look(p);
      await p.called('get_account');
      await p.until(() => getComputedStyle(document.getElementById('acc-login')).display !== 'none');
      await p.run(30000);
      assert.deepEqual(await statusChecks(p), []);
      const left = () => ({
        button: document.getElementById('account-btn').textContent,
        orderBoxes: document.querySelectorAll('#order-slot > *').length,
        user: document.getElementById('acc-username').textContent,
        userShown: getComputedStyle(document.getElementById('acc-user')).display !== 'none',
        poll: orderPoll,
      });
      assert.deepEqual(await p.js(left), { button: '👤 sign in', orderBoxes: 0, user: '—', userShown: false, poll: null });

      // Signed in again: the forgotten order is neither shown nor checked.
      await p.set('get_account', signedIn);
      await p.page.keyboard.press('Escape');
      await p.page.click('#account-btn');
      await p.until(() => document.getElementById('acc-username').textContent === 'ada');
      await p.clearCalls();
      await p.run(30000);
      assert.deepEqual(await statusChecks(p), []);
      assert.equal(await p.js(() => document.querySelectorAll('#order-slot > *').length), 0);
      p.noErrors();
    });
  }
});

test('long texts in the user and provider rows are cut with an ellipsis, whole in their tooltips, and the buttons stay inside', async (t) => {
  const user = 'a.rather.long.user.name.that.goes.on.and.on.and.on@somecompany.example';
  assert.equal(user.length, 70);
  const providers = [
    { name: 'azure', base_url: 'https://mycompanyresource.openai.azure.com/openai/deployments/gpt4o/v1', model: 'gpt-4o', idx: 0 },
    { name: 'a-provider-whose-name-is-much-longer-than-the-row-it-is-listed-in', base_url: 'http://127.0.0.1:1/v1', model: 'm', idx: 1 },
    { name: 'short', base_url: 'https://api.travik.example/v1', model: 'gpt-5', idx: 2 },
  ];
  for (const [width, height] of [[980, 720], [720, 480]]) {
    const p = await openPage(t, {
      replies: { get_account: { value: { logged_in: true, username: user, custom_providers: providers } }, get_earnings: { value: { earnings: [] } } },
    });
    await p.page.setViewportSize({ width, height });
    await p.page.click('#account-btn');
    await p.until(() => document.querySelectorAll('#cp-list .cp-row').length === 3 && document.getElementById('acc-username').textContent !== '—');
    const v = await p.js(() => {
      const panel = document.getElementById('account-panel');
      const box = panel.getBoundingClientRect();
      const inner = { left: box.left + panel.clientLeft, right: box.left + panel.clientLeft + panel.clientWidth };
      const within = (e, r) => { const b = e.getBoundingClientRect(); return b.left >= r.left - 0.5 && b.right <= r.right + 0.5; };
      const text = (e) => ({
        text: e.textContent, title: e.title,
        // Cut only with an ellipsis: what does not fit is either wrapped or ends in "…".
        cut: e.scrollWidth > e.clientWidth, ellipsis: getComputedStyle(e).textOverflow === 'ellipsis',
      });
      const rows = [document.querySelector('#acc-user .acc-row'), ...document.querySelectorAll('#cp-list .cp-row')];
      return {
        inWindow: box.left >= 0 && box.right <= innerWidth,
        rows: rows.map((row) => ({
          inPanel: within(row, inner),
          button: [row.querySelector('button').textContent, within(row.querySelector('button'), row.getBoundingClientRect()),
            within(row.querySelector('button'), inner)],
          texts: Array.from(row.querySelectorAll('span'), text),
        })),
      };
    });
    const at = `${width}×${height}`;
    assert.ok(v.inWindow, at);
    for (const [i, row] of v.rows.entries()) {
      assert.ok(row.inPanel, `${at} row ${i}`);
      assert.deepEqual(row.button.slice(1), [true, true], `${at} row ${i}: ${row.button[0]}`);
      for (const s of row.texts) {
        assert.equal(s.title, s.text, `${at} row ${i}: the tooltip of ${s.text}`);
        if (s.cut) assert.ok(s.ellipsis, `${at} row ${i}: ${s.text} is cut with an ellipsis`);
      }
    }
    assert.deepEqual(v.rows.map((r) => r.button[0]), ['sign out', '✕', '✕', '✕']);
    assert.deepEqual(v.rows[0].texts.map((s) => [s.text, s.cut]), [[user, true]]);
    assert.deepEqual(v.rows[1].texts.map((s) => s.text), ['azure', 'gpt-4o · ' + providers[0].base_url]);
    assert.ok(v.rows[1].texts[1].cut, `${at}: the long base URL is cut`);
    assert.ok(v.rows[2].texts[0].cut, `${at}: the long name is cut`);
    p.noErrors();
  }
});
