// The session list in the sidebar and resuming a stored session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startTurn } from './harness.mjs';

const sessions = [
  { id: 'aaaaaaaa-1111-4111-8111-111111111111', preview: 'aaaaaaaa' },
  { id: 'bbbbbbbb-2222-4222-8222-222222222222', preview: '' },
  { id: 'cccccccc-3333-4333-8333-333333333333' },
  { id: '<b>x</b>dddd-4444', preview: '<img src=x onerror="window.pwned=1">' },
];

const stored = {
  session_id: 'aaaaaaaa-1111-4111-8111-111111111111',
  messages: [
    { role: 'user', content: 'list files', reasoning: '' },
    { role: 'assistant', content: '', reasoning: 'I should call a tool <tool>' },
    { role: 'tool', content: '{"files":["a"]}', reasoning: '' },
    { role: 'assistant', content: 'There is <a>.', reasoning: '' },
    { role: 'system', content: 'sys', reasoning: '' },
  ],
};

test('entries show the preview or the first eight characters, the whole id as tooltip, as text', async (t) => {
  const p = await openPage(t, { replies: { list_sessions: { value: { sessions } } } });
  const items = await p.js(() => Array.from(document.querySelectorAll('#session-list .sess-item'), (e) => [e.textContent, e.title, e.children.length]));
  assert.deepEqual(items, [
    ['aaaaaaaa', sessions[0].id, 0],
    ['bbbbbbbb', sessions[1].id, 0],
    ['cccccccc', sessions[2].id, 0],
    [sessions[3].preview, sessions[3].id, 0],
  ]);
  assert.equal(await p.js(() => window.pwned ?? null), null);
  p.noErrors();
});

test('resuming shows user and assistant messages only, with the restored reasoning collapsed ahead of the text', async (t) => {
  const p = await openPage(t, { replies: { list_sessions: { value: { sessions } }, load_session: { value: stored } } });
  await p.page.click('.sess-item >> nth=0');
  await p.until(() => document.querySelectorAll('#messages .msg').length === 3);
  const calls = (await p.calls()).slice(-2);
  assert.deepEqual(calls, [
    { name: 'switch_session', args: { sid: sessions[0].id } },
    { name: 'load_session', args: { sid: sessions[0].id } },
  ]);
  const view = () => p.js(() => Array.from(document.querySelectorAll('#messages .msg'), (m) => [m.className, m.textContent, Array.from(m.children, (c) => c.className)]));
  assert.deepEqual(await view(), [
    ['msg user', 'list files', []],
    ['msg assistant', '▸ thought (click to expand)', ['reasoning collapsed']],
    ['msg assistant', 'There is <a>.', []],
  ]);
  assert.deepEqual(await p.js(() => Array.from(document.querySelectorAll('.sess-item'), (e) => e.classList.contains('active'))), [true, false, false, false]);
  await p.page.click('.reasoning');
  const open = await p.js(() => {
    const r = document.querySelector('.reasoning');
    return [r.className, Array.from(r.children, (c) => [c.className, c.textContent])];
  });
  assert.deepEqual(open, ['reasoning', [['r-toggle', '▾ thinking'], ['r-body', 'I should call a tool <tool>']]]);
  await p.page.click('.reasoning');
  assert.deepEqual(await p.js(() => [document.querySelector('.reasoning').className, document.querySelector('.reasoning').textContent]),
    ['reasoning collapsed', '▸ thought (click to expand)']);
  // The reasoning sits ahead of the message's own text.
  const a = { ...stored, messages: [{ role: 'assistant', content: 'answer', reasoning: 'why' }] };
  await p.set('load_session', { value: a });
  await p.page.click('.sess-item >> nth=1');
  await p.until(() => document.querySelector('#messages .msg').textContent.endsWith('answer'));
  assert.deepEqual(await p.js(() => Array.from(document.querySelector('#messages .msg').childNodes, (n) => n.nodeName)), ['DIV', '#text']);
  p.noErrors();
});

