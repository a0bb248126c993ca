// Start-up sequence, the frame, overlays and the setup overlay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdirSync } from 'node:fs';
import { addresses, openPage, startTurn, shotDir } from './harness.mjs';

test('start-up calls get_config, then get_models, get_balance, get_account together, then list_sessions', async (t) => {
  const p = await openPage(t, {
    replies: {
      get_config: { hold: true },
      get_account: { hold: true },
      get_models: { hold: true },
      get_balance: { hold: true },
    },
  });
  assert.deepEqual(await p.names(), ['get_config']);
  await p.settle('get_config', { value: { has_api_key: true, model: 'vane-pro', base_url: '' } });
  await p.until(() => window.__mock.calls.length === 4);
  assert.deepEqual(await p.names(), ['get_config', 'get_models', 'get_balance', 'get_account']);
  // The three replies come back in any order; list_sessions waits only for get_account.
  await p.settle('get_account', { value: { logged_in: true, username: 'ada', custom_providers: [] } });
  await p.called('list_sessions');
  assert.equal(await p.text('#account-btn'), '👤 ada');
  await p.settle('get_models', { value: { cloud: { data: [{ id: 'vane-lite' }, { id: 'vane-pro' }] }, local: [], custom: [] } });
  await p.until(() => document.getElementById('model-select').value === 'vane-pro');
  assert.equal((await p.calls()).find((c) => c.name === 'get_models').args, undefined);
  assert.ok(await p.js(() => document.activeElement === document.getElementById('input')));
  // The page asks for nothing but its own document.
  assert.deepEqual(p.requests.filter((u) => !u.endsWith('/favicon.ico')).map((u) => new URL(u).pathname), ['/index.html']);
  p.noErrors();
});

test('frame: head, empty state, header controls in order', async (t) => {
  const p = await openPage(t);
  const info = await p.js(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]').content,
    header: Array.from(document.querySelector('.header-right').children, (e) => e.id || e.className),
    empty: document.getElementById('empty').innerText,
    hints: Array.from(document.querySelectorAll('.hint'), (e) => e.textContent),
    chip: [document.getElementById('balance-chip').className, document.getElementById('balance-chip').title],
    placeholder: document.getElementById('input').placeholder,
    bg: getComputedStyle(document.body).backgroundColor,
    scripts: document.scripts.length,
    sidebarWidth: document.getElementById('sidebar').getBoundingClientRect().width,
  }));
  assert.equal(info.lang, 'en');
  assert.equal(info.title, 'Corvane');
  assert.equal(info.charset, 'UTF-8');
  assert.equal(info.viewport, 'width=device-width, initial-scale=1.0');
  assert.deepEqual(info.header, ['balance-chip', 'model-select', 'node-btn', 'account-btn', 'new-chat']);
  assert.match(info.empty, /◈\s+Corvane Desktop\s+Edge-routed AI on community GPUs\. 70% of cloud price\./);
  assert.deepEqual(info.hints, ['"Explain what Corvane is in one sentence"', '"Write a haiku about decentralized compute"']);
  assert.equal(info.placeholder, 'Message the network...');
  assert.equal(info.bg, 'rgb(10, 14, 10)');
  assert.equal(info.scripts, 1);
  assert.equal(info.sidebarWidth, 220);
  // esc serves element content only: quotation marks stay as they are.
  assert.equal(await p.js(() => esc('a&b<c>d\u00a0"e\'')), 'a&amp;b&lt;c&gt;d&nbsp;"e\'');
  // get_balance answered 100 at start.
  assert.equal(await p.text('#balance-chip'), '100 credits · $1.00');
  // A hint tile asks its question alone.
  await p.page.click('.hint >> nth=1');
  const run = (await p.calls()).find((c) => c.name === 'agent_run');
  assert.deepEqual(run.args, { message: 'Write a haiku about decentralized compute' });
  p.noErrors();
});

