// Drives the page like a user: types a message, presses Enter, waits for the
// streamed answer and its summary line, then starts a new chat and opens the
// earlier conversation again from the session list. Reports what the page
// shows as JSON to the test's collector (POST __COLLECTOR__/state, or
// /error with the reason).
(async () => {
  const collector = '__COLLECTOR__';
  const report = (kind, value) => fetch(collector + '/' + kind, {
    method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
    body: JSON.stringify(value),
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, test, ms = 100000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = test();
      if (v) return v;
      if (Date.now() > end) throw new Error('gave up waiting for ' + what);
      await sleep(100);
    }
  };
  const $ = (id) => document.getElementById(id);
  const messages = () => Array.from(document.querySelectorAll('#messages .msg')).map((m) => ({
    cls: m.className,
    text: (m.querySelector('.body') || m).textContent,
    meta: m.querySelector('.msg-meta') ? m.querySelector('.msg-meta').textContent : null,
  }));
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
  try {
    await until('the model list', () => selector().groups.length > 0);
    const setupOpen = $('setup-overlay').classList.contains('open');

    const input = $('input');
    input.focus();
    input.value = '你好！请用一句话介绍开放算力网络。';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    const reply = await until('the reply', () => document.querySelector('#messages .msg.assistant'));
    await until('the summary line', () => {
      const meta = reply.querySelector('.msg-meta');
      return meta && meta.dataset.thinking === '0' && / tokens · /.test(meta.textContent);
    });
    await until('the send button', () => !$('send').disabled);
    const live = messages();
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
  } catch (e) {
    await report('error', { message: String(e && e.message || e), page: messages() });
  }
})();
