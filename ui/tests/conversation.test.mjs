// The conversation: sending, agent events, the think timer, errors and new chat.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startTurn } from './harness.mjs';

const models = {
  local: [{ id: 'local:Qwen3-0.6B-Q8_0', name: 'Qwen3-0.6B-Q8_0', downloaded: true, size_mb: 640 }],
  cloud: { data: [{ id: 'vane-lite' }] },
  custom: [{ id: 'custom:0', name: 'gpt-5 (travik)' }],
};

const reply = (p) => p.js(() => {
  const a = Array.from(document.querySelectorAll('#messages .msg.assistant')).at(-1);
  const r = a.querySelector('.reasoning');
  return {
    children: Array.from(a.children, (c) => c.className),
    meta: a.querySelector('.msg-meta').textContent,
    thinking: a.querySelector('.msg-meta').dataset.thinking,
    body: a.querySelector('.body').textContent,
    bodyClass: a.querySelector('.body').className,
    label: r ? r.querySelector('.r-label').textContent : null,
    reasoning: r ? r.querySelector('.r-body').textContent : null,
    collapsed: r ? r.classList.contains('collapsed') : null,
    bodyShown: r ? getComputedStyle(r.querySelector('.r-body')).display !== 'none' : null,
  };
});

test('reasoning streams live, collapses at the first text with its UTF-16 length, and one click toggles it', async (t) => {
  // A paused clock: the thinking timer adds no seconds to the waiting text on a slow machine.
  const p = await openPage(t, { clock: true });
  await startTurn(p, 'why?');
  let r = await reply(p);
  assert.deepEqual(r.children, ['msg-meta', 'body thinking']);
  assert.equal(r.meta, 'corvane · thinking…');
  assert.equal(r.thinking, '1');
  assert.equal(r.body, '◌');

  await p.agent('Reasoning', { content: '想一想😀' });
  await p.agent('Reasoning', { content: '\nline two' });
  r = await reply(p);
  assert.deepEqual(r.children, ['msg-meta', 'reasoning', 'body thinking']);
  assert.equal(r.label, 'thinking');
  assert.equal(r.reasoning, '想一想😀\nline two');
  assert.equal(r.collapsed, false);
  const n = '想一想😀\nline two'.length; // 3 + 2 surrogates + 9
  assert.equal(n, 14);

  for (let i = 0; i < 7; i++) await p.agent('Text', { content: `part${i} ` });
  r = await reply(p);
  assert.equal(r.body, 'part0 part1 part2 part3 part4 part5 part6 ');
  assert.equal(r.bodyClass, 'body');
  assert.equal(r.thinking, '0');
  assert.equal(r.collapsed, true);
  assert.equal(r.bodyShown, false);
  assert.equal(r.label, `▸ thought · ${n} chars (click to expand)`);

  // After an odd and an even number of Text events alike, one click opens, the next closes.
  await p.page.click('.reasoning');
  r = await reply(p);
  assert.deepEqual([r.collapsed, r.label, r.bodyShown], [false, '▾ thinking', true]);
  await p.page.click('.reasoning');
  r = await reply(p);
  assert.deepEqual([r.collapsed, r.label], [true, `▸ thought · ${n} chars (click to expand)`]);

  // Opened while the answer streams, the next piece closes it again with the same count.
  await p.page.click('.reasoning');
  await p.agent('Reasoning', { content: 'late' });
  await p.agent('Text', { content: 'end' });
  r = await reply(p);
  assert.equal(r.collapsed, true);
  assert.equal(r.label, `▸ thought · ${n + 4} chars (click to expand)`);
  await p.page.click('.reasoning');
  assert.equal((await reply(p)).collapsed, false);
  p.noErrors();
});