test('no hosted key: the setup overlay covers everything and its backdrop does not close it', async (t) => {
  const p = await openPage(t, { replies: { get_config: { value: { has_api_key: false, model: 'vane-lite', base_url: '', ...addresses } } } });
  await p.until(() => document.getElementById('setup-overlay').classList.contains('open'));
  const z = await p.js(() => ['node-overlay', 'account-overlay', 'setup-overlay'].map((id) => getComputedStyle(document.getElementById(id)).zIndex));
  assert.deepEqual(z, ['10', '15', '20']);
  // A click at the window's corner lands on the setup backdrop (it covers the sidebar too).
  assert.equal(await p.js(() => document.elementFromPoint(5, 5).id), 'setup-overlay');
  await p.page.mouse.click(5, 5);
  assert.ok(await p.js(() => document.getElementById('setup-overlay').classList.contains('open')));
  const keys = await p.js(() => ({ text: document.getElementById('keys-link').textContent, href: document.getElementById('keys-link').href, target: document.getElementById('keys-link').target }));
  assert.match(keys.text, /^[^:]+\/app\/keys →$/);
  assert.match(keys.href, /^https:\/\/.*\/app\/keys$/);
  assert.equal(keys.target, '_blank');
  assert.match(await p.js(() => document.getElementById('setup-key').placeholder), /^[a-z]+-x{16}$/);
  assert.deepEqual(await p.js(() => [document.getElementById('setup-key').type, document.getElementById('setup-key').autocomplete]), ['password', 'off']);
  p.noErrors();
});

// A build with other addresses: the page shows the ones the program names in get_config (the
// key page its key-form message names, the sign-up page, the key prefix), not copies of its own.
test('the setup links, the sign-up link and the key placeholder follow the addresses get_config names', async (t) => {
  const other = { web_app_origin: 'http://127.0.0.1:8123', key_page_host: 'keys.other.test', key_prefix: 'zq9-' };
  const p = await openPage(t, { replies: { get_config: { value: { has_api_key: false, model: 'vane-lite', base_url: '', ...other } } } });
  await p.until(() => document.getElementById('setup-overlay').classList.contains('open'));
  const shown = () => ({
    keys: [document.getElementById('keys-link').textContent, document.getElementById('keys-link').getAttribute('href')],
    register: document.getElementById('register-link').getAttribute('href'),
    placeholder: document.getElementById('setup-key').placeholder,
  });
  assert.deepEqual(await p.js(shown), {
    keys: ['keys.other.test/app/keys →', 'http://keys.other.test/app/keys'],
    register: 'http://127.0.0.1:8123/app/',
    placeholder: 'zq9-xxxxxxxxxxxxxxxx',
  });
  // The default build's, the same way.
  const q = await openPage(t, { replies: { get_config: { value: { has_api_key: false, model: 'vane-lite', base_url: '', ...addresses } } } });
  await q.until(() => document.getElementById('setup-overlay').classList.contains('open'));
  assert.deepEqual(await q.js(shown), {
    keys: ['corvane.example/app/keys →', 'https://corvane.example/app/keys'],
    register: 'https://corvane.example/app/',
    placeholder: 'cvn-xxxxxxxxxxxxxxxx',
  });
  p.noErrors();
  q.noErrors();
});

test('saving the key: empty field, refusal, then success', async (t) => {
  const p = await openPage(t, {
    replies: {
      get_config: { value: { has_api_key: false, model: 'vane-lite', base_url: '' } },
      save_api_key: [{ error: 'key 应以 cvn- 开头(在 x/app/keys 创建)' }, { value: null }],
    },
  });
  await p.page.click('#setup-save');
  assert.equal(await p.text('#setup-err'), 'paste your key first');
  assert.ok(!(await p.names()).includes('save_api_key'));
  await p.page.fill('#setup-key', '  bad  ');
  await p.page.click('#setup-save');
  await p.until(() => document.getElementById('setup-err').textContent.startsWith('key 应以'));
  assert.deepEqual((await p.calls()).find((c) => c.name === 'save_api_key').args, { key: 'bad' });
  assert.ok(await p.js(() => document.getElementById('setup-overlay').classList.contains('open')));
  await p.clearCalls();
  await p.page.fill('#setup-key', 'cvn-good');
  await p.page.click('#setup-save');
  await p.until(() => !document.getElementById('setup-overlay').classList.contains('open'));
  await p.called('get_balance');
  assert.deepEqual(await p.texts('#messages .msg'), ['// key saved — welcome to the network']);
  assert.equal(await p.js(() => document.getElementById('empty')), null);
  p.noErrors();
});

