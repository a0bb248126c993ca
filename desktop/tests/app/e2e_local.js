// Drives the page like a user: picks the downloaded local model in the model
// selector, types a message and presses Enter, which starts the local server,
// and waits for the answer and its local summary line. Reports what the page
// shows as JSON to the test's collector (POST __COLLECTOR__/state, or /error).
(async () => {
  const collector = '__COLLECTOR__';
  const model = 'local:Qwen3-0.6B-Q8_0';
  const report = (kind, value) => fetch(collector + '/' + kind, {
    method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
    body: JSON.stringify(value),
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, test, ms = 100000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await test();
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
  try {
    const sel = $('model-select');
    const option = await until('the local model in the selector',
      () => Array.from(sel.options).find((o) => o.value === model));
    const offered = { text: option.text, disabled: option.disabled };
    sel.value = model;
    sel.dispatchEvent(new Event('change', { bubbles: true }));
    // The pick is stored by a command of its own; the message must not overtake it.
    await until('the stored pick', async () => {
      const c = await corvane.core.invoke('get_config');
      return c && c.model === model;
    });

    const input = $('input');
    input.focus();
    input.value = '请用本地模型回答。';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    const reply = await until('the reply', () => document.querySelector('#messages .msg.assistant'));
    await until('the summary line', () => {
      const meta = reply.querySelector('.msg-meta');
      return meta && meta.dataset.thinking === '0' && / tokens · /.test(meta.textContent);
    });
    await until('the send button', () => !$('send').disabled);
    await report('state', { offered, selected: sel.value, live: messages() });
  } catch (e) {
    await report('error', { message: String(e && e.message || e), page: messages() });
  }
})();