test('answer text is appended in place as text, markup and all', async (t) => {
  const p = await openPage(t);
  await startTurn(p);
  const pieces = ['<b>bold?</b> ', '&amp; ', '<img src=x onerror="window.pwned=1">', '\nnext line'];
  await p.agent('Text', { content: pieces[0] });
  // The body element and its first text stay the same objects while more text arrives.
  await p.js(() => { window.firstBody = document.querySelector('.msg.assistant .body'); window.firstNode = window.firstBody.firstChild.firstChild; });
  for (const piece of pieces.slice(1)) await p.agent('Text', { content: piece });
  const out = await p.js(() => {
    const b = document.querySelector('.msg.assistant .body');
    return { same: b === window.firstBody && b.firstChild.firstChild === window.firstNode, text: b.textContent,
      // The pieces go in plain runs of text nodes: no element from the text itself.
      markup: Array.from(b.querySelectorAll('*')).filter((e) => e.tagName !== 'SPAN' || e.attributes.length > 0).length,
      pwned: window.pwned ?? null };
  });
  assert.deepEqual(out, { same: true, text: pieces.join(''), markup: 0, pwned: null });
  // Many pieces keep their order across the runs they are grouped in.
  const more = Array.from({ length: 130 }, (_, i) => `[${i}]`);
  await p.js((list) => { for (const c of list) window.__mock.emit('agent-event', { type: 'Text', data: { content: c } }); }, more);
  assert.equal(await p.text('.msg.assistant .body'), pieces.join('') + more.join(''));
  // User messages are text too.
  await p.settle('agent_run', { value: null });
  await startTurn(p, '<i>me</i>');
  assert.equal(await p.js(() => document.querySelectorAll('#messages .msg.user i').length), 0);
  assert.equal((await p.texts('#messages .msg.user'))[1], '<i>me</i>');
  p.noErrors();
});

test('model line and summary line for local, hosted and custom models', async (t) => {
  const cases = [
    { model: 'local:Qwen3-0.6B-Q8_0', routed: '⌂ Qwen3-0.6B-Q8_0 · local · free',
      done: { tokens: { total: 42 }, duration_ms: 1234, credits_charged: 3, credits_tier: 'edge' },
      summary: '⌂ Qwen3-0.6B-Q8_0 · 42 tokens · 1.2s · local · free', balance: false },
    { model: 'vane-lite', routed: 'corvane · vane-lite-0412',
      done: { tokens: { total: 7 }, duration_ms: 2050, credits_charged: 0, credits_tier: '' },
      summary: 'corvane · 7 tokens · 2.0s · 0 credits', balance: true },
    { model: 'vane-lite', routed: 'corvane · vane-lite-0412',
      done: { tokens: { total: 7 }, duration_ms: 99, credits_charged: null, credits_tier: null },
      summary: 'corvane · 7 tokens · 0.1s', balance: true },
    { model: 'vane-lite', routed: 'corvane · vane-lite-0412',
      done: { tokens: { total: 1200 }, duration_ms: 60000, credits_charged: 2.5, credits_tier: 'cloud' },
      summary: 'corvane · 1200 tokens · 60.0s · 2.5 credits · cloud', balance: true },
    { model: 'vane-lite', routed: 'corvane · vane-lite',
      done: {}, summary: 'corvane · 0 tokens · 0.0s', balance: true },
    { model: 'custom:0', routed: 'corvane · gpt-5',
      done: { tokens: { total: 5 }, duration_ms: 500 },
      summary: 'corvane · 5 tokens · 0.5s', balance: true },
  ];
  const p = await openPage(t, { replies: { get_models: { value: models } } });
  await p.until(() => document.getElementById('model-select').options.length === 3);
  for (const c of cases) {
    await p.page.selectOption('#model-select', c.model);
    await startTurn(p);
    await p.clearCalls();
    await p.agent('Text', { content: 'x' });
    await p.agent('ModelRouted', { model: c.routed.replace('corvane · ', ''), provider: 'p', reason: 'r' });
    assert.equal((await reply(p)).meta, c.routed, c.model);
    await p.agent('TurnComplete', { ...c.done, cost: 0, credits_balance: null });
    const r = await reply(p);
    assert.equal(r.meta, c.summary);
    assert.equal(r.thinking, '0');
    assert.equal((await p.names()).includes('get_balance'), c.balance, c.summary);
    await p.settle('agent_run', { value: null });
  }
  p.noErrors();
});