test('while an overlay is open the keyboard stays in it and Enter in the composer sends nothing', async (t) => {
  const p = await openPage(t, {
    replies: {
      get_config: { value: { has_api_key: false, model: 'vane-lite', base_url: '' } },
      save_api_key: [{ error: 'refused' }, { value: null }],
    },
  });
  await p.until(() => document.getElementById('setup-overlay').classList.contains('open'));
  const active = () => p.js(() => document.activeElement.id || document.activeElement.className);
  // A first start: the key pasted and Enter pressed, as a new user does, lands in the key field
  // and is offered to save_api_key (refused here, so the overlay stays).
  assert.equal(await active(), 'setup-key');
  await p.page.keyboard.type('cvn-pasted-key');
  await p.page.keyboard.press('Enter');
  await p.until(() => document.getElementById('setup-err').textContent === 'refused');
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'save_api_key').map((c) => c.args), [{ key: 'cvn-pasted-key' }]);
  assert.equal(await p.page.inputValue('#setup-key'), 'cvn-pasted-key');
  assert.equal(await p.page.inputValue('#input'), '');
  // Neither Tab nor a script's focus() takes the keyboard behind the overlay.
  for (let i = 0; i < 5; i++) {
    await p.page.keyboard.press('Tab');
    assert.ok(await p.js(() => document.getElementById('setup-overlay').contains(document.activeElement)), `tab ${i}`);
  }
  await p.js(() => document.getElementById('input').focus());
  assert.equal(await active(), 'setup-key');
  // Enter reaching the composer anyway sends nothing.
  await p.js(() => {
    const input = document.getElementById('input');
    input.value = 'cvn-pasted-key';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  });
  assert.ok(!(await p.names()).includes('agent_run'));
  await p.js(() => { document.getElementById('input').value = ''; });
  // Saved, the overlay closes and the composer has the keyboard again.
  await p.page.click('#setup-save');
  await p.until(() => !document.getElementById('setup-overlay').classList.contains('open'));
  assert.equal(await active(), 'input');

  // The account and node panels likewise, and closing one gives the composer the keyboard back.
  for (const [button, overlay, close] of [['#account-btn', 'account-overlay', '#account-panel #node-close'], ['.node-btn', 'node-overlay', '#node-panel #node-close']]) {
    await p.page.click(button);
    assert.ok(await p.js((id) => document.getElementById(id).contains(document.activeElement), overlay), overlay);
    await p.page.keyboard.press('Shift+Tab');
    assert.ok(await p.js((id) => document.getElementById(id).contains(document.activeElement), overlay), overlay);
    await p.js(() => document.getElementById('input').focus());
    assert.ok(await p.js((id) => document.getElementById(id).contains(document.activeElement), overlay), overlay);
    await p.page.click(close);
    assert.equal(await active(), 'input', overlay);
  }
  await p.page.keyboard.type('now it is a message');
  await p.page.keyboard.press('Enter');
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'agent_run').map((c) => c.args), [{ message: 'now it is a message' }]);
  p.noErrors();
});

test('the sign-in link closes the setup overlay for good and opens the account panel', async (t) => {
  const p = await openPage(t, { replies: { get_config: { value: { has_api_key: false, model: 'vane-lite', base_url: '' } } } });
  await p.page.click('text=sign in with your account');
  const open = await p.js(() => ['setup-overlay', 'account-overlay'].map((id) => document.getElementById(id).classList.contains('open')));
  assert.deepEqual(open, [false, true]);
  await p.called('get_account', 2);
  p.noErrors();
});

test('a failed get_config keeps vane-lite preselected and no setup overlay', async (t) => {
  const p = await openPage(t, { replies: { get_config: { error: 'boom' }, get_models: { error: 'down' } } });
  await p.until(() => document.getElementById('model-select').options.length === 1);
  const sel = await p.js(() => { const o = document.getElementById('model-select').options[0]; return [o.value, o.text]; });
  assert.deepEqual(sel, ['vane-lite', 'vane-lite']);
  assert.ok(!(await p.js(() => document.getElementById('setup-overlay').classList.contains('open'))));
  assert.deepEqual(await p.names(), ['get_config', 'get_models', 'get_balance', 'get_account', 'list_sessions']);
  p.noErrors();
});

