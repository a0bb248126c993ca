// What every scenario script shares. The test runs a scenario as the body of
// an async function after these lines, with its collector's address in place
// of __COLLECTOR__; the body's statements use the helpers below.
const collector = '__COLLECTOR__';
// A report to the test: POST <collector>/report, the JSON of `value` with its "phase".
const report = (phase, value) => fetch(collector + '/report', {
  method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
  body: JSON.stringify({ phase, ...value }),
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls `test` (which may be async) until it gives a true value, which is returned.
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
// The message list as the user sees it.
const messages = () => Array.from(document.querySelectorAll('#messages .msg')).map((m) => ({
  cls: m.className,
  text: (m.querySelector('.body') || m).textContent,
  meta: m.querySelector('.msg-meta') ? m.querySelector('.msg-meta').textContent : null,
}));
// Types `text` into the composer and presses Enter; resolves once the reply
// has its summary line and the composer can be used again.
const sendMessage = async (text) => {
  const input = $('input');
  input.focus();
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  const reply = await until('the reply', () => document.querySelector('#messages .msg.assistant'));
  await until('the summary line', () => {
    const meta = reply.querySelector('.msg-meta');
    return meta && meta.dataset.thinking === '0' && / tokens · /.test(meta.textContent);
  });
  await until('the send button', () => !$('send').disabled);
};
// Runs the scenario's steps; a step that throws is reported as phase "error".
const scenario = async (steps) => {
  try {
    if (!$('model-select')) throw new Error('the page was not loaded when the script ran');
    // Every start-up call answered and shown (the page marks it).
    await until('the start-up', () => performance.getEntriesByName('startup-done').length > 0);
    await steps();
  } catch (e) {
    await report('error', { message: String((e && e.message) || e), page: messages() });
  }
};