test('the lines follow the selector value when the event arrives', async (t) => {
  const p = await openPage(t, { replies: { get_models: { value: models } } });
  await p.until(() => document.getElementById('model-select').options.length === 3);
  await startTurn(p);
  await p.agent('Text', { content: 'x' });
  await p.page.selectOption('#model-select', 'local:Qwen3-0.6B-Q8_0');
  await p.agent('ModelRouted', { model: 'vane-lite' });
  assert.equal((await reply(p)).meta, '⌂ Qwen3-0.6B-Q8_0 · local · free');
  p.noErrors();
});

test('think timer ticks the waiting seconds until the first text, and overwrites an early model line', async (t) => {
  const p = await openPage(t, { clock: true });
  await startTurn(p);
  await p.run(1000);
  assert.equal((await reply(p)).meta, 'corvane · thinking… 1s');
  await p.agent('ModelRouted', { model: 'vane-lite' });
  assert.equal((await reply(p)).meta, 'corvane · vane-lite');
  await p.run(2000);
  assert.equal((await reply(p)).meta, 'corvane · thinking… 3s');
  await p.agent('ModelRouted', { model: 'vane-lite' });
  await p.agent('Text', { content: 'hi' });
  await p.run(5000);
  assert.equal((await reply(p)).meta, 'corvane · vane-lite');
  // The timer stops with the turn.
  await p.settle('agent_run', { value: null });
  assert.equal(await p.js(() => thinkTimer), null);
  p.noErrors();
});

test('error events and rejections each give one error line, in arrival order; a rejection repeating an Error event adds none', async (t) => {
  const p = await openPage(t);
  await startTurn(p, 'q1');
  await p.agent('Text', { content: 'partial' });
  await p.agent('Error', { message: '任务超时未响应，已强制停止', recoverable: true });
  await p.settle('agent_run', { error: 'forceIdle: turn 超时未退出，已强制停止' });
  await p.until(() => !running);
  const msgs = await p.js(() => Array.from(document.querySelectorAll('#messages .msg'), (m) => [m.className, m.textContent]));
  assert.deepEqual(msgs.slice(2), [
    ['msg error', '任务超时未响应，已强制停止'],
    ['msg error', 'Error: forceIdle: turn 超时未退出，已强制停止'],
  ]);
  assert.match(msgs[1][1], /partial$/);
  // The composer is usable again, the focus back in the field.
  assert.deepEqual(await p.js(() => [document.getElementById('send').disabled, document.activeElement.id]), [false, 'input']);
  // A turn that failed says so in an Error event and the same text in its rejection: said once.
  const failure = 'HTTP 500: {"error":{"message":"upstream model overloaded, try again later","type":"server_error"}}';
  await startTurn(p, 'q3');
  await p.agent('Error', { message: failure, recoverable: false });
  await p.settle('agent_run', { error: failure });
  await p.until(() => !running);
  const after = await p.js(() => Array.from(document.querySelectorAll('#messages .msg'), (m) => [m.className, m.textContent]).slice(-3));
  assert.deepEqual(after.map((m) => m[0]), ['msg user', 'msg assistant', 'msg error']);
  assert.equal(after[2][1], failure);
  // A turn that ends without text leaves no waiting mark behind.
  await startTurn(p, 'q2');
  await p.settle('agent_run', { value: null });
  await p.until(() => !running);
  assert.deepEqual([(await reply(p)).body, (await reply(p)).bodyClass], ['', 'body']);
  p.noErrors();
});