test('the balance chip refreshes every 30 s, overlays open or not', async (t) => {
  const p = await openPage(t, { clock: true, replies: { get_balance: [{ value: { balance: 1 } }, { value: { balance: 2 } }, { value: { balance: 3 } }] } });
  const count = async () => (await p.names()).filter((n) => n === 'get_balance').length;
  assert.equal(await count(), 1);
  await p.run(29000);
  assert.equal(await count(), 1);
  await p.run(1000);
  assert.equal(await count(), 2);
  await p.until(() => document.getElementById('balance-chip').textContent === '2 credits · $0.02');
  await p.page.click('.node-btn');
  await p.run(30000);
  assert.equal(await count(), 3);
  p.noErrors();
});

test('backdrop clicks close the account and node overlays, clicks on their panels do not', async (t) => {
  const p = await openPage(t);
  for (const [button, overlay, panel] of [['#account-btn', 'account-overlay', 'account-panel'], ['.node-btn', 'node-overlay', 'node-panel']]) {
    await p.page.click(button);
    await p.page.click('#' + panel, { position: { x: 30, y: 10 } });
    assert.ok(await p.js((id) => document.getElementById(id).classList.contains('open'), overlay), overlay);
    await p.page.mouse.click(970, 710);
    assert.ok(!(await p.js((id) => document.getElementById(id).classList.contains('open'), overlay)), overlay);
  }
  p.noErrors();
});

test('the header keeps the name and its controls whole and in the window; a long account name and the selector cut with an ellipsis', async (t) => {
  const models = {
    local: ['Qwen3-0.6B-Q8_0', 'gemma-4-12B-it-QAT-Q4_0', 'DeepSeek-R1-Distill-Qwen-14B-Q4_K_M']
      .map((name) => ({ id: 'local:' + name, name, downloaded: false, size_mb: 8700 })),
    cloud: { data: [{ id: 'vane-lite', pricing: { cloud_in: 10, cloud_out: 20, edge_in: 7, edge_out: 14 }, edge_class: 'edge-7b' }] },
    custom: [],
  };
  const long = 'someone.with.a.rather.long.name@example.com';
  // The default window and the smallest one, with a four-digit balance in the chip.
  for (const [width, height] of [[980, 720], [720, 480]]) {
    for (const name of ['', long]) {
      const p = await openPage(t, {
        replies: {
          get_models: { value: models }, get_balance: { value: { balance: 1234 } },
          get_account: { value: { logged_in: name !== '', username: name, custom_providers: [] } },
        },
      });
      await p.page.setViewportSize({ width, height });
      await p.until(() => document.getElementById('model-select').value === 'vane-lite');
      await p.until(() => document.getElementById('balance-chip').textContent === '1234 credits · $12.34');
      const v = await p.js(() => {
        const sel = document.getElementById('model-select');
        // The selector as wide as it must be to show the id and the price of the model shown.
        const probe = sel.cloneNode(false);
        probe.id = '';
        probe.style.cssText = 'position: absolute; max-width: none';
        probe.append(new Option('vane-lite · ¢0.30/¢0.21'));
        document.body.append(probe);
        const needed = probe.getBoundingClientRect().width;
        probe.remove();
        const button = document.getElementById('account-btn');
        const name = button.firstElementChild || button;
        // The product's name as laid out, against what the logo shows of it.
        const logo = document.querySelector('#header .logo');
        const text = document.createTreeWalker(logo, NodeFilter.SHOW_TEXT).nextNode();
        const range = document.createRange();
        range.selectNodeContents(text);
        const drawn = range.getBoundingClientRect();
        const shown = logo.getBoundingClientRect();
        const right = document.querySelector('.header-right').getBoundingClientRect();
        return {
          logo: text.data,
          logoWhole: drawn.left >= shown.left && drawn.right <= shown.right && drawn.right <= right.left,
          outside: Array.from(document.querySelectorAll('#header, #header *:not(option):not(optgroup), #composer, #composer *'), (e) => [e.id || e.className, e.getBoundingClientRect()])
            .filter(([, r]) => r.left < 0 || r.right > innerWidth || r.bottom > innerHeight).map(([id]) => id),
          cut: Array.from(document.querySelectorAll('.header-right > :not(#account-btn):not(select)'))
            .filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.id || e.className),
          select: sel.getBoundingClientRect().width,
          needed,
          selectEllipsis: getComputedStyle(sel).textOverflow,
          option: sel.selectedOptions[0].text,
          ellipsis: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
          title: button.title,
        };
      });
      const at = `${width}×${height} ${name ? 'long name' : 'signed out'}`;
      assert.equal(v.logo, '◈ corvane', at);
      assert.ok(v.logoWhole, `${at}: the name is whole`);
      assert.deepEqual(v.outside, [], at);
      assert.deepEqual(v.cut, [], at);
      // Narrower than its entry, the selector ends it in an ellipsis; the option keeps it whole.
      assert.ok(v.select >= 120, `${at}: the selector is ${v.select} px`);
      if (v.select < v.needed) assert.equal(v.selectEllipsis, 'ellipsis', at);
      assert.equal(v.option, 'vane-lite · ¢0.30/¢0.21 · edge-7b', at);
      assert.equal(v.ellipsis, name !== '', at);
      assert.equal(v.title, name, at);
      p.noErrors();
    }
  }
});

