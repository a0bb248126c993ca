// Hosted turns through the real agent_run: the streamed reply from the hosted fake rendered in
// the page, the request the fake got, and an error reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, openPage, settled, turn, requestsTo, eventually } from './host.mjs';

test('a hosted turn: reasoning, then markup-laden text as text, the meta line, and the request', async (t) => {
  const host = await startHost(t);
  await host.reply('balance', { body: { balance: 500 } });
  const reasoning = '先想一想 <b>why</b>';
  const answer = ['<img src=x onerror="window.__owned=1">', ' & <script>window.__owned=2</script>', ' 完成'];
  await host.queue('chat', {
    pieces: [
      { reasoning },
      ...answer.map((text) => ({ text })),
      { finish: 'stop' },
      { usage: [12, 30, 5] },
      { billing: ['edge', 1.5, 998.5] },
      { done: true },
    ],
  });
  const p = await openPage(t, host, { clock: true });
  await settled(p);
  await turn(p, 'hello <world>');

  const view = await p.js(() => {
    const a = document.querySelector('.msg.assistant');
    const r = a.querySelector('.reasoning');
    return {
      user: document.querySelector('.msg.user').textContent,
      body: a.querySelector('.body').textContent,
      // Only the page's own runs of text pieces: no element came from the text.
      elements: a.querySelectorAll('.body *:not(span), .body span *').length,
      label: r.querySelector('.r-label').textContent,
      collapsed: r.classList.contains('collapsed'),
      reasoning: r.querySelector('.r-body').textContent,
      meta: a.querySelector('.msg-meta').textContent,
      owned: window.__owned,
      errors: document.querySelectorAll('.msg.error').length,
    };
  });
  assert.equal(view.user, 'hello <world>');
  assert.equal(view.body, answer.join(''));
  assert.equal(view.elements, 0);
  assert.equal(view.owned, undefined);
  assert.equal(view.reasoning, reasoning);
  assert.equal(view.label, `▸ thought · ${reasoning.length} chars (click to expand)`);
  assert.ok(view.collapsed);
  // 12 in, 30 out, 5 reasoning; the duration is the turn's own.
  assert.match(view.meta, /^corvane · 47 tokens · \d+\.\ds · 1\.5 credits · edge$/);
  assert.equal(view.errors, 0);

  const chat = await requestsTo(host, '/v1/chat/completions');
  assert.equal(chat.length, 1);
  assert.equal(chat[0].headers.Authorization, 'Bearer cvn-bridge-test-key');
  const body = JSON.parse(chat[0].body);
  assert.equal(body.model, 'vane-lite');
  assert.equal(body.stream, true);
  const user = body.messages.filter((m) => m.role === 'user');
  assert.ok(user.at(-1).content.endsWith('\n\nhello <world>'), user.at(-1).content);
  // TurnComplete of a hosted model refreshes the balance.
  await eventually(async () => (await requestsTo(host, '/v1/balance')).length === 2, 'balance asked again');
  p.noErrors();
});

test('an error reply of the hosted service becomes the error line after the question', async (t) => {
  const host = await startHost(t);
  await host.reply('balance', { body: { balance: 500 } });
  await host.reply('chat', { status: 400, body: { error: { message: 'model <vane-x> unknown' } } });
  const p = await openPage(t, host);
  await settled(p);
  await turn(p, 'will fail');
  const order = await p.js(() => Array.from(document.querySelectorAll('#messages .msg'), (m) => m.className.replace('msg ', '')));
  const errors = await p.texts('.msg.error');
  // The turn's Error event; the command's rejection, which repeats it, is not said again.
  const text = 'LLM 返回错误 400 Bad Request: {"error":{"message":"model <vane-x> unknown"}}';
  assert.deepEqual(order, ['user', 'assistant', 'error']);
  assert.deepEqual(errors, [text]);
  assert.equal(await p.js(() => document.querySelectorAll('.msg.error *').length), 0);
  // The turn has ended: its reply keeps the model line, without the waiting text or mark.
  assert.deepEqual(await p.js(() => {
    const a = document.querySelector('.msg.assistant');
    return [a.querySelector('.msg-meta').textContent, a.querySelector('.body').textContent];
  }), ['corvane · vane-lite', '']);
  p.noErrors();
});

