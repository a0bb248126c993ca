// Chats like a user: a Chinese message through Enter, the streamed answer and
// its summary line, then "+ new chat" and the earlier conversation opened
// again from the session list. Reports "answered" and waits for the test's
// go (a screenshot), then reports the page's state as phase "state".
const selector = () => ({
  value: $('model-select').value,
  groups: Array.from($('model-select').querySelectorAll('optgroup')).map((g) => ({
    label: g.label,
    options: Array.from(g.querySelectorAll('option')).map((o) => ({
      value: o.value, text: o.text, disabled: o.disabled,
    })),
  })),
});
const sessions = () => Array.from(document.querySelectorAll('#session-list .sess-item'))
  .map((s) => ({ text: s.textContent, title: s.title, active: s.classList.contains('active') }));

await scenario(async () => {
  const setupOpen = $('setup-overlay').classList.contains('open');
  await sendMessage('你好！请用一句话介绍开放算力网络。');
  const live = messages();
  // The test takes its screenshot of the answer now.
  const box = $('model-select').getBoundingClientRect();
  await report('answered', {
    selector: {
      x: Math.round(window.screenX + box.left), y: Math.round(window.screenY + box.top),
      w: Math.round(box.width), h: Math.round(box.height),
    },
  });
  await fetch(collector + '/go', { mode: 'no-cors' });
  const balance = await until('the balance', () => {
    const t = $('balance-chip').textContent;
    return t.startsWith('…') ? null : t;
  });

  document.querySelector('#header .new-chat').click();
  await until('the new-chat note', () => document.querySelector('#messages .system-note'));
  const item = await until('the session list', () => document.querySelector('#session-list .sess-item'));
  const listed = sessions();
  item.click();
  await until('the resumed conversation', () => document.querySelector('#messages .msg.assistant'));
  await report('state', {
    setupOpen, live, balance, models: selector(), sessions: listed, resumed: messages(),
    resumedSessions: sessions(),
  });
});