test('a failed switch or load keeps the list and the mark; resuming does not touch a running turn', async (t) => {
  const p = await openPage(t, {
    replies: {
      list_sessions: { value: { sessions } },
      switch_session: [{ error: 'no' }, { value: null }],
      load_session: [{ error: 'gone' }, { value: stored }],
    },
  });
  await startTurn(p, 'running');
  await p.page.click('.sess-item >> nth=1');
  await p.called('switch_session');
  assert.ok(!(await p.names()).includes('load_session'));
  await p.page.click('.sess-item >> nth=2');
  await p.called('load_session');
  assert.equal(await p.js(() => document.querySelectorAll('#messages .msg').length), 2);
  assert.deepEqual(await p.js(() => Array.from(document.querySelectorAll('.sess-item'), (e) => e.classList.contains('active'))), [false, false, true, false]);
  await p.page.click('.sess-item >> nth=0');
  await p.until(() => document.querySelectorAll('#messages .msg').length === 3);
  assert.ok(await p.js(() => running && document.getElementById('send').disabled));
  // A new chat reloads the list, and no entry is marked.
  await p.page.click('.new-chat');
  await p.called('list_sessions', 2);
  await p.until(() => document.querySelectorAll('.sess-item.active').length === 0 && document.querySelectorAll('.sess-item').length === 4);
  p.noErrors();
});

test('a rejected list_sessions leaves the entries shown', async (t) => {
  const p = await openPage(t, { replies: { list_sessions: [{ value: { sessions } }, { error: 'db locked' }], new_chat: { value: null } } });
  await p.page.click('.new-chat');
  await p.called('list_sessions', 2);
  assert.equal(await p.js(() => document.querySelectorAll('.sess-item').length), 4);
  p.noErrors();
});

test('a long session is laid out once when resumed, and the list ends scrolled to its bottom', async (t) => {
  // Tool turns as the store keeps them: a question, a call with its reasoning, the tool's
  // result (not shown) and the answer.
  const messages = [];
  for (let i = 0; i < 100; i++) {
    messages.push(
      { role: 'user', content: `question ${i}`, reasoning: '' },
      { role: 'assistant', content: '', reasoning: `read file ${i}` },
      { role: 'tool', content: `line one of file ${i}\nline two`, reasoning: '' },
      { role: 'assistant', content: `answer ${i}\nwith a second line`, reasoning: '' },
    );
  }
  const p = await openPage(t, {
    replies: { list_sessions: { value: { sessions } }, load_session: { value: { session_id: sessions[0].id, messages } } },
  });
  const cdp = await p.page.context().newCDPSession(p.page);
  await cdp.send('Performance.enable');
  const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
  const before = await layouts();
  // A click from the page itself: the test's own hit testing would lay the page out too.
  await p.js(() => document.querySelector('.sess-item').click());
  await p.until(() => document.querySelectorAll('#messages .msg').length === 300);
  // Each layout forced per message made a resume quadratic in the session's length; what is left
  // is the one scroll and the frames drawn meanwhile.
  const count = (await layouts()) - before;
  assert.ok(count <= 5, `${count} layouts for one resume of 300 messages`);
  const end = await p.js(() => {
    const m = document.getElementById('messages');
    return [m.lastElementChild.textContent, m.scrollHeight > 2 * m.clientHeight, m.scrollHeight - m.clientHeight - m.scrollTop];
  });
  assert.deepEqual(end, ['answer 99\nwith a second line', true, 0]);
  p.noErrors();
});