test('the text area grows up to 140 px and shrinks back after sending', async (t) => {
  const p = await openPage(t);
  const h = () => p.js(() => document.getElementById('input').getBoundingClientRect().height);
  const one = await h();
  await p.page.fill('#input', 'a\nb\nc');
  const three = await h();
  assert.ok(three > one, `${three} > ${one}`);
  await p.page.fill('#input', 'line\n'.repeat(30));
  assert.equal(await h(), 140);
  await p.page.click('#send');
  assert.equal(await h(), one);
  p.noErrors();
});

test('screenshot of a conversation with Chinese text', async (t) => {
  const p = await openPage(t, {
    replies: {
      list_sessions: { value: { sessions: [{ id: '7d1f0c2a-aaaa-bbbb-cccc-000000000001', preview: '你好，介绍一下' }, { id: '0b2e9f11-aaaa-bbbb-cccc-000000000002', preview: '' }] } },
      get_models: { value: { local: [], cloud: { data: [{ id: 'vane-lite', pricing: { edge_in: 10, edge_out: 20, cloud_in: 100, cloud_out: 200 } }] }, custom: [] } },
    },
  });
  await startTurn(p, '你好，请用一句话介绍 Corvane。');
  await p.agent('Reasoning', { content: '用户想要一句话的介绍……' });
  await p.agent('ModelRouted', { model: 'vane-lite', provider: 'corvane', reason: '' });
  await p.agent('Text', { content: 'Corvane 是一个把家用电脑连成算力网络的桌面 AI 助手。' });
  await p.agent('TurnComplete', { tokens: { input: 10, output: 20, reasoning: 5, total: 35 }, duration_ms: 2345, credits_charged: 1.5, credits_tier: 'edge' });
  await p.settle('agent_run', { value: null });
  mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, 'page-screenshot.png');
  await p.page.screenshot({ path: file });
  // What the screenshot shows: the Chinese question and answer whole, the
  // reasoning folded away, and the sidebar's entries (a preview, else the id's start).
  const shown = await p.js(() => ({
    question: document.querySelector('#messages .msg.user').textContent,
    answer: Array.from(document.querySelectorAll('#messages .msg.assistant')).at(-1).querySelector('.body').textContent,
    folded: document.querySelector('#messages .reasoning').classList.contains('collapsed'),
    sessions: Array.from(document.querySelectorAll('#session-list .sess-item'), (e) => e.textContent),
  }));
  assert.deepEqual(shown, {
    question: '你好，请用一句话介绍 Corvane。',
    answer: 'Corvane 是一个把家用电脑连成算力网络的桌面 AI 助手。',
    folded: true,
    sessions: ['你好，介绍一下', '0b2e9f11'],
  });
  p.noErrors();
});

