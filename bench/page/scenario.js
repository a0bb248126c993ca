// The page benchmark's scenario, evaluated in the page by the program's self-test hook. The
// benchmark replaces __COLLECTOR__, __HOLD_MS__, __STREAM__, __SESSIONS__ and __ROUNDS__ before
// the start.
(async () => {
  const collector = '__COLLECTOR__';
  const holdMs = __HOLD_MS__;
  const stream = __STREAM__;
  const sessions = __SESSIONS__;  // [{id, messages, shown}]: the stored sessions to resume
  const rounds = __ROUNDS__;
  const post = (o) => fetch(collector + '/report', {
    method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(o),
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    let mark;
    while (!(mark = performance.getEntriesByName('startup-done')[0])) await sleep(10);
    await post({
      phase: 'ready',
      ready_epoch_ms: performance.timeOrigin + mark.startTime,
      origin_epoch_ms: performance.timeOrigin,
    });
    if (!stream) return;
    await fetch(collector + '/go', { mode: 'no-cors' });

    // ends[i]: when the page was done with text event i; handler[i]: its handler alone.
    const ends = [];
    const handler = [];
    let finished;
    const done = new Promise((r) => { finished = r; });
    const inner = onAgentEvent;
    onAgentEvent = function (ev) {
      const type = ev && ev.payload && ev.payload.type;
      const t = performance.now();
      inner(ev);
      const after = performance.now();
      if (type === 'Text') {
        handler.push(after - t);
        // Hold the first piece so the others queue up behind it: from then on the page works
        // through them back to back and the gaps are its own cost per event.
        if (ends.length === 0) while (performance.now() - after < holdMs) { /* hold */ }
        ends.push(performance.now());
      } else if (type === 'TurnComplete' || type === 'Error') {
        finished(type);
      }
    };
    const t0 = performance.now();
    ask('stream the long answer');
    const outcome = await done;
    const turnMs = performance.now() - t0;
    const n = ends.length;
    const sum = (a) => a.reduce((x, y) => x + y, 0);
    const bodies = document.querySelectorAll('.msg.assistant .body');
    const body = bodies[bodies.length - 1];
    await post({
      phase: 'done',
      outcome,
      events: n,
      // ms per 1,000 events = µs per event.
      first_ms: n > 1000 ? ends[1000] - ends[0] : 0,
      last_ms: n > 1001 ? ends[n - 1] - ends[n - 1001] : 0,
      handler_first_ms: sum(handler.slice(1, 1001)),
      handler_last_ms: sum(handler.slice(-1000)),
      turn_ms: turnMs,
      chars: body ? body.textContent.length : 0,
    });

    // The resumes, once the benchmark has read the memory after the answer. Each is timed from
    // the click on its entry to the frame that shows the conversation: once the list holds the
    // session's messages, the next frame is requested, and a task queued from it runs after that
    // frame is drawn.
    await fetch(collector + '/go?n=2', { mode: 'no-cors' });
    const list = document.getElementById('messages');
    // When the reply to load_session is in, just before the page draws it.
    let replied = 0;
    const bridge = invoke;
    invoke = function (name, args) {
      const p = bridge(name, args);
      if (name === 'load_session') p.then(() => { replied = performance.now(); }, () => {});
      return p;
    };
    const timedResume = (item, shown) => new Promise((resolve) => {
      const before = list.lastElementChild;
      const t0 = performance.now();
      const drawn = new MutationObserver(() => {
        if (list.lastElementChild === before || list.childElementCount !== shown) return;
        drawn.disconnect();
        requestAnimationFrame(() => setTimeout(() => {
          resolve({ ms: performance.now() - t0, reply_ms: replied - t0 });
        }, 0));
      });
      drawn.observe(list, { childList: true });
      item.click();
    });
    const resumes = [];
    for (let round = 0; round < rounds; round++) {
      for (const s of sessions) {
        const item = Array.from(document.querySelectorAll('#session-list .sess-item'))
          .find((e) => e.title === s.id);
        if (!item) throw new Error('no entry for the stored session ' + s.id);
        resumes.push({ messages: s.messages, ...(await timedResume(item, s.shown)) });
        await sleep(500);
      }
    }
    await post({ phase: 'resumed', resumes });
  } catch (e) {
    await post({ phase: 'error', error: String((e && e.stack) || e) });
  }
})();