test('after a resume the next reply draws the turn of the resumed session', async (t) => {
  // The clock is paused so the thinking timer cannot add its seconds on a slow machine.
  const p = await openPage(t, { clock: true, replies: { list_sessions: { value: { sessions } }, load_session: { value: stored } } });
  await startTurn(p, 'q1', { started: false });
  await p.agent('TurnStarted', { session_id: 'session-before', turn_id: 't-1', input: 'q1' });
  await p.settle('agent_run', { value: null });
  await p.page.click('.sess-item >> nth=1');
  await p.until(() => document.querySelectorAll('#messages .msg').length === 3);
  await startTurn(p, 'q2', { started: false });
  await p.agent('TurnStarted', { session_id: 'session-before', turn_id: 't-x', input: 'q2' });
  await p.agent('Text', { content: 'not this one' });
  await p.agent('TurnStarted', { session_id: sessions[1].id, turn_id: 't-2', input: 'q2' });
  await p.agent('Text', { content: 'continued' });
  assert.equal(await p.js(() => Array.from(document.querySelectorAll('#messages .msg.assistant')).at(-1).textContent), 'corvane · thinking…continued');
  p.noErrors();
});

test('two quick clicks: only the latest click is drawn, and the program is switched to it last', async (t) => {
  const one = (s, text) => ({ value: { session_id: s.id, messages: [{ role: 'user', content: text, reasoning: '' }] } });
  const p = await openPage(t, { replies: { list_sessions: { value: { sessions } }, load_session: { hold: true } } });
  const shown = () => p.texts('#messages .msg');
  const pending = (name) => p.js((n) => window.__mock.pending.filter((c) => c.name === n).map((c) => c.args.sid), name);
  // The replies to the two loads come back out of order.
  await p.page.click('.sess-item >> nth=0');
  await p.until(() => window.__mock.pending.length === 1);
  await p.page.click('.sess-item >> nth=1');
  await p.until(() => window.__mock.pending.length === 2);
  await p.settle('load_session', one(sessions[1], 'from B'), 1);
  await p.until(() => document.querySelector('#messages .msg')?.textContent === 'from B');
  await p.settle('load_session', one(sessions[0], 'from A'));
  await p.js(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await shown(), ['from B']);
  assert.deepEqual(await p.js(() => Array.from(document.querySelectorAll('.sess-item'), (e) => e.classList.contains('active'))), [false, true, false, false]);

  // A switch goes out only once the one before it is answered, so the program's last one is the
  // latest click's; an earlier click that is no longer the latest loads nothing.
  await p.set('switch_session', { hold: true });
  await p.clearCalls();
  await p.page.click('.sess-item >> nth=2');
  await p.page.click('.sess-item >> nth=3');
  await p.until(() => window.__mock.pending.length === 1);
  assert.deepEqual(await pending('switch_session'), [sessions[2].id]);
  await p.settle('switch_session', { value: null });
  await p.until(() => window.__mock.pending.length === 1 && window.__mock.pending[0].args.sid.startsWith('<b>'));
  assert.deepEqual(await pending('switch_session'), [sessions[3].id]);
  await p.settle('switch_session', { value: null });
  await p.settleWhenPending('load_session', one(sessions[3], 'from D'));
  await p.until(() => document.querySelector('#messages .msg')?.textContent === 'from D');
  assert.deepEqual((await p.calls()).map((c) => [c.name, c.args.sid]), [
    ['switch_session', sessions[2].id], ['switch_session', sessions[3].id], ['load_session', sessions[3].id],
  ]);
  p.noErrors();
});

test('a turn of a conversation the sidebar does not list yet refreshes the list; one it lists does not', async (t) => {
  const fresh = { id: 'eeeeeeee-5555-4555-8555-555555555555', preview: 'eeeeeeee' };
  const p = await openPage(t, {
    replies: {
      list_sessions: [{ value: { sessions: sessions.slice(0, 1) } }, { value: { sessions: [fresh, sessions[0]] } }],
      load_session: { value: stored },
    },
  });
  const listed = () => p.texts('#session-list .sess-item');
  const count = async () => (await p.names()).filter((n) => n === 'list_sessions').length;
  assert.deepEqual(await listed(), ['aaaaaaaa']);
  // The first message of a new conversation: the program starts its session with the turn.
  await startTurn(p, 'first message', { started: false });
  assert.equal(await count(), 1);
  await p.agent('TurnStarted', { session_id: fresh.id, turn_id: 't-1', input: 'first message' });
  await p.called('list_sessions', 2);
  await p.until(() => document.querySelectorAll('#session-list .sess-item').length === 2);
  assert.deepEqual(await listed(), ['eeeeeeee', 'aaaaaaaa']);
  // A delegated employee's run starts a turn of its own session inside this one: not refreshed.
  await p.agent('TurnStarted', { session_id: 'child-session', turn_id: 't-child', input: 'task' });
  await p.settle('agent_run', { value: null });
  // The next turn of the same conversation, and one of a resumed conversation, are listed already.
  await startTurn(p, 'second message');
  await p.settle('agent_run', { value: null });
  await p.page.click('.sess-item >> nth=1');
  await p.until(() => document.querySelectorAll('#messages .msg').length === 3);
  await startTurn(p, 'continued');
  await p.settle('agent_run', { value: null });
  await p.js(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await count(), 2);
  p.noErrors();
});