test('the keyboard goes where the user types: the composer after a session or new-chat click, Enter submits the forms, Escape closes the panels', async (t) => {
  const sessions = [{ id: 'aaaaaaaa-1111-4111-8111-111111111111', preview: 'aaaaaaaa' }];
  const p = await openPage(t, {
    replies: {
      list_sessions: { value: { sessions } },
      load_session: { hold: true },
      new_chat: { hold: true },
      account_login: { hold: true },
      add_custom_provider: { error: 'name / base_url / model 都是必填' },
    },
  });
  const active = () => p.js(() => document.activeElement.id || document.activeElement.className || document.activeElement.tagName);
  const typed = async (text) => {
    await p.page.fill('#input', '');
    await p.page.keyboard.type(text);
    return p.page.inputValue('#input');
  };
  // A click elsewhere first takes the keyboard out of the composer.
  for (const [what, sel] of [['a session', '#session-list .sess-item'], ['+ new chat', '.new-chat'], ['the sidebar\'s +', '.new-btn']]) {
    await p.page.click('#messages');
    assert.notEqual(await active(), 'input', what);
    // The program has not answered yet: the keyboard is in the composer from the click on.
    await p.page.click(sel);
    assert.equal(await active(), 'input', what);
    assert.equal(await typed('typed after the click '), 'typed after the click ', what);
  }

  // Enter in the sign-in and custom-provider fields submits them as their buttons do.
  await p.page.click('#account-btn');
  await p.called('get_account', 2);
  await p.page.fill('#login-email', 'ada@example.test');
  await p.page.press('#login-email', 'Enter');
  assert.equal(await p.text('#login-err'), 'email + password required');
  await p.page.fill('#login-pass', 'pw');
  await p.page.press('#login-pass', 'Enter');
  await p.called('account_login');
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'account_login').map((c) => c.args), [{ email: 'ada@example.test', password: 'pw' }]);
  for (const id of ['cp-name', 'cp-url', 'cp-key', 'cp-model']) {
    await p.page.fill('#' + id, id + '-value');
  }
  for (const id of ['cp-name', 'cp-url', 'cp-key', 'cp-model']) await p.page.press('#' + id, 'Enter');
  await p.called('add_custom_provider', 4);
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'add_custom_provider').map((c) => c.args.model),
    ['cp-model-value', 'cp-model-value', 'cp-model-value', 'cp-model-value']);
  await p.until(() => document.getElementById('cp-err').textContent !== '');
  // An input method's Enter only commits its characters.
  const ime = await p.js(() => {
    const e = new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, isComposing: true, bubbles: true, cancelable: true });
    document.getElementById('cp-name').dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(ime, false);
  assert.equal((await p.names()).filter((n) => n === 'add_custom_provider').length, 4);

  // Escape closes the account and node panels and gives the keyboard back to the composer.
  await p.page.press('#cp-name', 'Escape');
  assert.ok(!(await p.js(() => document.getElementById('account-overlay').classList.contains('open'))));
  assert.equal(await active(), 'input');
  await p.page.click('.node-btn');
  await p.page.keyboard.press('Escape');
  assert.ok(!(await p.js(() => document.getElementById('node-overlay').classList.contains('open'))));
  assert.equal(await active(), 'input');
  // Escape in the composer with nothing open does nothing of the kind.
  assert.equal(await typed('still here'), 'still here');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.inputValue('#input'), 'still here');
  p.noErrors();
});

test('the setup screen: Enter saves the key, Escape does not close it', async (t) => {
  const p = await openPage(t, {
    replies: { get_config: { value: { has_api_key: false, model: 'vane-lite', base_url: '' } }, save_api_key: { hold: true } },
  });
  await p.until(() => document.getElementById('setup-overlay').classList.contains('open'));
  await p.page.keyboard.press('Enter');
  assert.equal(await p.text('#setup-err'), 'paste your key first');
  await p.page.keyboard.press('Escape');
  assert.ok(await p.js(() => document.getElementById('setup-overlay').classList.contains('open')));
  await p.page.keyboard.type('  cvn-typed  ');
  await p.page.keyboard.press('Enter');
  await p.called('save_api_key');
  assert.deepEqual((await p.calls()).find((c) => c.name === 'save_api_key').args, { key: 'cvn-typed' });
  await p.page.keyboard.press('Escape');
  assert.ok(await p.js(() => document.getElementById('setup-overlay').classList.contains('open')));
  await p.settle('save_api_key', { value: null });
  await p.until(() => !document.getElementById('setup-overlay').classList.contains('open'));
  assert.equal(await p.js(() => document.activeElement.id), 'input');
  p.noErrors();
});