// Records the agent events the page hears, for waiting on the program.
const recordEvents = (p) => p.js(() => {
  window.__events = [];
  corvane.event.listen('agent-event', (e) => window.__events.push(e.payload.type));
});

test("a reload during a turn: the old turn's tail is not drawn into the next question's reply", async (t) => {
  const host = await startHost(t);
  await host.reply('balance', { body: { balance: 500 } });
  await host.queue('chat', {
    pieces: [{ text: 'old start' }, { hold: 'tail' }, { text: ' OLD TAIL' }, { finish: 'stop' }, { usage: [3, 4, 0] }, { done: true }],
  });
  const p = await openPage(t, host);
  await settled(p);
  await p.page.fill('#input', 'first question');
  await p.page.click('#send');
  await p.until(() => document.querySelector('.msg.assistant .body')?.textContent === 'old start');
  // As the window's Reload did; the turn goes on in the program.
  await p.page.reload();
  await settled(p);
  await recordEvents(p);
  await turn(p, 'second question');
  await host.release('tail');
  await p.until(() => window.__events.includes('TurnComplete'), null, 'the first turn ended');
  await eventually(async () => (await host.info()).turns_running === 0, 'the first turn let its session go');
  const busy = '上一条消息还在处理中，请稍候或先停止当前任务';
  const view = () => p.js(() => Array.from(document.querySelectorAll('#messages .msg'), (m) => [m.className.replace('msg ', ''), m.textContent]));
  assert.deepEqual(await view(), [
    ['user', 'second question'],
    // Refused at once: the reply is left with nothing that looks busy.
    ['assistant', 'corvane'],
    ['error', 'Error: ' + busy],
  ]);
  // Once it has ended, the next question continues the session and draws its own turn.
  await host.queue('chat', { pieces: [{ text: 'third answer' }, { finish: 'stop' }, { usage: [5, 6, 0] }, { done: true }] });
  await turn(p, 'third question');
  assert.deepEqual(await p.texts('#messages .msg.user'), ['second question', 'third question']);
  assert.deepEqual(await p.texts('#messages .msg.assistant .body'), ['', 'third answer']);
  assert.match(await p.text('#messages .msg.assistant:last-child .msg-meta'), /^corvane · 11 tokens · \d+\.\ds$/);
  p.noErrors();
});

test("+ new chat during a turn: the old turn's error stays out of the new conversation", async (t) => {
  const host = await startHost(t);
  await host.reply('balance', { body: { balance: 500 } });
  await host.queue('chat', { status: 400, pieces: [{ hold: 'failure' }, { text: 'late failure' }] });
  const p = await openPage(t, host);
  await settled(p);
  await recordEvents(p);
  await p.page.fill('#input', 'doomed');
  await p.page.click('#send');
  await p.until(() => window.__events.includes('TurnStarted'));
  await p.page.click('button.new-chat');
  await p.until(() => document.querySelector('#messages .msg.system-note') !== null);
  await host.release('failure');
  await p.until(() => !document.getElementById('send').disabled, null, 'the turn failed');
  assert.ok(await p.js(() => window.__events.includes('Error')));
  assert.deepEqual(await p.texts('#messages .msg'), ['// new conversation started']);
  // The new conversation's first turn is drawn as usual.
  await host.queue('chat', { pieces: [{ text: 'fresh' }, { finish: 'stop' }, { done: true }] });
  await turn(p, 'again');
  assert.deepEqual(await p.texts('#messages .msg.assistant .body'), ['fresh']);
  p.noErrors();
});

test('a turn still running when the window closes: its call is rejected with a text', async (t) => {
  const host = await startHost(t);
  await host.reply('balance', { body: { balance: 500 } });
  // The answer stops half-way for longer than the test waits.
  await host.queue('chat', { pieces: [{ text: 'half an answer' }, { pause: 60000 }, { done: true }] });
  const p = await openPage(t, host);
  await settled(p);
  await p.page.fill('#input', 'a long one');
  await p.page.click('#send');
  await p.until(() => document.querySelector('.msg.assistant .body')?.textContent === 'half an answer',
    null, 'the answer began');
  await host.closeWindow();
  await p.until(() => !document.getElementById('send').disabled, null, 'the call ended');
  assert.deepEqual(await p.texts('.msg.error'), ['Error: the window closed before the command answered']);
  p.noErrors();
});