test('an entry clicked while the list is being refreshed stays marked once the refresh is drawn', async (t) => {
  const fresh = { id: 'eeeeeeee-5555-4555-8555-555555555555', preview: 'eeeeeeee' };
  const p = await openPage(t, {
    replies: { list_sessions: [{ value: { sessions: sessions.slice(0, 1) } }, { hold: true }], load_session: { value: stored } },
  });
  const marks = () => p.js(() => Array.from(document.querySelectorAll('.sess-item'), (e) => [e.textContent, e.classList.contains('active')]));
  // The first turn of a new conversation refreshes the list; its answer is slow.
  await startTurn(p, 'first message', { started: false });
  await p.agent('TurnStarted', { session_id: fresh.id, turn_id: 't-1', input: 'first message' });
  await p.settleWhenPending('agent_run', { value: null });
  await p.until(() => window.__mock.pending.some((c) => c.name === 'list_sessions'));
  await p.page.click('.sess-item >> nth=0');
  await p.until(() => document.querySelectorAll('#messages .msg').length === 3);
  await p.settle('list_sessions', { value: { sessions: [fresh, sessions[0]] } });
  await p.until(() => document.querySelectorAll('#session-list .sess-item').length === 2);
  assert.deepEqual(await marks(), [['eeeeeeee', false], ['aaaaaaaa', true]]);
  p.noErrors();
});

// After its web process died the program loads the page again and tells it which conversation it
// showed (none after a new chat): the page says it was reloaded and marks that entry, however
// the list and the word come in, and keeps the mark when the list is drawn again.
test('a page loaded again after a crash says so and marks the conversation it showed', async (t) => {
  const cases = [
    { sid: sessions[1].id, note: '// page reloaded — the earlier conversation is in the list (↺)', marked: [sessions[1].id] },
    { sid: null, note: '// page reloaded', marked: [] },
  ];
  for (const { sid, note, marked } of cases) {
    for (const listFirst of [true, false]) {
      const p = await openPage(t, { replies: { list_sessions: listFirst ? { value: { sessions } } : { hold: true } } });
      if (!listFirst) await p.called('list_sessions');
      await p.emit('page-reloaded', { session_id: sid });
      if (!listFirst) await p.settle('list_sessions', { value: { sessions } });
      await p.until(() => document.querySelectorAll('.sess-item').length === 4);
      const shown = () => p.js(() => ({
        notes: Array.from(document.querySelectorAll('#messages .msg'), (m) => [m.className, m.textContent]),
        marked: Array.from(document.querySelectorAll('.sess-item.earlier'), (e) => e.title),
        active: document.querySelectorAll('.sess-item.active').length,
      }));
      assert.deepEqual(await shown(), { notes: [['msg system-note', note]], marked, active: 0 });
      // "+ new chat" redraws the list (here in another order): the mark stays.
      await p.set('list_sessions', { value: { sessions: sessions.toReversed() } });
      await p.page.click('.new-chat');
      await p.until((id) => document.querySelector('.sess-item')?.title === id, sessions[3].id);
      assert.deepEqual((await shown()).marked, marked);
      p.noErrors();
    }
  }
});