test('once agent_run settles, whatever the outcome, the reply shows nothing busy', async (t) => {
  const cases = [
    { what: 'an error before anything else, then the rejection',
      events: [['Error', { message: 'custom provider not found', recoverable: false }]], outcome: { error: 'custom provider not found' },
      meta: 'corvane', body: '', reasoning: null },
    { what: 'the model named, the waiting time ticking, then a rejection',
      events: [['ModelRouted', { model: 'vane-pro' }]], wait: 3000, outcome: { error: 'timeout' },
      meta: 'corvane · vane-pro', body: '', reasoning: null },
    { what: 'a rejection while the waiting time ticks',
      events: [], wait: 2000, outcome: { error: 'connection refused' }, meta: 'corvane', body: '', reasoning: null },
    { what: 'reasoning only, then the summary',
      events: [['Reasoning', { content: 'only thoughts' }], ['TurnComplete', { tokens: { total: 9 }, duration_ms: 1200 }]], outcome: { value: null },
      meta: 'corvane · 9 tokens · 1.2s', body: '', reasoning: [true, '▸ thought · 13 chars (click to expand)'] },
    { what: 'reasoning, then an error and the rejection',
      events: [['Reasoning', { content: 'half a thought' }], ['Error', { message: 'stream cut' }]], wait: 1000, outcome: { error: 'stream cut' },
      meta: 'corvane', body: '', reasoning: [true, '▸ thought · 14 chars (click to expand)'] },
    { what: 'an answer and its summary (unchanged)',
      events: [['Text', { content: 'done' }], ['TurnComplete', { tokens: { total: 3 }, duration_ms: 500 }]], outcome: { value: null },
      meta: 'corvane · 3 tokens · 0.5s', body: 'done', reasoning: null },
  ];
  for (const c of cases) {
    const p = await openPage(t, { clock: true });
    await startTurn(p, c.what);
    for (const [type, data] of c.events) await p.agent(type, data);
    if (c.wait) await p.run(c.wait);
    await p.settle('agent_run', c.outcome);
    await p.until(() => !running);
    const r = await reply(p);
    assert.deepEqual([r.meta, r.thinking, r.body, r.bodyClass], [c.meta, '0', c.body, 'body'], c.what);
    assert.deepEqual(r.reasoning === null ? null : [r.collapsed, r.label], c.reasoning, c.what);
    // The waiting time no longer ticks into the line.
    await p.run(5000);
    assert.equal((await reply(p)).meta, c.meta, c.what);
    p.noErrors();
  }
});

test('Enter sends, Shift+Enter breaks the line, blank and running sends do nothing', async (t) => {
  const p = await openPage(t);
  await p.page.focus('#input');
  await p.page.keyboard.press('Enter');
  await p.page.fill('#input', '   \n ');
  await p.page.keyboard.press('Enter');
  assert.ok(!(await p.names()).includes('agent_run'));
  await p.page.fill('#input', 'first');
  await p.page.keyboard.press('Shift+Enter');
  await p.page.keyboard.type('second');
  assert.equal(await p.page.inputValue('#input'), 'first\nsecond');
  // Enter that ends an input-method composition only commits the characters.
  const imeSent = await p.js(() => {
    const e = new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true });
    document.getElementById('input').dispatchEvent(e);
    return e.defaultPrevented || window.__mock.calls.some((c) => c.name === 'agent_run');
  });
  assert.equal(imeSent, false);
  await p.page.keyboard.press('Control+Enter');
  await p.until(() => window.__mock.pending.some((c) => c.name === 'agent_run'));
  assert.deepEqual((await p.calls()).find((c) => c.name === 'agent_run').args, { message: 'first\nsecond' });
  assert.equal(await p.page.inputValue('#input'), '');
  assert.ok(await p.js(() => document.getElementById('send').disabled));
  // While the turn runs neither Enter, the button nor ask sends anything, and the text stays.
  await p.page.fill('#input', 'queued');
  await p.page.keyboard.press('Enter');
  await p.js(() => send());
  assert.equal(await p.page.inputValue('#input'), 'queued');
  await p.js(() => ask('asked'));
  assert.equal(await p.page.inputValue('#input'), 'asked');
  assert.equal((await p.names()).filter((n) => n === 'agent_run').length, 1);
  assert.equal(await p.js(() => document.querySelectorAll('#messages .msg.user').length), 1);
  p.noErrors();
});

test('events before the first send are ignored', async (t) => {
  const p = await openPage(t);
  await p.agent('Text', { content: 'stray' });
  await p.agent('Error', { message: 'stray error' });
  assert.ok(await p.js(() => document.getElementById('empty') !== null));
  assert.equal(await p.js(() => document.querySelectorAll('.msg').length), 0);
  p.noErrors();
});

