// Picks the downloaded local model in the model selector and sends a message,
// which starts the local server; waits for the answer and its local summary
// line. Reports the page's state as phase "state".
const model = 'local:Qwen3-0.6B-Q8_0';

await scenario(async () => {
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
  await sendMessage('请用本地模型回答。');
  await report('state', { offered, selected: sel.value, live: messages() });
});
