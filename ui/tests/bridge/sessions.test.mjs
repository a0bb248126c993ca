// Sessions through the real store: a turn with a builtin tool call, a new chat, the stored
// session in the list, and its resume with the reasoning restored and the tool row hidden.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startHost, openPage, settled, turn, requestsTo } from './host.mjs';

test('after a turn with a tool call: new chat, the stored session listed, resume restores it', async (t) => {
  const host = await startHost(t);
  await host.reply('balance', { body: { balance: 500 } });
  const note = path.join(host.home, 'note.txt');
  writeFileSync(note, 'secret-number: 42\n');
  await host.queue('chat', {
    pieces: [
      { tool_call: { index: 0, id: 'call_1', name: 'read', arguments: JSON.stringify({ path: note }) } },
      { finish: 'tool_calls' },
      { usage: [10, 5, 0] },
      { done: true },
    ],
  });
  await host.queue('chat', {
    pieces: [{ reasoning: 'the file holds the number' }, { text: 'The note says 42.' }, { finish: 'stop' }, { done: true }],
  });
  const p = await openPage(t, host);
  await settled(p);
  await turn(p, 'what does the note say?');
  assert.equal(await p.text('.msg.assistant .body'), 'The note says 42.');

  // The tool really ran: its output went back to the model.
  const chat = await requestsTo(host, '/v1/chat/completions');
  assert.equal(chat.length, 2);
  const tool = JSON.parse(chat[1].body).messages.find((m) => m.role === 'tool');
  assert.ok(tool && tool.content.includes('secret-number: 42'), JSON.stringify(tool));

  await p.page.click('button.new-chat');
  await p.until(() => document.querySelector('#messages .msg.system-note')?.textContent === '// new conversation started');
  // The keyboard is in the composer after the click, as after the session click below.
  assert.equal(await p.js(() => document.activeElement.id), 'input');
  assert.equal(await p.js(() => document.querySelectorAll('#messages .msg').length), 1);
  await p.until(() => document.querySelectorAll('#session-list .sess-item').length === 1);
  const item = await p.js(() => {
    const i = document.querySelector('#session-list .sess-item');
    return { text: i.textContent, title: i.title };
  });
  assert.match(item.title, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(item.text, item.title.slice(0, 8));

  await p.page.click('#session-list .sess-item');
  assert.equal(await p.js(() => document.activeElement.id), 'input');
  await p.until(() => document.querySelectorAll('#messages .msg.user').length === 1);
  const restored = await p.js(() => ({
    users: Array.from(document.querySelectorAll('#messages .msg.user'), (m) => m.textContent),
    all: document.getElementById('messages').textContent,
    active: document.querySelector('#session-list .sess-item').classList.contains('active'),
    last: document.querySelector('#messages .msg.assistant:last-child').textContent,
    toggle: document.querySelector('#messages .msg.assistant:last-child .reasoning')?.textContent,
  }));
  assert.ok(restored.users[0].endsWith('what does the note say?'), restored.users[0]);
  assert.ok(restored.active);
  assert.ok(!restored.all.includes('secret-number'), 'the tool row stays hidden');
  assert.equal(restored.toggle, '▸ thought (click to expand)');
  assert.ok(restored.last.endsWith('The note says 42.'), restored.last);
  await p.page.click('#messages .msg.assistant:last-child .reasoning');
  assert.equal(await p.text('#messages .msg.assistant:last-child .reasoning .r-body'), 'the file holds the number');

  // The resume told the program which session is current: the next turn continues it.
  await host.queue('chat', { pieces: [{ text: 'still here' }, { done: true }] });
  await turn(p, 'and now?');
  const next = JSON.parse((await requestsTo(host, '/v1/chat/completions'))[2].body);
  assert.ok(next.messages.some((m) => m.role === 'assistant' && m.content === 'The note says 42.'));
  p.noErrors();
});

test('the first message of a new conversation lists it in the sidebar, without a new chat', async (t) => {
  const host = await startHost(t);
  await host.reply('balance', { body: { balance: 500 } });
  await host.queue('chat', { pieces: [{ text: 'hi' }, { finish: 'stop' }, { done: true }] });
  const p = await openPage(t, host);
  await settled(p);
  assert.equal(await p.js(() => document.querySelectorAll('#session-list .sess-item').length), 0);
  await turn(p, 'first message');
  await p.until(() => document.querySelectorAll('#session-list .sess-item').length === 1, null, 'the new session listed');
  const { sessions } = await p.js(() => corvane.core.invoke('list_sessions'));
  assert.equal(sessions.length, 1);
  assert.deepEqual(await p.js(() => Array.from(document.querySelectorAll('#session-list .sess-item'), (e) => e.title)), [sessions[0].id]);
  // Its next message continues it and lists nothing new.
  await host.queue('chat', { pieces: [{ text: 'again' }, { finish: 'stop' }, { done: true }] });
  await turn(p, 'second message');
  assert.equal(await p.js(() => document.querySelectorAll('#session-list .sess-item').length), 1);
  p.noErrors();
});