test('a reply draws only its own turn: from the TurnStarted after its send until its agent_run settles', async (t) => {
  // A paused clock: the thinking timer adds no seconds to the waiting text on a slow machine.
  const p = await openPage(t, { clock: true });
  const body = () => p.js(() => Array.from(document.querySelectorAll('#messages .msg.assistant .body')).at(-1).textContent);
  const lines = () => p.js(() => Array.from(document.querySelectorAll('#messages .msg'), (m) => m.className.replace('msg ', '')));
  // An old turn's tail (a reload during it) comes before this send's own TurnStarted.
  await startTurn(p, 'q1', { started: false });
  await p.agent('Text', { content: 'old tail' });
  await p.agent('TurnComplete', { tokens: { total: 9 }, duration_ms: 9000 });
  await p.agent('Error', { message: 'old error' });
  assert.deepEqual(await lines(), ['user', 'assistant']);
  assert.deepEqual([await body(), (await reply(p)).meta], ['◌', 'corvane · thinking…']);
  await p.agent('TurnStarted', { session_id: 's-A', turn_id: 't-1', input: 'q1' });
  await p.agent('Text', { content: 'mine' });
  // A delegated employee's run starts its own turn inside this one: it is still this reply's.
  await p.agent('TurnStarted', { session_id: 's-child', turn_id: 't-child', input: 'task' });
  await p.agent('TurnComplete', { tokens: { total: 1 }, duration_ms: 100 });
  await p.agent('Text', { content: ' and more' });
  await p.agent('TurnComplete', { tokens: { total: 5 }, duration_ms: 1500 });
  await p.settle('agent_run', { value: null });
  await p.until(() => !running);
  // Once the call has settled, nothing more is this reply's, not even a turn that starts late.
  await p.agent('TurnStarted', { session_id: 's-A', turn_id: 't-late', input: 'q1' });
  await p.agent('Text', { content: ' late' });
  await p.agent('Error', { message: 'late error' });
  assert.equal(await body(), 'mine and more');
  assert.equal((await reply(p)).meta, 'corvane · 5 tokens · 1.5s');
  assert.deepEqual(await lines(), ['user', 'assistant']);

  // The page now knows its session: a TurnStarted of another one is not this send's.
  await startTurn(p, 'q2', { started: false });
  await p.agent('TurnStarted', { session_id: 's-other', turn_id: 't-x', input: 'q2' });
  await p.agent('Text', { content: 'not mine' });
  await p.agent('TurnStarted', { session_id: 's-A', turn_id: 't-2', input: 'q2' });
  await p.agent('Text', { content: 'second' });
  await p.agent('Error', { message: 'its own error' });
  assert.equal(await body(), 'second');
  await p.settle('agent_run', { error: 'its own error' });
  await p.until(() => !running);
  // Its own error event is drawn; the rejection repeating it is not said again.
  assert.deepEqual(await p.texts('#messages .msg.error'), ['its own error']);
  p.noErrors();
});

test('new chat empties the list to one note and reloads the sessions; a rejected one changes nothing', async (t) => {
  const p = await openPage(t, { replies: { new_chat: [{ error: 'db' }, { value: null }] } });
  await startTurn(p, 'kept');
  await p.page.click('.new-chat');
  await p.called('new_chat');
  assert.equal(await p.js(() => document.querySelectorAll('#messages .msg').length), 2);
  await p.page.click('.new-btn');
  await p.until(() => document.querySelectorAll('#messages .msg').length === 1);
  assert.deepEqual(await p.texts('#messages > *'), ['// new conversation started']);
  assert.equal(await p.text('#messages .msg.system-note'), '// new conversation started');
  await p.called('list_sessions', 2);
  // The running turn goes on into its detached reply, its error lines with it; the composer stays
  // disabled until it settles.
  await p.agent('Text', { content: 'unseen' });
  await p.agent('Error', { message: 'the old turn failed' });
  assert.ok(await p.js(() => document.getElementById('send').disabled));
  await p.settle('agent_run', { error: 'the old turn failed' });
  await p.until(() => !document.getElementById('send').disabled);
  assert.deepEqual(await p.texts('#messages > *'), ['// new conversation started']);
  // The next turn is the new conversation's, in a session the program makes for it.
  await startTurn(p, 'fresh');
  await p.agent('Text', { content: 'new answer' });
  assert.equal(await p.text('#messages .msg.assistant .body'), 'new answer');
  p.noErrors();
});

test('streaming keeps the list at its end and the live reasoning block, at most 120 px high, at its own end', async (t) => {
  const p = await openPage(t);
  await startTurn(p);
  for (let i = 0; i < 40; i++) await p.agent('Reasoning', { content: `reasoning line ${i}\n` });
  await p.until(() => {
    const r = document.querySelector('.reasoning');
    return r.scrollHeight > r.clientHeight && Math.abs(r.scrollTop + r.clientHeight - r.scrollHeight) < 2;
  }, null, 'reasoning scrolled to its end');
  assert.equal(await p.js(() => document.querySelector('.reasoning').getBoundingClientRect().height), 120);
  for (let i = 0; i < 60; i++) await p.agent('Text', { content: `answer line ${i}\n` });
  await p.until(() => {
    const m = document.getElementById('messages');
    return m.scrollHeight > m.clientHeight * 2 && Math.abs(m.scrollTop + m.clientHeight - m.scrollHeight) < 2;
  }, null, 'list scrolled to its end');
  p.noErrors();
});

// Where the message list is: its position and how far its end is below the view.
const listAt = (p) => p.js(() => {
  const m = document.getElementById('messages');
  return { top: m.scrollTop, below: m.scrollHeight - m.clientHeight - m.scrollTop };
});
// Streams n lines of answer text and lets the page draw a few frames (it scrolls per frame).
async function streamLines(p, n, tag) {
  for (let i = 0; i < n; i++) await p.agent('Text', { content: `${tag} line ${i}\n` });
  await p.js(() => new Promise((done) => {
    let left = 4;
    const next = () => (--left ? requestAnimationFrame(next) : done());
    requestAnimationFrame(next);
  }));
}
const following = (p, what) => p.until(() => {
  const m = document.getElementById('messages');
  return m.scrollHeight > m.clientHeight && m.scrollHeight - m.clientHeight - m.scrollTop < 2;
}, null, what);
const leftBottom = (p, what) => p.until(() => {
  const m = document.getElementById('messages');
  return m.scrollHeight - m.clientHeight - m.scrollTop > 100;
}, null, what);

test('the list follows a streaming answer only while it is at its end: a wheel turn or a key up keeps it where the user put it', async (t) => {
  const p = await openPage(t);
  await startTurn(p);
  await streamLines(p, 60, 'a');
  await following(p, 'the list follows the answer');

  // The wheel, over the list.
  const box = await p.page.locator('#messages').boundingBox();
  await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.page.mouse.wheel(0, -400);
  await leftBottom(p, 'the wheel scrolled the list up');
  const read = await listAt(p);
  await streamLines(p, 40, 'b');
  assert.equal((await listAt(p)).top, read.top, 'the streamed text moved the list the user scrolled up');
  // Back at the bottom, the list follows again, though the text goes on streaming meanwhile.
  const streaming = streamLines(p, 60, 'c');
  await p.page.mouse.wheel(0, 100000);
  await streaming;
  await streamLines(p, 5, 'c');
  await following(p, 'following resumed at the bottom');

  // The keyboard, on the list the user clicked.
  await p.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  for (const key of ['PageUp', 'ArrowUp', 'Home']) {
    await p.page.keyboard.press('End');
    await p.until(() => {
      const m = document.getElementById('messages');
      return m.scrollHeight - m.clientHeight - m.scrollTop <= 4;
    }, null, `End brought the list back before ${key}`);
    await streamLines(p, 5, 'end');
    await following(p, `following resumed before ${key}`);
    const before = (await listAt(p)).top;
    await p.page.keyboard.press(key);
    await p.until((b) => document.getElementById('messages').scrollTop < b - 10, before, `${key} scrolled the list up`);
    await new Promise((r) => setTimeout(r, 300));   // the key's own smooth scroll comes to rest
    const put = await listAt(p);
    await streamLines(p, 20, key);
    const now = await listAt(p);
    assert.equal(now.top, put.top, `the streamed text moved the list after ${key}`);
    assert.ok(now.below > 4, `the list is still up after ${key}`);
  }

  // Sending a message follows again, from wherever the list was.
  await p.settle('agent_run', { value: null });
  await p.until(() => !document.getElementById('send').disabled);
  await startTurn(p, 'next');
  await streamLines(p, 30, 'next');
  await following(p, 'a new message brings the following back');
  p.noErrors();
});

test('a wheel turn that scrolls the live reasoning block up leaves the list following', async (t) => {
  const p = await openPage(t);
  await startTurn(p, 'first');
  await streamLines(p, 60, 'a');
  await p.settle('agent_run', { value: null });
  await p.until(() => !document.getElementById('send').disabled);
  await startTurn(p, 'second');
  for (let i = 0; i < 40; i++) await p.agent('Reasoning', { content: `reasoning line ${i}\n` });
  await following(p, 'the list follows the reasoning');
  const block = await p.page.locator('#messages > .msg.assistant:last-child .reasoning').boundingBox();
  await p.page.mouse.move(block.x + block.width / 2, block.y + block.height / 2);
  await p.page.mouse.wheel(0, -60);
  await p.until(() => {
    const r = document.querySelector('#messages > .msg.assistant:last-child .reasoning');
    return r.scrollHeight - r.clientHeight - r.scrollTop > 10;
  }, null, 'the wheel scrolled the reasoning block');
  // The turn's next line (here a notice) is still brought into view.
  await p.agent('Error', { message: 'a notice of the turn' });
  await following(p, 'the list still follows');
  p.noErrors();
});

// A real answer streams on while the user reads: pieces keep coming from the page's own timer.
function streamOn(p, tag) {
  return p.js((tg) => {
    let i = 0;
    window.__streaming = setInterval(() => window.__mock.emit('agent-event', { type: 'Text', data: { content: `${tg} line ${i++}\n` } }), 15);
  }, tag);
}
const streamOff = (p) => p.js(() => clearInterval(window.__streaming));

test('End and Ctrl+End bring a streaming list back to following at once', async (t) => {
  for (const key of ['End', 'Control+End']) {
    const p = await openPage(t);
    await startTurn(p);
    await streamLines(p, 80, 'a');
    await following(p, 'the list follows the answer');
    const box = await p.page.locator('#messages').boundingBox();
    await p.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await p.page.mouse.wheel(0, -600);
    await leftBottom(p, 'the wheel scrolled the list up');
    await streamOn(p, key);
    await new Promise((r) => setTimeout(r, 200));
    await p.page.keyboard.press(key);
    await following(p, `${key} brought the list to its end`);
    // Following: still at the end while the answer goes on.
    await new Promise((r) => setTimeout(r, 800));
    await streamOff(p);
    await streamLines(p, 1, 'last');
    assert.ok((await listAt(p)).below < 2, `${key}: the list fell behind the streaming answer`);
    p.noErrors();
  }
});

test('a list at its end stays at its end when the window is resized', async (t) => {
  for (const [width, height] of [[800, 600], [980, 500], [1200, 900]]) {
    const p = await openPage(t);
    await startTurn(p);
    await streamLines(p, 80, 'a');
    await p.settle('agent_run', { value: null });
    await p.until(() => !document.getElementById('send').disabled);
    await following(p, 'the list at its end');
    await p.page.setViewportSize({ width, height });
    await p.until((h) => innerHeight === h, height);
    await streamLines(p, 0, '');
    assert.ok((await listAt(p)).below < 2, `at ${width}×${height} the end of the answer is ${(await listAt(p)).below} px below the fold`);
    p.noErrors();
  }
});
